#include "state.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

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
std::mutex searchMu;

namespace {

// Guards only the hook slots; never held while a hook runs.
std::mutex hookMu;
std::shared_ptr<const std::function<void()>> hook;
std::shared_ptr<const afterSearchFn> afterSearchHook;

std::mutex scanMu;
scanFn scan;

std::string statePath() { return joinPath({dataDir(), "state.json"}); }

// The list's order: ipLess, equal texts equal.
void sortPrinters(std::vector<std::string>& list) {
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

// A search's result in the list, under stateMu; blocks null: the whole list.
void store(const std::vector<std::string>& found, const std::vector<std::string>* blocks) {
    std::vector<std::string> list = keyed(found);
    {
        std::lock_guard lock(stateMu);
        if (blocks) {
            for (const auto& p : helperState.Printers) {
                std::string key = printerKey(p);
                if (!insideBlocks(key, *blocks) && std::find(list.begin(), list.end(), key) == list.end())
                    list.push_back(std::move(key));
            }
        }
        sortPrinters(list);
        helperState.Printers = std::move(list);
    }
    saveState();
}

// ---- waiting for a network ---------------------------------------------------
//
// A search that found no private network at all (at log-on the laptop is
// often not on its network yet) leaves the list alone and asks for another
// search once a private network is there. One task, made at the first such
// search, looks for it while that search is pending and sleeps otherwise.

// How often the task asks the system for its interfaces while a search is
// pending. That is cheap (getifaddrs, GetAdaptersAddresses), and a few
// seconds after the network comes up is soon enough for the printers to
// reappear.
constexpr std::chrono::seconds networkCheckEvery{2};
constexpr std::chrono::seconds networkSettle{3};

std::mutex networkMu;  // taken alone, or after searchMu
std::condition_variable networkCv;
bool networkAwaited = false;  // under networkMu
std::once_flag networkTaskMade;

void networkTask() {
    std::unique_lock lock(networkMu);
    for (;;) {
        networkCv.wait(lock, [] { return networkAwaited; });
        // Another search that reached a network ends the wait early.
        if (networkCv.wait_for(lock, networkCheckEvery, [] { return !networkAwaited; })) continue;
        lock.unlock();
        if (!ownNetworks().prefixes.empty()) {
            // A network that has just come up gets the same few seconds as a
            // start: its link, routes and neighbours settle before the search.
            lock.lock();
            if (networkCv.wait_for(lock, networkSettle, [] { return !networkAwaited; })) continue;
            lock.unlock();
            logLine("a private network is up: looking for printers again");
            lookForPrinters();
        }
        lock.lock();
    }
}

// Both are called by a search, with searchMu held.
void awaitNetwork() {
    std::call_once(networkTaskMade, [] {
        try {
            std::thread(networkTask).detach();
        } catch (const std::exception& e) {
            logLine(std::string("waiting for a network: ") + e.what());
        }
    });
    {
        std::lock_guard lock(networkMu);
        networkAwaited = true;
    }
    networkCv.notify_all();
}

void stopAwaitingNetwork() {
    {
        std::lock_guard lock(networkMu);
        if (!networkAwaited) return;
        networkAwaited = false;
    }
    networkCv.notify_all();
}

}  // namespace

void refresh() {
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

void setScan(scanFn fn) {
    std::lock_guard lock(scanMu);
    scan = std::move(fn);
}

std::vector<std::string> lookForPrinters(std::optional<std::chrono::milliseconds> timeout) {
    auto t = timeout.value_or(std::chrono::milliseconds(400));
    std::lock_guard search(searchMu);
    {
        std::lock_guard lock(stateMu);
        helperState.searching = true;
    }
    refresh();
    scanFn fn;
    {
        std::lock_guard lock(scanMu);
        fn = scan;
    }
    std::vector<std::string> found;
    // Without any private network the search could not look anywhere: what
    // it "found" says nothing about the printers, so the list and its file
    // stay as they are, and the search is made again once there is one.
    bool couldNotSearch = false;
    ownNets nets;
    if (fn) {
        found = fn(t);
    } else {
        nets = ownNetworks();
        couldNotSearch = nets.prefixes.empty();
        if (!couldNotSearch) found = findIn(nets, t);
    }
    logLine("looked for printers: " + listV(found));
    if (!couldNotSearch) {
        if (fn) store(found, nullptr);
        else storeSearch(found, nets.prefixes);
    }
    {
        std::lock_guard lock(stateMu);
        helperState.searching = false;
    }
    if (couldNotSearch) {
        awaitNetwork();
    } else {
        stopAwaitingNetwork();
    }
    refresh();
    if (!couldNotSearch && !found.empty()) {
        std::shared_ptr<const afterSearchFn> after;
        {
            std::lock_guard lock(hookMu);
            after = afterSearchHook;
        }
        if (after && *after) (*after)(found);
    }
    return found;
}

void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>& blocks) {
    store(found, &blocks);
}

void setAfterSearch(afterSearchFn fn) {
    auto h = std::make_shared<const afterSearchFn>(std::move(fn));
    std::lock_guard lock(hookMu);
    afterSearchHook = std::move(h);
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
        if (ok && std::find(list.begin(), list.end(), key) == list.end()) {
            list.push_back(std::move(key));
            sortPrinters(list);
            grew = true;
        }
    }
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
