// Office policies: what an administrator sets for every user of a laptop in
// HKLM\SOFTWARE\Policies\Dorvel\Printer Helper (only administrators can
// write there). The Windows layer reads the key's values as they are stored
// (platform.hpp, officePolicyValues); this unit checks them and keeps the
// policies in force. Without the key every default holds and the helper
// behaves as it always has.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"
#include "ranges.hpp"

namespace dorvel {

// Each flag is nothing when no valid value sets it.
struct policies {
    bool present = false;                 // the key exists
    std::vector<std::string> origins;     // web app origins admitted besides webAppOrigin
    std::optional<bool> searchAtStart;    // the search a few seconds after the start (on)
    std::optional<bool> statusQueries;    // SNMP: /status and after each search (on)
    std::optional<bool> startWithLaptop;  // locked on or off; nothing: the user's choice
    std::vector<ipv4Block> searchRanges;  // searched besides the own /24 blocks (none)
    bool searchesAtStart() const { return searchAtStart.value_or(true); }
    bool asksStatus() const { return statusQueries.value_or(true); }
};

// The policies the values give. Every value that is not used (a wrong type,
// out of range, not a valid origin, an unknown name) adds one line to
// ignored, "policy NAME ignored: why", and leaves its default in force.
// Names are compared without regard to letter case, as the registry does.
// A list (AllowedOrigins, SearchRanges) is a subkey of that name with one
// REG_SZ value an entry, or one REG_MULTI_SZ value of that name; each entry
// left out adds its own line, "policy NAME ignored: "ENTRY" why".
policies readPolicies(const std::vector<policyValue>& values, std::vector<std::string>& ignored);

// The Linux build has no policy key; its stand-in is the file settings.json
// in the data folder, {"searchRanges":["10.20.4.0/22",...]} (member names in
// any letter case): the values it holds, as the key would hold them. A file
// that is not a JSON object, a searchRanges that is not a list of texts, and
// any other member add a line to ignored instead.
std::vector<policyValue> settingsValues(std::string_view content, std::vector<std::string>& ignored);

// The policies in force, as the start line after the key's lines says them:
// "office policies: AllowedOrigins [...], SearchAtStart off, ..."; only the
// ones that differ from the defaults, "office policies: none" otherwise.
std::string policiesLine(const policies& p);

// An exact https origin as a browser sends it: "https://" and a host name or
// IPv4 address in lower case, an optional port other than 443, nothing more.
// Gives why not, empty when it is one.
std::string originProblem(const std::string& origin);

// Reads the key (on Linux settings.json), logs its lines and keeps the
// policies in force (no line at all without the key or the file). Called once at start, before the bridge and the tray
// start; the policies are only read afterwards.
void loadPolicies();
// The policies the key gives now, with nothing logged and nothing kept (for
// the set-up runs, which are not the helper).
policies peekPolicies();

// The policies in force (the defaults until loadPolicies; tests set them).
const policies& currentPolicies();
void setPolicies(policies p);

// A locked "Start with this laptop": the autostart value is written or
// removed to match; a failure is logged as the menu logs it.
void obeyStartWithLaptop(const policies& p);

}  // namespace dorvel
