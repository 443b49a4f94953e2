// The SNMP request, the reading of its answer, and what the answer says.
#include "snmp.hpp"

#include <algorithm>
#include <limits>

#include "common.hpp"

namespace dorvel::snmp {

namespace {

constexpr std::uint32_t maxArc = std::numeric_limits<std::uint32_t>::max();

// Elements are nested at most this deep, the message counting as one: the
// message, the PDU, the varbind list, a varbind and its value are five; a
// constructed value of a type the helper does not read may hold three more
// levels.
constexpr int maxDepth = 8;

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// What is left of the datagram, or of the content of one element.
struct cursor {
    const unsigned char* p = nullptr;
    std::size_t left = 0;
    bool empty() const { return left == 0; }
};

// Takes one element from the front of c: its tag, and its content as a
// cursor of its own. Nothing is read that c does not hold; on failure c is
// left as it was.
bool take(cursor& c, unsigned char& t, cursor& content) {
    if (c.left < 2) return false;
    // Tag numbers above 30 take more bytes; SNMP has none.
    if ((c.p[0] & 0x1F) == 0x1F) return false;
    std::size_t head = 2;
    std::uint64_t length = c.p[1];
    if (length >= 0x80) {
        // 0x80 is the indefinite form; 0x81-0x84 give the number of length
        // bytes that follow. A long form that is longer than it needs to be
        // is still BER, and some agents always write two bytes.
        std::size_t n = length & 0x7F;
        if (n == 0 || n > 4 || c.left - 2 < n) return false;
        length = 0;
        for (std::size_t k = 0; k < n; ++k) length = (length << 8) | c.p[2 + k];
        head += n;
    }
    if (length > c.left - head) return false;
    t = c.p[0];
    content.p = c.p + head;
    content.left = static_cast<std::size_t>(length);
    c.p += head + content.left;
    c.left -= head + content.left;
    return true;
}

bool takeTagged(cursor& c, unsigned char want, cursor& content) {
    cursor from = c;
    unsigned char t = 0;
    if (!take(from, t, content) || t != want) return false;
    c = from;
    return true;
}

// The value of an INTEGER's content, one to eight bytes of two's
// complement. Redundant leading bytes are tolerated.
bool integerOf(const cursor& c, std::int64_t& v) {
    if (c.left < 1 || c.left > 8) return false;
    std::uint64_t u = (c.p[0] & 0x80) ? ~std::uint64_t(0) : 0;
    for (std::size_t k = 0; k < c.left; ++k) u = (u << 8) | c.p[k];
    v = static_cast<std::int64_t>(u);
    return true;
}

bool takeInteger(cursor& c, std::int64_t& v, std::int64_t lo, std::int64_t hi) {
    cursor from = c, content;
    std::int64_t value = 0;
    if (!takeTagged(from, tag::integer, content) || !integerOf(content, value)) return false;
    if (value < lo || value > hi) return false;
    v = value;
    c = from;
    return true;
}

// Whether c is a series of well-formed elements that fill it exactly, the
// constructed ones walked down to maxDepth; depth is that of the elements
// in c.
bool wellFormed(cursor c, int depth) {
    if (!c.empty() && depth > maxDepth) return false;
    while (!c.empty()) {
        unsigned char t = 0;
        cursor inner;
        if (!take(c, t, inner)) return false;
        if ((t & 0x20) && !wellFormed(inner, depth + 1)) return false;
    }
    return true;
}

// A varbind's value, t and content as taken from the varbind, at depth 5.
bool valueOf(unsigned char t, const cursor& content, varbind& b) {
    using k = varbind::kind;
    switch (t) {
        case tag::integer:
        case tag::counter32:
        case tag::gauge32:
        case tag::timeTicks:
            b.k = k::integer;
            return integerOf(content, b.number);
        case tag::octets:
            b.k = k::octets;
            b.text.assign(reinterpret_cast<const char*>(content.p), std::min(content.left, maxText));
            return true;
        case tag::null: b.k = k::null; return content.empty();
        case tag::noSuchObject: b.k = k::noSuchObject; return content.empty();
        case tag::noSuchInstance: b.k = k::noSuchInstance; return content.empty();
        case tag::endOfMibView: b.k = k::endOfMibView; return content.empty();
        default:
            // A type the helper does not read (an OID, an IP address,
            // Counter64, Opaque...): only its framing is checked.
            b.k = k::other;
            return (t & 0x20) == 0 || wellFormed(content, 6);
    }
}

void appendArc(bytes& out, std::uint32_t v) {
    unsigned char groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<unsigned char>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

const varbind* find(const std::vector<varbind>& binds, std::string_view oid) {
    for (const auto& b : binds)
        if (b.oid == oid) return &b;
    return nullptr;
}

const std::string* octetsOf(const std::vector<varbind>& binds, std::string_view oid) {
    const varbind* b = find(binds, oid);
    return b && b->k == varbind::kind::octets ? &b->text : nullptr;
}

const std::int64_t* numberOf(const std::vector<varbind>& binds, std::string_view oid) {
    const varbind* b = find(binds, oid);
    return b && b->k == varbind::kind::integer ? &b->number : nullptr;
}

struct problemBit {
    std::size_t byte;
    unsigned char mask;
    const char* name;
};

// hrPrinterDetectedErrorState: bit 0 is the most significant bit of the
// first byte. Bit 15 (the last of the second byte) is not named.
constexpr problemBit problemBits[] = {
    {0, 0x80, "low paper"},          {0, 0x40, "no paper"},
    {0, 0x20, "low toner"},          {0, 0x10, "no toner"},
    {0, 0x08, "door open"},          {0, 0x04, "jammed"},
    {0, 0x02, "offline"},            {0, 0x01, "service requested"},
    {1, 0x80, "input tray missing"}, {1, 0x40, "output tray missing"},
    {1, 0x20, "marker supply missing"}, {1, 0x10, "output near full"},
    {1, 0x08, "output full"},        {1, 0x04, "input tray empty"},
    {1, 0x02, "overdue maintenance"},
};

}  // namespace

// ---- BER pieces ------------------------------------------------------------

bytes element(unsigned char t, const bytes& content) {
    bytes out;
    out.reserve(content.size() + 6);
    out.push_back(t);
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        unsigned char len[sizeof(std::size_t)];
        int count = 0;
        for (; n != 0; n >>= 8) len[count++] = static_cast<unsigned char>(n & 0xFF);
        out.push_back(static_cast<unsigned char>(0x80 | count));
        while (count > 0) out.push_back(len[--count]);
    }
    append(out, content);
    return out;
}

bytes integerContent(std::int64_t v) {
    bytes all(8);
    auto u = static_cast<std::uint64_t>(v);
    for (int k = 7; k >= 0; --k, u >>= 8) all[static_cast<std::size_t>(k)] = static_cast<unsigned char>(u & 0xFF);
    // A leading 0x00 before a byte without its top bit, or 0xFF before one
    // with it, says nothing.
    std::size_t skip = 0;
    while (skip < 7 && ((all[skip] == 0x00 && !(all[skip + 1] & 0x80)) ||
                        (all[skip] == 0xFF && (all[skip + 1] & 0x80))))
        ++skip;
    return bytes(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}

bool oidContent(std::string_view dotted, bytes& out) {
    std::vector<std::uint32_t> arcs;
    std::size_t i = 0;
    for (;;) {
        std::size_t start = i;
        std::uint64_t v = 0;
        while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(dotted[i] - '0');
            if (v > maxArc) return false;
            ++i;
        }
        if (i == start || (dotted[start] == '0' && i - start > 1)) return false;
        arcs.push_back(static_cast<std::uint32_t>(v));
        if (i == dotted.size()) break;
        if (dotted[i] != '.') return false;
        ++i;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return false;
    std::uint64_t first = std::uint64_t(arcs[0]) * 40 + arcs[1];
    if (first > maxArc) return false;
    bytes content;
    appendArc(content, static_cast<std::uint32_t>(first));
    for (std::size_t k = 2; k < arcs.size(); ++k) appendArc(content, arcs[k]);
    out = std::move(content);
    return true;
}

bool oidText(const unsigned char* data, std::size_t size, std::string& out) {
    if (size == 0) return false;
    std::string text;
    std::uint32_t v = 0;
    bool inside = false;  // within a sub-identifier, after a byte with the top bit set
    bool first = true;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char b = data[i];
        if (!inside && b == 0x80) return false;
        if (v > (maxArc >> 7)) return false;
        v = (v << 7) | (b & 0x7F);
        if (b & 0x80) {
            inside = true;
            continue;
        }
        if (first) {
            std::uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            text += std::to_string(a);
            text += '.';
            text += std::to_string(v - 40 * a);
            first = false;
        } else {
            text += '.';
            text += std::to_string(v);
        }
        v = 0;
        inside = false;
    }
    if (inside) return false;
    out = std::move(text);
    return true;
}

// ---- the request -----------------------------------------------------------

bytes encodeGet(int version, std::int32_t requestId, std::string_view community,
                const std::vector<std::string>& oids) {
    if (version != 0 && version != 1) return {};
    bytes list;
    for (const auto& oid : oids) {
        bytes name;
        if (!oidContent(oid, name)) return {};
        bytes bind = element(tag::oid, name);
        append(bind, element(tag::null, {}));
        append(list, element(tag::sequence, bind));
    }
    bytes pdu = element(tag::integer, integerContent(requestId));
    append(pdu, element(tag::integer, integerContent(0)));  // error-status
    append(pdu, element(tag::integer, integerContent(0)));  // error-index
    append(pdu, element(tag::sequence, list));
    bytes message = element(tag::integer, integerContent(version));
    append(message, element(tag::octets, bytes(community.begin(), community.end())));
    append(message, element(tag::getRequest, pdu));
    return element(tag::sequence, message);
}

// ---- the answer ------------------------------------------------------------

bool decodeResponse(const unsigned char* data, std::size_t size, response& out) {
    if (data == nullptr) return false;
    cursor datagram{data, size};
    cursor message, community, pdu, list;
    if (!takeTagged(datagram, tag::sequence, message) || !datagram.empty()) return false;

    response r;
    std::int64_t v = 0;
    if (!takeInteger(message, v, 0, 1)) return false;
    r.version = static_cast<int>(v);
    if (!takeTagged(message, tag::octets, community)) return false;
    if (!takeTagged(message, tag::getResponse, pdu) || !message.empty()) return false;

    constexpr std::int64_t intMax = std::numeric_limits<std::int32_t>::max();
    if (!takeInteger(pdu, v, std::numeric_limits<std::int32_t>::min(), intMax)) return false;
    r.requestId = static_cast<std::int32_t>(v);
    if (!takeInteger(pdu, v, 0, intMax)) return false;
    r.errorStatus = static_cast<int>(v);
    if (!takeInteger(pdu, v, 0, intMax)) return false;
    r.errorIndex = static_cast<int>(v);
    if (!takeTagged(pdu, tag::sequence, list) || !pdu.empty()) return false;

    while (!list.empty()) {
        if (r.binds.size() == maxBinds) return false;
        cursor bind, name, value;
        unsigned char t = 0;
        if (!takeTagged(list, tag::sequence, bind)) return false;
        if (!takeTagged(bind, tag::oid, name)) return false;
        varbind b;
        if (!oidText(name.p, name.left, b.oid)) return false;
        if (!take(bind, t, value) || !bind.empty()) return false;
        if (!valueOf(t, value, b)) return false;
        r.binds.push_back(std::move(b));
    }
    out = std::move(r);
    return true;
}

// ---- what it says ----------------------------------------------------------

std::string cleanName(std::string_view text) {
    // Bytes that are not UTF-8 are dropped rather than kept: the bridge's
    // JSON writer would turn each into U+FFFD, which names nothing. What
    // cannot be seen, or could break or reorder the line the name is shown
    // in (the tray's, a page's), is dropped by the same rule the log uses.
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8At(text, i, cp);
        if (n == 0) {
            ++i;
            continue;
        }
        if (printableChar(cp)) kept.append(text.substr(i, n));
        i += n;
    }
    auto trim = [](std::string& s) {
        std::size_t end = s.find_last_not_of(' ');
        s.erase(end == std::string::npos ? 0 : end + 1);
        std::size_t start = s.find_first_not_of(' ');
        s.erase(0, start == std::string::npos ? s.size() : start);
    };
    trim(kept);
    // kept is valid UTF-8 now: a code point starts at every byte that is not
    // a continuation byte.
    std::size_t count = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if ((static_cast<unsigned char>(kept[i]) & 0xC0) == 0x80) continue;
        if (count++ == maxNameLength) {
            kept.erase(i);
            trim(kept);  // the cut may leave a space at the end
            break;
        }
    }
    return kept;
}

std::vector<std::string> problemsOf(std::string_view state) {
    std::vector<std::string> out;
    for (const auto& bit : problemBits)
        if (bit.byte < state.size() && (static_cast<unsigned char>(state[bit.byte]) & bit.mask)) out.emplace_back(bit.name);
    return out;
}

printerStatus interpret(const std::vector<varbind>& binds) {
    printerStatus s;
    for (auto oid : {prtGeneralPrinterName, hrDeviceDescr, sysDescr}) {
        if (const std::string* text = octetsOf(binds, oid)) s.name = cleanName(*text);
        if (!s.name.empty()) break;
    }

    const std::int64_t* device = numberOf(binds, hrDeviceStatus);
    const std::int64_t* printer = numberOf(binds, hrPrinterStatus);
    if (device && *device == 5) {
        s.state = "down";
    } else if (printer) {
        switch (*printer) {
            case 1: s.state = "other"; break;
            case 2: s.state = "unknown"; break;
            case 3: s.state = "idle"; break;
            case 4: s.state = "printing"; break;
            case 5: s.state = "warmup"; break;
            default: break;
        }
    }

    if (const std::string* errors = octetsOf(binds, hrPrinterDetectedErrorState)) s.problems = problemsOf(*errors);
    return s;
}

std::vector<std::string> withoutObject(const std::vector<std::string>& oids, int errorIndex) {
    std::vector<std::string> out = oids;
    if (errorIndex >= 1 && static_cast<std::size_t>(errorIndex) <= out.size())
        out.erase(out.begin() + (errorIndex - 1));
    return out;
}

}  // namespace dorvel::snmp
