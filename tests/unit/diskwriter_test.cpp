// The disk writer: order, the latest save only, and callers that never wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diskwriter.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

// Holds the writer in a piece of work until released (at the latest when
// the test ends), so that what is handed in meanwhile waits. The gate is
// shared with the work, which may wake after the holder is gone.
class heldWriter {
public:
    heldWriter() : g_(std::make_shared<gate>()) {
        diskWork([g = g_] {
            std::unique_lock lock(g->m);
            g->entered = true;
            g->cv.notify_all();
            g->cv.wait(lock, [&] { return g->open; });
        });
        std::unique_lock lock(g_->m);
        g_->cv.wait(lock, [this] { return g_->entered; });
    }
    ~heldWriter() { release(); }
    void release() {
        {
            std::lock_guard lock(g_->m);
            g_->open = true;
        }
        g_->cv.notify_all();
    }

private:
    struct gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    std::shared_ptr<gate> g_;
};

// What the work of a test did, in order; only the writer appends.
struct record {
    std::mutex m;
    std::vector<std::string> done;
    void add(std::string s) {
        std::lock_guard lock(m);
        done.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return done;
    }
};

}  // namespace

TEST(DiskWriter, WorkRunsInTheOrderEachThreadHandedItIn) {
    record r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 500; ++i) diskWork([&r, t, i] { r.add(std::to_string(t) + ":" + std::to_string(i)); });
        });
    for (auto& t : threads) t.join();
    flushDisk(60s);
    auto done = r.get();
    ASSERT_EQ(done.size(), 2000u);
    std::vector<int> next(4, 0);
    for (const auto& s : done) {
        int t = s[0] - '0';
        EXPECT_EQ(s, std::to_string(t) + ":" + std::to_string(next[t])) << "out of order";
        ++next[t];
    }
}

TEST(DiskWriter, OnlyTheLatestSaveOfANameIsWrittenAndCallersNeverWait) {
    record r;
    {
        heldWriter held;
        diskWork([&r] { r.add("line 1"); });
        diskSave("state", [&r] { r.add("state 1"); });
        diskSave("journal", [&r] { r.add("journal 1"); });
        diskSave("state", [&r] { r.add("state 2"); });
        diskWork([&r] { r.add("line 2"); });
        diskSave("state", [&r] { r.add("state 3"); });
        // A flush with a limit gives up while the writer is held; nothing
        // has run yet.
        flushDisk(1ms);
        EXPECT_TRUE(r.get().empty());
    }
    flushDisk(60s);
    EXPECT_EQ(r.get(), (std::vector<std::string>{"line 1", "line 2", "state 3", "journal 1"}));
    // Once written, a save of the same name is written again.
    diskSave("state", [&r] { r.add("state 4"); });
    flushDisk(60s);
    EXPECT_EQ(r.get().back(), "state 4");
}

TEST(DiskWriter, WorkMayHandInWorkAndAThrowingPieceStopsNothing) {
    record r;
    {
        heldWriter held;  // both pieces wait together: the one handed in by the writer comes after
        diskWork([&r] {
            r.add("first");
            diskWork([&r] { r.add("handed in by the writer"); });
            flushDisk(60s);  // on the writer itself: returns at once
            throw std::runtime_error("disk full");
        });
        diskWork([&r] { r.add("after the throw"); });
    }
    flushDisk(60s);
    flushDisk(60s);  // the piece handed in by the writer came after the flush was asked
    EXPECT_EQ(r.get(), (std::vector<std::string>{"first", "after the throw", "handed in by the writer"}));
}
