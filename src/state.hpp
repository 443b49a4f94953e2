// The helper's shared state, what searches and prints change in it, and the
// state file. (The searches themselves run on the bridge's loop.)
//
// Lock order, everywhere in the program: menuMu, stateMu, then the
// logger's lock, then the disk writer's. stateMu is held only for short
// steps; refresh is never called with it held, and no file is read or
// written under it (saves go through the disk writer).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datadir.hpp"  // the folder that holds the state file

namespace dorvel {

struct state {
    std::vector<std::string> Printers;
    bool searching = false;
    std::chrono::system_clock::time_point lastAt{};  // zero: no print yet
    std::string lastHost;
    bool lastOK = false;
};

extern state helperState;
extern std::mutex stateMu;

// Calls the routine installed last (nothing until the tray installs one).
void refresh();
// Replaces the routine; safe while other tasks call refresh.
void setRefresh(std::function<void()> hook);

// Stores a search's result under stateMu and saves the list through the disk
// writer: the remembered printers inside the blocks searched (prefixes such
// as "192.168.1", as ownNets::prefixes gives them) are replaced by found,
// and the ones outside them (learned by printing, on a routed subnet) stay.
// Each printer is kept under printerKey, in ipLess order.
void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks);

// Records a print to host; a success adds a printer not yet remembered
// (under printerKey) and saves.
void printed(const std::string& host, bool ok);
state snapshot();
// Reads the state file; every printer under printerKey, duplicates merged.
// Blocks on the disk: called once at start.
void loadState();
// Saves the list through the disk writer and returns at once; only the
// latest list waiting is written.
void saveState();

// The state file's forms (exposed for tests and the fuzzer).
std::string encodeState(const std::vector<std::string>& printers);
// Applies the file's content to the list; false when it is not valid JSON
// (the list is then unchanged).
bool decodeState(std::string_view content, std::vector<std::string>& printers);

}  // namespace dorvel
