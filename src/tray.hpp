// The tray menu's logic: what the ring's menu shows and does.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "snmp.hpp"

#include "state.hpp"
#include "traymodel.hpp"

namespace dorvel {

// The tray's ready hook: builds the menu, installs the redraw, starts the
// click loop.
void onReady();

// What the menu's "Find printers again" and "Quit" do.
void setTrayActions(std::function<void()> findAgain, std::function<void()> quit);

// The redraw's items.
struct menuLines {
    tray::item status = 0;
    tray::item printers[4] = {0, 0, 0, 0};
    tray::item last = 0;
};
void refreshMenu(std::mutex& menuMu, const menuLines& lines);

// The titles a state is drawn with (exposed for tests).
std::string statusTitle(const state& s);
std::string lastPrintTitle(const state& s);
// A printer's line: "NAME at ADDRESS" when its name is known, "Printer at
// ADDRESS" otherwise, then ": " and its problems when it has any.
std::string printerTitle(const std::string& host, const std::optional<snmp::printerStatus>& known);

// The ring image (an ICO file with PNG images), held in the program.
extern const unsigned char trayIcon[];
extern const unsigned trayIconSize;

}  // namespace dorvel
