// The helper's shared state, the searches that update it, the state file
// and the data folder.
//
// Lock order, everywhere in the program: searchMu, menuMu, stateMu, then the
// logger's lock. stateMu is held only for short steps; refresh is never
// called with it held.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Searches the own networks, stores the printers found as the list and saves
// it. When the laptop has no private network at all, the list and the file
// stay as they are, and a search runs by itself once a private network is
// there. (A scan put in place with setScan always stores its result.)
std::vector<std::string> lookForPrinters(
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
void printed(const std::string& host, bool ok);
void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks);
state snapshot();
void loadState();
void saveState();

// "Dorvel Printer Helper" in %AppData%; without it, where defaultDataDir
// puts it (Windows: the temporary folder; Linux: $XDG_STATE_HOME or
// ~/.local/state). Created when missing.
std::string dataDir();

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
