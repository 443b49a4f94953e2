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

// Job ids seen in the last 10 minutes, at most 10,000 (the oldest forgotten
// first), with the printer, the data's digest and the outcome.
class jobMemory {
public:
    using clock = std::chrono::steady_clock;
    using waiter = std::function<void(const result&)>;

    static constexpr auto keepFor = std::chrono::minutes(10);
    static constexpr std::size_t most = 10000;

    struct entry {
        std::string id;
        std::string printer;
        digest sum{};
        bool ended = false;
        result outcome;
        clock::time_point at;  // when it was first sent
        std::vector<waiter> waiting;
    };

    enum class seen { no, same, other };

    // Whether the id is remembered, and for the same printer and data.
    seen look(const std::string& id, const std::string& printer, const digest& sum, clock::time_point now);
    std::shared_ptr<entry> find(const std::string& id);
    // Remembers a job that is about to print.
    std::shared_ptr<entry> add(const std::string& id, const std::string& printer, const digest& sum,
                               clock::time_point now);
    // The job ended: its outcome is kept, or the id forgotten when nothing
    // reached the printer (so that a retry prints). Waiters get the outcome.
    void end(const std::shared_ptr<entry>& e, const result& r, bool remember);
    std::size_t size() const { return byId_.size(); }

private:
    void expire(clock::time_point now);
    std::list<std::shared_ptr<entry>> order_;  // oldest first
    std::unordered_map<std::string, std::list<std::shared_ptr<entry>>::iterator> byId_;
};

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
