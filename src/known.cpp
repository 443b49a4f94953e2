#include "known.hpp"

#include <map>
#include <mutex>

#include "printer.hpp"

namespace dorvel {

namespace {

// Taken after every other lock of the program and never held while calling
// out.
std::mutex knownMu;
std::map<std::string, snmp::printerStatus>& known() {
    static auto* m = new std::map<std::string, snmp::printerStatus>;
    return *m;
}

}  // namespace

void rememberStatus(const std::string& host, const std::optional<snmp::printerStatus>& s) {
    std::string key = printerKey(host);
    std::lock_guard lock(knownMu);
    if (s) known()[key] = *s;
    else known().erase(key);
}

std::optional<snmp::printerStatus> knownStatus(const std::string& host) {
    std::string key = printerKey(host);
    std::lock_guard lock(knownMu);
    auto it = known().find(key);
    if (it == known().end()) return std::nullopt;
    return it->second;
}

}  // namespace dorvel
