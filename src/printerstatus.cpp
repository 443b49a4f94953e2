#include "printerstatus.hpp"

#include <map>
#include <mutex>

#include "printer.hpp"

namespace dorvel {

namespace {

// Nothing else is locked or called while it is held, so any thread may take
// it whatever it holds.
std::mutex statusMu;
// Made once and never destroyed: the SNMP answers may still come in while
// the process ends.
std::map<std::string, snmp::printerStatus>& statuses() {
    static auto* m = new std::map<std::string, snmp::printerStatus>;
    return *m;
}

std::map<std::string, dnssdName>& dnssdNames() {
    static auto* m = new std::map<std::string, dnssdName>;
    return *m;
}

}  // namespace

void rememberStatus(const std::string& host, const std::optional<snmp::printerStatus>& s) {
    std::string key = printerKey(host);
    std::lock_guard lock(statusMu);
    if (s) statuses()[key] = *s;
    else statuses().erase(key);
}

std::optional<snmp::printerStatus> knownStatus(const std::string& host) {
    std::string key = printerKey(host);
    std::lock_guard lock(statusMu);
    auto it = statuses().find(key);
    if (it == statuses().end()) return std::nullopt;
    return it->second;
}

void rememberDnssd(std::map<std::string, dnssdName> names) {
    std::map<std::string, dnssdName> keyed;
    for (auto& [host, n] : names) keyed[printerKey(host)] = std::move(n);
    std::lock_guard lock(statusMu);
    dnssdNames() = std::move(keyed);
}

std::optional<dnssdName> knownDnssd(const std::string& host) {
    std::string key = printerKey(host);
    std::lock_guard lock(statusMu);
    auto it = dnssdNames().find(key);
    if (it == dnssdNames().end()) return std::nullopt;
    return it->second;
}

std::optional<snmp::printerStatus> knownShown(const std::string& host) {
    auto st = knownStatus(host);
    auto dn = knownDnssd(host);
    if (!dn || dn->name.empty()) return st;
    if (!st) st.emplace();
    if (st->name.empty()) st->name = dn->name;
    return st;
}

}  // namespace dorvel
