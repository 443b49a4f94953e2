// Installed printers through CUPS (libcups): the destinations of the CUPS
// server the environment names (CUPS_SERVER, client.conf, else the local
// one), kept to queues whose device is a real one, and raw jobs.
#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "spooler.hpp"

namespace dorvel::spooler {

namespace {

struct dests {
    cups_dest_t* list = nullptr;
    int count = 0;
    dests() { count = cupsGetDests2(CUPS_HTTP_DEFAULT, &list); }
    ~dests() { cupsFreeDests(count, list); }
    dests(const dests&) = delete;
    dests& operator=(const dests&) = delete;
};

std::string option(const cups_dest_t& d, const char* name) {
    const char* v = cupsGetOption(name, d.num_options, d.options);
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
    const char* e = cupsLastErrorString();
    return e && *e ? e : "spooler error";
}

}  // namespace

listing listPrinters() {
    listing out;
    dests d;
    if (d.count <= 0) {
        // No destinations and a failed request: the server is not there or
        // said no; no destinations and success: there are none.
        ipp_status_t st = cupsLastError();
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
    dests d;
    cups_dest_t* one = cupsGetDest(name.c_str(), nullptr, d.count, d.list);
    if (!one || !listed(*one)) {
        ipp_status_t st = cupsLastError();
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
    int id = cupsCreateJob(CUPS_HTTP_DEFAULT, name.c_str(), docName.c_str(), 0, nullptr);
    if (id <= 0) {
        r.error = lastError();
        return r;
    }
    r.reached = true;
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), id, docName.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        r.error = lastError();
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), id, 0);
        return r;
    }
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data.data() + at), n) !=
            HTTP_STATUS_CONTINUE) {
            r.error = lastError();
            cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str());
            cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), id, 0);
            return r;
        }
    }
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str()) != IPP_STATUS_OK) {
        r.error = lastError();
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace dorvel::spooler
