#include "state.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "common.hpp"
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

// Lets one save encode and write before the next starts, so the file always
// holds one whole save, the latest. Taken after searchMu, before stateMu.
std::mutex saveMu;

std::mutex scanMu;
scanFn scan;

std::string statePath() { return joinPath({dataDir(), "state.json"}); }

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
    if (fn) {
        found = fn(t);
    } else {
        ownNets nets = ownNetworks();
        couldNotSearch = nets.prefixes.empty();
        if (!couldNotSearch) found = findIn(nets, t);
    }
    logLine("looked for printers: " + listV(found));
    {
        std::lock_guard lock(stateMu);
        helperState.searching = false;
        if (!couldNotSearch) helperState.Printers = found;
    }
    if (couldNotSearch) {
        awaitNetwork();
    } else {
        stopAwaitingNetwork();
        saveState();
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

void setAfterSearch(afterSearchFn fn) {
    auto h = std::make_shared<const afterSearchFn>(std::move(fn));
    std::lock_guard lock(hookMu);
    afterSearchHook = std::move(h);
}

void printed(const std::string& host, bool ok) {
    bool grew = false;
    {
        std::lock_guard lock(stateMu);
        helperState.lastAt = std::chrono::system_clock::now();
        helperState.lastHost = host;
        helperState.lastOK = ok;
        auto& list = helperState.Printers;
        if (ok && std::find(list.begin(), list.end(), host) == list.end()) {
            list.push_back(host);
            std::stable_sort(list.begin(), list.end(),
                             [](const std::string& a, const std::string& b) {
                                 return a != b && ipLess(a, b);
                             });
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
    decodeState(content, helperState.Printers);
}

void saveState() {
    std::lock_guard save(saveMu);
    std::string content;
    {
        std::lock_guard lock(stateMu);
        content = encodeState(helperState.Printers);
    }
    replaceFile(statePath(), content);
}

std::string dataDir() {
    const std::string name = "Dorvel Printer Helper";
    std::string base = envVar("AppData");
    if (base.empty()) return defaultDataDir(name);
    std::string dir = joinPath({base, name});
    makeDirs(dir);
    return dir;
}

}  // namespace dorvel
