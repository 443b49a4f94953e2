// Installed printers through CUPS (libcups): the destinations of the CUPS
// server the environment names (CUPS_SERVER, client.conf, else the local
// one), kept to queues whose device is a real one, and raw jobs.
//
// libcups is loaded at the first call (on the spooler's worker), not linked:
// it brings some thirty libraries (TLS, Kerberos, Avahi) that would cost
// every start of the helper time and memory. Without libcups there is no
// print system to ask, and no printer is installed.
#include <cups/cups.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "spooler.hpp"

namespace dorvel::spooler {

namespace {

#define DORVEL_CUPS_CALLS(X)                                                                                   \
    X(cupsLastError) X(cupsLastErrorString) X(cupsGetDefault2) X(cupsDoRequest) X(ippNewRequest) X(ippAddStrings) \
        X(ippFirstAttribute) X(ippNextAttribute) X(ippGetGroupTag) X(ippGetName) X(ippGetCount) X(ippGetString)  \
            X(ippGetInteger) X(ippGetBoolean) X(ippDelete) X(cupsCreateJob) X(cupsStartDocument)                    \
                X(cupsWriteRequestData) X(cupsFinishDocument) X(cupsCancelJob2)

struct library {
#define DORVEL_MEMBER(f) decltype(&::f) f = nullptr;
    DORVEL_CUPS_CALLS(DORVEL_MEMBER)
#undef DORVEL_MEMBER
    bool ok = false;
};

// Loaded once, on the worker thread (the only one that calls here); kept
// for the life of the process.
const library& cups() {
    static const library lib = [] {
        library l;
        void* h = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return l;
        bool all = true;
#define DORVEL_LOAD(f)                                                   \
    l.f = reinterpret_cast<decltype(&::f)>(dlsym(h, #f));                \
    all = all && l.f != nullptr;
        DORVEL_CUPS_CALLS(DORVEL_LOAD)
#undef DORVEL_LOAD
        l.ok = all;
        return l;
    }();
    return lib;
}

// One queue as the server describes it.
struct queue {
    std::string name, device, reasons;
    int state = 0;
    int jobs = 0;  // queued-job-count: pending, held and printing
    bool accepting = true;
};

bool failed(ipp_status_t st) { return st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND; }

// The server's queues, by a CUPS-Get-Printers request of their own: not
// cupsGetDests2, which with a local server also browses the network by
// DNS-SD for printers that have no queue (and no device to check).
bool queues(std::vector<queue>& out, std::string& error);

// printer-state-reasons keywords, each with its "-report", "-warning" or
// "-error" suffix dropped, in the words SNMP's status uses.
void addReasons(const std::string& reasons, std::vector<std::string>& out) {
    static const struct {
        const char* keyword;
        const char* word;
    } words[] = {
        {"media-empty", "no paper"},        {"media-needed", "no paper"},  {"media-low", "low paper"},
        {"media-jam", "jammed"},            {"door-open", "door open"},    {"cover-open", "door open"},
        {"toner-empty", "no toner"},        {"toner-low", "low toner"},    {"marker-supply-empty", "no toner"},
        {"marker-supply-low", "low toner"}, {"offline", "offline"},        {"output-area-full", "output full"},
        {"output-area-almost-full", "output near full"},                   {"input-tray-missing", "input tray missing"},
        {"output-tray-missing", "output tray missing"},                    {"other", "error"},
    };
    std::size_t at = 0;
    while (at <= reasons.size()) {
        auto comma = reasons.find(',', at);
        std::string r = reasons.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        for (const char* suffix : {"-report", "-warning", "-error"}) {
            std::size_t n = std::strlen(suffix);
            if (r.size() > n && r.compare(r.size() - n, n, suffix) == 0) {
                r.resize(r.size() - n);
                break;
            }
        }
        for (const auto& w : words) {
            if (r != w.keyword) continue;
            bool have = false;
            for (const auto& o : out) have = have || o == w.word;
            if (!have) out.emplace_back(w.word);
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
}

bool listed(const queue& q) { return validName(q.name) && cupsDeviceAllowed(q.device); }

installed describe(const queue& q, const std::string& defaultName) {
    installed p;
    p.name = q.name;
    p.isDefault = q.name == defaultName;
    if (q.state == IPP_PSTATE_IDLE) p.state = "idle";
    else if (q.state == IPP_PSTATE_PROCESSING) p.state = "printing";
    else if (q.state == IPP_PSTATE_STOPPED) p.state = "paused";
    if (q.state == IPP_PSTATE_STOPPED) p.problems.emplace_back("paused");
    addReasons(q.reasons, p.problems);
    if (!q.accepting) p.problems.emplace_back("not accepting jobs");
    return p;
}

std::string lastError() {
    const char* e = cups().cupsLastErrorString();
    return e && *e ? e : "spooler error";
}

bool queues(std::vector<queue>& out, std::string& error) {
    const auto& c = cups();
    static const char* const wanted[] = {"printer-name", "device-uri", "printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs", "queued-job-count"};
    ipp_t* request = c.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    c.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    static_cast<int>(std::size(wanted)), nullptr, wanted);
    ipp_t* response = c.cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");  // frees the request
    if (!response || failed(c.cupsLastError())) {
        if (response) c.ippDelete(response);
        // No queues at all is an answer too.
        if (!failed(c.cupsLastError())) return true;
        error = lastError();
        return false;
    }
    ipp_attribute_t* a = c.ippFirstAttribute(response);
    while (a) {
        while (a && c.ippGetGroupTag(a) != IPP_TAG_PRINTER) a = c.ippNextAttribute(response);
        if (!a) break;
        queue q;
        for (; a && c.ippGetGroupTag(a) == IPP_TAG_PRINTER; a = c.ippNextAttribute(response)) {
            const char* n = c.ippGetName(a);
            if (!n || c.ippGetCount(a) < 1) continue;
            std::string_view name(n);
            auto text = [&](int i) {
                const char* v = c.ippGetString(a, i, nullptr);
                return std::string(v ? v : "");
            };
            if (name == "printer-name") q.name = text(0);
            else if (name == "device-uri") q.device = text(0);
            else if (name == "printer-state") q.state = c.ippGetInteger(a, 0);
            else if (name == "queued-job-count") q.jobs = c.ippGetInteger(a, 0);
            else if (name == "printer-is-accepting-jobs") q.accepting = c.ippGetBoolean(a, 0) != 0;
            else if (name == "printer-state-reasons")
                for (int i = 0; i < c.ippGetCount(a); ++i) q.reasons += (i ? "," : "") + text(i);
        }
        if (!q.name.empty()) out.push_back(std::move(q));
    }
    c.ippDelete(response);
    return true;
}

std::string defaultQueue() {
    const char* d = cups().cupsGetDefault2(CUPS_HTTP_DEFAULT);
    return d ? d : "";
}

}  // namespace

listing listPrinters() {
    listing out;
    out.ok = true;
    if (!cups().ok) return out;
    std::vector<queue> all;
    if (!queues(all, out.error)) {
        out.ok = false;
        return out;
    }
    std::string def = all.empty() ? std::string() : defaultQueue();
    for (const auto& q : all)
        if (listed(q)) out.printers.push_back(describe(q, def));
    return out;
}

std::optional<installed> findPrinter(const std::string& name, std::string& error) {
    error.clear();
    if (!cups().ok) return std::nullopt;
    std::vector<queue> all;
    if (!queues(all, error)) return std::nullopt;
    for (const auto& q : all)
        if (q.name == name && listed(q)) return describe(q, defaultQueue());
    return std::nullopt;
}

askTarget findAskTarget(const std::string& name) {
    askTarget t;
    if (!cups().ok) {
        t.error = "no such printer";
        return t;
    }
    std::vector<queue> all;
    if (!queues(all, t.error)) return t;
    for (const auto& q : all) {
        if (q.name != name || !listed(q)) continue;
        // The queue's backend holds the port while it has a job: it writes
        // there and reads what comes back. (A stopped queue's jobs wait.)
        if (q.state == IPP_PSTATE_PROCESSING || (q.jobs > 0 && q.state != IPP_PSTATE_STOPPED)) {
            t.error = "printer busy";
            return t;
        }
        return cupsAskTarget(q.device);
    }
    t.error = "no such printer";
    return t;
}

portAnswer askThroughSpooler(const std::string&, portstatus::language, std::chrono::milliseconds) {
    return {std::nullopt, cannotAsk};
}

result printRaw(const std::string& name, const std::string& docName, const std::vector<unsigned char>& data) {
    result r;
    std::string error;
    auto p = findPrinter(name, error);
    if (!p) {
        r.error = error.empty() ? "no such printer" : error;
        return r;
    }
    // A stopped queue would hold the job until someone starts it again: the
    // caller hears so now instead of a job that does not print.
    if (p->state == "paused") {
        r.error = "printer paused";
        return r;
    }
    int id = cups().cupsCreateJob(CUPS_HTTP_DEFAULT, name.c_str(), docName.c_str(), 0, nullptr);
    if (id <= 0) {
        r.error = lastError();
        return r;
    }
    r.reached = true;
    if (cups().cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), id, docName.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        r.error = lastError();
        cups().cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), id, 0);
        return r;
    }
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        if (cups().cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data.data() + at), n) !=
            HTTP_STATUS_CONTINUE) {
            r.error = lastError();
            cups().cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str());
            cups().cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), id, 0);
            return r;
        }
    }
    if (cups().cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str()) != IPP_STATUS_OK) {
        r.error = lastError();
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace dorvel::spooler
