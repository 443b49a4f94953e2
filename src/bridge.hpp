// Inside the bridge: what a connection hands the calls and what it gets
// back, the calls themselves, and the connections' service.
//
// Threads: everything here runs on the bridge's loop (the thread that runs
// its io_context). Nothing else owns or destroys a connection; other threads
// reach the bridge only by posting to the loop (requestQuit, requestSearch).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "jobs.hpp"
#include "printer.hpp"

namespace dorvel::bridge {

using std::chrono::milliseconds;

// Asserts, in the debug and sanitizer builds, that the caller runs on the
// bridge's loop.
void onLoop();
void setLoopThread();

// One admitted request as the calls see it: no socket, no HTTP.
struct request {
    std::string method;  // as sent
    std::string path;    // decoded, without the query
    std::string query;   // what follows "?", undecoded; empty without one
    std::string origin;  // empty without one
    job body;            // what the body held; empty without one
    // Gives back the body room the request still holds for its print data
    // (the connection does it at the latest when the answer is written).
    std::function<void()> releaseRoom;
};

struct answer {
    unsigned status = 200;
    std::string json;      // the body, application/json
    bool refused = false;  // 403 "not allowed" in plain text instead
};

// An answer that goes on as an event stream: its header is out, and the
// text pushed follows in order.
class stream {
public:
    virtual ~stream() = default;
    // Queues text to go out; false when the stream has ended, or when its
    // queue is full (a listener that does not read): the stream then ends.
    virtual bool push(std::string text) = 0;
    // Ends the stream; the connection closes once what is queued is out
    // (within the write time-out).
    virtual void end() = 0;
};
using streamPtr = std::shared_ptr<stream>;

// The connection that waits for an answer. A call keeps it while it works.
class caller {
public:
    virtual ~caller() = default;
    // Exactly once (or openStream instead).
    virtual void reply(answer a) = 0;
    // Whether the caller has closed its connection (or it failed).
    virtual bool gone() = 0;
    // Answers with a text/event-stream instead of reply; ended runs once
    // when the connection closes, for whatever reason. Nothing where the
    // caller cannot carry a stream.
    virtual streamPtr openStream(std::function<void()> ended) {
        (void)ended;
        return nullptr;
    }
};
using callerPtr = std::shared_ptr<caller>;

// The calls: one function a call, request in, answer out. They share the
// job memory, the printers' lines and the print data each printer holds,
// and run the searches one at a time.
class calls {
public:
    explicit calls(boost::asio::io_context& ioc);
    ~calls();
    calls(const calls&) = delete;
    calls& operator=(const calls&) = delete;

    void handle(const callerPtr& c, request r);

    // How a search looks: the blocks to search (the own networks by default),
    // the scan over them (findAsync by default), what follows a search
    // that found printers (each is asked for its status over SNMP), and the
    // DNS-SD questions beside the scan. Tests put fakes here.
    struct searchParts {
        std::function<ownNets()> networks;
        std::function<void(const ownNets&, milliseconds, std::function<void(std::vector<std::string>)>)> scan;
        std::function<void(const std::vector<std::string>&)> found;
        // Asks the blocks' own addresses for printer names over DNS-SD
        // while the scan runs, for at most the given time (lookNames by
        // default; nothing when null).
        std::function<void(const ownNets&, milliseconds)> names;
    };
    void setSearchParts(searchParts parts);

    // Runs a search after the ones before it; done gets the printers found.
    void search(std::optional<milliseconds> timeout, std::function<void(std::vector<std::string>)> done);
    // The first search, a few seconds after the start.
    void startSearches();

    // Quitting: jobs waiting in a printer's line are answered "quitting" and
    // send nothing, jobs being written finish within their own limits (at
    // most drainLimit in all), then ended runs once.
    void quit(std::function<void()> ended);
    bool quitting() const { return quitting_; }
    // Adds a watcher of the jobs with ids: it runs on the loop on every
    // change of state (waiting, printing, printed, failed), with the job's
    // owner (the caller's origin, empty without one), its id and a failed
    // job's error. A job that failed without reaching its printer is
    // forgotten after it is told (its retry prints; /job then says
    // "unknown").
    void watchJobs(jobMemory::watcher w);
    // Keeps the journal of jobs that main read at start (loadStartJournal):
    // its jobs are remembered again and new ones written to it. Without
    // that read, nothing.
    void useJournal();

    // Runs when a /quit was answered (set by the service).
    std::function<void()> onQuitCall;

    static constexpr auto drainLimit = std::chrono::seconds(10);

private:
    // /send, or /status when status is set, for an installed printer.
    void installedCall(const callerPtr& c, bool status, request r, milliseconds printT);
    struct impl;
    std::unique_ptr<impl> p_;
    bool quitting_ = false;
};

// The JSON result for an error text.
answer errorAnswer(const char* error);

}  // namespace dorvel::bridge
