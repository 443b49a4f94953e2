#include "traymodel.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform.hpp"

namespace dorvel::tray {

namespace {

struct entry {
    view v;
    bool waiting = false;  // a task waits on this item's click queue
};

// The model outlives every task: it is never destroyed, so a click loop
// still waiting when the process ends never touches freed memory.
struct model {
    std::mutex mu;  // guards everything below; never held while calling out
    std::condition_variable clicked;
    std::vector<entry> menu;
    std::string iconBytes;
    std::string tooltipText;
    item delivered = 0;      // the click handed over, until its waiter takes it
    bool ended = false;      // the tray has quit
    bool quitting = false;   // the quit request was made
    std::function<void()> exitHook;
    std::function<void()> itemsHook;
};

model& the() {
    static model* m = new model;
    return *m;
}

entry* find(item id) {
    if (id < 1 || static_cast<std::size_t>(id) > the().menu.size()) return nullptr;
    return &the().menu[static_cast<std::size_t>(id) - 1];
}

template <class F>
void change(item id, F f) {
    std::function<void()> hook;
    {
        std::lock_guard lock(the().mu);
        auto* e = find(id);
        if (!e) return;
        f(e->v);
        hook = the().itemsHook;
    }
    if (hook) hook();
}

item append(view v) {
    std::function<void()> hook;
    {
        std::lock_guard lock(the().mu);
        v.id = static_cast<item>(the().menu.size() + 1);
        the().menu.push_back({v, false});
        hook = the().itemsHook;
    }
    if (hook) hook();
    return v.id;
}

}  // namespace

item addItem(const std::string& title, const std::string& tooltip) {
    view v;
    v.title = title;
    v.tooltip = tooltip;
    return append(v);
}

item addCheckbox(const std::string& title, const std::string& tooltip, bool isChecked) {
    view v;
    v.title = title;
    v.tooltip = tooltip;
    v.checkable = true;
    v.checked = isChecked;
    return append(v);
}

void addSeparator() {
    view v;
    v.separator = true;
    v.enabled = false;
    append(v);
}

void setTitle(item id, const std::string& title) { change(id, [&](view& v) { v.title = title; }); }
void disable(item id) { change(id, [](view& v) { v.enabled = false; }); }
void hide(item id) { change(id, [](view& v) { v.visible = false; }); }
void show(item id) { change(id, [](view& v) { v.visible = true; }); }
void check(item id) { change(id, [](view& v) { v.checked = true; }); }
void uncheck(item id) { change(id, [](view& v) { v.checked = false; }); }

bool checked(item id) {
    std::lock_guard lock(the().mu);
    auto* e = find(id);
    return e && e->v.checked;
}

item waitClick(std::initializer_list<item> ids) {
    std::unique_lock lock(the().mu);
    for (item id : ids)
        if (auto* e = find(id)) e->waiting = true;
    item got = 0;
    the().clicked.wait(lock, [&] {
        if (the().ended) return true;
        return the().delivered != 0 && std::find(ids.begin(), ids.end(), the().delivered) != ids.end();
    });
    if (!the().ended) {
        got = the().delivered;
        the().delivered = 0;
    }
    for (item id : ids)
        if (auto* e = find(id)) e->waiting = false;
    return got;
}

void click(item id) {
    {
        std::lock_guard lock(the().mu);
        auto* e = find(id);
        // Only a task waiting on the item at this moment gets the click.
        if (!e || !e->v.enabled || e->v.separator || !e->waiting || the().delivered != 0) return;
        the().delivered = id;
    }
    the().clicked.notify_all();
}

void setIcon(const std::string& icoBytes) {
    {
        std::lock_guard lock(the().mu);
        the().iconBytes = icoBytes;
    }
    trayIconChanged();
}

void setTooltip(const std::string& text) {
    {
        std::lock_guard lock(the().mu);
        the().tooltipText = text;
    }
    trayIconChanged();
}

std::string icon() {
    std::lock_guard lock(the().mu);
    return the().iconBytes;
}

std::string tooltip() {
    std::lock_guard lock(the().mu);
    return the().tooltipText;
}

std::vector<view> items() {
    std::lock_guard lock(the().mu);
    std::vector<view> out;
    out.reserve(the().menu.size());
    for (const auto& e : the().menu) out.push_back(e.v);
    return out;
}

void setItemsChanged(std::function<void()> hook) {
    std::lock_guard lock(the().mu);
    the().itemsHook = std::move(hook);
}

void run(std::function<void()> onReady, std::function<void()> onExit) {
    {
        std::lock_guard lock(the().mu);
        the().exitHook = std::move(onExit);
    }
    runTrayLoop(std::move(onReady));
}

void quit() {
    std::function<void()> hook;
    {
        std::lock_guard lock(the().mu);
        if (the().quitting) return;  // acts once per process
        the().quitting = true;
        hook = the().exitHook;
    }
    trayRemoveIcon();
    if (hook) hook();
    {
        std::lock_guard lock(the().mu);
        the().ended = true;
    }
    the().clicked.notify_all();
    trayEnd();
}

bool quitRequested() {
    std::lock_guard lock(the().mu);
    return the().quitting;
}

void reset() {
    std::lock_guard lock(the().mu);
    the().menu.clear();
    the().delivered = 0;
    the().ended = false;
    the().quitting = false;
}

}  // namespace dorvel::tray
