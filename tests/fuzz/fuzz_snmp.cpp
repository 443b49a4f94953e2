// The reader of SNMP answers and what the helper makes of them.
//  - decodeResponse on the input as a datagram (AddressSanitizer watches
//    every read). When it takes it: the version is 0 or 1, the error status
//    and index are not negative, at most 64 varbinds; every OID's text
//    encodes again to bytes that occur in the datagram and read back as the
//    same text; every OCTET STRING value is at most 1,024 bytes and occurs
//    in the datagram; the decoded answer written again with the encoder's
//    pieces reads back the same.
//  - interpret on those varbinds, and on varbinds made from the input
//    itself (its bytes as the names and the error state): the name is valid
//    UTF-8, at most 120 code points, without control characters, invisible
//    or bidirectional characters or blanks at either end, and equal to a
//    plain reading of the rule; the state is one of the known words; the
//    problems are distinct and in the order of the error-state bits.
//  - answerCheck on the datagram: taken from the printer's address and port
//    161 when a request with its id asked exactly its objects; refused from
//    another port or address, for another id, or when the request asked one
//    object fewer or one more.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.hpp"
#include "snmp.hpp"
#include "snmpclient.hpp"

namespace {

using fuzzutil::fail;
using namespace dorvel::snmp;
using kind = varbind::kind;

const char* const problemNames[] = {
    "low paper", "no paper", "low toner", "no toner", "door open", "jammed", "offline", "service requested",
    "input tray missing", "output tray missing", "marker supply missing", "output near full", "output full",
    "input tray empty", "overdue maintenance",
};

bool occursIn(std::string_view hay, const bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }) != hay.end();
}

// The characters a name never keeps, listed plainly.
bool hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// The code point of one well-formed UTF-8 sequence.
char32_t codePoint(std::string_view one) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(one[k])); };
    switch (one.size()) {
        case 1: return b(0);
        case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// The name rule read plainly: the text as code points (a byte that does not
// start a well-formed sequence is dropped), controls and invisible
// characters dropped, spaces at both ends dropped, the first 120 kept,
// spaces at the end dropped again.
std::string referenceName(std::string_view s) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            if (fuzzutil::validUtf8(s.substr(i, len))) {
                n = len;
                break;
            }
        }
        if (n == 0) {
            ++i;
            continue;
        }
        if (!hidden(codePoint(s.substr(i, n)))) chars.emplace_back(s.substr(i, n));
        i += n;
    }
    auto trimEnd = [&] { while (!chars.empty() && chars.back() == " ") chars.pop_back(); };
    trimEnd();
    std::size_t lead = 0;
    while (lead < chars.size() && chars[lead] == " ") ++lead;
    chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(lead));
    if (chars.size() > 120) chars.resize(120);
    trimEnd();
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
}

void checkStatus(const printerStatus& s, const std::vector<varbind>& binds, std::string_view in) {
    const std::string& n = s.name;
    if (!fuzzutil::validUtf8(n)) fail("the name is not valid UTF-8", n);
    std::size_t points = 0;
    for (unsigned char c : n) {
        if ((c & 0xC0) != 0x80) ++points;
        if (c < 0x20 || c == 0x7F) fail("the name holds a control character", n);
    }
    for (std::size_t i = 0; i < n.size();) {
        std::size_t len = 1;
        while (i + len < n.size() && (static_cast<unsigned char>(n[i + len]) & 0xC0) == 0x80) ++len;
        if (hidden(codePoint(std::string_view(n).substr(i, len)))) fail("the name holds an invisible character", n);
        i += len;
    }
    if (points > 120) fail("the name is longer than 120 code points", n);
    if (!n.empty() && (n.front() == ' ' || n.back() == ' ')) fail("the name starts or ends with a blank", n);

    // The first octet string among the three name objects that leaves
    // something.
    std::string want;
    for (auto oid : {prtGeneralPrinterName, hrDeviceDescr, sysDescr}) {
        auto it = std::find_if(binds.begin(), binds.end(), [&](const varbind& b) { return b.oid == oid; });
        if (it == binds.end() || it->k != kind::octets) continue;
        want = referenceName(it->text);
        if (!want.empty()) break;
    }
    if (n != want) fail("the name differs from the plain reading of the rule", std::string(in) + "\n--\n" + n + "\n--\n" + want);

    static const std::string_view states[] = {"", "down", "other", "unknown", "idle", "printing", "warmup"};
    if (std::find(std::begin(states), std::end(states), s.state) == std::end(states)) fail("an unknown state word", s.state);

    std::size_t next = 0;
    for (const auto& p : s.problems) {
        std::size_t k = next;
        while (k < std::size(problemNames) && p != problemNames[k]) ++k;
        if (k == std::size(problemNames)) fail("a problem out of order, repeated or unknown", p);
        next = k + 1;
    }
}

bytes valueOf(const varbind& b) {
    switch (b.k) {
        case kind::integer: return element(tag::integer, integerContent(b.number));
        case kind::octets: return element(tag::octets, bytes(b.text.begin(), b.text.end()));
        case kind::null: return element(tag::null, {});
        case kind::noSuchObject: return element(tag::noSuchObject, {});
        case kind::noSuchInstance: return element(tag::noSuchInstance, {});
        case kind::endOfMibView: return element(tag::endOfMibView, {});
        case kind::other: break;
    }
    return element(0x44, {});  // Opaque: read back as other
}

void add(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

void checkAnswer(const response& r, std::string_view in) {
    if (r.version != 0 && r.version != 1) fail("a version other than 0 and 1", in);
    if (r.errorStatus < 0 || r.errorIndex < 0) fail("a negative error status or index", in);
    if (r.binds.size() > maxBinds) fail("more than 64 varbinds", in);
    bytes list;
    for (const auto& b : r.binds) {
        bytes name;
        if (!oidContent(b.oid, name)) fail("a decoded OID does not encode", b.oid);
        if (!occursIn(in, name)) fail("a decoded OID's encoding is not in the datagram", b.oid);
        std::string back;
        if (!oidText(name.data(), name.size(), back) || back != b.oid) fail("an OID's text does not come back", b.oid);
        if (b.k == kind::octets) {
            if (b.text.size() > maxText) fail("an OCTET STRING kept beyond 1,024 bytes", in);
            if (!occursIn(in, bytes(b.text.begin(), b.text.end()))) fail("an OCTET STRING value is not in the datagram", b.text);
        } else if (!b.text.empty()) {
            fail("text on a value that is not an OCTET STRING", in);
        }
        if (b.k != kind::integer && b.number != 0) fail("a number on a value that is not an integer", in);
        bytes bind = element(tag::oid, name);
        add(bind, valueOf(b));
        add(list, element(tag::sequence, bind));
    }

    bytes pdu = element(tag::integer, integerContent(r.requestId));
    add(pdu, element(tag::integer, integerContent(r.errorStatus)));
    add(pdu, element(tag::integer, integerContent(r.errorIndex)));
    add(pdu, element(tag::sequence, list));
    bytes message = element(tag::integer, integerContent(r.version));
    add(message, element(tag::octets, bytes{'p'}));
    add(message, element(tag::getResponse, pdu));
    message = element(tag::sequence, message);
    response again;
    if (!decodeResponse(message.data(), message.size(), again)) fail("the answer written again is refused", in);
    bool same = again.version == r.version && again.requestId == r.requestId && again.errorStatus == r.errorStatus &&
                again.errorIndex == r.errorIndex && again.binds.size() == r.binds.size();
    for (std::size_t i = 0; same && i < r.binds.size(); ++i) {
        const auto &a = again.binds[i], &b = r.binds[i];
        same = a.oid == b.oid && a.k == b.k && a.number == b.number && a.text == b.text;
    }
    if (!same) fail("the answer written again reads back otherwise", in);
}

void checkAcceptance(const response& r, const std::uint8_t* data, std::size_t size, std::string_view in) {
    using boost::asio::ip::udp;
    const udp::endpoint printer(boost::asio::ip::make_address_v4("192.168.77.60"), 161);
    const udp::endpoint otherPort(printer.address(), 162);
    const udp::endpoint otherAddress(boost::asio::ip::make_address_v4("192.168.77.61"), 161);
    std::vector<std::string> oids;
    for (const auto& b : r.binds) oids.push_back(b.oid);
    response out;

    dorvel::answerCheck asked(printer);
    asked.sent(r.requestId, oids);
    if (!asked.accept(printer, data, size, out)) fail("the answer to a request sent is refused", in);
    if (out.requestId != r.requestId || out.binds.size() != r.binds.size()) fail("the answer taken is not the datagram's", in);
    if (asked.accept(otherPort, data, size, out)) fail("an answer from another port is taken", in);
    if (asked.accept(otherAddress, data, size, out)) fail("an answer from another address is taken", in);

    dorvel::answerCheck otherId(printer);
    otherId.sent(static_cast<std::int32_t>(static_cast<std::uint32_t>(r.requestId) ^ 1u), oids);
    if (otherId.accept(printer, data, size, out)) fail("an answer with another id is taken", in);

    dorvel::answerCheck more(printer);
    auto plus = oids;
    plus.push_back("1.3.6.1.2.1.1.3.0");
    more.sent(r.requestId, plus);
    if (more.accept(printer, data, size, out)) fail("an answer without an object asked is taken", in);

    if (!oids.empty()) {
        dorvel::answerCheck fewer(printer);
        fewer.sent(r.requestId, std::vector<std::string>(oids.begin(), oids.end() - 1));
        if (fewer.accept(printer, data, size, out)) fail("an answer with an object not asked is taken", in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    response r;
    if (decodeResponse(data, size, r)) {
        checkAnswer(r, in);
        checkAcceptance(r, data, size, in);
        checkStatus(interpret(r.binds), r.binds, in);
    }

    // The input's own bytes as the values of the name and error-state
    // objects; the first byte chooses which are octet strings.
    if (size > 0) {
        unsigned char pick = data[0];
        std::string_view rest = in.substr(1);
        std::size_t cut = rest.size() / 3;
        std::vector<varbind> binds(3);
        const std::string_view oids[] = {prtGeneralPrinterName, hrDeviceDescr, sysDescr};
        for (std::size_t i = 0; i < 3; ++i) {
            binds[i].oid = oids[i];
            binds[i].k = (pick >> i) & 1 ? kind::octets : kind::noSuchInstance;
            binds[i].text = (pick >> i) & 1 ? std::string(i == 2 ? rest : rest.substr(i * cut, cut)) : std::string();
        }
        varbind errors;
        errors.oid = hrPrinterDetectedErrorState;
        errors.k = kind::octets;
        errors.text = std::string(rest.substr(0, 3));
        binds.push_back(errors);
        varbind device, printer;
        device.oid = hrDeviceStatus;
        device.k = kind::integer;
        device.number = (pick >> 3) & 7;
        printer.oid = hrPrinterStatus;
        printer.k = kind::integer;
        printer.number = (pick >> 5) & 7;
        binds.push_back(device);
        binds.push_back(printer);
        printerStatus s = interpret(binds);
        checkStatus(s, binds, in);
        bool down = device.number == 5;
        static const char* words[] = {"", "other", "unknown", "idle", "printing", "warmup", "", ""};
        if (s.state != (down ? "down" : words[printer.number])) fail("the state word does not follow the statuses", s.state);
        std::vector<std::string> want;
        for (std::size_t bit = 0; bit < 15; ++bit)
            if (bit / 8 < errors.text.size() && (static_cast<unsigned char>(errors.text[bit / 8]) & (0x80 >> (bit % 8))))
                want.emplace_back(problemNames[bit]);
        if (s.problems != want) fail("the problems do not follow the error-state bits", errors.text);
    }
    return 0;
}
