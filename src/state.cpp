/*
 * Keeps the remembered printer list in helperState under stateMu and stores it in state.json.
 * Searches and successful prints change the list: each host becomes its printerKey, duplicates
 * merge and the list is re-sorted in ipLess order, and then the disk writer is asked to save.
 * loadState reads the file once at start. saveState encodes the list only when the writer runs.
 * The refresh hook sits behind its own mutex as a shared_ptr, so it can be copied out and run with
 * no lock held.
 */
#include "state.hpp"

#include <algorithm>
#include <memory>

#include "common.hpp"
#include "datadir.hpp"
#include "diskwriter.hpp"
#include "jsonread.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "printer.hpp"
#include "json.hpp"

namespace dorvel {

state helperState;
std::mutex stateMu;

namespace {

// Guards only the hook slots; never held while a hook runs.
std::mutex hookMu;
std::shared_ptr<const std::function<void()>> hook;

std::string statePath() { return joinPath({dataDir(), "state.json"}); }

// The list's order: ipLess, equal texts equal.
void sortPrinters(std::vector<std::string>& list) {
    // Identical strings are forced to compare false, whatever ipLess returns for them, which keeps
    // the comparison irreflexive as stable_sort requires.
    std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return a != b && ipLess(a, b);
    });
}

// Each printer under its key, the first of several spellings where it was.
std::vector<std::string> keyed(const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    out.reserve(hosts.size());
    for (const auto& h : hosts) {
        std::string key = printerKey(h);
        // The first spelling of a key fixes its position; later hosts with the same key are
        // dropped.
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    }
    return out;
}

// Whether the printer (a key) is in one of the /24 blocks ("192.168.1").
bool insideBlocks(const std::string& key, const std::vector<std::string>& blocks) {
    if (!ipv4Of(key)) return false;
    std::string_view prefix(key);
    prefix = prefix.substr(0, prefix.rfind('.'));
    return std::find(blocks.begin(), blocks.end(), prefix) != blocks.end();
}

}  // namespace

void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks) {
    std::vector<std::string> list = keyed(found);
    {
        std::lock_guard lock(stateMu);
        for (const auto& p : helperState.Printers) {
            std::string key = printerKey(p);
            // A remembered printer inside a searched block survives only if the search found it
            // again. One outside every block stays, even when the search did not find it.
            if (!insideBlocks(key, blocks) && std::find(list.begin(), list.end(), key) == list.end())
                list.push_back(std::move(key));
        }
        sortPrinters(list);
        helperState.Printers = std::move(list);
    }
    // The save is queued after stateMu is released; the writer takes the lock again when it
    // encodes.
    saveState();
}

void refresh() {
    // The pointer is copied out under hookMu so the hook runs with no lock held. setRefresh can
    // then swap in a new hook meanwhile, while the copy keeps the old one alive until it returns.
    std::shared_ptr<const std::function<void()>> h;
    {
        std::lock_guard lock(hookMu);
        h = hook;
    }
    if (h && *h) (*h)();
}

void setRefresh(std::function<void()> fn) {
    auto h = std::make_shared<const std::function<void()>>(std::move(fn));
    std::lock_guard lock(hookMu);
    hook = std::move(h);
}

void printed(const std::string& host, bool ok) {
    std::string key = printerKey(host);
    bool grew = false;
    {
        std::lock_guard lock(stateMu);
        helperState.lastAt = std::chrono::system_clock::now();
        helperState.lastHost = host;
        helperState.lastOK = ok;
        auto& list = helperState.Printers;
        // Failed prints still update the last-print fields for the menu, but only a success adds a
        // printer.
        if (ok && std::find(list.begin(), list.end(), key) == list.end()) {
            list.push_back(std::move(key));
            sortPrinters(list);
            grew = true;
        }
    }
    // The file is rewritten only when the list grew. The hook runs after stateMu is released,
    // because it takes a snapshot itself.
    if (grew) saveState();
    refresh();
}

state snapshot() {
    std::lock_guard lock(stateMu);
    return helperState;
}

std::string encodeState(const std::vector<std::string>& printers) {
    if (printers.empty()) return R"({"printers":null})";
    std::string out = R"({"printers":[)";
    for (std::size_t i = 0; i < printers.size(); ++i) {
        if (i) out += ',';
        out += jsonString(printers[i]);
    }
    out += "]}";
    return out;
}

bool decodeState(std::string_view content, std::vector<std::string>& printers) {
    bool isObject = false;
    std::vector<jsonMember> members;
    // The key is matched ignoring case. Members of any other kind leave the list as it was, and
    // the last "printers" member wins.
    if (!readObject(content, isObject, members, true)) return false;
    for (auto& m : members) {
        if (!equalFold(m.key, "printers")) continue;
        if (m.k == jsonMember::null) printers.clear();
        else if (m.k == jsonMember::texts) printers = std::move(m.list);
    }
    return true;
}

void loadState() {
    std::string content;
    if (!readFile(statePath(), content)) return;
    std::lock_guard lock(stateMu);
    // Decoding starts from the current list, so a file without a "printers" member keeps it.
    std::vector<std::string> list = helperState.Printers;
    if (decodeState(content, list)) helperState.Printers = keyed(list);
}

// The list is encoded when the writer gets to it, so whichever save runs
// last writes the latest list, and a save waiting makes a newer one free.
void saveState() {
    diskSave("state.json", [] {
        std::string content;
        {
            std::lock_guard lock(stateMu);
            content = encodeState(helperState.Printers);
        }
        replaceFile(statePath(), content);
    });
}

}  // namespace dorvel
