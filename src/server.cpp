// The bridge's admission rules and time limits.
#include "server.hpp"

#include <algorithm>

#include "policy.hpp"

namespace dorvel {

using std::chrono::milliseconds;

// ---- admission ---------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by one or more ASCII digits, and nothing else.
bool isPort(std::string_view s) {
    // A lone ":" is refused. The digit count and the port's value are not limited.
    if (s.size() < 2 || s[0] != ':') return false;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!isDigit(s[i])) return false;
    return true;
}

// substr clamps, so a prefix longer than s just fails to match.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ^(127\.0\.0\.1|localhost):\d+$
bool allowedHost(std::string_view host) {
    for (std::string_view name : {"127.0.0.1", "localhost"})
        if (startsWith(host, name) && isPort(host.substr(name.size()))) return true;
    return false;
}

std::vector<std::string> splitOrigins(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        // A piece of zero length comes from a leading space or a run of spaces, and it is dropped:
        // "a  b" gives a and b.
        if (sp != 0) out.emplace_back(list.substr(0, sp));
        if (sp == std::string_view::npos) break;
        list.remove_prefix(sp + 1);
    }
    return out;
}

// Built once on first use, and empty when the build defines no development origins.
const std::vector<std::string>& devOrigins() {
#ifdef DORVEL_DEV_ORIGINS
    static const std::vector<std::string> list = splitOrigins(DORVEL_DEV_ORIGINS);
#else
    static const std::vector<std::string> list;
#endif
    return list;
}

bool allowedOrigin(std::string_view origin) { return allowedOriginWith(origin, devOrigins()); }

// ^(<webAppOrigin>|http://(localhost|127\.0\.0\.1|[a-z0-9-]+\.localhost)(:\d+)?)$, the
// development origins and the office policy's origins, each exactly.
bool allowedOriginWith(std::string_view origin, const std::vector<std::string>& dev) {
    // Exact matches against the web app, the development origins and the policy's origins come
    // before the pattern checks on loopback forms.
    if (origin == webAppOrigin) return true;
    if (std::find(dev.begin(), dev.end(), origin) != dev.end()) return true;
    const auto& extra = currentPolicies().origins;
    if (std::find(extra.begin(), extra.end(), origin) != extra.end()) return true;
    if (!startsWith(origin, "http://")) return false;
    std::string_view rest = origin.substr(7);
    // Without a colon the whole rest is the name, and no port is needed.
    std::size_t colon = rest.find(':');
    std::string_view name = rest.substr(0, colon);
    if (colon != std::string_view::npos && !isPort(rest.substr(colon))) return false;
    if (name == "localhost" || name == "127.0.0.1") return true;
    constexpr std::string_view suffix = ".localhost";
    // At least one character must come before ".localhost". "app.localhost:3000" passes, while
    // uppercase letters or a further dot fail.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    for (char c : name.substr(0, name.size() - suffix.size()))
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    return true;
}

std::string originPool(std::string_view origin) {
    // The web app and each policy origin keep a pool of their own. Every other origin shares
    // "dev".
    if (origin.empty() || origin == webAppOrigin) return std::string(origin);
    const auto& extra = currentPolicies().origins;
    if (std::find(extra.begin(), extra.end(), origin) != extra.end()) return std::string(origin);
    return "dev";
}

// ---- time-outs ---------------------------------------------------------------

milliseconds printTimeout(std::int64_t t) {
    // Zero or a negative value takes the 8000 ms default, and the result is then clamped to
    // 500–30000, so 200 becomes 500 and 60000 becomes 30000.
    if (t < 1) t = 8000;
    if (t < 500) t = 500;
    if (t > 30000) t = 30000;
    return milliseconds(t);
}

milliseconds findTimeout(std::int64_t t) {
    // As with the print timeout, with a 400 ms default clamped to 100–1500.
    if (t < 1) t = 400;
    if (t < 100) t = 100;
    if (t > 1500) t = 1500;
    return milliseconds(t);
}

}  // namespace dorvel
