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
#include <memory>

#include "spooler.hpp"

namespace dorvel::spooler {

namespace {

#define DORVEL_CUPS_CALLS(X)                                                                                        \
    X(cupsGetDests2) X(cupsFreeDests) X(cupsGetOption) X(cupsGetDest) X(cupsLastError) X(cupsLastErrorString)    \
        X(cupsCreateJob) X(cupsStartDocument) X(cupsWriteRequestData) X(cupsFinishDocument) X(cupsCancelJob2)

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

struct dests {
    cups_dest_t* list = nullptr;
    int count = 0;
    dests() { count = cups().cupsGetDests2(CUPS_HTTP_DEFAULT, &list); }
    ~dests() {
        if (list) cups().cupsFreeDests(count, list);
    }
    dests(const dests&) = delete;
    dests& operator=(const dests&) = delete;
};

std::string option(const cups_dest_t& d, const char* name) {
    const char* v = cups().cupsGetOption(name, d.num_options, d.options);
    return v ? v : "";
}

bool listed(const cups_dest_t& d) {
    return d.name && !d.instance && validName(d.name) && cupsDeviceAllowed(option(d, "device-uri"));
}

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

installed describe(const cups_dest_t& d) {
    installed p;
    p.name = d.name;
    p.isDefault = d.is_default != 0;
    std::string state = option(d, "printer-state");
    if (state == "3") p.state = "idle";
    else if (state == "4") p.state = "printing";
    else if (state == "5") p.state = "paused";
    if (state == "5") p.problems.emplace_back("paused");
    addReasons(option(d, "printer-state-reasons"), p.problems);
    if (option(d, "printer-is-accepting-jobs") == "false") p.problems.emplace_back("not accepting jobs");
    return p;
}

std::string lastError() {
    const char* e = cups().cupsLastErrorString();
    return e && *e ? e : "spooler error";
}

}  // namespace

listing listPrinters() {
    listing out;
    if (!cups().ok) {
        out.ok = true;
        return out;
    }
    dests d;
    if (d.count <= 0) {
        // No destinations and a failed request: the server is not there or
        // said no; no destinations and success: there are none.
        ipp_status_t st = cups().cupsLastError();
        if (st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND) {
            out.error = lastError();
            return out;
        }
    }
    out.ok = true;
    for (int i = 0; i < d.count; ++i)
        if (listed(d.list[i])) out.printers.push_back(describe(d.list[i]));
    return out;
}

std::optional<installed> findPrinter(const std::string& name, std::string& error) {
    error.clear();
    if (!cups().ok) return std::nullopt;
    dests d;
    cups_dest_t* one = cups().cupsGetDest(name.c_str(), nullptr, d.count, d.list);
    if (!one || !listed(*one)) {
        ipp_status_t st = cups().cupsLastError();
        if (d.count <= 0 && st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND) error = lastError();
        return std::nullopt;
    }
    return describe(*one);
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
