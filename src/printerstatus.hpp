// What the helper last learnt of each printer over SNMP: in memory only,
// never in the state file.
#pragma once

#include <optional>
#include <string>

#include <map>

#include "mdns.hpp"
#include "snmp.hpp"

namespace dorvel {

// The printer's status as it last answered; s empty forgets it (it did not
// answer). Keyed by address, so an ::ffff: form and its IPv4 are the same.
void rememberStatus(const std::string& host, const std::optional<snmp::printerStatus>& s);
std::optional<snmp::printerStatus> knownStatus(const std::string& host);

// What the last round of DNS-SD questions learnt, by address: replaces
// what the round before learnt (a printer that no longer announces itself
// loses its name there). In memory only, like the SNMP statuses.
void rememberDnssd(std::map<std::string, dnssdName> names);
std::optional<dnssdName> knownDnssd(const std::string& host);

// What /printers and the tray show of the printer: its SNMP status, with
// the DNS-SD name where SNMP gave none (SNMP's name wins when both have
// one: it is the name the printer's owner set in the printer itself);
// nothing when neither knows anything.
std::optional<snmp::printerStatus> knownShown(const std::string& host);

}  // namespace dorvel
