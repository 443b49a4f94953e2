// /events: the listeners of the event stream and what they are told.
//
// A listener is an admitted GET /events whose connection stays open as a
// text/event-stream. It hears "printer" (a remembered printer's status
// changed), "search" (a search started, a search ended with its count) and
// "job" (the states of the jobs with an id that its own origin sent). While
// at least one listener is connected the remembered printers are asked for
// their SNMP status every pollEvery and when a listener connects; the
// printers a /status with "ask" reached are asked on their print port too,
// for the listeners that opted in with ?ask=1.
//
// Everything here runs on the bridge's loop; no thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "portstatus.hpp"
#include "snmp.hpp"

namespace dorvel::bridge {

// One event as it goes on the stream: "event: NAME", a "data:" line for
// each line of data, and an empty line. A CR or LF in the name is left
// out; CR LF, CR and LF in the data each start a new "data:" line.
std::string eventFrame(std::string_view name, std::string_view data);

// The comment that keeps a quiet stream open through proxies and idle
// timers.
inline constexpr std::string_view keepAliveFrame = ": keep-alive\n\n";

// Whether a query string (what follows "?", undecoded) opts in to the print
// port's answers: ask=1 or ask=true, the key in any letter case.
bool asksPort(std::string_view query);

class events {
public:
    // At most this many listeners per origin (requests without an Origin
    // count as one origin), and this many in all, so that streams never
    // take more than a small share of the connection cap.
    static constexpr std::size_t perOrigin = 4;
    static constexpr std::size_t most = 32;
    static constexpr auto pollEvery = std::chrono::seconds(30);
    static constexpr auto keepAliveEvery = std::chrono::seconds(15);
    // A listener's connect starts a round unless one started this recently.
    static constexpr auto connectRoundGap = std::chrono::seconds(5);
    static constexpr std::chrono::milliseconds snmpLimit{2000};
    static constexpr std::chrono::milliseconds portLimit{3000};
    // Printers whose print port a /status with "ask" reached, kept for the
    // rounds: at most this many (the oldest forgotten first).
    static constexpr std::size_t portHostsMost = 16;

    using statusDone = std::function<void(const std::string& host, const std::optional<snmp::printerStatus>&)>;
    // How the rounds reach the printers (tests put fakes here).
    struct parts {
        std::function<std::vector<std::string>()> printers;  // the remembered printers
        std::function<bool()> snmpAllowed;                    // the office policy's word
        // Asks each host over SNMP; each per answer, done after the last.
        std::function<void(const std::vector<std::string>&, std::chrono::milliseconds, statusDone each,
                           std::function<void()> done)>
            askSnmp;
        // Asks host on its print port in its printer's line; done gets the
        // answer's JSON (a status or an error), once.
        std::function<void(const std::string& host, portstatus::language, std::chrono::milliseconds,
                           std::function<void(std::string json)>)>
            askPort;
        // The SNMP status as last remembered (for a listener's first events).
        std::function<std::optional<snmp::printerStatus>(const std::string&)> known;
    };

    events(boost::asio::io_context& ioc, parts p);
    ~events();
    events(const events&) = delete;
    events& operator=(const events&) = delete;

    // GET /events from origin: a stream, or the error answer when the
    // origin (or the helper) has its most listeners.
    void listen(const callerPtr& c, const std::string& origin, bool askPort);

    void searchStarted();
    void searchEnded(std::size_t count);
    // A job with an id: "waiting", "printing", "printed" or "failed" (with
    // its error), told to the listeners of the origin that sent it.
    void job(const std::string& origin, const std::string& jobId, std::string_view state, const std::string& error);
    // A /status with "ask" got an answer from host in that language.
    void askedPort(const std::string& host, portstatus::language lang);

    // Ends every stream (the helper quits); no listener is taken after.
    void endAll();
    std::size_t listeners() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// A caller whose answer goes to a function (for the calls the helper makes
// of itself); it never goes away.
callerPtr functionCaller(std::function<void(answer)> fn);

}  // namespace dorvel::bridge
