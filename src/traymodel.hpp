// The tray's menu as data: the items in order of creation, each with its
// title, state and click queue. The platform draws the model; the menu logic
// changes it from any task.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace dorvel::tray {

using item = int;  // an item's id, from 1 on

item addItem(const std::string& title, const std::string& tooltip);
item addCheckbox(const std::string& title, const std::string& tooltip, bool checked);
void addSeparator();

void setTitle(item id, const std::string& title);
void disable(item id);
void hide(item id);
void show(item id);
bool checked(item id);
void check(item id);
void uncheck(item id);

// Waits for a click on one of the items and gives its id; gives 0 once the
// tray has quit.
item waitClick(std::initializer_list<item> items);

// The platform hands a click on an item over: only a task waiting on that
// item at this moment receives it; otherwise it is dropped.
void click(item id);

void setIcon(const std::string& icoBytes);
void setTooltip(const std::string& text);
std::string icon();
std::string tooltip();

struct view {
    item id = 0;
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool visible = true;
    bool checkable = false;
    bool checked = false;
};
// A copy of the menu in order of creation.
std::vector<view> items();

// The platform's hook for the items: called after an item is added or its
// title or state is set, on the task that did it, without the model's lock
// held. Nothing is called until a hook is set.
void setItemsChanged(std::function<void()> hook);

// Runs the tray loop (main thread) with its ready and exit hooks.
void run(std::function<void()> onReady, std::function<void()> onExit);

// The quit request: acts once per process, from any task. Removes the icon,
// runs the exit hook, ends the loop.
void quit();

// Whether the quit request has been made.
bool quitRequested();

// Forgets every item (tests only).
void reset();

}  // namespace dorvel::tray
