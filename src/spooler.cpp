// The portable half of the installed printers: which ports count as real
// devices, the names a caller may give, and the worker thread that runs the
// spooler's blocking calls off the bridge's loop.
#include "spooler.hpp"

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <string>
#include <mutex>
#include <thread>

#include "json.hpp"

namespace dorvel::spooler {

namespace {

// ASCII-only case folding: bytes outside A to Z, including every byte of a multi-byte UTF-8
// sequence, pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty prefix always matches; a prefix longer than s never does.
bool startsFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

// Tries every start offset in turn, so an empty word matches any s, even an empty one, and a word
// longer than s matches nothing.
bool containsFold(std::string_view s, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
        if (startsFold(s.substr(i), word)) return true;
    return false;
}

// Empty counts as not digits, so a bare "usb", "com" or "lpt" with no number fails the checks
// below.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Strips spaces only; tabs and other whitespace stay.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A dotted IPv4 address, optionally followed by "_n" (how Windows names a
// second standard TCP/IP port to the same address).
bool addressPort(std::string_view p) {
    auto us = p.find('_');
    if (us != std::string_view::npos) {
        if (!allDigits(p.substr(us + 1))) return false;
        p = p.substr(0, us);
    }
    int parts = 0;
    while (true) {
        auto dot = p.find('.');
        auto part = p.substr(0, dot);
        // The length test comes before stoi, so stoi only ever sees one to three digits; leading
        // zeros such as "010" pass, and an empty part from "1..2.3.4" or a trailing dot fails.
        if (!allDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        p = p.substr(dot + 1);
    }
    return parts == 4;
}

// Refusals run before acceptances, so a port that also looks like a device still fails if any
// refusal matches.
bool onePortAllowed(std::string_view p) {
    p = trim(p);
    if (p.empty()) return false;
    // Paths, file and prompt ports, the null device, PDF/XPS/OneNote/fax.
    for (std::string_view bad : {"file:", "portprompt:", "nul", "xps", "pdf", "onenote", "fax", "shrfax"})
        if (startsFold(p, bad) || (bad.size() > 4 && containsFold(p, bad))) return false;
    // Names longer than four bytes ("file:", "portprompt:", "onenote", "shrfax") are refused
    // anywhere in the port, while "nul", "xps", "pdf" and "fax" are refused only as a prefix, so
    // "NUL:" and "PDFPort" fail but "MyFaxBox" reaches the later checks.
    if (p.find('/') != std::string_view::npos) return false;
    if (p.size() >= 2 && p[1] == ':') return false;  // C:\...
    // Checked before the backslash refusal below, which would otherwise reject every share.
    if (startsFold(p, "\\\\")) return true;  // a port that is a share: \\server\name
    if (p.find('\\') != std::string_view::npos) return false;
    std::string_view body = p;
    // One trailing colon is dropped for the numbered kinds only: "LPT1:" becomes "LPT1", whose
    // tail "1" is all digits.
    if (!body.empty() && body.back() == ':') body.remove_suffix(1);
    if (startsFold(body, "usb") && allDigits(body.substr(3))) return true;
    if (startsFold(body, "com") && allDigits(body.substr(3))) return true;
    if (startsFold(body, "lpt") && allDigits(body.substr(3))) return true;
    // These three prefixes test p, not body, and need at least one byte after the prefix.
    if (startsFold(p, "IP_") && p.size() > 3) return true;
    if (startsFold(p, "WSD-") && p.size() > 4) return true;
    if (startsFold(p, "CUPS:") && p.size() > 5) return true;
    return addressPort(p);
}

}  // namespace

// maxNameBytes limits bytes, not characters; utf8At returning 0 (an undecodable sequence) and any
// character printableChar refuses both fail the whole name.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > maxNameBytes) return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        std::size_t n = utf8At(name, i, cp);
        if (n == 0 || !printableChar(cp)) return false;
        i += n;
    }
    return true;
}

bool cupsDeviceAllowed(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = uri.substr(0, colon);
    for (std::string_view ok : {"usb", "serial", "parallel", "socket", "ipp", "ipps", "lpd", "dnssd", "smb"})
        if (scheme.size() == ok.size() && startsFold(scheme, ok)) return uri.size() > colon + 1;
    return false;
}

// The driver test matches anywhere in the driver name, before the ports are even looked at.
bool windowsPortAllowed(std::string_view printerName, std::string_view ports, std::string_view driver) {
    for (std::string_view bad : {"pdf", "xps", "onenote", "fax"})
        if (containsFold(driver, bad)) return false;
    // A printer shared by another machine: the job goes to that machine's
    // spooler, whose port this one cannot see.
    if (startsFold(printerName, "\\\\") && ports.empty()) return true;
    if (trim(ports).empty()) return false;
    // Every port of a pool must be a device.
    while (true) {
        auto comma = ports.find(',');
        if (!onePortAllowed(ports.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        ports = ports.substr(comma + 1);
        // An empty element anywhere but at the end, as in ",USB001" or "USB001,,USB002", reaches
        // onePortAllowed as empty and refuses the pool.
        if (trim(ports).empty()) return true;  // a trailing comma
    }
}

// Starts as cannotAsk and clears the error only on the two recognised shapes; every other URI
// comes back with cannotAsk.
askTarget cupsAskTarget(std::string_view uri) {
    askTarget t;
    t.error = cannotAsk;
    if (startsFold(uri, "serial:")) {
        std::string_view rest = uri.substr(7);
        std::string_view path = rest.substr(0, rest.find('?'));
        std::string_view options = path.size() < rest.size() ? rest.substr(path.size() + 1) : std::string_view();
        // A device node, by a plain path.
        if (!startsFold(path, "/dev/") || path.size() <= 5 || path.find("..") != std::string_view::npos) return t;
        for (char c : path)
            if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return t;
        while (!options.empty()) {
            auto sep = options.find_first_of("+&");
            std::string_view o = options.substr(0, sep);
            // The 12-byte cap allows at most seven digits, so stoul cannot overflow unsigned;
            // options split on '+' or '&', and the last valid baud wins:
            // "serial:/dev/ttyS0?baud=9600+bits=8" gives /dev/ttyS0 at 9600.
            if (startsFold(o, "baud=") && allDigits(o.substr(5)) && o.size() <= 12)
                t.baud = static_cast<unsigned>(std::stoul(std::string(o.substr(5))));
            if (sep == std::string_view::npos) break;
            options = options.substr(sep + 1);
        }
        t.device = std::string(path);
        t.error.clear();
        return t;
    }
    if (startsFold(uri, "socket://")) {
        std::string_view rest = uri.substr(9);
        std::string_view hostPort = rest.substr(0, rest.find_first_of("/?"));
        auto colon = hostPort.find(':');
        std::string_view host = hostPort.substr(0, colon);
        if (colon != std::string_view::npos && hostPort.substr(colon + 1) != "9100") return t;
        // addressPort tolerates a "_n" suffix, so the underscore is refused separately; host names
        // are refused too.
        if (!addressPort(host) || host.find('_') != std::string_view::npos) return t;
        t.host = std::string(host);
        t.error.clear();
        return t;
    }
    return t;
}

// Stricter than windowsPortAllowed: every port of a pool must be USB, COM or LPT with a number,
// each trimmed and with an optional trailing colon.
bool windowsPortAskable(std::string_view ports) {
    if (trim(ports).empty()) return false;
    while (true) {
        auto comma = ports.find(',');
        std::string_view p = trim(ports.substr(0, comma));
        if (!p.empty() && p.back() == ':') p.remove_suffix(1);
        bool ok = false;
        for (std::string_view kind : {"usb", "com", "lpt"})
            ok = ok || (startsFold(p, kind) && allDigits(p.substr(3)));
        if (!ok) return false;
        if (comma == std::string_view::npos) return true;
        ports = ports.substr(comma + 1);
        if (trim(ports).empty()) return true;
    }
}

std::string documentName(const std::string& jobId) { return jobId.empty() ? "Dorvel print job" : jobId; }

// ---- the worker ----------------------------------------------------------------

namespace {

// One thread, started by the first call, running the calls in the order
// they came. Like the bridge's loop it is never torn down: the process ends
// without waiting for a spooler that does not answer.
class worker {
public:
    // False when too many calls wait already.
    bool add(std::function<void()> task) {
        // The cap counts only waiting calls; the one running has already been popped.
        std::lock_guard lock(mu_);
        if (tasks_.size() >= workerQueue) return false;
        tasks_.push_back(std::move(task));
        if (!started_) {
            // The detached thread keeps this, which stays valid because theWorker never deletes
            // the worker.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        cv_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return !tasks_.empty(); });
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Unlocked while the call runs, so add can queue more while a spooler call blocks;
            // calls still run one at a time, in the order they were queued.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool started_ = false;
};

worker& theWorker() {
    // Allocated and never deleted, so no destructor runs under the detached thread at exit.
    static worker* w = new worker;
    return *w;
}

// Runs work on the worker and hands its outcome to done on the loop; the
// loop keeps running until it has. busy runs on the loop when the worker has
// too many calls waiting.
template <class T>
void offLoop(boost::asio::io_context& ioc, std::function<T()> work, std::function<void(T)> done,
             std::function<void()> busy) {
    // Keeps ioc.run() from returning while the call is on the worker; reset only after done has
    // run on the loop.
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        ioc.get_executor());
    bool queued = theWorker().add([&ioc, guard, work = std::move(work), done]() mutable {
        T out = work();
        boost::asio::post(ioc, [guard, done = std::move(done), out = std::move(out)]() mutable {
            done(std::move(out));
            guard->reset();
        });
    });
    // When the queue is full the task is destroyed unrun, dropping its guard; busy is posted
    // rather than called, so it never runs inside this call.
    if (!queued) boost::asio::post(ioc, std::move(busy));
}

}  // namespace

void listAsync(boost::asio::io_context& ioc, std::function<void(listing)> done) {
    offLoop<listing>(ioc, [] { return listPrinters(); }, done, [done] {
        listing l;
        l.error = "spooler busy";
        done(std::move(l));
    });
}

void statusAsync(boost::asio::io_context& ioc, const std::string& name,
                 std::function<void(std::optional<installed>, std::string)> done) {
    using found = std::pair<std::optional<installed>, std::string>;
    offLoop<found>(
        ioc,
        [name] {
            std::string error;
            auto p = findPrinter(name, error);
            return found{std::move(p), std::move(error)};
        },
        [done](found f) { done(std::move(f.first), std::move(f.second)); },
        [done] { done(std::nullopt, "spooler busy"); });
}

void printAsync(boost::asio::io_context& ioc, const std::string& name, const std::string& docName,
                std::shared_ptr<const std::vector<unsigned char>> data, std::function<void(result)> done) {
    // The shared pointer keeps the bytes alive until printRaw returns on the worker.
    offLoop<result>(
        ioc, [name, docName, data] { return printRaw(name, docName, *data); }, done,
        [done] {
            result r;
            r.error = "spooler busy";
            done(std::move(r));
        });
}

void askTargetAsync(boost::asio::io_context& ioc, const std::string& name, std::function<void(askTarget)> done) {
    offLoop<askTarget>(ioc, [name] { return findAskTarget(name); }, done, [done] {
        askTarget t;
        t.error = "spooler busy";
        done(std::move(t));
    });
}

void spoolerAskAsync(boost::asio::io_context& ioc, const std::string& name, portstatus::language lang,
                     std::chrono::milliseconds timeout, std::function<void(portAnswer)> done) {
    offLoop<portAnswer>(
        ioc, [name, lang, timeout] { return askThroughSpooler(name, lang, timeout); }, done,
        [done] { done({std::nullopt, "spooler busy"}); });
}

// Whichever comes first, the timer or the listing, takes done through the exchange; the other
// finds it empty. With bound 2 s and a listing that takes 5 s, done gets an empty vector at 2 s
// and the late listing is dropped.
void listWithin(boost::asio::io_context& ioc, std::chrono::milliseconds bound,
                std::function<void(std::vector<installed>)> done) {
    struct pending {
        explicit pending(boost::asio::io_context& ioc) : timer(ioc) {}
        boost::asio::steady_timer timer;
        std::function<void(std::vector<installed>)> done;
    };
    auto p = std::make_shared<pending>(ioc);
    p->done = std::move(done);
    p->timer.expires_after(bound);
    p->timer.async_wait([p](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto d = std::exchange(p->done, nullptr)) d({});
    });
    listAsync(ioc, [p](listing l) {
        p->timer.cancel();
        // A failed listing also gives an empty vector, so the caller cannot tell failure from no
        // printers.
        if (auto d = std::exchange(p->done, nullptr)) d(l.ok ? std::move(l.printers) : std::vector<installed>{});
    });
}

std::string installedMember(const std::vector<installed>& printers) {
    // Starts with a comma to be appended after an existing member of a JSON object: one default
    // printer "A" gives ,"installed":[{"name":"A","default":true,"problems":[]}].
    std::string out = R"(,"installed":[)";
    for (std::size_t i = 0; i < printers.size(); ++i) {
        const auto& p = printers[i];
        if (i) out += ',';
        out += R"({"name":)" + jsonString(p.name) + R"(,"default":)" + (p.isDefault ? "true" : "false");
        // state is left out when empty, while problems is always written, even as an empty array.
        if (!p.state.empty()) out += R"(,"state":)" + jsonString(p.state);
        out += R"(,"problems":[)";
        for (std::size_t k = 0; k < p.problems.size(); ++k) out += (k ? "," : "") + jsonString(p.problems[k]);
        out += "]}";
    }
    out += ']';
    return out;
}

}  // namespace dorvel::spooler
