// The helper's shared state, the searches that update it, and the state
// file.
//
// Lock order, everywhere in the program: searchMu, menuMu, stateMu, then the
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
extern std::mutex searchMu;

// Calls the routine installed last (nothing until the tray installs one).
void refresh();
// Replaces the routine; safe while other tasks call refresh.
void setRefresh(std::function<void()> hook);

// Searches the own networks, stores the printers found (storeSearch, over
// the /24 blocks searched) and saves them. When the laptop has no private
// network at all, the list and the file stay as they are, and a search runs
// by itself once a private network is there. (A scan put in place with
// setScan searches no blocks of its own: its result replaces the whole list.)
std::vector<std::string> lookForPrinters(
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Stores a search's result under stateMu and saves the list through the disk
// writer: the remembered printers inside the blocks searched (prefixes such
// as "192.168.1", as ownNets::prefixes gives them) are replaced by found,
// and the ones outside them (learned by printing, on a routed subnet) stay.
// Each printer is kept under printerKey, in ipLess order.
void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks);

// Records a print to host; a success adds a printer not yet remembered
// (under printerKey) and saves.
void printed(const std::string& host, bool ok);
void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks);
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

// Runs after every search that could look at a network and found printers,
// with what it found (the bridge asks each for its status); it must return
// at once.
using afterSearchFn = std::function<void(const std::vector<std::string>&)>;
void setAfterSearch(afterSearchFn fn);

// The scan that lookForPrinters runs; tests may put another in its place.
using scanFn = std::function<std::vector<std::string>(std::chrono::milliseconds)>;
void setScan(scanFn fn);

}  // namespace dorvel
