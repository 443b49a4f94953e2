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

model& trayModel() {
    static model* m = new model;
    return *m;
}

entry* find(item id) {
    if (id < 1 || static_cast<std::size_t>(id) > trayModel().menu.size()) return nullptr;
    return &trayModel().menu[static_cast<std::size_t>(id) - 1];
}

template <class F>
void change(item id, F f) {
    std::function<void()> hook;
    {
        std::lock_guard lock(trayModel().mu);
        auto* e = find(id);
        if (!e) return;
        f(e->v);
        hook = trayModel().itemsHook;
    }
    if (hook) hook();
}

item append(view v) {
    std::function<void()> hook;
    {
        std::lock_guard lock(trayModel().mu);
        v.id = static_cast<item>(trayModel().menu.size() + 1);
        trayModel().menu.push_back({v, false});
        hook = trayModel().itemsHook;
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
    std::lock_guard lock(trayModel().mu);
    auto* e = find(id);
    return e && e->v.checked;
}

item waitClick(std::initializer_list<item> ids) {
    std::unique_lock lock(trayModel().mu);
    for (item id : ids)
        if (auto* e = find(id)) e->waiting = true;
    item got = 0;
    trayModel().clicked.wait(lock, [&] {
        if (trayModel().ended) return true;
        return trayModel().delivered != 0 && std::find(ids.begin(), ids.end(), trayModel().delivered) != ids.end();
    });
    if (!trayModel().ended) {
        got = trayModel().delivered;
        trayModel().delivered = 0;
    }
    for (item id : ids)
        if (auto* e = find(id)) e->waiting = false;
    return got;
}

void click(item id) {
    {
        std::lock_guard lock(trayModel().mu);
        auto* e = find(id);
        // Only a task waiting on the item at this moment gets the click.
        if (!e || !e->v.enabled || e->v.separator || !e->waiting || trayModel().delivered != 0) return;
        trayModel().delivered = id;
    }
    trayModel().clicked.notify_all();
}

void setIcon(const std::string& icoBytes) {
    {
        std::lock_guard lock(trayModel().mu);
        trayModel().iconBytes = icoBytes;
    }
    trayIconChanged();
}

void setTooltip(const std::string& text) {
    {
        std::lock_guard lock(trayModel().mu);
        trayModel().tooltipText = text;
    }
    trayIconChanged();
}

std::string icon() {
    std::lock_guard lock(trayModel().mu);
    return trayModel().iconBytes;
}

std::string tooltip() {
    std::lock_guard lock(trayModel().mu);
    return trayModel().tooltipText;
}

std::vector<view> items() {
    std::lock_guard lock(trayModel().mu);
    std::vector<view> out;
    out.reserve(trayModel().menu.size());
    for (const auto& e : trayModel().menu) out.push_back(e.v);
    return out;
}

void setItemsChanged(std::function<void()> hook) {
    std::lock_guard lock(trayModel().mu);
    trayModel().itemsHook = std::move(hook);
}

void run(std::function<void()> onReady, std::function<void()> onExit) {
    {
        std::lock_guard lock(trayModel().mu);
        trayModel().exitHook = std::move(onExit);
    }
    runTrayLoop(std::move(onReady));
}

void quit() {
    std::function<void()> hook;
    {
        std::lock_guard lock(trayModel().mu);
        if (trayModel().quitting) return;  // acts once per process
        trayModel().quitting = true;
        hook = trayModel().exitHook;
    }
    trayRemoveIcon();
    if (hook) hook();
    {
        std::lock_guard lock(trayModel().mu);
        trayModel().ended = true;
    }
    trayModel().clicked.notify_all();
    trayEnd();
}

bool quitRequested() {
    std::lock_guard lock(trayModel().mu);
    return trayModel().quitting;
}

void reset() {
    std::lock_guard lock(trayModel().mu);
    trayModel().menu.clear();
    trayModel().delivered = 0;
    trayModel().ended = false;
    trayModel().quitting = false;
}

}  // namespace dorvel::tray
