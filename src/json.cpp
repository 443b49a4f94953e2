#include "json.hpp"

#include "printerstatus.hpp"
#include "platform.hpp"

namespace dorvel {

std::string jsonString(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    auto u = [&](unsigned cp) {
        out += "\\u";
        out += hex[(cp >> 12) & 15];
        out += hex[(cp >> 8) & 15];
        out += hex[(cp >> 4) & 15];
        out += hex[cp & 15];
    };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': u(c); break;
                default:
                    if (c < 0x20) u(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: kept when valid, U+FFFD when not.
        char32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) u(cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

namespace {

// ,"NAME":["a","b"] after what out holds.
void appendList(std::string& out, const char* name, const std::vector<std::string>& items) {
    out += R"(,")";
    out += name;
    out += R"(":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += jsonString(items[i]);
    }
    out += ']';
}

}  // namespace

std::string resultJson(const result& r) {
    std::string out = r.ok ? R"({"ok":true)" : R"({"ok":false)";
    if (!r.error.empty()) out += R"(,"error":)" + jsonString(r.error);
    if (!r.found.empty()) appendList(out, "found", r.found);
    out += "}\n";
    return out;
}

const std::string& helloJson() {
    // The same text for the life of the process: made once.
    static const std::string hello = std::string(R"({"helper":)") + jsonString(identity) +
                                     R"(,"ok":true,"os":)" + jsonString(osName()) + R"(,"version":)" +
                                     jsonString(helperVersion) + "}\n";
    return hello;
}

namespace {

// The known members of a status, each led by a comma.
std::string statusMembers(const snmp::printerStatus& st) {
    std::string out;
    if (!st.name.empty()) out += R"(,"name":)" + jsonString(st.name);
    if (!st.state.empty()) out += R"(,"state":)" + jsonString(st.state);
    if (!st.problems.empty()) appendList(out, "problems", st.problems);
    return out;
}

}  // namespace

std::string statusJson(const snmp::printerStatus& st) { return R"({"ok":true)" + statusMembers(st) + "}\n"; }

std::string printersJson(const std::vector<std::string>& hosts) {
    std::string out = R"({"ok":true,"printers":[)";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i) out += ',';
        out += R"({"host":)" + jsonString(hosts[i]);
        if (auto st = knownShown(hosts[i])) out += statusMembers(*st);
        if (auto dn = knownDnssd(hosts[i]); dn && !dn->model.empty()) out += R"(,"model":)" + jsonString(dn->model);
        out += '}';
    }
    out += "]}\n";
    return out;
}

}  // namespace dorvel
