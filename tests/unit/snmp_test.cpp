// The SNMP request bytes, the reader of answers (good, bad and cut short)
// and what the helper makes of an answer's values; the client on a caller's
// loop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log.hpp"
#include "snmp.hpp"
#include "snmpclient.hpp"

using namespace dorvel::snmp;
using kind = varbind::kind;

namespace {

// "30 0C 06 ..." to bytes.
bytes hex(std::string_view text) {
    // Reads the text two hex digits at a time, high digit first: "0C" gives 0 * 16 + 12 = 12. Any
    // character that is not a hex digit is skipped. A final lone digit is never written out.
    bytes out;
    int nibbles = 0;
    unsigned v = 0;
    for (char c : text) {
        // d is -1 for a space or any other non-digit. Such a character is skipped without clearing
        // a half-read byte, so "3 0" still reads as 0x30.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        // The byte is written only after its second digit, and then the count and the accumulator
        // both start again from zero.
        if (++nibbles == 2) {
            out.push_back(static_cast<unsigned char>(v));
            nibbles = 0;
            v = 0;
        }
    }
    return out;
}

// Copies the characters' bytes as they are, with no terminator and no check of the encoding.
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// Joins the parts in the order given. The helpers below build nested contents from the inside out
// with it.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A tag, a length in the form given (0: short when it fits, else the number
// of long-form bytes, not necessarily the fewest) and the content; written
// here without the encoder's help.
bytes tlv(unsigned char t, const bytes& content, int lengthBytes = 0) {
    // Writes the tag byte, then the length, then the content.
    bytes out{t};
    std::size_t n = content.size();
    // The short form is used only when no count was forced and the content is under 128 bytes: a
    // single length byte equal to n.
    if (lengthBytes == 0 && n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        // The forced count wins; otherwise the fewest bytes that hold n. For n = 130 with nothing
        // forced, k = 1 and the head is 81 82. For n = 10 forced to 4, the head is 84 00 00 00 0A.
        int k = lengthBytes ? lengthBytes : n < 256 ? 1 : n < 65536 ? 2 : n < (1u << 24) ? 3 : 4;
        out.push_back(static_cast<unsigned char>(0x80 | k));
        // Writes the length big-endian, shifting n right by 8 * i. When k is larger than needed,
        // the leading bytes come out as zero padding.
        for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The datagram in a heap block of exactly its size, so that AddressSanitizer
// sees any read past its end.
bool decodeExact(const bytes& d, response& out) {
    // Allocates one byte when d is empty, because new[] is never given a size of zero. The size
    // passed on stays 0, so the reader may touch none of it.
    std::unique_ptr<unsigned char[]> block(new unsigned char[d.size() ? d.size() : 1]);
    if (!d.empty()) std::memcpy(block.get(), d.data(), d.size());
    // The reader sees only this block and its length, so any read past d.size() lands outside the
    // allocation.
    return decodeResponse(block.get(), d.size(), out);
}

// Writes upper-case hex pairs separated by single spaces, the same form as the expected strings,
// so tests compare plain strings. An empty input gives "".
std::string show(const bytes& d) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : d) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// v1 answer to a Get of sysDescr and sysName: noSuchName (2) for the
// second object; request id 42.
const bytes noSuchNameAnswer = hex(
    "30 34 02 01 00 04 06 70 75 62 6C 69 63"
    " A2 27 02 01 2A 02 01 02 02 01 02"
    " 30 1C"
    "  30 0C 06 08 2B 06 01 02 01 01 01 00 05 00"
    "  30 0C 06 08 2B 06 01 02 01 01 05 00 05 00");

// v2c answer, request id 0x01020304, no error, with one value of each kind
// the reader tells apart.
const bytes allKindsAnswer = hex(
    "30 81 D9 02 01 01 04 06 70 75 62 6C 69 63"
    " A2 81 CB 02 04 01 02 03 04 02 01 00 02 01 00"
    " 30 81 BC"
    // sysDescr: OCTET STRING "HP LaserJet"
    "  30 17 06 08 2B 06 01 02 01 01 01 00 04 0B 48 50 20 4C 61 73 65 72 4A 65 74"
    // hrDeviceStatus.1: INTEGER 2
    "  30 10 06 0B 2B 06 01 02 01 19 03 02 01 05 01 02 01 02"
    // sysUpTime: TimeTicks 4294967295
    "  30 11 06 08 2B 06 01 02 01 01 03 00 43 05 00 FF FF FF FF"
    // ifNumber: Gauge32 7
    "  30 0D 06 08 2B 06 01 02 01 02 01 00 42 01 07"
    // Counter32 256
    "  30 0E 06 08 2B 06 01 02 01 04 03 00 41 02 01 00"
    // 1.3.6.1.4.1.9.1: INTEGER -129
    "  30 0D 06 07 2B 06 01 04 01 09 01 02 02 FF 7F"
    // sysName: NULL
    "  30 0C 06 08 2B 06 01 02 01 01 05 00 05 00"
    // prtGeneralPrinterName.1: noSuchObject
    "  30 0F 06 0B 2B 06 01 02 01 2B 05 01 01 10 01 80 00"
    // hrDeviceDescr.1: noSuchInstance
    "  30 0F 06 0B 2B 06 01 02 01 19 03 02 01 03 01 81 00"
    // sysDescr again: endOfMibView
    "  30 0C 06 08 2B 06 01 02 01 01 01 00 82 00"
    // IpAddress 192.168.1.20
    "  30 10 06 08 2B 06 01 02 01 04 14 00 40 04 C0 A8 01 14");

}  // namespace

// ---- BER pieces ------------------------------------------------------------

TEST(SnmpBer, MinimalIntegers) {
    // integerContent must give the shortest two's-complement form. A 00 is added when the top bit
    // would read as negative: 128 → 00 80. A redundant FF is dropped, so -1 → FF, but -129 needs
    // FF 7F because 7F alone would be +127.
    struct { std::int64_t v; const char* want; } cases[] = {
        {0, "00"}, {1, "01"}, {127, "7F"}, {128, "00 80"}, {255, "00 FF"}, {256, "01 00"},
        {-1, "FF"}, {-128, "80"}, {-129, "FF 7F"}, {32767, "7F FF"}, {32768, "00 80 00"},
        {-32768, "80 00"}, {-32769, "FF 7F FF"},
        {INT32_MAX, "7F FF FF FF"}, {INT32_MIN, "80 00 00 00"}, {4294967295LL, "00 FF FF FF FF"},
        {INT64_MAX, "7F FF FF FF FF FF FF FF"}, {INT64_MIN, "80 00 00 00 00 00 00 00"},
    };
    // The value is streamed after a failed check so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(show(integerContent(c.v)), c.want) << c.v;
}

TEST(SnmpBer, LengthForms) {
    // Short form up to 127, then 0x81 with one byte up to 255, 0x82 with two bytes up to 65535,
    // and 0x83 from 65536, each with the fewest bytes.
    struct { std::size_t n; const char* head; } cases[] = {
        {0, "04 00"}, {1, "04 01"}, {127, "04 7F"}, {128, "04 81 80"}, {255, "04 81 FF"},
        {256, "04 82 01 00"}, {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"},
    };
    for (const auto& c : cases) {
        bytes e = element(tag::octets, bytes(c.n, 'x'));
        std::string want = c.head;
        // A head of k bytes is written in 3k - 1 characters, so (size + 1) / 3 gives k. For
        // example, "04 82 01 00" is 11 characters, giving 4.
        std::size_t headBytes = (want.size() + 1) / 3;
        // The whole element must be the head plus exactly n content bytes, with nothing added
        // after.
        ASSERT_EQ(e.size(), headBytes + c.n) << c.n;
        EXPECT_EQ(show(bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(headBytes))), want) << c.n;
    }
}

// The first two arcs merge into 40 * first + second. Each sub-identifier is then written in base
// 128, big-endian, with the high bit set on every byte but its last. For example, 2699 = 21 * 128
// + 11 → 95 0B, and 2.999 → 80 + 999 = 1079 = 8 * 128 + 55 → 88 37.
TEST(SnmpBer, OidEncodings) {
    struct { const char* oid; const char* want; } cases[] = {
        {"1.3.6.1.2.1.1.1.0", "2B 06 01 02 01 01 01 00"},
        {"1.3.6.1.2.1.43.5.1.1.16.1", "2B 06 01 02 01 2B 05 01 01 10 01"},
        {"1.3.6.1.2.1.25.3.5.1.2.1", "2B 06 01 02 01 19 03 05 01 02 01"},
        {"1.3.6.1.4.1.2699", "2B 06 01 04 01 95 0B"},
        {"1.3.6.1.127.128.16383.16384", "2B 06 01 7F 81 00 FF 7F 81 80 00"},
        {"2.999.3", "88 37 03"},
        {"0.0", "00"}, {"0.39", "27"}, {"1.0", "28"}, {"1.39", "4F"}, {"2.0", "50"},
        {"1.3.4294967295", "2B 8F FF FF FF 7F"},
        {"2.4294967215", "8F FF FF FF 7F"},
    };
    for (const auto& c : cases) {
        bytes got;
        // oidContent returns whether the text was taken and fills got on success.
        ASSERT_TRUE(oidContent(c.oid, got)) << c.oid;
        EXPECT_EQ(show(got), c.want) << c.oid;
        std::string back;
        // oidText must turn the bytes back into exactly the same dotted text, so each case is
        // checked in both directions.
        ASSERT_TRUE(oidText(got.data(), got.size(), back)) << c.oid;
        EXPECT_EQ(back, c.oid);
    }
}

// Refused cases cover: fewer than two arcs, an empty arc, a first arc above 2, a second arc above
// 39 under 0 or 1, leading zeros, signs, spaces, arcs past 32 bits, non-ASCII digits, and
// 2.4294967216, whose merged first sub-identifier 80 + 4294967216 would need 33 bits.
TEST(SnmpBer, BadOidTexts) {
    const char* bad[] = {
        "", "1", "1.", ".1.3", "1..3", "1.3.", "3.1", "1.40", "0.40", "1.03", "01.3", "+1.3",
        "1.3.-6", "1.3.4294967296", "1.3.99999999999999999999", "2.4294967216", "1.3.6 ",
        " 1.3.6", "1.3.a", "1,3,6", "١.٣",
    };
    for (const char* b : bad) {
        // out is filled with 0xEE first, so any write made before a refusal shows.
        bytes out{0xEE};
        EXPECT_FALSE(oidContent(b, out)) << b;
        EXPECT_EQ(out, bytes{0xEE}) << b;
    }
    bytes out;
    // A string_view of six characters with a NUL inside. The NUL counts as a character and is
    // refused, rather than ending the text early.
    EXPECT_FALSE(oidContent(std::string_view("1.3\0.6", 6), out));
    EXPECT_FALSE(oidContent(std::string_view("1.3.6\0", 6), out));
    // Both embedded-NUL refusals left out untouched.
    EXPECT_TRUE(out.empty());
}

// Each content must make oidText fail. The cases are an empty content, a cut-off sub-identifier, a
// leading 0x80 padding byte, a value at or above 2^32, and a sub-identifier of six bytes.
TEST(SnmpBer, BadOidContents) {
    const char* bad[] = {
        "",                     // nothing
        "2B 06 81",             // ends inside a sub-identifier
        "2B 80 01",             // padding byte before a sub-identifier
        "80 2B",                // padding in the first
        "2B 90 80 80 80 00",    // 2^32
        "2B FF FF FF FF 7F",    // far above
        "2B 81 80 80 80 80 00", // six bytes
    };
    for (const char* b : bad) {
        bytes d = hex(b);
        // A sentinel value: oidText must not write its output when it refuses.
        std::string out = "unchanged";
        EXPECT_FALSE(oidText(d.data(), d.size(), out)) << b;
        EXPECT_EQ(out, "unchanged");
    }
}

// ---- the request -----------------------------------------------------------

TEST(SnmpRequest, ExactBytes) {
    // Each expected string is the whole message: SEQUENCE { version, community, GetRequest A0 {
    // id, 0, 0, list of { OID, NULL } } }. An empty community gives 04 00, and no objects give an
    // empty list, 30 00.
    struct { int version; std::int32_t id; std::string community; std::vector<std::string> oids; std::string want; } cases[] = {
        {0, 1, "public", {"1.3.6.1.2.1.1.1.0"},
         "30 26 02 01 00 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 "
         "30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00"},
        {1, 0x12345678, "public", {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"},
         "30 37 02 01 01 04 06 70 75 62 6C 69 63 A0 2A 02 04 12 34 56 78 02 01 00 02 01 00 "
         "30 1C 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0C 06 08 2B 06 01 02 01 01 05 00 05 00"},
        {1, -129, "", {"1.3.6.1.2.1.43.5.1.1.16.1"},
         "30 24 02 01 01 04 00 A0 1D 02 02 FF 7F 02 01 00 02 01 00 "
         "30 11 30 0F 06 0B 2B 06 01 02 01 2B 05 01 01 10 01 05 00"},
        {1, INT32_MIN, "p", {},
         "30 16 02 01 01 04 01 70 A0 0E 02 04 80 00 00 00 02 01 00 02 01 00 30 00"},
        {0, 128, "public", {},
         "30 19 02 01 00 04 06 70 75 62 6C 69 63 A0 0C 02 02 00 80 02 01 00 02 01 00 30 00"},
    };
    // The arguments are version, request id, community and the dotted OIDs. The expected text is
    // streamed so a failing case is named.
    for (const auto& c : cases) EXPECT_EQ(show(encodeGet(c.version, c.id, c.community, c.oids)), c.want) << c.want;
}

TEST(SnmpRequest, LongFormLengths) {
    // A community of 130 bytes: its length and the message's take the long
    // form; 300 bytes take two length bytes.
    bytes got = encodeGet(1, 5, std::string(130, 'a'), {});
    // Sizes for a 130-byte community. The community takes 04 81 82 plus 130 = 133 bytes, the
    // version 3, and the empty PDU A0 0B plus 11 = 13. The message content is 149 = 0x95, and with
    // a three-byte head the total is 152.
    ASSERT_EQ(got.size(), 152u);
    EXPECT_EQ(show(bytes(got.begin(), got.begin() + 9)), "30 81 95 02 01 01 04 81 82");
    // The tail is the empty GetRequest: id 5, error status 0, error index 0 and an empty varbind
    // list.
    EXPECT_EQ(show(bytes(got.end() - 13, got.end())), "A0 0B 02 01 05 02 01 00 02 01 00 30 00");

    // With 300 = 0x12C community bytes, the community takes 304 bytes. The content is 3 + 304 + 13
    // = 320 = 0x140, so the head is 30 82 01 40 and the total is 324.
    got = encodeGet(1, 5, std::string(300, 'a'), {});
    ASSERT_EQ(got.size(), 324u);
    EXPECT_EQ(show(bytes(got.begin(), got.begin() + 11)), "30 82 01 40 02 01 01 04 82 01 2C");

    // Seven objects of 13 bytes each with their NULL: a varbind list of
    // 7 * 17 = 119 bytes, and a PDU of 119 + 2 + 9 = 130.
    std::vector<std::string> oids(7, "1.3.6.1.2.1.43.5.1.1.16.1");
    got = encodeGet(1, 1, "public", oids);
    // The message head takes 3 bytes, then version and community 11, the PDU head 3 and the PDU
    // 130. The message content is 144 = 0x90.
    ASSERT_EQ(got.size(), 3u + 11u + 3u + 130u);
    EXPECT_EQ(show(bytes(got.begin(), got.begin() + 3)), "30 81 90");
    // Byte 14 is the PDU's tag. Its length 130 = 0x82 needs the long form too.
    EXPECT_EQ(show(bytes(got.begin() + 14, got.begin() + 17)), "A0 81 82");
    // Byte 26 follows the PDU head (3 bytes) and its three one-byte integers (9 bytes). 0x77 = 119
    // is the list length worked out above.
    EXPECT_EQ(show(bytes(got.begin() + 26, got.begin() + 28)), "30 77");
}

TEST(SnmpRequest, RefusedInput) {
    // Only versions 0 and 1 are written. Any other version gives an empty result, not a message.
    EXPECT_TRUE(encodeGet(2, 1, "public", {"1.3.6.1.2.1.1.1.0"}).empty());
    EXPECT_TRUE(encodeGet(3, 1, "public", {"1.3.6.1.2.1.1.1.0"}).empty());
    EXPECT_TRUE(encodeGet(-1, 1, "public", {"1.3.6.1.2.1.1.1.0"}).empty());
    // One bad OID anywhere in the list empties the whole result, so a request is never sent with
    // objects missing.
    EXPECT_TRUE(encodeGet(1, 1, "public", {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1..5.0"}).empty());
    // Object names are not looked up. Only dotted numbers are taken.
    EXPECT_TRUE(encodeGet(0, 1, "public", {"sysDescr.0"}).empty());
}

// statusObjects is pinned in content and order. Answers are later matched to requests object by
// object, in this order.
TEST(SnmpRequest, StatusObjects) {
    std::vector<std::string> want = {
        "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.25.3.2.1.3.1", "1.3.6.1.2.1.25.3.2.1.5.1",
        "1.3.6.1.2.1.25.3.5.1.1.1", "1.3.6.1.2.1.25.3.5.1.2.1", "1.3.6.1.2.1.43.5.1.1.16.1",
    };
    EXPECT_EQ(statusObjects, want);
    bytes got = encodeGet(1, 77, "public", statusObjects);
    ASSERT_FALSE(got.empty());
    // The same message as an answer (only the PDU's tag differs) reads back
    // as the objects asked for, each with NULL. The message's length takes
    // the long form: 137 bytes.
    EXPECT_EQ(show(bytes(got.begin(), got.begin() + 3)), "30 81 89");
    // Index 14 is past the three-byte long-form head, the version (3 bytes) and the community (8
    // bytes), so it is the PDU's tag.
    ASSERT_EQ(got[14], tag::getRequest);
    // Turns the request into an answer the reader takes, since it refuses any PDU that is not a
    // GetResponse.
    got[14] = tag::getResponse;
    response r;
    ASSERT_TRUE(decodeExact(got, r));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.requestId, 77);
    ASSERT_EQ(r.binds.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.binds[i].oid, want[i]);
        // The request's placeholder values are NULL, and the reader reports them as kind::null.
        EXPECT_EQ(r.binds[i].k, kind::null);
    }
}

// ---- the answer ------------------------------------------------------------

TEST(SnmpAnswer, V1NoSuchName) {
    // A v1 answer with version 0, error status 2 and error index 2. The index counts from 1, so it
    // names the second object.
    response r;
    r.binds.push_back({});  // replaced, not added to
    ASSERT_TRUE(decodeExact(noSuchNameAnswer, r));
    EXPECT_EQ(r.version, 0);
    EXPECT_EQ(r.requestId, 42);
    EXPECT_EQ(r.errorStatus, 2);
    EXPECT_EQ(r.errorIndex, 2);
    ASSERT_EQ(r.binds.size(), 2u);
    EXPECT_EQ(r.binds[0].oid, "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(r.binds[1].oid, "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(r.binds[1].k, kind::null);
    std::vector<std::string> asked = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"};
    // withoutObject drops the 1-based errorIndex entry from the list asked. That leaves the
    // objects to ask for again.
    EXPECT_EQ(withoutObject(asked, r.errorIndex), std::vector<std::string>{"1.3.6.1.2.1.1.1.0"});
}

// Counter32, Gauge32 and TimeTicks values all come back as kind::integer with their number. The
// IpAddress, tag 0x40, comes back as kind::other with no number and no text.
TEST(SnmpAnswer, AllValueKinds) {
    response r;
    ASSERT_TRUE(decodeExact(allKindsAnswer, r));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.requestId, 0x01020304);
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_EQ(r.errorIndex, 0);
    // TimeTicks content 00 FF FF FF FF reads as 4294967295, which an int64 holds without wrapping.
    struct { const char* oid; kind k; std::int64_t number; const char* text; } want[] = {
        {"1.3.6.1.2.1.1.1.0", kind::octets, 0, "HP LaserJet"},
        {"1.3.6.1.2.1.25.3.2.1.5.1", kind::integer, 2, ""},
        {"1.3.6.1.2.1.1.3.0", kind::integer, 4294967295LL, ""},
        {"1.3.6.1.2.1.2.1.0", kind::integer, 7, ""},
        {"1.3.6.1.2.1.4.3.0", kind::integer, 256, ""},
        {"1.3.6.1.4.1.9.1", kind::integer, -129, ""},
        {"1.3.6.1.2.1.1.5.0", kind::null, 0, ""},
        {"1.3.6.1.2.1.43.5.1.1.16.1", kind::noSuchObject, 0, ""},
        {"1.3.6.1.2.1.25.3.2.1.3.1", kind::noSuchInstance, 0, ""},
        {"1.3.6.1.2.1.1.1.0", kind::endOfMibView, 0, ""},
        {"1.3.6.1.2.1.4.20.0", kind::other, 0, ""},
    };
    ASSERT_EQ(r.binds.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r.binds[i].oid, want[i].oid) << i;
        EXPECT_EQ(r.binds[i].k, want[i].k) << i;
        EXPECT_EQ(r.binds[i].number, want[i].number) << i;
        EXPECT_EQ(r.binds[i].text, want[i].text) << i;
    }
    // The first of the two sysDescr binds is the one that counts.
    printerStatus s = interpret(r.binds);
    // prtGeneralPrinterName and hrDeviceDescr hold only markers in this answer, so the name comes
    // from sysDescr.
    EXPECT_EQ(s.name, "HP LaserJet");
    // No hrPrinterStatus bind is present, and an hrDeviceStatus of 2 on its own gives no state
    // (see States).
    EXPECT_EQ(s.state, "");
}

namespace {

// Builds SEQUENCE { OID, value } with the encoder's pieces. EXPECT_TRUE flags a bad OID text
// without stopping the test.
bytes varbindOf(std::string_view oid, const bytes& value) {
    bytes name;
    EXPECT_TRUE(oidContent(oid, name)) << oid;
    return element(tag::sequence, cat({element(tag::oid, name), value}));
}

// Wraps the varbinds in a GetResponse message with community "public". head is the three PDU
// integers as raw bytes; by default these are request id 7, status 0 and index 0. Tests can pass a
// malformed head.
bytes answer(const std::vector<bytes>& binds, int version = 1, const bytes& head = hex("02 01 07 02 01 00 02 01 00")) {
    bytes list;
    // The list is rebuilt at each step. That costs time in proportion to its size squared, which
    // is small at these sizes.
    for (const auto& b : binds) list = cat({list, b});
    return element(tag::sequence, cat({element(tag::integer, integerContent(version)), element(tag::octets, text("public")),
                                       element(tag::getResponse, cat({head, element(tag::sequence, list)}))}));
}

}  // namespace

TEST(SnmpAnswer, LongFormLengthsEverywhere) {
    // Every length in long form, some with more bytes than they need.
    bytes value = tlv(tag::octets, text("Front desk"), 4);
    bytes bind = tlv(tag::sequence, cat({tlv(tag::oid, hex("2B 06 01 02 01 01 01 00"), 2), value}), 1);
    // The request id is written as 02 83 00 00 01 09, a length of one in three bytes. The reader
    // must still get 9.
    bytes pdu = tlv(tag::getResponse, cat({tlv(tag::integer, hex("09"), 3), tlv(tag::integer, hex("00"), 1),
                                           tlv(tag::integer, hex("00"), 2), tlv(tag::sequence, bind, 4)}), 2);
    bytes message = tlv(tag::sequence, cat({tlv(tag::integer, hex("01"), 1), tlv(tag::octets, text("public"), 4), pdu}), 3);
    response r;
    ASSERT_TRUE(decodeExact(message, r)) << show(message);
    EXPECT_EQ(r.requestId, 9);
    ASSERT_EQ(r.binds.size(), 1u);
    EXPECT_EQ(r.binds[0].oid, "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(r.binds[0].text, "Front desk");

    // Five length bytes are refused, even for a length that fits.
    bytes fiveForm = hex("04 85 00 00 00 00 06 70 75 62 6C 69 63");
    // Only the community's length form differs from the message above, which was accepted.
    bytes rebuilt = tlv(tag::sequence, cat({tlv(tag::integer, hex("01"), 1), fiveForm, pdu}), 3);
    EXPECT_FALSE(decodeExact(rebuilt, r));
}

TEST(SnmpAnswer, LongOctetStringsAreCut) {
    // Lengths chosen around 1024 and well above it; 70000 needs a three-byte long-form length.
    for (std::size_t n : {0u, 1023u, 1024u, 1025u, 70000u}) {
        std::string s(n, 'p');
        // The last byte is a 'q', so a cut that kept bytes from the end, or lost some within the
        // limit, changes the result.
        if (n) s[n - 1] = 'q';
        response r;
        ASSERT_TRUE(decodeExact(answer({varbindOf(sysDescr, element(tag::octets, text(s)))}), r)) << n;
        ASSERT_EQ(r.binds.size(), 1u);
        // The text keeps the first maxText bytes, and all of them when the string is shorter.
        EXPECT_EQ(r.binds[0].text, s.substr(0, maxText)) << n;
    }
}

// All four integer-like tags share one rule: one to eight content bytes, with leading padding
// allowed, so 00 00 05 reads 5. Nine bytes are refused even when the value would fit, as with 00
// ... 01. An empty content is also refused.
TEST(SnmpAnswer, IntegerSizes) {
    struct { const char* content; bool ok; std::int64_t v; } cases[] = {
        {"05", true, 5}, {"00 00 05", true, 5}, {"FF FF", true, -1},
        {"7F FF FF FF FF FF FF FF", true, INT64_MAX}, {"80 00 00 00 00 00 00 00", true, INT64_MIN},
        {"00 FF FF FF FF FF FF FF FF", false, 0}, {"00 00 00 00 00 00 00 00 01", false, 0}, {"", false, 0},
    };
    for (const auto& c : cases) {
        // An INTEGER, then the three unsigned application types.
        for (unsigned char t : {tag::integer, tag::counter32, tag::gauge32, tag::timeTicks}) {
            response r;
            bool ok = decodeExact(answer({varbindOf(hrDeviceStatus, element(t, hex(c.content)))}), r);
            EXPECT_EQ(ok, c.ok) << c.content << " tag " << int(t);
            // binds is read only when both sides say the datagram was taken.
            if (ok && c.ok) {
                EXPECT_EQ(r.binds[0].k, kind::integer);
                EXPECT_EQ(r.binds[0].number, c.v) << c.content;
            }
        }
    }
    // The request id must fit 32 bits, the error status and index must not
    // be negative.
    struct { const char* head; bool ok; } heads[] = {
        {"02 04 7F FF FF FF 02 01 00 02 01 00", true}, {"02 04 80 00 00 00 02 01 00 02 01 00", true},
        {"02 05 00 80 00 00 00 02 01 00 02 01 00", false}, {"02 05 FF 7F FF FF FF 02 01 00 02 01 00", false},
        {"02 01 01 02 01 FF 02 01 00", false}, {"02 01 01 02 01 00 02 01 FF", false},
        {"02 01 01 02 04 7F FF FF FF 02 04 7F FF FF FF", true}, {"02 01 01 02 05 00 80 00 00 00 02 01 00", false},
        {"02 01 01 02 01 00", false}, {"02 01 01 02 01 00 02 01 00 02 01 00", false},
        {"04 01 01 02 01 00 02 01 00", false},
    };
    // Each head is the PDU's integers in raw bytes. The request id must fit an int32: 7FFFFFFF and
    // 80000000 are taken, five-byte values are not. The status and index must lie in 0..2^31-1.
    // Exactly three integers are needed, all of INTEGER type.
    for (const auto& h : heads) {
        response r;
        EXPECT_EQ(decodeExact(answer({}, 1, hex(h.head)), r), h.ok) << h.head;
    }
    for (int version : {0, 1, 2, 3, -1}) {
        response r;
        // Only versions 0 (v1) and 1 (v2c) are taken.
        EXPECT_EQ(decodeExact(answer({}, version), r), version == 0 || version == 1) << version;
    }
}

// An answer with maxBinds varbinds is taken in full. One more refuses the whole answer, not just
// the extra bind.
TEST(SnmpAnswer, BindLimit) {
    std::vector<bytes> binds;
    for (std::size_t i = 0; i < maxBinds; ++i) binds.push_back(varbindOf(sysName, element(tag::null, {})));
    response r;
    EXPECT_TRUE(decodeExact(answer(binds), r));
    EXPECT_EQ(r.binds.size(), maxBinds);
    binds.push_back(varbindOf(sysName, element(tag::null, {})));
    EXPECT_FALSE(decodeExact(answer(binds), r));
}

TEST(SnmpAnswer, Nesting) {
    // A value of a type the helper does not read may be constructed; its
    // inner elements are checked down to the eighth level (the message
    // being the first, the value the fifth).
    bytes leaf = element(tag::null, {});
    bytes deep = leaf;
    // Counting the message as level 1, then the PDU 2, the list 3, the varbind 4 and the value 5.
    // With levels wrappers, the NULL sits at 5 + levels, so levels 1 to 3 pass and 4 to 6 are
    // refused.
    for (int levels = 1; levels <= 6; ++levels) {
        deep = element(tag::sequence, deep);
        response r;
        // levels constructed values: the innermost NULL sits at 5 + levels.
        EXPECT_EQ(decodeExact(answer({varbindOf(sysName, deep)}), r), 5 + levels <= 8) << levels;
        // A constructed value that is taken carries no number or text and reads as kind::other.
        if (5 + levels <= 8) EXPECT_EQ(r.binds[0].k, kind::other);
    }
    // An empty constructed element at the eighth level is still inside it;
    // one at the ninth is not.
    bytes emptyAtEight = element(0xA5, element(tag::sequence, element(tag::sequence, element(tag::sequence, {}))));
    response r;
    EXPECT_TRUE(decodeExact(answer({varbindOf(sysName, emptyAtEight)}), r));
    EXPECT_EQ(r.binds[0].k, kind::other);
    // One more empty sequence puts it at level 9, which refuses the datagram even with no content
    // to read.
    bytes emptyAtNine = element(0xA5, element(tag::sequence, element(tag::sequence, element(tag::sequence, element(tag::sequence, {})))));
    EXPECT_FALSE(decodeExact(answer({varbindOf(sysName, emptyAtNine)}), r));
    // Ten thousand levels: refused, and without walking them all.
    bytes far = leaf;
    // Ten thousand wrappers. The outer lengths grow past 127, and tlv picks a long form with the
    // fewest bytes for them.
    for (int i = 0; i < 10000; ++i) far = tlv(tag::sequence, far);
    EXPECT_FALSE(decodeExact(answer({varbindOf(sysName, far)}), r));
    // A constructed value whose inside is not framed well.
    EXPECT_FALSE(decodeExact(answer({varbindOf(sysName, tlv(tag::sequence, hex("02 05 01")))}), r));
    // An INTEGER followed by an empty OCTET STRING exactly fills the value, so it is taken.
    EXPECT_TRUE(decodeExact(answer({varbindOf(sysName, tlv(tag::sequence, hex("02 01 01 04 00")))}), r));
}

TEST(SnmpAnswer, MalformedTable) {
    bytes sysDescrName = hex("06 08 2B 06 01 02 01 01 01 00");
    // Puts v after sysDescr's OID in a single varbind inside the default answer.
    auto withValue = [&](const bytes& v) { return answer({element(tag::sequence, cat({sysDescrName, v}))}); };
    // In noSuchNameAnswer, byte 0 is the message tag and byte 5 the community tag. Byte 13 is the
    // PDU tag: 2 + 3 + 8 bytes before it.
    struct { const char* what; bytes datagram; } cases[] = {
        {"empty", {}},
        {"one byte", hex("30")},
        {"trailing byte", cat({noSuchNameAnswer, hex("00")})},
        {"trailing message", cat({noSuchNameAnswer, noSuchNameAnswer})},
        {"indefinite message", cat({hex("30 80"), bytes(noSuchNameAnswer.begin() + 2, noSuchNameAnswer.end()), hex("00 00")})},
        {"indefinite value", withValue(hex("04 80 41 00 00"))},
        // The indefinite form without content: misread as a length of zero
        // each would fill its varbind exactly.
        {"indefinite empty octets", withValue(hex("04 80"))},
        {"indefinite NULL", withValue(hex("05 80"))},
        {"indefinite constructed value", withValue(hex("A5 80"))},
        {"indefinite varbind list", element(tag::sequence, cat({hex("02 01 01 04 00"),
                                                               element(tag::getResponse, hex("02 01 07 02 01 00 02 01 00 30 80"))}))},
        {"length of five bytes", withValue(hex("04 85 00 00 00 00 01 41"))},
        {"long form past the end", hex("30 84 00 00")},
        {"long length past the end", hex("30 84 FF FF FF FF 02 01 00")},
        {"request PDU", [] { bytes d = noSuchNameAnswer; d[13] = tag::getRequest; return d; }()},
        {"trap PDU", [] { bytes d = noSuchNameAnswer; d[13] = 0xA4; return d; }()},
        {"message not a sequence", [] { bytes d = noSuchNameAnswer; d[0] = 0x31; return d; }()},
        {"community not octets", [] { bytes d = noSuchNameAnswer; d[5] = 0x05; return d; }()},
        {"nine-byte integer", withValue(hex("02 09 00 00 00 00 00 00 00 00 01"))},
        {"nine-byte counter", withValue(hex("41 09 00 FF FF FF FF FF FF FF FF"))},
        {"empty integer", withValue(hex("02 00"))},
        {"oversized OID arc", answer({element(tag::sequence, cat({hex("06 06 2B 90 80 80 80 00"), hex("05 00")}))})},
        {"OID cut inside an arc", answer({element(tag::sequence, cat({hex("06 03 2B 06 81"), hex("05 00")}))})},
        {"OID padded arc", answer({element(tag::sequence, cat({hex("06 03 2B 80 01"), hex("05 00")}))})},
        {"empty OID", answer({element(tag::sequence, cat({hex("06 00"), hex("05 00")}))})},
        {"name not an OID", answer({element(tag::sequence, cat({hex("04 03 2B 06 01"), hex("05 00")}))})},
        {"varbind without value", answer({element(tag::sequence, sysDescrName)})},
        {"varbind with two values", answer({element(tag::sequence, cat({sysDescrName, hex("05 00 05 00")}))})},
        {"varbind not a sequence", answer({element(0x31, cat({sysDescrName, hex("05 00")}))})},
        {"NULL with content", withValue(hex("05 01 00"))},
        {"noSuchObject with content", withValue(hex("80 01 00"))},
        {"endOfMibView with content", withValue(hex("82 01 00"))},
        {"long tag number", withValue(hex("1F 81 00 00"))},
        {"PDU with a fifth element", answer({}, 1, hex("02 01 07 02 01 00 02 01 00 30 00 05 00"))},
        {"message with a fourth element",
         element(tag::sequence, cat({hex("02 01 01 04 00"), element(tag::getResponse, hex("02 01 07 02 01 00 02 01 00 30 00")),
                                     hex("05 00")}))},
        {"varbind list not a sequence", element(tag::sequence, cat({hex("02 01 01 04 00"),
                                                                    element(tag::getResponse, hex("02 01 07 02 01 00 02 01 00 31 00"))}))},
    };
    // requestId is set to 99 first. A refused datagram must not leave any field, even one read
    // before the fault, changed in out.
    for (const auto& c : cases) {
        response r;
        r.requestId = 99;
        EXPECT_FALSE(decodeExact(c.datagram, r)) << c.what << ": " << show(c.datagram);
        EXPECT_EQ(r.requestId, 99) << c.what;
    }
    response r;
    // A null pointer with a length of 0 is refused like any empty datagram.
    EXPECT_FALSE(decodeResponse(nullptr, 0, r));
}

namespace {

// The offsets of the length bytes of every element in d (short form only),
// walking into the constructed ones.
void lengthOffsets(const bytes& d, std::size_t from, std::size_t to, std::vector<std::size_t>& out) {
    // Assumes one-byte tags and short-form lengths, which holds for the answers built here. It
    // records from + 1 for each element. When bit 0x20 marks the element as constructed, it walks
    // inside too, as for 0x30 and 0xA2.
    while (from < to) {
        out.push_back(from + 1);
        std::size_t n = d[from + 1];
        // Context tags 0x80 to 0x82 and application tags have 0x20 clear, so the walk treats their
        // content as opaque.
        if (d[from] & 0x20) lengthOffsets(d, from + 2, from + 2 + n, out);
        from += 2 + n;
    }
}

}  // namespace

TEST(SnmpAnswer, EveryLengthTooLongByOne) {
    // The last value of each answer is read when its length is accepted:
    // one that reached a byte past the datagram would show under
    // AddressSanitizer.
    const bytes answers[] = {
        noSuchNameAnswer,
        answer({varbindOf(sysName, element(tag::noSuchInstance, {})), varbindOf(hrPrinterStatus, element(tag::integer, integerContent(3))),
                varbindOf(sysDescr, element(tag::octets, text("Lab")))}),
        answer({varbindOf(sysDescr, element(tag::octets, text("Lab"))), varbindOf(hrPrinterStatus, element(tag::integer, integerContent(3)))}),
        answer({varbindOf(sysDescr, element(tag::null, {})), varbindOf(sysName, element(0x40, hex("C0 A8 01 14")))}),
    };
    for (const bytes& good : answers) {
        response r;
        ASSERT_TRUE(decodeExact(good, r));
        std::vector<std::size_t> offsets;
        lengthOffsets(good, 0, good.size(), offsets);
        // More than ten lengths, so the loop tests each layer of the message.
        ASSERT_GT(offsets.size(), 10u);
        for (std::size_t at : offsets) {
            bytes bad = good;
            // A length one byte too long either runs past the element that holds it or swallows a
            // byte of the next element. Either way the datagram must be refused.
            ++bad[at];
            EXPECT_FALSE(decodeExact(bad, r)) << "length at " << at << ": " << show(bad);
        }
        // Two at once: an element and the last one inside it, both a byte
        // longer, agree with each other and only the outer one overruns
        // what holds it.
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            for (std::size_t j = i + 1; j < offsets.size(); ++j) {
                bytes bad = good;
                ++bad[offsets[i]];
                ++bad[offsets[j]];
                // Raising an outer length and one inside it together can keep the inner layers
                // consistent. Only the outer one then overruns its holder, and that alone must
                // refuse the datagram.
                EXPECT_FALSE(decodeExact(bad, r)) << "lengths at " << offsets[i] << " and " << offsets[j] << ": " << show(bad);
            }
        }
    }
}

TEST(SnmpAnswer, CutShortAtEveryByte) {
    // Every proper prefix must be refused, from the empty one to one byte short.
    for (const bytes& good : {noSuchNameAnswer, allKindsAnswer}) {
        for (std::size_t n = 0; n < good.size(); ++n) {
            response r;
            // Each prefix is copied into its own exact-size block by decodeExact, so a read past
            // it would show under AddressSanitizer.
            EXPECT_FALSE(decodeExact(bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), r)) << n;
        }
    }
}

// Answers built from random parts with the encoder's pieces read back as
// the parts.
TEST(SnmpAnswer, RoundTrip) {
    // A fixed seed, so every run builds the same 400 answers.
    std::mt19937_64 rng(20240611);
    auto below = [&](std::uint64_t n) { return rng() % n; };
    for (int round = 0; round < 400; ++round) {
        response want;
        want.version = static_cast<int>(below(2));
        want.requestId = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
        want.errorStatus = static_cast<int>(below(19));
        // About one index in three is drawn from 0..2^31-1 and the rest from 0..7. The index is
        // not tied to the number of binds.
        want.errorIndex = static_cast<int>(below(3) == 0 ? rng() % 0x80000000u : below(8));
        // From zero up to maxBinds varbinds, both ends included.
        std::size_t count = below(maxBinds + 1);
        bytes list;
        for (std::size_t i = 0; i < count; ++i) {
            varbind b;
            std::uint64_t first = below(3);
            // First arc 0 to 2. The second is under 40 for arcs 0 and 1, and up to 4294967215 for
            // arc 2, which keeps 80 + second within 32 bits.
            b.oid = std::to_string(first) + "." + std::to_string(first < 2 ? below(40) : below(4294967215ULL + 1));
            for (std::uint64_t a = 0, arcs = below(20); a < arcs; ++a) {
                // Each further arc gets a random width of 1 to 32 bits, so its base-128 form takes
                // from one to five bytes.
                std::uint64_t bits = 1 + below(32);
                b.oid += "." + std::to_string(rng() & ((std::uint64_t(1) << bits) - 1));
            }
            bytes name, value;
            ASSERT_TRUE(oidContent(b.oid, name)) << b.oid;
            switch (below(7)) {
                case 0: case 1: {
                    b.k = kind::integer;
                    // Shifting the signed value right by 0 to 63 bits gives values of every width,
                    // of both signs.
                    b.number = static_cast<std::int64_t>(rng()) >> below(64);
                    value = element(tag::integer, integerContent(b.number));
                    break;
                }
                case 2: {
                    b.k = kind::octets;
                    // Two strings in three are under 40 bytes; the rest are under 1200 bytes.
                    std::string s(below(3) ? below(40) : below(1200), '\0');
                    // The bytes are random, including NUL and bytes that are not UTF-8. The reader
                    // keeps octets as raw bytes.
                    for (char& c : s) c = static_cast<char>(rng());
                    value = element(tag::octets, text(s));
                    // The reader is expected to keep the first maxText bytes, as in
                    // LongOctetStringsAreCut.
                    b.text = s.substr(0, maxText);
                    break;
                }
                case 3: b.k = kind::null; value = element(tag::null, {}); break;
                case 4: b.k = kind::noSuchObject; value = element(tag::noSuchObject, {}); break;
                case 5: b.k = kind::noSuchInstance; value = element(tag::noSuchInstance, {}); break;
                default: b.k = kind::endOfMibView; value = element(tag::endOfMibView, {}); break;
            }
            list = cat({list, element(tag::sequence, cat({element(tag::oid, name), value}))});
            want.binds.push_back(b);
        }
        // The PDU is built with the encoder's pieces alone, with the reader's expected output in
        // want.
        bytes pdu = cat({element(tag::integer, integerContent(want.requestId)), element(tag::integer, integerContent(want.errorStatus)),
                         element(tag::integer, integerContent(want.errorIndex)), element(tag::sequence, list)});
        bytes message = element(tag::sequence, cat({element(tag::integer, integerContent(want.version)),
                                                     element(tag::octets, text("public")), element(tag::getResponse, pdu)}));
        response got;
        ASSERT_TRUE(decodeExact(message, got)) << round;
        EXPECT_EQ(got.version, want.version);
        EXPECT_EQ(got.requestId, want.requestId);
        EXPECT_EQ(got.errorStatus, want.errorStatus);
        EXPECT_EQ(got.errorIndex, want.errorIndex);
        ASSERT_EQ(got.binds.size(), want.binds.size());
        for (std::size_t i = 0; i < got.binds.size(); ++i) {
            EXPECT_EQ(got.binds[i].oid, want.binds[i].oid);
            EXPECT_EQ(got.binds[i].k, want.binds[i].k);
            EXPECT_EQ(got.binds[i].number, want.binds[i].number);
            EXPECT_EQ(got.binds[i].text, want.binds[i].text);
        }
        // And encodeGet's message for the same objects, as an answer.
        std::vector<std::string> oids;
        for (const auto& b : want.binds) oids.push_back(b.oid);
        // encodeGet must give exactly the message built here: a GetRequest with the same id, error
        // status and index both 02 01 00, and each OID paired with NULL.
        bytes request = encodeGet(want.version, want.requestId, "public", oids);
        bytes expected = element(tag::sequence, cat({element(tag::integer, integerContent(want.version)), element(tag::octets, text("public")),
                                                     element(tag::getRequest, cat({element(tag::integer, integerContent(want.requestId)),
                                                                                   hex("02 01 00 02 01 00"), element(tag::sequence, [&] {
                                                                                       bytes l;
                                                                                       for (const auto& o : oids) {
                                                                                           bytes n;
                                                                                           // Its result is not checked, because oidContent
                                                                                           // already took each of these OIDs when the binds
                                                                                           // were built.
                                                                                           oidContent(o, n);
                                                                                           l = cat({l, element(tag::sequence, cat({element(tag::oid, n), hex("05 00")}))});
                                                                                       }
                                                                                       return l;
                                                                                   }())}))}));
        EXPECT_EQ(request, expected) << round;
    }
}

// ---- what it says ----------------------------------------------------------

namespace {

// Builds a varbind directly, with no encoding step, so the helper's rules are tested apart from
// the reader.
varbind octets(std::string_view oid, std::string s) {
    varbind b;
    b.oid = oid;
    b.k = kind::octets;
    b.text = std::move(s);
    return b;
}

varbind number(std::string_view oid, std::int64_t v) {
    varbind b;
    b.oid = oid;
    b.k = kind::integer;
    b.number = v;
    return b;
}

varbind marker(std::string_view oid, kind k) {
    varbind b;
    b.oid = oid;
    b.k = k;
    return b;
}

// n copies of s. For n of zero or less the result is empty.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SnmpStatus, Names) {
    using namespace std::string_literals;
    // prtGeneralPrinterName comes first, then hrDeviceDescr, then sysDescr, in whatever order the
    // binds arrive. A candidate that is not octets, or that cleans to empty, is skipped. sysName
    // is never used. Controls and bytes that are not valid UTF-8 are dropped; "a  b" shows that
    // spaces between words are kept as they are. Leading and trailing white space is trimmed.
    struct { std::vector<varbind> binds; std::string want; } cases[] = {
        {{octets(sysDescr, "y"), octets(hrDeviceDescr, "x"), octets(prtGeneralPrinterName, "Office-1")}, "Office-1"},
        {{octets(prtGeneralPrinterName, "  \t\r\n "), octets(hrDeviceDescr, "HP LaserJet 400"), octets(sysDescr, "z")}, "HP LaserJet 400"},
        {{marker(prtGeneralPrinterName, kind::noSuchInstance), number(hrDeviceDescr, 4), octets(sysDescr, " RICOH MP C3003 ")}, "RICOH MP C3003"},
        {{octets(prtGeneralPrinterName, "\0\0\0"s), octets(sysDescr, "Brother")}, "Brother"},
        {{octets(sysDescr, "Front\x01 desk\x7f\x1b[31m")}, "Front desk[31m"},
        {{octets(sysDescr, "\tLabel\t printer\n")}, "Label printer"},
        {{octets(sysDescr, "a  b")}, "a  b"},
        {{octets(sysDescr, "Lab\xFF\xFE printer")}, "Lab printer"},
        {{octets(sysDescr, "\xC3 x")}, "x"},
        {{octets(sysDescr, "Caf\xC3\xA9 \xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80!")}, "Caf\xC3\xA9 !"},
        {{octets(sysDescr, "\x0A\x0A\x20\x00\x7F"s)}, ""},
        {{marker(prtGeneralPrinterName, kind::null), marker(hrDeviceDescr, kind::endOfMibView), marker(sysDescr, kind::noSuchObject)}, ""},
        {{octets(sysName, "only the sysName")}, ""},
        {{}, ""},
        {{octets(sysDescr, "first"), octets(sysDescr, "second")}, "first"},
        // Cut at 120 code points, counted after the trim.
        {{octets(sysDescr, repeat("\xC3\xA9", 121))}, repeat("\xC3\xA9", 120)},
        {{octets(sysDescr, repeat("a", 119) + "\xE2\x82\xAC" + "b")}, repeat("a", 119) + "\xE2\x82\xAC"},
        {{octets(sysDescr, repeat("a", 120) + "\xE2\x82\xAC")}, repeat("a", 120)},
        {{octets(sysDescr, repeat("a", 119) + "\xF0\x9F\x98\x80" + "\xF0\x9F\x98\x80")}, repeat("a", 119) + "\xF0\x9F\x98\x80"},
        {{octets(sysDescr, repeat("a", 119) + " bc")}, repeat("a", 119)},
        {{octets(sysDescr, "   " + repeat("\x01", 9) + repeat("a", 120) + "  ")}, repeat("a", 120)},
        {{octets(sysDescr, repeat("b", 120))}, repeat("b", 120)},
    };
    // On failure, the text of the last bind is streamed to name the case.
    for (const auto& c : cases) EXPECT_EQ(interpret(c.binds).name, c.want) << (c.binds.empty() ? "" : c.binds.back().text);
}

// The UTF-8 form of a code point.
std::string utf8(char32_t cp) {
    // Writes one to four bytes by range, with no check for surrogates or values above 0x10FFFF.
    // The callers skip the surrogates.
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Characters that cannot be seen or that break or reorder the line a name is
// shown in never reach /status, /printers or the tray: each is dropped
// wherever it stands, and counts nothing towards the length limit.
TEST(SnmpStatus, InvisibleCharactersLeaveNames) {
    // Every code point here must vanish from a name, wherever it stands.
    const char32_t dropped[] = {
        0x00, 0x09, 0x1B, 0x7F,                                  // C0 controls, DEL
        0x80, 0x85, 0x9F,                                        // C1 controls, NEL
        0x2028, 0x2029,                                          // line and paragraph separators
        0x200E, 0x200F, 0x061C,                                  // LRM, RLM, Arabic letter mark
        0x202A, 0x202B, 0x202C, 0x202D, 0x202E,                  // embeddings, pop, overrides
        0x2066, 0x2067, 0x2068, 0x2069,                          // isolates
        0x200B, 0x200C, 0x200D,                                  // zero-width space, non-joiner, joiner
        0x2060, 0x2061, 0x2062, 0x2063, 0x2064,                  // word joiner, invisible operators
        0xFEFF, 0x00AD, 0x180E,                                  // BOM, soft hyphen, Mongolian vowel separator
        0xFFF9, 0xFFFB, 0xE0001, 0xE0041, 0xE007F,               // interlinear annotation, tags
    };
    for (char32_t cp : dropped) {
        const std::string c = utf8(cp);
        // Labels the failure with the code point being tested.
        const std::string where = "U+" + std::to_string(static_cast<unsigned long>(cp));
        EXPECT_EQ(cleanName("Lab" + c + "el"), "Label") << where;
        EXPECT_EQ(cleanName(c + "Front desk" + c), "Front desk") << where;
        EXPECT_EQ(cleanName(" " + c + " Front " + c + c + "desk " + c), "Front desk") << where;
        EXPECT_EQ(cleanName(c + c + c), "") << where;
        // The 200 leading copies count nothing towards the limit. The name is then the 120 'a's,
        // with the later copy and the "b" past the cut.
        EXPECT_EQ(cleanName(repeat(c, 200) + repeat("a", 120) + c + "b"), repeat("a", 120)) << where;
        // A printer name made only of c cleans to empty and is skipped. The name then comes from
        // sysDescr, with its c dropped.
        EXPECT_EQ(interpret({octets(prtGeneralPrinterName, c), octets(sysDescr, "Office " + c + "1")}).name, "Office 1")
            << where;
    }
    // What the forged answers carried: a name that reads backwards and
    // spills onto more lines.
    EXPECT_EQ(cleanName("SPOOFED\u202E\u2028\u200B\xC2\x85 no paper\u2029"), "SPOOFED no paper");
}

TEST(SnmpStatus, PrintableNamesAreKept) {
    // Names in several scripts, with combining marks, a variation selector and a no-break space.
    // Each must come back byte for byte.
    const char* kept[] = {
        "Caf\u00E9 \u00C5ngstr\u00F6m \u0141\u00F3d\u017A",       // accented letters
        "e\u0301 a\u0308",                                       // combining marks
        "\u6253\u5370\u673A 3 \u697C",                              // CJK
        "\u30D7\u30EA\u30F3\u30BF\u30FC",                          // kana
        "\u05DE\u05D3\u05E4\u05E1\u05EA \u0637\u0627\u0628\u0639\u0629",  // Hebrew, Arabic
        "\u041F\u0440\u0438\u043D\u0442\u0435\u0440",              // Cyrillic
        "\U0001F5A8\uFE0F Labels \U0001F600",                        // emoji, variation selector
        "No\u00A0break n\u00B0 3 \u2014 \u20AC 5",                    // no-break space, punctuation, symbols
        "Front desk \"A\" <1> & {2} \\ ~",
    };
    for (const char* k : kept) EXPECT_EQ(cleanName(k), k) << k;
}

// Names are cleaned by the log's own rule: a character is kept in a name
// exactly when the log shows it as it is.
TEST(SnmpStatus, NamesKeepWhatTheLogShows) {
    // Goes from 0x21 up to 0x2FFFF, skipping the surrogates, which have no UTF-8 form. The space
    // is left out because cleanName trims a lone one. ASSERT stops at the first disagreement, so a
    // bad rule does not report thousands of failures.
    for (char32_t cp = 0x21; cp < 0x30000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string c = utf8(cp);
        // The log's callerText leaves c unchanged exactly when it shows the character as it is.
        const bool logKeeps = dorvel::callerText(c) == c;
        ASSERT_EQ(cleanName(c) == c, logKeeps) << "U+" << std::hex << static_cast<unsigned long>(cp);
    }
    // In the tag block from E0000 to E00FF, a name is emptied exactly when the log would change
    // the character.
    for (char32_t cp = 0xE0000; cp < 0xE0100; ++cp)
        EXPECT_EQ(cleanName(utf8(cp)).empty(), dorvel::callerText(utf8(cp)) != utf8(cp)) << std::hex << static_cast<unsigned long>(cp);
}

TEST(SnmpStatus, States) {
    // An hrDeviceStatus of 5 gives "down" whatever the printer status and in either order.
    // Otherwise, hrPrinterStatus values 1 to 5 map to other, unknown, idle, printing and warmup.
    // Any other value gives "", including 4294967299 = 2^32 + 3, which would read as idle if cut
    // to 32 bits. Values that are not integers are ignored, the first hrPrinterStatus wins, and
    // the .2 instance does not count.
    struct { std::vector<varbind> binds; const char* want; } cases[] = {
        {{number(hrDeviceStatus, 5), number(hrPrinterStatus, 4)}, "down"},
        {{number(hrPrinterStatus, 4), number(hrDeviceStatus, 5)}, "down"},
        {{number(hrDeviceStatus, 5)}, "down"},
        {{number(hrDeviceStatus, 2), number(hrPrinterStatus, 3)}, "idle"},
        {{number(hrPrinterStatus, 1)}, "other"},
        {{number(hrPrinterStatus, 2)}, "unknown"},
        {{number(hrPrinterStatus, 3)}, "idle"},
        {{number(hrPrinterStatus, 4)}, "printing"},
        {{number(hrPrinterStatus, 5)}, "warmup"},
        {{number(hrPrinterStatus, 0)}, ""},
        {{number(hrPrinterStatus, 6)}, ""},
        {{number(hrPrinterStatus, 4294967299LL)}, ""},
        {{number(hrDeviceStatus, 3)}, ""},
        {{octets(hrDeviceStatus, "5"), number(hrPrinterStatus, 4)}, "printing"},
        {{marker(hrDeviceStatus, kind::noSuchObject), number(hrPrinterStatus, 3)}, "idle"},
        {{number(hrDeviceStatus, 2), marker(hrPrinterStatus, kind::noSuchInstance)}, ""},
        {{octets(hrPrinterStatus, "\x04")}, ""},
        {{number(hrPrinterStatus, 3), number(hrPrinterStatus, 4)}, "idle"},
        {{number("1.3.6.1.2.1.25.3.2.1.5.2", 5), number(hrPrinterStatus, 4)}, "printing"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(interpret(c.binds).state, c.want) << c.want;
}

// all lists the problems in bit order.
TEST(SnmpStatus, Problems) {
    const std::vector<std::string> all = {
        "low paper", "no paper", "low toner", "no toner", "door open", "jammed", "offline", "service requested",
        "input tray missing", "output tray missing", "marker supply missing", "output near full", "output full",
        "input tray empty", "overdue maintenance",
    };
    using v = std::vector<std::string>;
    using namespace std::string_literals;
    // The bits count from the high bit of the first byte. "@" is 0x40, bit 1: "no paper". 0x48
    // sets bits 1 and 4: no paper and door open. Only bits 0 to 14 carry a problem, so bit 15 and
    // anything in a third byte is ignored.
    struct { std::string state; v want; } cases[] = {
        {"@", {"no paper"}},
        {"\x48", {"no paper", "door open"}},
        {"\xFF\xFE", all},
        {"\xFF\xFF\xFF", all},
        {"\x00\x01"s, {}},
        {"\x01\x80", {"service requested", "input tray missing"}},
        {"\x00\x00\xFF"s, {}},
        {"", {}},
        {"\x80", {"low paper"}},
        {"\x00\x02"s, {"overdue maintenance"}},
    };
    for (const auto& c : cases) {
        // problemsOf and interpret must agree for the same octets.
        EXPECT_EQ(problemsOf(c.state), c.want) << c.state;
        EXPECT_EQ(interpret({octets(hrPrinterDetectedErrorState, c.state)}).problems, c.want) << c.state;
    }
    for (int bit = 0; bit < 16; ++bit) {
        std::string state(2, '\0');
        // Bit b lives in byte b / 8 under mask 0x80 >> (b % 8). For example, bit 9 is 0x40 in the
        // second byte, which gives "output tray missing".
        state[static_cast<std::size_t>(bit / 8)] = static_cast<char>(0x80 >> (bit % 8));
        v want = bit < 15 ? v{all[static_cast<std::size_t>(bit)]} : v{};
        EXPECT_EQ(interpret({octets(hrPrinterDetectedErrorState, state)}).problems, want) << bit;
    }
    // Only an octets value of hrPrinterDetectedErrorState counts. An integer, a marker, or the
    // same bytes under another OID give no problems.
    EXPECT_TRUE(interpret({number(hrPrinterDetectedErrorState, 0x40)}).problems.empty());
    EXPECT_TRUE(interpret({marker(hrPrinterDetectedErrorState, kind::noSuchInstance)}).problems.empty());
    EXPECT_TRUE(interpret({octets(hrPrinterStatus, "@")}).problems.empty());
}

TEST(SnmpStatus, WithoutObject) {
    std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.25.3.2.1.3.1"};
    using v = std::vector<std::string>;
    // Indexes count from 1. Any index outside 1..size, including 0, negatives and the int limits,
    // returns the list unchanged.
    struct { int index; v want; } cases[] = {
        {1, {oids[1], oids[2]}}, {2, {oids[0], oids[2]}}, {3, {oids[0], oids[1]}},
        {0, oids}, {4, oids}, {-1, oids}, {INT_MIN, oids}, {INT_MAX, oids},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutObject(oids, c.index), c.want) << c.index;
    EXPECT_TRUE(withoutObject({}, 1).empty());
    // Removing the only object leaves an empty list.
    EXPECT_TRUE(withoutObject({"1.3"}, 1).empty());
}

// ---- the client on a caller's loop ---------------------------------------

TEST(SnmpClient, AskStatusRunsDoneOnTheLoopOnce) {
    // Hosts that are no IPv4 address are never asked: no status, at once.
    for (const char* host : {"printer.local", "fe80::1", "", "192.168.1"}) {
        // A fresh loop for each host, so each run() holds only that host's work.
        boost::asio::io_context ioc;
        int calls = 0;
        // None of these hosts is a dotted IPv4 address with four parts, so no datagram is sent.
        // The result is an empty optional.
        dorvel::askStatus(ioc, host, std::chrono::milliseconds(400), [&](std::optional<printerStatus> st) {
            ++calls;
            EXPECT_FALSE(st) << host;
        });
        // The callback is queued on the loop, never run inside askStatus itself.
        EXPECT_EQ(calls, 0) << host << ": done never runs inside the call";
        // run() carries out the queued callback and returns, since nothing else is waiting.
        ioc.run();
        EXPECT_EQ(calls, 1) << host;
    }
}

// 127.0.0.1 stands for a printer without an SNMP agent: each query to it
// ends when its limit runs out, with no status (the port-unreachable answers
// are not taken for an answer).
TEST(SnmpClient, AskAllReportsEachHostThenDone) {
    // One loop serves every round. Once run() returns, the loop counts as stopped.
    boost::asio::io_context ioc;
    // hosts, one each per host
    std::vector<std::vector<std::string>> rounds = {
        {},
        {"printer.local"},
        {"127.0.0.1", "fe80::1"},
        // More than the 16 queries in flight: the rest wait their turn.
        std::vector<std::string>(20, "127.0.0.1"),
    };
    for (const auto& hosts : rounds) {
        std::map<std::string, int> each;
        int dones = 0, eachAfterDone = 0;
        // The per-host callback takes the host and its optional status. The last argument runs
        // when the round is over.
        dorvel::askAll(
            ioc, hosts, std::chrono::milliseconds(100),
            [&](const std::string& host, const std::optional<printerStatus>& st) {
                ++each[host];
                // Counts per-host reports that arrive after done. The round expects none.
                if (dones) ++eachAfterDone;
                EXPECT_FALSE(st) << host;
            },
            [&] { ++dones; });
        EXPECT_EQ(dones, 0);
        // restart() clears the stopped state left by the previous run(). Without it, the next
        // run() would return at once and the round would never finish.
        ioc.restart();
        ioc.run();  // ends when the round has: nothing else is on this loop
        std::map<std::string, int> want;
        for (const auto& h : hosts) ++want[h];
        EXPECT_EQ(each, want) << hosts.size() << " hosts";
        EXPECT_EQ(dones, 1) << hosts.size() << " hosts";
        EXPECT_EQ(eachAfterDone, 0);
    }
}

// ---- which datagram is the printer's answer ----------------------------------

namespace {

using boost::asio::ip::udp;

// The UDP port 161 on one fixed address.
const udp::endpoint printerAt(boost::asio::ip::make_address_v4("192.168.77.60"), 161);

// A GetResponse (tag 0xA2 unless given) with the request id and one varbind
// per OID: octet-string values, as a forger's "SPOOFED" name would come.
bytes answerTo(std::int32_t id, const std::vector<std::string>& oids, int version = 1, unsigned char pduTag = tag::getResponse) {
    // Builds each varbind by appending the OID element and an octets value "SPOOFED", then wraps
    // them. interpret therefore names any answer that is taken "SPOOFED".
    bytes list;
    for (const auto& oid : oids) {
        bytes name;
        EXPECT_TRUE(oidContent(oid, name)) << oid;
        bytes bind = element(tag::oid, name);
        auto v = element(tag::octets, text("SPOOFED"));
        bind.insert(bind.end(), v.begin(), v.end());
        auto b = element(tag::sequence, bind);
        list.insert(list.end(), b.begin(), b.end());
    }
    // The message has the version, the community "public" and the PDU: the request id, then error
    // status and index both 0, then the varbind list.
    return element(tag::sequence,
                   cat({element(tag::integer, integerContent(version)), element(tag::octets, text("public")),
                        element(pduTag, cat({element(tag::integer, integerContent(id)),
                                             element(tag::integer, integerContent(0)),
                                             element(tag::integer, integerContent(0)),
                                             element(tag::sequence, list)}))}));
}

// v is taken by value, so the caller's list stays as it was.
std::vector<std::string> with(std::vector<std::string> v, std::size_t at, std::string oid) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::move(oid));
    return v;
}

}  // namespace

// answerCheck is bound to one endpoint. sent records each request id with its objects. The cases
// below show that accept takes only an answer from exactly that address and port, with a
// GetResponse PDU and a sent id, whose OIDs match that request's list one for one and in order.
TEST(SnmpClient, AnswerCheckTakesOnlyTheAnswerToARequestSent) {
    const std::vector<std::string> all = statusObjects;
    // Drops the third object, as after a v1 noSuchName.
    const std::vector<std::string> fewer = withoutObject(all, 3);  // a v1 request asked again
    const std::int32_t a = 0x5a17c3e1, b = 0x0000beef;
    dorvel::answerCheck check(printerAt);
    check.sent(a, all);
    // Two requests are outstanding, and each answer is checked against the list sent under its own
    // id. "An object too many" carries b's id with a's longer list.
    check.sent(b, fewer);

    std::vector<std::string> swapped = all;
    std::swap(swapped[1], swapped[2]);
    std::vector<std::string> other = all;
    other[4] = "1.3.6.1.2.1.25.3.5.1.1.2";
    const auto from = [](const char* address, unsigned short port) {
        return udp::endpoint(boost::asio::ip::make_address_v4(address), port);
    };
    bytes truncated = answerTo(a, all);
    // Dropping the last byte leaves a datagram that no longer decodes.
    truncated.pop_back();

    struct {
        const char* what;
        udp::endpoint source;
        bytes datagram;
        bool taken;
    } cases[] = {
        {"the answer to the first request", printerAt, answerTo(a, all), true},
        {"the answer to the request asked again", printerAt, answerTo(b, fewer), true},
        {"an SNMPv1 answer", printerAt, answerTo(a, all, 0), true},
        {"a wrong request id", printerAt, answerTo(a + 1, all), false},
        {"request id 0", printerAt, answerTo(0, all), false},
        {"the id negated", printerAt, answerTo(-a, all), false},
        {"another address on the LAN", from("192.168.77.61", 161), answerTo(a, all), false},
        {"the laptop's own address", from("192.168.77.10", 161), answerTo(a, all), false},
        {"the printer's address, port 162", from("192.168.77.60", 162), answerTo(a, all), false},
        {"the printer's address, port 1161", from("192.168.77.60", 1161), answerTo(a, all), false},
        {"an object missing", printerAt, answerTo(a, fewer), false},
        {"an object too many", printerAt, answerTo(b, all), false},
        {"an extra object at the end", printerAt, answerTo(a, with(all, all.size(), "1.3.6.1.2.1.1.3.0")), false},
        {"an extra object at the front", printerAt, answerTo(a, with(all, 0, "1.3.6.1.2.1.1.3.0")), false},
        {"an object asked twice", printerAt, answerTo(a, with(all, 1, all[0])), false},
        {"the objects in another order", printerAt, answerTo(a, swapped), false},
        {"another object in place of one asked", printerAt, answerTo(a, other), false},
        {"no objects", printerAt, answerTo(a, {}), false},
        {"a GetRequest, not a response", printerAt, answerTo(a, all, 1, tag::getRequest), false},
        {"cut short", printerAt, truncated, false},
        {"empty", printerAt, {}, false},
    };
    for (const auto& c : cases) {
        response r;
        r.requestId = 7;
        // accept takes the source, the datagram's bytes and their size, and fills r only when it
        // returns true.
        EXPECT_EQ(check.accept(c.source, c.datagram.data(), c.datagram.size(), r), c.taken) << c.what;
        if (c.taken) {
            // A taken answer has overwritten r, so its request id is no longer 7.
            EXPECT_NE(r.requestId, 7) << c.what;
            EXPECT_FALSE(r.binds.empty()) << c.what;
            EXPECT_EQ(interpret(r.binds).name, "SPOOFED") << c.what;
        } else {
            // A refused datagram leaves r as it was.
            EXPECT_EQ(r.requestId, 7) << c.what << ": out is left alone";
        }
    }

    // A query that sent nothing takes nothing.
    dorvel::answerCheck fresh(printerAt);
    response r;
    bytes d = answerTo(a, all);
    // With no sent() call, even a well-formed answer from the right endpoint is refused.
    EXPECT_FALSE(fresh.accept(printerAt, d.data(), d.size(), r));
}

// A flood of forged datagrams, every kind the check refuses, is dropped one
// by one, and the real answer after it is still taken.
TEST(SnmpClient, AnswerCheckTakesTheAnswerAfterAFlood) {
    const std::vector<std::string> all = statusObjects;
    // The real id comes from the same source the client uses.
    const std::int32_t id = dorvel::newRequestId();
    dorvel::answerCheck check(printerAt);
    check.sent(id, all);
    std::mt19937 gen(12345);
    const udp::endpoint wrongPort(printerAt.address(), 1024);
    int forged = 0;
    for (int i = 0; i < 20000; ++i) {
        // Ids masked to 31 bits. A guess equal to the real id is skipped, since it would be taken.
        auto guess = static_cast<std::int32_t>(gen() & 0x7fffffff);
        if (guess == id) continue;
        response r;
        bytes d = answerTo(guess, all);
        forged += !check.accept(printerAt, d.data(), d.size(), r);
        // On 200 of the rounds, this also tries the real id from the wrong port, and the real id
        // with one object missing. 1 + i % 7 cycles through the seven status objects.
        if (i % 100 == 0) {
            bytes same = answerTo(id, all);
            forged += !check.accept(wrongPort, same.data(), same.size(), r);
            bytes fewer = answerTo(id, withoutObject(all, 1 + i % 7));
            forged += !check.accept(printerAt, fewer.data(), fewer.size(), r);
        }
    }
    // Each guess and each of the 400 extra tries was refused.
    EXPECT_EQ(forged, 20000 + 2 * 200);
    response r;
    bytes real = answerTo(id, all);
    // The refusals did not use up the recorded request: the real answer is still taken.
    ASSERT_TRUE(check.accept(printerAt, real.data(), real.size(), r));
    EXPECT_EQ(r.requestId, id);
}

// A query keeps at most maxRequests requests: the oldest is forgotten.
TEST(SnmpClient, AnswerCheckKeepsTheLastRequests) {
    dorvel::answerCheck check(printerAt);
    const std::vector<std::string> one = {std::string(sysName)};
    // n + 1 requests are sent, with ids 1000 to 1000 + n, all asking for sysName.
    const std::size_t n = dorvel::answerCheck::maxRequests;
    for (std::size_t i = 0; i <= n; ++i) check.sent(static_cast<std::int32_t>(1000 + i), one);
    for (std::size_t i = 0; i <= n; ++i) {
        response r;
        bytes d = answerTo(static_cast<std::int32_t>(1000 + i), one);
        // Only the first id, 1000, is forgotten. All later ones are still taken.
        EXPECT_EQ(check.accept(printerAt, d.data(), d.size(), r), i != 0) << i;
    }
}

// Request ids are positive 31-bit numbers that follow no order: no counter,
// no fixed start, no number twice in a row (as the CPU's RDSEED gives now
// and then under some hypervisors), both halves of the range.
TEST(SnmpClient, RequestIdsAreRandom) {
    std::vector<std::int32_t> ids;
    // Two thousand ids from the client's source.
    for (int i = 0; i < 2000; ++i) ids.push_back(dorvel::newRequestId());
    int steps = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_GE(ids[i], 1);
        // The difference is taken in int64 so it cannot overflow. A step of +1, or a repeat, is
        // counted against the ids.
        if (i && (std::int64_t(ids[i]) - ids[i - 1] == 1 || ids[i] == ids[i - 1])) ++steps;
    }
    EXPECT_EQ(steps, 0);
    // Some ids must fall at or above 2^30 and some below, so both halves of the 31-bit range are
    // used.
    EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](std::int32_t v) { return v >= (1 << 30); }));
    EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [](std::int32_t v) { return v < (1 << 30); }));
    std::sort(ids.begin(), ids.end());
    // After sorting, unique must leave at least 1998 distinct ids, so at most two of the 2000 were
    // repeats.
    EXPECT_GE(std::unique(ids.begin(), ids.end()) - ids.begin(), 1998);
}
