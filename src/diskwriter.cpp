#include "diskwriter.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dorvel {

namespace {

enum class mode { notStarted, thread, inCaller };

// Made once and never destroyed: the writer thread is detached and may
// still wait on these while the process ends.
struct writer {
    std::mutex mu;                       // writerMu: every field below
    std::condition_variable wake;        // work has come
    std::condition_variable progressed;  // a batch is done
    std::deque<std::function<void()>> work;
    std::vector<std::pair<std::string, std::function<void()>>> saves;  // by name, first come first
    // Every piece handed in gets the next number; a batch takes everything
    // waiting, so once it is done, all up to the number handed out when it
    // was taken are done too (a replaced save with its replacement).
    std::uint64_t handedIn = 0;
    std::uint64_t done = 0;
    mode how = mode::notStarted;
    std::thread::id id;

    // Without a thread: one caller at a time runs its work, and work may hand
    // in more (a failed save may log), hence recursive.
    std::recursive_mutex inCallerMu;
};

writer& w() {
    static auto* one = new writer;
    return *one;
}

void runSafely(std::function<void()>& f) {
    try {
        if (f) f();
    } catch (...) {
        // Nothing to tell: the work was a write whose failure only the
        // record would show, and the record is what failed.
    }
}

void loop() {
    writer& wr = w();
    std::unique_lock lock(wr.mu);
    for (;;) {
        wr.wake.wait(lock, [&] { return !wr.work.empty() || !wr.saves.empty(); });
        auto work = std::move(wr.work);
        wr.work.clear();
        auto saves = std::move(wr.saves);
        wr.saves.clear();
        std::uint64_t upTo = wr.handedIn;
        lock.unlock();
        for (auto& f : work) runSafely(f);
        for (auto& s : saves) runSafely(s.second);
        work.clear();
        saves.clear();
        lock.lock();
        wr.done = upTo;
        wr.progressed.notify_all();
    }
}

void flushAtExit() { flushDisk(std::chrono::seconds(2)); }

// Under writerMu: starts the thread the first time; false when the work is
// to run in the caller.
bool started(writer& wr) {
    if (wr.how == mode::notStarted) {
        try {
            std::thread t(loop);
            wr.id = t.get_id();
            t.detach();
            wr.how = mode::thread;
            // A process that ends by returning from main still writes what
            // is waiting.
            std::atexit(flushAtExit);
        } catch (...) {
            wr.how = mode::inCaller;
        }
    }
    return wr.how == mode::thread;
}

void runInCaller(std::function<void()>& f) {
    std::lock_guard lock(w().inCallerMu);
    runSafely(f);
}

}  // namespace

void diskWork(std::function<void()> work) {
    writer& wr = w();
    {
        std::lock_guard lock(wr.mu);
        if (started(wr)) {
            wr.work.push_back(std::move(work));
            ++wr.handedIn;
            wr.wake.notify_one();
            return;
        }
    }
    runInCaller(work);
}

void diskSave(const std::string& name, std::function<void()> save) {
    writer& wr = w();
    std::function<void()> old;  // destroyed after the lock is let go
    {
        std::lock_guard lock(wr.mu);
        if (started(wr)) {
            ++wr.handedIn;
            for (auto& s : wr.saves) {
                if (s.first == name) {
                    old = std::exchange(s.second, std::move(save));
                    return;
                }
            }
            wr.saves.emplace_back(name, std::move(save));
            wr.wake.notify_one();
            return;
        }
    }
    runInCaller(save);
}

void flushDisk(std::chrono::milliseconds limit) {
    writer& wr = w();
    std::unique_lock lock(wr.mu);
    if (wr.how != mode::thread || std::this_thread::get_id() == wr.id) return;
    const std::uint64_t target = wr.handedIn;
    wr.progressed.wait_for(lock, limit, [&] { return wr.done >= target; });
}

}  // namespace dorvel
