// What the bridge remembers of print jobs: job ids, so that a retry never
// prints twice, and the line of jobs waiting for each printer, so that a
// printer gets one job at a time. Used on the bridge's loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.hpp"

namespace dorvel {

// SHA-256 of the bytes.
digest sha256(const unsigned char* data, std::size_t size);

// SHA-256 of bytes that come in pieces.
class sha256Stream {
public:
    void update(const unsigned char* data, std::size_t size);
    // The digest of everything given; the stream is used up.
    digest finish();

private:
    std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char buf_[64] = {};
    std::size_t fill_ = 0;
    std::uint64_t total_ = 0;
};

// 1 to 64 characters from A-Z a-z 0-9 . _ : -
bool validJobId(std::string_view id);

// Job ids seen in the last 10 minutes, with the printer, the data's digest
// and the outcome. An id belongs to its owner (the caller's origin, empty
// without one): another owner's id of the same text is another job. Owners
// are gathered in pools (poolOf; by default each owner is a pool of its
// own), and each pool holds at most 10,000 ids, its oldest forgotten first,
// so that a flood of new ids from one pool never pushes out another's.
class jobMemory {
public:
    using clock = std::chrono::steady_clock;
    using waiter = std::function<void(const result&)>;

    static constexpr auto keepFor = std::chrono::minutes(10);
    static constexpr std::size_t most = 10000;

    // What a caller can learn of a job by its id.
    enum class state { waiting, printing, printed, failed, unknown };

    struct entry {
        std::string owner;
        std::string id;
        std::string pool;
        std::string printer;
        digest sum{};
        bool started = false;    // its first byte is on its way to the printer
        bool journaled = false;  // its start is in the journal (or on its way there)
        bool ended = false;
        result outcome;
        clock::time_point at;  // when it was first sent
        std::vector<waiter> waiting;
    };

    // A job's state changed: it came (waiting), its bytes started to go out
    // (printing), it ended (printed, or failed with its error). kept is
    // false when the job ended without reaching its printer: its id is
    // forgotten then, so that a retry prints.
    struct change {
        const entry& job;
        state now;
        const std::string& error;  // the error of a failed job, else empty
        bool kept;
    };
    using watcher = std::function<void(const change&)>;
    // Called on every change, in the order watchers were added, after the
    // memory itself has changed.
    void watch(watcher w) { watchers_.push_back(std::move(w)); }

    // The pool an owner's ids count against; set before the first add.
    std::function<std::string(const std::string& owner)> poolOf;

    enum class seen { no, same, other };

    // Whether the id is remembered, and for the same printer and data.
    seen look(const std::string& owner, const std::string& id, const std::string& printer, const digest& sum,
              clock::time_point now);
    seen look(const std::string& id, const std::string& printer, const digest& sum, clock::time_point now) {
        return look(std::string(), id, printer, sum, now);
    }
    std::shared_ptr<entry> find(const std::string& owner, const std::string& id);
    std::shared_ptr<entry> find(const std::string& id) { return find(std::string(), id); }
    // Remembers a job that is about to print.
    std::shared_ptr<entry> add(const std::string& owner, const std::string& id, const std::string& printer,
                               const digest& sum, clock::time_point now);
    std::shared_ptr<entry> add(const std::string& id, const std::string& printer, const digest& sum,
                               clock::time_point now) {
        return add(std::string(), id, printer, sum, now);
    }
    // Puts back a job the helper knew before it started (from its journal),
    // ended with its outcome.
    void restore(const std::string& owner, const std::string& id, const std::string& printer, const digest& sum,
                 clock::time_point at, const result& outcome);
    // The job's first byte is about to go to its printer.
    void printing(const std::shared_ptr<entry>& e);
    // The job ended: its outcome is kept, or the id forgotten when nothing
    // reached the printer (so that a retry prints). Waiters get the outcome.
    void end(const std::shared_ptr<entry>& e, const result& r, bool remember);
    // The job's state for its owner; "unknown" for an id the owner has not
    // sent, or whose outcome is forgotten.
    state stateOf(const std::string& owner, const std::string& id, clock::time_point now, std::string& error);
    // Every job remembered, each pool's oldest first.
    std::vector<std::shared_ptr<entry>> all() const;
    std::size_t size() const { return byId_.size(); }

private:
    using list = std::list<std::shared_ptr<entry>>;
    static std::string key(const std::string& owner, const std::string& id) { return owner + '\n' + id; }
    void expire(clock::time_point now);
    void expire(list& order, clock::time_point now);
    void forget(list& order, list::iterator it);
    void tell(const entry& e, state s, bool kept);
    void insert(const std::shared_ptr<entry>& e, clock::time_point now);
    std::map<std::string, list> order_;  // by pool, oldest first
    std::unordered_map<std::string, list::iterator> byId_;  // by owner and id
    std::vector<watcher> watchers_;
};

// The state's name in the bridge's answers.
const char* stateName(jobMemory::state s);

// One job at a time per printer, for the jobs that ask for it: start runs a
// job now when its printer is free, or when the jobs before it have ended;
// each job calls its done function once it has ended. A job that has not
// started can leave its line (cancel), or be dropped with every other
// waiting job (dropAll, when the helper quits).
class printerLines {
public:
    using runFn = std::function<void(std::function<void()> done)>;
    using dropFn = std::function<void()>;
    using ticket = std::uint64_t;

    ticket start(const std::string& printer, runFn run, dropFn drop = nullptr);
    // False when the job already started or is not in the line.
    bool cancel(const std::string& printer, ticket t);
    // Calls drop for every job that has not started; gives how many.
    std::size_t dropAll();
    std::size_t waiting(const std::string& printer) const;

private:
    struct entry {
        ticket id;
        runFn run;
        dropFn drop;
        bool running = false;
    };
    void next(const std::string& printer);
    std::map<std::string, std::list<entry>> lines_;  // the running job is at the front
    ticket last_ = 0;
};

}  // namespace dorvel
