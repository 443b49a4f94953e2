// What the helper last learnt of each printer over SNMP: in memory only,
// never in the state file.
#pragma once

#include <optional>
#include <string>

#include "snmp.hpp"

namespace dorvel {

// The printer's status as it last answered; s empty forgets it (it did not
// answer). Keyed by address, so an ::ffff: form and its IPv4 are the same.
void rememberStatus(const std::string& host, const std::optional<snmp::printerStatus>& s);
std::optional<snmp::printerStatus> knownStatus(const std::string& host);

}  // namespace dorvel
