/*
 * Builds the tray menu and keeps it in step with the shared state. onReady adds the items,
 * installs refreshMenu as the refresh hook, draws once and starts menuLoop on a detached thread.
 * menuLoop waits for clicks and dispatches them, some to the actions main sets through
 * setTrayActions. Redraws take a state snapshot under a menu mutex, so two refreshes never
 * interleave their item updates. The title functions turn a state into the texts shown.
 */
#include "tray.hpp"

#include "printerstatus.hpp"

#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "common.hpp"
#include "log.hpp"
#include "machinewide.hpp"
#include "platform.hpp"
#include "policy.hpp"

namespace dorvel {

namespace {

const char* const ellipsis = "\xE2\x80\xA6";  // U+2026

struct clickItems {
    tray::item find = 0, open = 0, autostart = 0, quit = 0;
    bool autostartFixed = false;  // set by the machine or an office policy
};

// What the menu's "Find printers again" and "Quit" do (set by main).
std::mutex actionsMu;
std::function<void()> findAgainAction, quitAction;

// The slot is copied under actionsMu so the action runs without the lock; an empty result means
// main has not set it.
std::function<void()> action(std::function<void()>& slot) {
    std::lock_guard lock(actionsMu);
    return slot;
}

void menuLoop(clickItems c) {
    for (;;) {
        // A result of 0 ends the loop, and tray::quit follows.
        tray::item got = tray::waitClick({c.quit, c.autostart, c.open, c.find});
        if (got == 0) break;
        if (got == c.quit) {
            // The helper ends once the jobs being printed have finished;
            // without a bridge to ask, at once.
            if (auto quit = action(quitAction)) return quit();
            // When a quit action is set, the loop returns through it and never reaches tray::quit
            // here.
            break;
        }
        if (got == c.autostart && c.autostartFixed) {
            continue;
        } else if (got == c.autostart) {
            // The mark changes only when setStartWithLaptop reports no error, so after a failure
            // the item still shows the setting in force.
            bool want = !tray::checked(c.autostart);
            std::string err = setStartWithLaptop(want);
            if (err.empty()) {
                if (want) tray::check(c.autostart);
                else tray::uncheck(c.autostart);
            } else {
                logLine(std::string("start with laptop ") + boolV(want) + ": " + err);
            }
        } else if (got == c.open) {
            openURL(webAppURL);
        } else if (got == c.find) {
            if (auto find = action(findAgainAction)) find();
        }
    }
    tray::quit();
}

}  // namespace

void setTrayActions(std::function<void()> findAgain, std::function<void()> quit) {
    std::lock_guard lock(actionsMu);
    findAgainAction = std::move(findAgain);
    quitAction = std::move(quit);
}

std::string statusTitle(const state& s) {
    // Searching takes precedence over the count; with zero printers the line reads "Ready, no
    // printer found".
    if (s.searching) return std::string("Looking for printers") + ellipsis;
    if (s.Printers.size() == 1) return "Ready, 1 printer";
    if (s.Printers.size() > 1) return "Ready, " + std::to_string(s.Printers.size()) + " printers";
    return "Ready, no printer found";
}

std::string lastPrintTitle(const state& s) {
    // Only called once lastAt is set. hm holds "HH:MM" and its terminator, for example "09:05" for
    // five past nine.
    localTime t = toLocal(std::chrono::system_clock::to_time_t(s.lastAt));
    char hm[8];
    std::snprintf(hm, sizeof hm, "%02d:%02d", t.hour, t.minute);
    if (s.lastOK) return std::string("Printed at ") + hm;
    return std::string("Didn't print at ") + hm + ": is the printer on?";
}

std::string printerTitle(const std::string& host, const std::optional<snmp::printerStatus>& known) {
    std::string title = (known && !known->name.empty() ? known->name : std::string("Printer")) + " at " + host;
    if (known && !known->problems.empty()) {
        title += ": ";
        for (std::size_t i = 0; i < known->problems.size(); ++i) {
            if (i) title += ", ";
            title += known->problems[i];
        }
    }
    return title;
}

void refreshMenu(std::mutex& menuMu, const menuLines& lines) {
    std::lock_guard lock(menuMu);
    // Taking menuMu before stateMu, inside snapshot, follows the program's lock order.
    state s = snapshot();
    tray::setTitle(lines.status, statusTitle(s));
    // Only four printer lines exist: printers past the fourth are not shown, and unused lines are
    // hidden.
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < s.Printers.size()) {
            tray::setTitle(lines.printers[i], printerTitle(s.Printers[i], knownShown(s.Printers[i])));
            tray::show(lines.printers[i]);
        } else {
            tray::hide(lines.printers[i]);
        }
    }
    // The last-print line stays hidden until the first print; nothing here hides it again.
    if (s.lastAt != std::chrono::system_clock::time_point{}) {
        tray::setTitle(lines.last, lastPrintTitle(s));
        tray::show(lines.last);
    }
}

void onReady() {
    // The length is passed explicitly because the icon's bytes can contain zeros.
    tray::setIcon(std::string(reinterpret_cast<const char*>(trayIcon), trayIconSize));
    tray::setTooltip(displayName);
    tray::disable(tray::addItem(displayName, ""));
    menuLines lines;
    lines.status = tray::addItem(std::string("Starting") + ellipsis, "");
    tray::disable(lines.status);
    for (auto& line : lines.printers) {
        line = tray::addItem("", "");
        tray::disable(line);
        tray::hide(line);
    }
    lines.last = tray::addItem("", "");
    tray::disable(lines.last);
    tray::hide(lines.last);
    tray::addSeparator();
    clickItems c;
    c.find = tray::addItem("Find printers again", "");
    c.open = tray::addItem("Open Dorvel", "");
    tray::addSeparator();
    // The machine-wide copy is started by the machine, and an office policy
    // can lock the user's choice: either shows its state, greyed, and
    // clicks on it change nothing.
    const bool machine = runsMachineWide();
    autostartItem autostart =
        autostartItemFor(machine, machine && machineStartsWithLaptop(), !machine && startsWithLaptop());
    // A policy overrides only the per-user copy; the machine-wide copy's item comes from
    // autostartItemFor alone.
    if (const std::optional<bool> locked = currentPolicies().startWithLaptop; locked && !machine) {
        autostart.checked = *locked;
        autostart.enabled = false;
    }
    c.autostart = tray::addCheckbox(autostart.title, "", autostart.checked);
    c.autostartFixed = !autostart.enabled;
    if (c.autostartFixed) tray::disable(c.autostart);
    c.quit = tray::addItem("Quit", "");

    // The lock lives as long as the hook that uses it.
    auto menuMu = std::make_shared<std::mutex>();
    // The hook holds the shared mutex and a copy of lines, so it stays valid after onReady
    // returns.
    setRefresh([menuMu, lines] { refreshMenu(*menuMu, lines); });
    refreshMenu(*menuMu, lines);
    try {
        // If the thread cannot start, the error is logged and the menu shows but its clicks go
        // unanswered.
        std::thread(menuLoop, c).detach();
    } catch (const std::exception& e) {
        logLine(std::string("menu: ") + e.what());
    }
}

}  // namespace dorvel
