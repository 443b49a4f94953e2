// /events: listeners, the rounds that ask the remembered printers while any
// listener is connected, and the events' text.
#include "events.hpp"

#include <algorithm>
#include <deque>

#include "common.hpp"
#include "json.hpp"

namespace dorvel::bridge {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Each line break in data turns into a new "data:" line. For example, name "printer" with data
// "a\r\nb" gives "event: printer\ndata: a\ndata: b\n\n". The reserve only sizes the first
// allocation; more "data:" prefixes just grow the string.
std::string eventFrame(std::string_view name, std::string_view data) {
    std::string out;
    out.reserve(name.size() + data.size() + 20);
    out += "event: ";
    for (char c : name)
        if (c != '\r' && c != '\n') out += c;
    out += "\ndata: ";
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '\r') {
            // CR LF counts as one break. Skipping the LF here keeps "a\r\nb" at two data lines
            // instead of three with an empty one between.
            if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
            out += "\ndata: ";
        } else if (c == '\n') {
            out += "\ndata: ";
        } else {
            out += c;
        }
    }
    out += "\n\n";
    return out;
}

namespace {

// A JSON object's members without its braces and final line feed:
// {"ok":true,...}\n gives "ok":true,...
std::string_view members(std::string_view json) {
    // Strips trailing line feeds and exactly one closing brace, then stops, so a brace of a nested
    // object before it stays. "{\"ok\":true}\n" loses "\n", then "}", then "{" below, giving
    // "\"ok\":true".
    while (!json.empty() && (json.back() == '\n' || json.back() == '}')) {
        bool brace = json.back() == '}';
        json.remove_suffix(1);
        if (brace) break;
    }
    if (!json.empty() && json.front() == '{') json.remove_prefix(1);
    return json;
}

class fnCaller : public caller {
public:
    explicit fnCaller(std::function<void(answer)> fn) : fn_(std::move(fn)) {}
    void reply(answer a) override {
        // The exchange empties fn_ before the call, so fn runs at most once; any later reply finds
        // it null and is dropped.
        if (auto fn = std::exchange(fn_, nullptr)) fn(std::move(a));
    }
    bool gone() override { return false; }

private:
    std::function<void(answer)> fn_;
};

}  // namespace

// Pairs are split on '&' and then at their first '='. Any one matching pair is enough, so
// "ask=0&ASK=True" gives true. A bare "ask" with no '=' and an encoded "ask=%31" both give false.
bool asksPort(std::string_view query) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without a further '&' the rest becomes empty, so this pair is the last one looked at.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || !equalFold(pair.substr(0, eq), "ask")) continue;
        std::string_view v = pair.substr(eq + 1);
        if (v == "1" || equalFold(v, "true")) return true;
    }
    return false;
}

callerPtr functionCaller(std::function<void(answer)> fn) { return std::make_shared<fnCaller>(std::move(fn)); }

struct events::impl {
    using clock = std::chrono::steady_clock;

    struct listener {
        std::string origin;
        bool askPort = false;
        streamPtr s;
        // What this listener was last told of each printer, by source and
        // host; a printer not in it was never told, or did not answer.
        std::map<std::string, std::string> told;
    };
    using listenerPtr = std::shared_ptr<listener>;

    impl(asio::io_context& ioc, parts p) : ioc(ioc), parts(std::move(p)), pollTimer(ioc), keepTimer(ioc) {}

    asio::io_context& ioc;
    events::parts parts;
    std::vector<listenerPtr> ls;
    asio::steady_timer pollTimer, keepTimer;
    bool rounding = false;
    // The parts of the current round still outstanding, plus one that round() holds while it
    // starts them; zero means no round is running.
    unsigned pending = 0;
    // Starts at the clock's epoch, so the first connectRoundGap check always passes.
    clock::time_point lastRound{};
    bool endedAll = false;
    std::deque<std::pair<std::string, portstatus::language>> portHosts;
    std::map<std::string, std::string> lastPort;  // host: the print port's last answer
    // Timer and answer callbacks hold their own copy of this flag. The destructor sets it false,
    // so a callback that comes after never touches the destroyed impl.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void remove(const listenerPtr& l) {
        auto it = std::find(ls.begin(), ls.end(), l);
        if (it == ls.end()) return;
        ls.erase(it);
        // With no listener left, the poll and keep-alive chains stop; the next first listener
        // starts both again.
        if (ls.empty()) {
            pollTimer.cancel();
            keepTimer.cancel();
        }
    }

    // Sends to each listener for which want holds. A listener whose queue
    // is full ends inside push and leaves ls: the loop runs over a copy.
    template <class Want>
    void broadcast(const std::string& frame, Want want) {
        auto copy = ls;
        for (auto& l : copy)
            if (want(*l)) l->s->push(frame);
    }

    // A printer's answer (json: a /status answer) for one listener: told
    // when it differs from what the listener was last told of it. A printer
    // that never answered the listener is not told of as silent.
    void offer(const listenerPtr& l, const char* source, const std::string& host, const std::string& json) {
        // Source and host joined by '\n' keep the SNMP and print-port answers of one host apart.
        std::string key = std::string(source) + "\n" + host;
        bool silent = json.find("\"ok\":false") != std::string::npos;
        auto it = l->told.find(key);
        // Worked sequence for one listener. An ok answer J is stored and sent. A later silent
        // answer finds J, erases it and is sent once. Further silent answers find nothing and stay
        // quiet, until an ok answer comes again.
        if (silent && it == l->told.end()) return;
        if (it != l->told.end() && it->second == json) return;
        if (silent)
            l->told.erase(key);
        else
            l->told[key] = json;
        // For host "p1", source "snmp" and {"ok":true}\n this gives
        // {"host":"p1","source":"snmp","ok":true}; the host goes in as a JSON string.
        std::string data = "{\"host\":" + jsonString(host) + ",\"source\":\"" + source + "\"," +
                           std::string(members(json)) + "}";
        l->s->push(eventFrame("printer", data));
    }

    void offerAll(const char* source, const std::string& host, const std::string& json, bool portOnly) {
        auto copy = ls;
        for (auto& l : copy)
            if (!portOnly || l->askPort) offer(l, source, host, json);
    }

    void listen(const callerPtr& c, const std::string& origin, bool askPort) {
        if (endedAll) return c->reply(errorAnswer("quitting"));
        // Counted before this listener is added, so a fifth stream from one origin is refused at
        // perOrigin = 4.
        std::size_t same = std::count_if(ls.begin(), ls.end(), [&](const listenerPtr& l) { return l->origin == origin; });
        if (same >= events::perOrigin || ls.size() >= events::most)
            return c->reply(errorAnswer("too many listeners"));
        auto l = std::make_shared<listener>();
        l->origin = origin;
        l->askPort = askPort;
        std::weak_ptr<listener> weak = l;
        // The closer holds only weak references. After the listener or the impl is gone, a late
        // close does nothing.
        l->s = c->openStream([this, weak, a = std::weak_ptr<bool>(alive)] {
            auto on = a.lock();
            auto me = weak.lock();
            if (on && *on && me) remove(me);
        });
        // A failed stream is answered with an error and never enters ls.
        if (!l->s) return c->reply(errorAnswer("no stream"));
        ls.push_back(l);
        // What is known already, at once.
        if (parts.snmpAllowed())
            for (const auto& host : parts.printers())
                if (auto st = parts.known(host)) offer(l, "snmp", host, statusJson(*st));
        if (askPort)
            for (const auto& [host, json] : lastPort) offer(l, "port", host, json);
        // The first listener starts keep-alives and a round. A later one starts a round only when
        // none is running and the last began at least connectRoundGap ago; one 3 s after a round
        // gets only the known statuses sent above.
        if (ls.size() == 1) {
            keepAlive();
            round();
        } else if (!rounding && clock::now() - lastRound >= events::connectRoundGap) {
            round();
        }
    }

    void keepAlive() {
        keepTimer.expires_after(events::keepAliveEvery);
        keepTimer.async_wait([this, a = alive](const boost::system::error_code& ec) {
            // Cancellation, destruction or an empty ls ends the chain. Otherwise it re-arms
            // itself, so only one keep-alive wait is ever pending.
            if (ec || !*a || ls.empty()) return;
            broadcast(std::string(keepAliveFrame), [](const listener&) { return true; });
            keepAlive();
        });
    }

    // Asks the remembered printers (and the print ports, when a listener
    // opted in), then waits for the next round.
    void round() {
        // Cancelling first means a round started by a connect restarts the pollEvery wait instead
        // of adding a second timer. While a round is still running, only the timer is re-armed.
        pollTimer.cancel();
        if (ls.empty()) return;
        if (!rounding) {
            rounding = true;
            lastRound = clock::now();
            // This held count keeps parts that finish inside askSnmp or askPort from bringing
            // pending to zero before all are started. With SNMP and two port hosts pending reaches
            // 4, and the call at the end releases the held one.
            pending = 1;
            if (parts.snmpAllowed()) {
                auto hosts = parts.printers();
                if (!hosts.empty()) {
                    ++pending;
                    parts.askSnmp(
                        hosts, events::snmpLimit,
                        [this, a = alive](const std::string& host, const std::optional<snmp::printerStatus>& st) {
                            if (!*a) return;
                            offerAll("snmp", host, st ? statusJson(*st) : errorAnswer("no status").json, false);
                        },
                        [this, a = alive] {
                            if (*a) roundPartDone();
                        });
                }
            }
            // Print ports are asked only while some listener opted in, and only for the hosts in
            // portHosts at this moment.
            bool anyPort = std::any_of(ls.begin(), ls.end(), [](const listenerPtr& l) { return l->askPort; });
            if (anyPort)
                for (const auto& [host, lang] : portHosts) {
                    ++pending;
                    // Capturing the host by value keeps it valid when askedPort reorders or trims
                    // portHosts before the answer arrives.
                    parts.askPort(host, lang, events::portLimit, [this, a = alive, host = host](std::string json) {
                        if (!*a) return;
                        // Kept so that a listener connecting later with askPort hears it at once;
                        // askedPort erases it when the host is trimmed.
                        lastPort[host] = json;
                        offerAll("port", host, json, true);
                        roundPartDone();
                    });
                }
            roundPartDone();
        }
        pollTimer.expires_after(events::pollEvery);
        pollTimer.async_wait([this, a = alive](const boost::system::error_code& ec) {
            if (!ec && *a) round();
        });
    }

    void roundPartDone() {
        // The check for a nonzero count keeps a stray completion from wrapping pending below zero.
        if (pending && --pending == 0) rounding = false;
    }
};

events::events(asio::io_context& ioc, parts p) : p_(std::make_unique<impl>(ioc, std::move(p))) {}

events::~events() {
    *p_->alive = false;
    p_->pollTimer.cancel();
    p_->keepTimer.cancel();
}

void events::listen(const callerPtr& c, const std::string& origin, bool askPort) {
    onLoop();
    p_->listen(c, origin, askPort);
}

void events::searchStarted() {
    p_->broadcast(eventFrame("search", R"({"state":"started"})"), [](const impl::listener&) { return true; });
}

void events::searchEnded(std::size_t count) {
    p_->broadcast(eventFrame("search", R"({"state":"ended","count":)" + std::to_string(count) + "}"),
                  [](const impl::listener&) { return true; });
}

void events::job(const std::string& origin, const std::string& jobId, std::string_view state,
                 const std::string& error) {
    // Without listeners no frame is built.
    if (p_->ls.empty()) return;
    std::string data = "{\"jobId\":" + jsonString(jobId) + ",\"state\":" + jsonString(state);
    if (!error.empty()) data += ",\"error\":" + jsonString(error);
    data += "}";
    p_->broadcast(eventFrame("job", data), [&](const impl::listener& l) { return l.origin == origin; });
}

void events::askedPort(const std::string& host, portstatus::language lang) {
    auto& hosts = p_->portHosts;
    // A host asked again moves to the back with its newest language. Adding a seventeenth host
    // drops the oldest one and its last port answer.
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& e) { return e.first == host; });
    if (it != hosts.end()) hosts.erase(it);
    hosts.emplace_back(host, lang);
    while (hosts.size() > portHostsMost) {
        p_->lastPort.erase(hosts.front().first);
        hosts.pop_front();
    }
}

void events::endAll() {
    p_->endedAll = true;
    // ls is emptied before the streams end. A close callback from end() then finds nothing in
    // remove, and listen refuses new streams through endedAll.
    auto copy = std::move(p_->ls);
    p_->ls.clear();
    p_->pollTimer.cancel();
    p_->keepTimer.cancel();
    for (auto& l : copy) l->s->end();
}

std::size_t events::listeners() const { return p_->ls.size(); }

}  // namespace dorvel::bridge
