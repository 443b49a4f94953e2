// The bridge's calls: /hello, /find, /probe, /send, /status, /printers, /job and
// /quit, each a function from the request to its answer, and what they
// share: the job memory, the printers' lines, the print data each printer
// holds, and the searches, which run one at a time on the loop.
#include <boost/asio/post.hpp>
#include <cassert>
#include <list>
#include <set>
#include <thread>

#include "bridge.hpp"
#include "journal.hpp"
#include "events.hpp"
#include "installedask.hpp"
#include "json.hpp"
#include "log.hpp"
#include "mdns.hpp"
#include "platform.hpp"
#include "policy.hpp"
#include "portask.hpp"
#include "printer.hpp"
#include "printerstatus.hpp"
#include "server.hpp"
#include "snmpclient.hpp"
#include "spooler.hpp"
#include "state.hpp"

namespace dorvel::bridge {

namespace asio = boost::asio;

// ---- the loop's thread -------------------------------------------------------

namespace {

std::atomic<std::thread::id> loopThread{};

}  // namespace

void setLoopThread() { loopThread = std::this_thread::get_id(); }

void onLoop() {
#ifndef NDEBUG
    auto t = loopThread.load();
    assert(t == std::thread::id{} || t == std::this_thread::get_id());
#endif
}

answer errorAnswer(const char* error) {
    result r;
    r.error = error;
    answer a;
    a.json = resultJson(r);
    return a;
}

namespace {

// The key of an installed printer's line and room: a name, never an
// address's key (no address holds a line feed).
std::string installedKey(const std::string& name) { return "\n" + name; }

answer resultAnswer(const result& r) {
    answer a;
    a.json = resultJson(r);
    return a;
}

answer refusedAnswer() {
    answer a;
    a.refused = true;
    return a;
}

// Print data held for one printer, jobs waiting and printing together: a
// dead printer's jobs hold at most this much, whatever else is sent to it.
constexpr std::uint64_t printerDataLimit = 48 * 1024 * 1024;

// Waiting for a network: how often the interfaces are looked at while a
// search waits for a private network, and how long a network that came up
// is given to settle (its link, routes and neighbours) before the search.
constexpr auto networkCheckEvery = std::chrono::seconds(2);
constexpr auto networkSettle = std::chrono::seconds(3);
// The first search: a few seconds after the start, once the laptop's
// network has had a moment.
constexpr auto firstSearchAfter = std::chrono::seconds(3);
// After every search each printer found is asked for its name and state.
constexpr auto statusAfterSearch = std::chrono::seconds(2);
// How long /printers waits for the spooler's list of installed printers.
constexpr auto installedListBound = std::chrono::seconds(2);
// The longest the DNS-SD questions of a search take.
constexpr milliseconds namesWindow{1500};

}  // namespace

// One print job from its arrival to its answer.
struct printTask {
    printTask(asio::io_context& ioc) : wait(ioc) {}
    callerPtr c;
    std::string host, printer;
    std::string installed;  // an installed printer's name (host then reads "printer NAME")
    std::string docName;
    jobData data;
    std::size_t size = 0;
    milliseconds limit{};
    std::shared_ptr<jobMemory::entry> entry;  // with a job id
    std::function<void()> releaseRoom;
    asio::steady_timer wait;  // the job's own limit for waiting its turn
    enum class stage { room, line, printing, ended } st = stage::room;
    bool counted = false;  // its data counts against its printer's room
    printerLines::ticket ticket = 0;
    std::function<void()> lineDone;
    std::shared_ptr<printHandle> conn;  // while printing
    bool journaling = false;            // its start is being written to the journal
};
using taskPtr = std::shared_ptr<printTask>;

struct calls::impl {
    explicit impl(calls& self, asio::io_context& ioc)
        : self(self), ioc(ioc), drainTimer(ioc), netTimer(ioc), firstTimer(ioc), hub(ioc, eventParts()) {}

    calls& self;
    asio::io_context& ioc;
    jobMemory jobs;
    std::unique_ptr<jobJournal> journal;  // when the helper keeps one
    printerLines lines;

    // Print data held per printer, and the jobs waiting for room there in
    // the order they came.
    struct room {
        std::uint64_t held = 0;
        std::list<taskPtr> waiting;
    };
    std::map<std::string, room> rooms;
    std::set<taskPtr> printing;  // jobs connecting to or written to a printer

    // ---- quitting ----
    std::function<void()> quitEnded;
    asio::steady_timer drainTimer;
    unsigned waitedFor = 0;
    bool draining = false;  // the quit has set up its drain

    // ---- searches ----
    struct searchRequest {
        std::optional<milliseconds> timeout;
        std::function<void(std::vector<std::string>)> done;
    };
    std::deque<searchRequest> searches;
    searchParts parts{[] { return ownNetworks(); },
                      [this](const ownNets& nets, milliseconds t, std::function<void(std::vector<std::string>)> done) {
                          findAsync(ioc, nets, t, std::move(done));
                      },
                      [this](const std::vector<std::string>& found) {
                          askAll(
                              ioc, found, statusAfterSearch,
                              [](const std::string& host, const std::optional<snmp::printerStatus>& st) {
                                  rememberStatus(host, st);
                              },
                              [] { refresh(); });
                      },
                      [this](const ownNets& nets, milliseconds window) {
                          std::vector<std::string> own(nets.own.begin(), nets.own.end());
                          lookNames(ioc, own, window, [](std::map<std::string, dnssdName> names) {
                              rememberDnssd(std::move(names));
                              refresh();
                          });
                      }};
    bool searching = false;
    bool awaitingNetwork = false;
    asio::steady_timer netTimer;
    asio::steady_timer firstTimer;

    // ---- /events ---------------------------------------------------------------
    bridge::events hub;

    // The listeners' rounds ask as /status does: SNMP (what answers is
    // remembered, for /printers and the tray too), and the print port in
    // the printer's line.
    events::parts eventParts() {
        return {[] { return snapshot().Printers; },
                [] { return currentPolicies().asksStatus(); },
                [this](const std::vector<std::string>& hosts, milliseconds limit, events::statusDone each,
                       std::function<void()> done) {
                    askAll(
                        ioc, hosts, limit,
                        [each = std::move(each)](const std::string& host, const std::optional<snmp::printerStatus>& st) {
                            rememberStatus(host, st);
                            each(host, st);
                        },
                        [done = std::move(done)] {
                            refresh();
                            done();
                        });
                },
                [this](const std::string& host, portstatus::language lang, milliseconds limit,
                       std::function<void(std::string)> done) {
                    askPort(functionCaller([done = std::move(done)](answer a) { done(std::move(a.json)); }), host,
                            lang, limit);
                },
                [](const std::string& host) { return knownStatus(host); }};
    }

    // ---- prints ----------------------------------------------------------------

    void print(const callerPtr& c, const std::string& owner, job j, milliseconds limit,
               std::function<void()> releaseRoom) {
        if (self.quitting_) return c->reply(errorAnswer("quitting"));
        auto t = std::make_shared<printTask>(ioc);
        t->releaseRoom = std::move(releaseRoom);
        t->c = c;
        t->host = j.host;
        t->printer = printerKey(j.host);
        if (j.hasPrinter) {
            // The log names it "printer NAME"; its line and room are its own.
            t->installed = j.printer;
            t->host = "printer " + j.printer;
            t->printer = installedKey(j.printer);
            t->docName = spooler::documentName(j.hasJobId ? j.jobId : std::string());
        }
        t->size = j.data.size();
        t->limit = limit;
        if (j.hasJobId) {
            auto now = std::chrono::steady_clock::now();
            switch (jobs.look(owner, j.jobId, t->printer, j.sum, now)) {
                case jobMemory::seen::other:
                    return c->reply(errorAnswer("job id used for another job"));
                case jobMemory::seen::same:
                    logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": repeat of job " + j.jobId);
                    return repeatOf(c, jobs.find(owner, j.jobId));
                case jobMemory::seen::no:
                    t->entry = jobs.add(owner, j.jobId, t->printer, j.sum, now);
                    break;
            }
        }
        t->data = std::make_shared<const std::vector<unsigned char>>(std::move(j.data));
        // The job's connect limit bounds its wait for its turn too: one
        // still waiting when it has passed is answered "timeout" and sends
        // nothing.
        t->wait.expires_after(limit);
        t->wait.async_wait([this, t](const boost::system::error_code& ec) {
            if (!ec) waitOver(t);
        });
        auto& r = rooms[t->printer];
        if (r.waiting.empty() && r.held + t->size <= printerDataLimit) return roomGranted(t);
        r.waiting.push_back(t);
    }

    void roomGranted(const taskPtr& t) {
        rooms[t->printer].held += t->size;
        t->counted = true;
        // The request's body room is given back: the data now counts
        // against its printer's room.
        if (t->releaseRoom) std::exchange(t->releaseRoom, nullptr)();
        if (!t->entry) return startPrint(t);
        // Jobs with an id go out one at a time per printer, in the order
        // they came.
        t->st = printTask::stage::line;
        t->ticket = lines.start(
            t->printer,
            [this, t](std::function<void()> done) {
                t->lineDone = std::move(done);
                if (t->c->gone()) {
                    logLine("print " + std::to_string(t->size) + " bytes to " + t->host +
                            ": not sent, the caller closed its connection");
                    return endUnsent(t, "closed");
                }
                startPrint(t);
            },
            [this, t] { endUnsent(t, "quitting"); });
    }

    void waitOver(const taskPtr& t) {
        if (t->st == printTask::stage::room) {
            // endUnsent takes it out of the room's line.
        } else if (t->st == printTask::stage::line) {
            if (!lines.cancel(t->printer, t->ticket)) return;
        } else {
            return;
        }
        logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": not sent, timeout waiting for its turn");
        endUnsent(t, "timeout");
    }

    void startPrint(const taskPtr& t) {
        t->wait.cancel();
        t->st = printTask::stage::printing;
        printing.insert(t);
        // A job with an id is in the journal before its first byte goes to
        // the printer; a quit meanwhile ends it unsent.
        if (t->entry && journal) {
            t->journaling = true;
            return journal->started(*t->entry, [this, t] {
                t->journaling = false;
                if (t->st == printTask::stage::printing) sendNow(t);
            });
        }
        sendNow(t);
    }

    // A job that stopped before it sent anything, at a quit.
    void endBeforeSending(const taskPtr& t, const char* error) {
        printing.erase(t);
        logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": false " + error);
        result r;
        r.error = error;
        if (t->entry) jobs.end(t->entry, r, false);
        finish(t, resultAnswer(r));
    }

    void sendNow(const taskPtr& t) {
        if (t->entry) jobs.printing(t->entry);
        if (!t->installed.empty()) {
            // The caller hears "timeout" once the job's limit passed (the
            // spooler may still take it: a retry with its id answers the
            // same); the printer's line and room wait for the spooler.
            t->wait.expires_after(t->limit);
            t->wait.async_wait([this, t](const boost::system::error_code& ec) {
                if (ec || !t->c) return;
                result r;
                r.error = "timeout";
                r.reached = true;
                if (t->entry) jobs.end(t->entry, r, true);
                logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": false timeout");
                std::exchange(t->c, nullptr)->reply(resultAnswer(r));
            });
            return spooler::printAsync(ioc, t->installed, t->docName, t->data, [this, t](result r) {
                printing.erase(t);
                if (t->c) {
                    if (t->entry) jobs.end(t->entry, r, r.reached);
                    logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": " + boolV(r.ok) + " " +
                            r.error);
                }
                finish(t, resultAnswer(r));
                if (self.quitting_) drained();
            });
        }
        t->conn = sendAsync(ioc, t->host, t->data, t->limit, [this, t](result r) {
            printing.erase(t);
            t->conn.reset();
            // A job that never reached the printer is forgotten, so that its
            // retry prints.
            if (t->entry) jobs.end(t->entry, r, r.reached);
            // A job a quit stopped before it connected did not print, nor
            // did the printer fail.
            if (r.reached || !self.quitting_) printed(t->host, r.ok);
            logLine("print " + std::to_string(t->size) + " bytes to " + t->host + ": " + boolV(r.ok) + " " + r.error);
            finish(t, resultAnswer(r));
            if (self.quitting_) drained();
        });
    }

    // A job that sends nothing: waiting when its limit passed, dropped at a
    // quit, or its caller gone.
    void endUnsent(const taskPtr& t, const char* error) {
        if (t->st == printTask::stage::room) {
            auto it = rooms.find(t->printer);
            if (it != rooms.end()) {
                it->second.waiting.remove(t);
                if (it->second.held == 0 && it->second.waiting.empty()) rooms.erase(it);
            }
        }
        result r;
        r.error = error;
        if (t->entry) jobs.end(t->entry, r, false);
        finish(t, resultAnswer(r));
    }

    void finish(const taskPtr& t, answer a) {
        t->st = printTask::stage::ended;
        t->wait.cancel();
        if (t->releaseRoom) std::exchange(t->releaseRoom, nullptr)();
        if (t->counted) {
            t->counted = false;
            rooms[t->printer].held -= t->size;
            wakeRoom(t->printer);
        }
        t->data.reset();
        // (An installed printer's job may have been answered already.)
        if (auto c = std::move(t->c)) c->reply(std::move(a));
        if (auto done = std::exchange(t->lineDone, nullptr)) done();
    }

    // Gives the printer's room to the jobs waiting for it, in order. A job
    // granted room may end at once (its caller gone) and come back here:
    // the waiting ones are taken out first.
    void wakeRoom(const std::string& printer) {
        auto it = rooms.find(printer);
        if (it == rooms.end()) return;
        auto& r = it->second;
        std::vector<taskPtr> go;
        std::uint64_t held = r.held;
        while (!r.waiting.empty() && held + r.waiting.front()->size <= printerDataLimit) {
            held += r.waiting.front()->size;
            go.push_back(std::move(r.waiting.front()));
            r.waiting.pop_front();
        }
        if (go.empty() && r.held == 0 && r.waiting.empty()) rooms.erase(it);
        for (auto& t : go) roomGranted(t);
    }

    // A repeat of a job: its outcome once it has ended; while it waits or
    // prints, "still printing" at once (the first goes on).
    void repeatOf(const callerPtr& c, const std::shared_ptr<jobMemory::entry>& first) {
        if (first->ended) return c->reply(resultAnswer(first->outcome));
        c->reply(errorAnswer("still printing"));
    }

    // ---- status asked on the print port ---------------------------------------

    // Takes its turn in the printer's line like a job with an id: waiting at
    // most its limit for it, then asking within its limit again.
    void askPort(const callerPtr& c, const std::string& host, portstatus::language lang, milliseconds limit) {
        askInLine(c, printerKey(host), [this, host, lang, limit](std::function<void(portAnswer)> done) {
            askPortAsync(ioc, host, lang, limit, [this, host, lang, done = std::move(done)](portAnswer a) {
                // A printer that answered in this language is asked again
                // for the listeners of /events that opted in.
                if (a.status) hub.askedPort(host, lang);
                done(std::move(a));
            });
        }, limit);
    }
    // The same for any printer: its line's key, and the asking itself.
    void askInLine(const callerPtr& c, const std::string& printer,
                   std::function<void(std::function<void(portAnswer)>)> asker, milliseconds limit) {
        if (self.quitting_) return c->reply(errorAnswer("quitting"));
        auto wait = std::make_shared<asio::steady_timer>(ioc, limit);
        auto ticket = std::make_shared<printerLines::ticket>(0);
        wait->async_wait([this, c, printer, ticket](const boost::system::error_code& ec) {
            if (!ec && lines.cancel(printer, *ticket)) {
                --asksWaiting;
                c->reply(errorAnswer("timeout"));
            }
        });
        ++asksWaiting;
        *ticket = lines.start(
            printer,
            [this, c, asker = std::move(asker), wait](std::function<void()> done) {
                --asksWaiting;
                wait->cancel();
                if (c->gone()) {
                    c->reply(errorAnswer("closed"));
                    return done();
                }
                asker([c, done = std::move(done)](portAnswer a) {
                    answer ans;
                    ans.json = a.status ? statusJson(*a.status) : errorAnswer(a.error.c_str()).json;
                    c->reply(std::move(ans));
                    done();
                });
            },
            [this, c, wait] {
                --asksWaiting;
                wait->cancel();
                c->reply(errorAnswer("quitting"));
            });
    }
    // Asks waiting in a printer's line: the quit's count is of print jobs.
    std::size_t asksWaiting = 0;

    // ---- quitting ----------------------------------------------------------------

    void quit() {
        hub.endAll();
        std::size_t dropped = 0;
        for (auto& [printer, r] : rooms) dropped += r.waiting.size();
        while (!rooms.empty()) {
            auto it = std::find_if(rooms.begin(), rooms.end(), [](auto& e) { return !e.second.waiting.empty(); });
            if (it == rooms.end()) break;
            taskPtr t = it->second.waiting.front();  // endUnsent takes it out of the list
            endUnsent(t, "quitting");
        }
        const std::size_t asks = asksWaiting;
        dropped += lines.dropAll() - asks;
        // A job still connecting has sent nothing: it ends now, unsent.
        std::vector<taskPtr> connecting;
        std::vector<taskPtr> journaling;
        for (const auto& t : printing) {
            if (t->conn) connecting.push_back(t);
            if (t->journaling) journaling.push_back(t);
        }
        for (const auto& t : connecting)
            if (t->conn->stopUnconnected("quitting")) ++dropped;
        for (const auto& t : journaling) {
            endBeforeSending(t, "quitting");
            ++dropped;
        }
        waitedFor = static_cast<unsigned>(printing.size());
        if (dropped) logLine("quitting: " + std::to_string(dropped) + " waiting print jobs not sent");
        draining = true;
        drainTimer.expires_after(drainLimit);
        drainTimer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) ended();
        });
        drained();
    }

    void drained() {
        if (draining && printing.empty()) ended();
    }

    void ended() {
        if (!quitEnded) return;
        drainTimer.cancel();
        std::string line = "quitting: waited for " + std::to_string(waitedFor) + " print jobs";
        if (!printing.empty()) line += ", cut " + std::to_string(printing.size());
        logLine(line);
        std::exchange(quitEnded, nullptr)();
    }

    // ---- searches ------------------------------------------------------------------

    void runSearches() {
        if (searching || searches.empty()) return;
        searching = true;
        auto req = std::move(searches.front());
        searches.pop_front();
        setSearching(true);
        hub.searchStarted();
        refresh();
        auto t = req.timeout.value_or(milliseconds(400));
        ownNets nets = parts.networks();
        // An office policy's search ranges; a web page never chooses them.
        nets.ranges = currentPolicies().searchRanges;
        if (nets.prefixes.empty()) {
            // Without any private network the search could not look
            // anywhere: what it "found" says nothing about the printers, so
            // the list and its file stay as they are, and the search is made
            // again once there is one.
            logLine("looked for printers: []");
            setSearching(false);
            awaitNetwork();
            return searchEnded(req, {});
        }
        stopAwaitingNetwork();
        // Names over DNS-SD, beside the scan and ended before a scan of one
        // block could be; the same office policy that leaves out SNMP
        // leaves them out.
        if (parts.names && currentPolicies().asksStatus()) parts.names(nets, std::min(namesWindow, 4 * t));
        parts.scan(nets, t, [this, req, blocks = nets.prefixes](std::vector<std::string> found) mutable {
            logLine("looked for printers: " + listV(found));
            storeSearch(found, blocks);
            setSearching(false);
            if (!found.empty() && parts.found && currentPolicies().asksStatus()) parts.found(found);
            searchEnded(req, std::move(found));
        });
    }

    void searchEnded(searchRequest& req, std::vector<std::string> found) {
        refresh();
        searching = false;
        hub.searchEnded(found.size());
        if (req.done) req.done(std::move(found));
        runSearches();
    }

    static void setSearching(bool on) {
        std::lock_guard lock(stateMu);
        helperState.searching = on;
    }

    // A search that found no private network looks at the interfaces every
    // few seconds until one is there, then searches again.
    void awaitNetwork() {
        if (awaitingNetwork) return;
        awaitingNetwork = true;
        checkNetwork();
    }
    void stopAwaitingNetwork() {
        awaitingNetwork = false;
        netTimer.cancel();
    }
    void checkNetwork() {
        netTimer.expires_after(networkCheckEvery);
        netTimer.async_wait([this](const boost::system::error_code& ec) {
            if (ec || !awaitingNetwork) return;
            if (parts.networks().prefixes.empty()) return checkNetwork();
            netTimer.expires_after(networkSettle);
            netTimer.async_wait([this](const boost::system::error_code& e) {
                if (e || !awaitingNetwork) return;
                logLine("a private network is up: looking for printers again");
                searches.push_back({std::nullopt, nullptr});
                runSearches();
            });
        });
    }
};

// /send and /status for a printer installed in the system: "printer"
// instead of "host".
void calls::installedCall(const callerPtr& c, bool status, request r, milliseconds printT) {
    job& j = r.body;
    if (!j.host.empty()) return c->reply(errorAnswer("give host or printer, not both"));
    if (!spooler::validName(j.printer)) return c->reply(errorAnswer("bad printer name"));
    if (status && j.hasAsk) {
        // The printer itself, on its port, in its line like a job.
        auto lang = j.askBad ? std::nullopt : portstatus::languageOf(j.ask);
        if (!lang) return c->reply(errorAnswer("ask must be escpos or zpl"));
        return p_->askInLine(c, installedKey(j.printer), [this, name = j.printer, l = *lang, printT](auto done) {
            askInstalledAsync(p_->ioc, name, l, printT, std::move(done));
        }, printT);
    }
    if (status) {
        // The spooler's answer, or "timeout" once the call's limit passed
        // (a spooler busy with a blocked job answers late).
        auto timer = std::make_shared<asio::steady_timer>(p_->ioc, printT);
        auto answered = std::make_shared<bool>(false);
        timer->async_wait([c, answered](const boost::system::error_code& ec) {
            if (ec || std::exchange(*answered, true)) return;
            c->reply(errorAnswer("timeout"));
        });
        return spooler::statusAsync(
            p_->ioc, j.printer, [c, timer, answered](std::optional<spooler::installed> p, std::string error) {
                timer->cancel();
                if (std::exchange(*answered, true)) return;
                if (!p) return c->reply(errorAnswer(error.empty() ? "no such printer" : error.c_str()));
                snmp::printerStatus st{p->name, p->state, p->problems};
                answer a;
                a.json = statusJson(st);
                c->reply(std::move(a));
            });
    }
    if (!j.dataOk || j.data.empty()) return c->reply(errorAnswer("nothing to print"));
    if (j.hasJobId && (j.jobIdBad || !validJobId(j.jobId))) return c->reply(errorAnswer("bad job id"));
    p_->print(c, r.origin, std::move(j), printT, std::move(r.releaseRoom));
}

calls::calls(asio::io_context& ioc) : p_(std::make_unique<impl>(*this, ioc)) {
    p_->jobs.poolOf = [](const std::string& owner) { return originPool(owner); };
    // The states of jobs with ids go to the listeners of the origin that
    // sent them.
    p_->jobs.watch([p = p_.get()](const jobMemory::change& ch) {
        p->hub.job(ch.job.owner, ch.job.id, stateName(ch.now), ch.error);
    });
}
calls::~calls() = default;

void calls::watchJobs(jobMemory::watcher w) { p_->jobs.watch(std::move(w)); }

void calls::useJournal() {
    onLoop();
    auto start = takeStartJournal();
    if (!start || p_->journal) return;
    // The disk writer posts back to the loop.
    p_->journal = std::make_unique<jobJournal>(std::move(start->path), p_->jobs,
                                               [&ioc = p_->ioc](std::function<void()> f) { asio::post(ioc, std::move(f)); });
    p_->journal->restore(start->read, wallMs(), start->there);
    p_->jobs.watch([j = p_->journal.get()](const jobMemory::change& c) { j->changed(c); });
}

void calls::setSearchParts(searchParts parts) { p_->parts = std::move(parts); }

void calls::search(std::optional<milliseconds> timeout, std::function<void(std::vector<std::string>)> done) {
    onLoop();
    p_->searches.push_back({timeout, std::move(done)});
    p_->runSearches();
}

void calls::startSearches() {
    p_->firstTimer.expires_after(firstSearchAfter);
    p_->firstTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || quitting_) return;
        // An office policy can leave the first search out; the searches
        // asked for later (/find, the menu) still run.
        if (currentPolicies().searchesAtStart())
            search(std::nullopt, nullptr);
        else
            logLine("no search at start: office policy");
    });
}

void calls::quit(std::function<void()> ended) {
    onLoop();
    if (quitting_) return;
    quitting_ = true;
    p_->quitEnded = std::move(ended);
    p_->firstTimer.cancel();
    p_->stopAwaitingNetwork();
    p_->quit();
}

void calls::handle(const callerPtr& c, request r) {
    onLoop();
    job& j = r.body;
    milliseconds printT = printTimeout(j.timeoutMs);
    bool portOk = j.port == 0 || j.port == printerPort;
    const std::string& path = r.path;

    if (path == "/hello") {
        answer a;
        a.json = helloJson();
        return c->reply(std::move(a));
    }
    if (path == "/events") {
        // A stream while the connection stays open (1.2.0).
        if (r.method != "GET") return c->reply(refusedAnswer());
        return p_->hub.listen(c, r.origin, asksPort(r.query));
    }
    if (path == "/quit") {
        if (!r.origin.empty() || r.method != "POST") return c->reply(refusedAnswer());
        result ok;
        ok.ok = true;
        c->reply(resultAnswer(ok));
        if (onQuitCall) onQuitCall();
        return;
    }
    if (path == "/find") {
        if (r.method != "POST") return c->reply(refusedAnswer());
        if (!portOk) return c->reply(errorAnswer("only printer port 9100"));
        return search(findTimeout(j.timeoutMs), [c](std::vector<std::string> found) {
            result res;
            res.ok = true;
            res.found = std::move(found);
            c->reply(resultAnswer(res));
        });
    }
    if (path == "/job") {
        // A job's state by its id, for the caller's own ids only.
        if (r.method != "POST") return c->reply(refusedAnswer());
        if (!j.hasJobId || j.jobIdBad || !validJobId(j.jobId)) return c->reply(errorAnswer("bad job id"));
        std::string error;
        auto st = p_->jobs.stateOf(r.origin, j.jobId, std::chrono::steady_clock::now(), error);
        std::string json = "{\"ok\":true,\"state\":\"" + std::string(stateName(st)) + "\"";
        if (st == jobMemory::state::failed) json += ",\"error\":" + jsonString(error);
        answer a;
        a.json = json + "}\n";
        return c->reply(std::move(a));
    }
    if (path == "/printers") {
        if (r.method != "GET" && r.method != "POST") return c->reply(refusedAnswer());
        if (!j.installed) {
            answer a;
            a.json = printersJson(snapshot().Printers);
            return c->reply(std::move(a));
        }
        // With the printers installed in the system, as far as the spooler
        // answers within a moment (asked for: the plain answer never waits).
        return spooler::listWithin(p_->ioc, installedListBound,
                                   [c, hosts = snapshot().Printers](std::vector<spooler::installed> in) {
                                       answer a;
                                       a.json = printersJson(hosts);
                                       a.json.insert(a.json.size() - 2, spooler::installedMember(in));
                                       c->reply(std::move(a));
                                   });
    }
    if ((path == "/status" || path == "/send") && j.hasPrinter) {
        bool status = path == "/status";  // path is r's: read before r moves
        return installedCall(c, status, std::move(r), printT);
    }
    if (path == "/status" || path == "/probe" || path == "/send") {
        if (!portOk) return c->reply(errorAnswer("only printer port 9100"));
        if (!privateHost(j.host)) return c->reply(errorAnswer("no printer address"));
        if (path == "/status" && j.hasAsk) {
            // On the print port, only when the caller names the language.
            auto lang = j.askBad ? std::nullopt : portstatus::languageOf(j.ask);
            if (!lang) return c->reply(errorAnswer("ask must be escpos or zpl"));
            return p_->askPort(c, j.host, *lang, printT);
        }
        if (path == "/status") {
            // Without status queries (an office policy) every printer is
            // one without an SNMP agent, answered at once.
            if (!currentPolicies().asksStatus()) return c->reply(errorAnswer("no status"));
            // Over SNMP; nothing goes to port 9100.
            return askStatus(p_->ioc, j.host, printT, [c, host = j.host](std::optional<snmp::printerStatus> st) {
                rememberStatus(host, st);
                if (!st) return c->reply(errorAnswer("no status"));
                answer a;
                a.json = statusJson(*st);
                c->reply(std::move(a));
            });
        }
        if (path == "/probe") {
            // A probe only tries the connection: not in the printer's line.
            sendAsync(p_->ioc, j.host, nullptr, printT, [c](result res) { c->reply(resultAnswer(res)); });
            return;
        }
        if (!j.dataOk || j.data.empty()) return c->reply(errorAnswer("nothing to print"));
        if (j.hasJobId && (j.jobIdBad || !validJobId(j.jobId))) return c->reply(errorAnswer("bad job id"));
        return p_->print(c, r.origin, std::move(j), printT, std::move(r.releaseRoom));
    }
    answer a = errorAnswer(("no call " + path).c_str());
    a.status = 404;
    c->reply(std::move(a));
}

}  // namespace dorvel::bridge
