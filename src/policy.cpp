/*
 * Reads the office's policy values and turns them into the policies record that the rest of the
 * helper obeys. readPolicies does the sorting. Values under the AllowedOrigins or SearchRanges
 * subkey are single REG_SZ entries. Top-level values carry the same lists as REG_MULTI_SZ, or
 * switches as REG_DWORD 0 or 1. Anything else goes into the ignored list with its reason.
 * loadPolicies takes the values from officePolicyValues, or failing that from the settings file,
 * logs the reasons and a summary line, and then stores the result for currentPolicies;
 * peekPolicies reads the same values without logging or storing.
 */
#include "policy.hpp"

#include <algorithm>
#include <string_view>

#include "common.hpp"
#include "datadir.hpp"
#include "jsonread.hpp"
#include "log.hpp"

namespace dorvel {

namespace {

constexpr std::string_view originsName = "AllowedOrigins";
constexpr std::string_view searchName = "SearchAtStart";
constexpr std::string_view statusName = "StatusQueries";
constexpr std::string_view autostartName = "StartWithLaptop";
constexpr std::string_view rangesName = "SearchRanges";

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Host names as browsers put them in an origin: lower-case labels of
// letters, digits and inner hyphens, dot-separated (an IPv4 address is such
// a name too).
std::string hostProblem(std::string_view host) {
    // 253 is the longest host name DNS allows, and 63 below is the longest label; each
    // dot-separated label is then checked in turn.
    if (host.empty() || host.size() > 253) return "has a bad host name";
    for (char c : host)
        if (c >= 'A' && c <= 'Z') return "has upper-case letters";
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        // When no dot is left, substr with npos takes the rest of the host, so the last label is
        // checked like the others: "a.b" gives "a", then "b".
        std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty label catches "a..b" as well as a leading or trailing dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return "has a bad host name";
        for (char c : label)
            if (!lowerAlnum(c) && c != '-') return "has a bad host name";
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

std::string portProblem(std::string_view port) {
    // A leading zero is refused so that "0443" cannot name a port in another spelling. The
    // five-digit limit keeps n far from overflow before the 65535 check.
    if (port.empty() || port.size() > 5 || port.front() == '0') return "has a bad port";
    unsigned n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return "has a bad port";
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return "has a bad port";
    // A browser leaves the default port out of the origin it sends.
    if (n == 443) return "names the default port 443";
    return {};
}

// The value's name as its lines give it: any name can be stored, so it is
// escaped like a caller's text.
std::string valueName(const policyValue& v) { return callerText(v.key.empty() ? v.name : v.key + "\\" + v.name); }

// 0 or 1 in a REG_DWORD; anything else says why not.
std::optional<bool> onOff(const policyValue& v, std::vector<std::string>& ignored) {
    // On a REG_DWORD of 0 or 1, the function returns without adding a line; every other case
    // records a reason and gives nullopt.
    std::string why;
    if (v.type != policyValue::kind::number)
        why = "not REG_DWORD";
    else if (v.number > 1)
        why = std::to_string(v.number) + " is neither 0 nor 1";
    else
        return v.number == 1;
    ignored.push_back("policy " + valueName(v) + " ignored: " + why);
    return std::nullopt;
}

void addOrigin(policies& p, const std::string& name, const std::string& origin, std::vector<std::string>& ignored) {
    // The origin is quoted through callerQuoted, since policy text can hold anything.
    if (std::string why = originProblem(origin); !why.empty()) {
        ignored.push_back("policy " + name + " ignored: " + callerQuoted(origin) + " " + why);
        return;
    }
    // A duplicate is kept once, at the place where it first appeared.
    if (std::find(p.origins.begin(), p.origins.end(), origin) == p.origins.end()) p.origins.push_back(origin);
}

void addSearchRange(policies& p, const std::string& name, const std::string& range, std::vector<std::string>& ignored) {
    // The reason comes from addRange itself; a range it accepts is already in p.searchRanges.
    if (std::string why = addRange(p.searchRanges, range); !why.empty())
        ignored.push_back("policy " + name + " ignored: " + callerQuoted(range) + " " + why);
}

const char* onOffV(bool b) { return b ? "on" : "off"; }

policies& inForce() {
    // Never destroyed: the bridge may read it while the process ends.
    static policies* p = new policies;
    return *p;
}

}  // namespace

std::string originProblem(const std::string& origin) {
    if (origin.empty()) return "is empty";
    constexpr std::string_view scheme = "https://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return "is not https";
    std::string_view rest = std::string_view(origin).substr(scheme.size());
    if (rest.find('*') != std::string_view::npos) return "has a wildcard";
    // Any path, query or fragment is refused, even a lone trailing "/".
    if (rest.find_first_of("/?#") != std::string_view::npos) return "has a path";
    // The host is everything before the first colon; with no colon, substr(0, npos) takes the
    // whole rest.
    std::size_t colon = rest.find(':');
    if (std::string why = hostProblem(rest.substr(0, colon)); !why.empty()) return why;
    if (colon != std::string_view::npos) return portProblem(rest.substr(colon + 1));
    return {};
}

policies readPolicies(const std::vector<policyValue>& values, std::vector<std::string>& ignored) {
    policies p;
    // present is set even when values is empty, so a key without values still counts as a policy.
    p.present = true;
    for (const auto& v : values) {
        const std::string name = valueName(v);
        // Key and value names are matched with equalFold, so their case does not matter.
        if (equalFold(v.key, originsName)) {
            // The list as Group Policy writes it: one REG_SZ a value.
            if (v.type != policyValue::kind::text)
                ignored.push_back("policy " + name + " ignored: not REG_SZ");
            else
                addOrigin(p, name, v.text, ignored);
        } else if (equalFold(v.key, rangesName)) {
            if (v.type != policyValue::kind::text)
                ignored.push_back("policy " + name + " ignored: not REG_SZ");
            else
                addSearchRange(p, name, v.text, ignored);
        } else if (!v.key.empty()) {
            continue;  // officePolicyValues reads no other subkey
        } else if (equalFold(v.name, originsName)) {
            // The same list in one REG_MULTI_SZ value.
            if (v.type != policyValue::kind::texts)
                ignored.push_back("policy " + name + " ignored: not REG_MULTI_SZ");
            else
                for (const auto& o : v.texts) addOrigin(p, name, o, ignored);
        } else if (equalFold(v.name, rangesName)) {
            if (v.type != policyValue::kind::texts)
                ignored.push_back("policy " + name + " ignored: not REG_MULTI_SZ");
            else
                for (const auto& r : v.texts) addSearchRange(p, name, r, ignored);
        } else if (equalFold(v.name, searchName)) {
            // The field is set only on a valid 0 or 1. A bad value later on leaves an earlier good
            // one in place, and a later good one replaces it.
            if (auto b = onOff(v, ignored)) p.searchAtStart = b;
        } else if (equalFold(v.name, statusName)) {
            if (auto b = onOff(v, ignored)) p.statusQueries = b;
        } else if (equalFold(v.name, autostartName)) {
            if (auto b = onOff(v, ignored)) p.startWithLaptop = b;
        } else {
            ignored.push_back("policy " + name + " ignored: unknown name");
        }
    }
    return p;
}

std::string policiesLine(const policies& p) {
    std::vector<std::string> parts;
    // The parts come in this fixed order, for example "office policies: SearchAtStart on,
    // StatusQueries off"; only the settings that are set appear.
    if (!p.origins.empty()) parts.push_back(std::string(originsName) + " " + listV(p.origins));
    if (p.searchAtStart) parts.push_back(std::string(searchName) + " " + onOffV(*p.searchAtStart));
    if (p.statusQueries) parts.push_back(std::string(statusName) + " " + onOffV(*p.statusQueries));
    if (p.startWithLaptop) parts.push_back(std::string(autostartName) + " " + onOffV(*p.startWithLaptop));
    if (!p.searchRanges.empty()) {
        std::vector<std::string> ranges;
        for (const auto& r : p.searchRanges) ranges.push_back(blockText(r));
        parts.push_back(std::string(rangesName) + " " + listV(ranges));
    }
    std::string line = "office policies:";
    if (parts.empty()) return line + " none";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : " ") + parts[i];
    return line;
}

std::vector<policyValue> settingsValues(std::string_view content, std::vector<std::string>& ignored) {
    std::vector<policyValue> values;
    bool isObject = false;
    std::vector<jsonMember> members;
    if (!readObject(content, isObject, members, true) || !isObject) {
        ignored.push_back("settings.json ignored: not a JSON object");
        return values;
    }
    for (auto& m : members) {
        const std::string name = callerText(m.key);
        // Only SearchRanges is accepted from the settings file; the switches and origins can come
        // only from the policy values.
        if (!equalFold(m.key, rangesName)) {
            ignored.push_back("policy " + name + " ignored: unknown name");
        } else if (m.k != jsonMember::texts) {
            ignored.push_back("policy " + name + " ignored: not a list of texts");
        } else {
            policyValue v;
            // The key stays empty, so readPolicies treats the value as a top-level list and takes
            // the REG_MULTI_SZ branch for texts.
            v.name = m.key;
            v.type = policyValue::kind::texts;
            v.texts = std::move(m.list);
            values.push_back(std::move(v));
        }
    }
    return values;
}

namespace {

// Where there is no policy key: the Linux build's settings file, nothing
// when it is not there.
std::optional<std::vector<policyValue>> settingsFile([[maybe_unused]] std::vector<std::string>& ignored) {
#ifdef _WIN32
    return std::nullopt;
#else
    std::string content;
    if (!readFile(joinPath({dataDir(), "settings.json"}), content)) return std::nullopt;
    return settingsValues(content, ignored);
#endif
}

}  // namespace

policies peekPolicies() {
    std::optional<std::vector<policyValue>> values = officePolicyValues();
    // Without a policy key the record stays default-constructed; the settings file is not read
    // here.
    if (!values) return {};
    std::vector<std::string> ignored;
    return readPolicies(*values, ignored);
}

void loadPolicies() {
    std::vector<std::string> ignored;
    std::optional<std::vector<policyValue>> values = officePolicyValues();
    // The settings file is read only when there is no policy key, so policy values, when present,
    // replace it entirely.
    if (!values) values = settingsFile(ignored);
    if (!values) return;  // no key: no line, every default
    policies p = readPolicies(*values, ignored);
    // The reasons for ignored values are logged before the summary, and the record is stored only
    // after both lines are written.
    for (const auto& line : ignored) logLine(line);
    logLine(policiesLine(p));
    setPolicies(std::move(p));
}

const policies& currentPolicies() { return inForce(); }

void setPolicies(policies p) { inForce() = std::move(p); }

void obeyStartWithLaptop(const policies& p) {
    if (!p.startWithLaptop) return;
    bool want = *p.startWithLaptop;
    // Nothing is written when the current state already matches, and a failure is only logged.
    if (startsWithLaptop() == want) return;
    if (std::string e = setStartWithLaptop(want); !e.empty())
        logLine(std::string("start with laptop ") + boolV(want) + ": " + e);
}

}  // namespace dorvel
