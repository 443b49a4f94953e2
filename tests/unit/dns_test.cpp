// The DNS message reader on hostile datagrams, and what the DNS-SD book
// makes of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmsg.hpp"
#include "mdns.hpp"
#include "printerstatus.hpp"
#include "server.hpp"
#include "tray.hpp"

namespace {

using namespace dorvel;
using dns::bytes;

// Twelve header bytes. The ID is big-endian, the flags 0x84 0x00 mark an authoritative response,
// and only the low byte of each count is set, so each count is at most 255. The authority count is
// always 0.
bytes header(unsigned an, unsigned qd = 0, unsigned ar = 0, unsigned id = 0x1234) {
    return {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x84, 0x00, 0, static_cast<unsigned char>(qd),
            0, static_cast<unsigned char>(an), 0, 0, 0, static_cast<unsigned char>(ar)};
}

void add(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The length is written as one byte, so a label of 64 is stored as given, letting the decoder see
// an over-long label.
bytes label(const std::string& s) {
    bytes b{static_cast<unsigned char>(s.size())};
    for (char c : s) b.push_back(static_cast<unsigned char>(c));
    return b;
}

// type, class IN with the cache-flush bit, TTL 120, the data's length.
bytes fixed(unsigned type, std::size_t rdlen) {
    // Only the low byte of the type is set, so the builder covers types below 256. This makes 10
    // bytes.
    return {0, static_cast<unsigned char>(type), 0x80, 1, 0, 0, 0, 120, static_cast<unsigned char>(rdlen >> 8),
            static_cast<unsigned char>(rdlen)};
}

// One A record "p.local" -> 192.168.1.5 at offset 12.
bytes oneA() {
    // Layout: header 0–11, name 12–20, type/class/TTL/length 21–30, address 31–34; 35 bytes in
    // all.
    bytes b = header(1);
    add(b, label("p"));
    add(b, label("local"));
    b.push_back(0);
    add(b, fixed(1, 4));
    add(b, {192, 168, 1, 5});
    return b;
}

TEST(DnsDecode, ReadsAnARecord) {
    auto b = oneA();
    dns::message m;
    // decode fills the ID, the response flag and one record per answer; key joins the owner's
    // labels with dots.
    ASSERT_TRUE(dns::decode(b.data(), b.size(), m));
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_TRUE(m.response);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(dns::key(m.records[0].owner), "p.local");
    EXPECT_EQ(m.records[0].v4, (std::array<unsigned char, 4>{192, 168, 1, 5}));
}

// Every malformed datagram must make decode return false and leave the message untouched (ID stays
// 7). The output is written only once the whole datagram has been read.
TEST(DnsDecode, RefusesHostileMessages) {
    struct hostile {
        const char* what;
        bytes data;
    };
    std::vector<hostile> cases;
    auto a = oneA();
    // The cut is capped at size − 1, so every piece is shorter than the full 35 bytes. The cuts
    // fall in the header, the name, the fixed fields and the address.
    for (std::size_t cut : {0u, 5u, 11u, 12u, 14u, 20u, 25u, 31u})
        cases.push_back({"truncated", bytes(a.begin(), a.begin() + std::min(cut, a.size() - 1))});
    {
        // A pointer to itself, and a pair pointing at each other.
        bytes b = header(1);
        // The owner name at offset 12 is a pointer to 12 itself.
        add(b, {0xC0, 12});
        add(b, fixed(1, 4));
        add(b, {1, 2, 3, 4});
        cases.push_back({"pointer to itself", b});
        bytes c = header(2);
        add(c, label("x"));
        // Offset 20 lies after the pointer's own position, so this name refers forward.
        add(c, {0xC0, 20});  // forward, to the second record's name
        add(c, fixed(1, 4));
        add(c, {1, 2, 3, 4});
        add(c, {0xC0, 12});
        add(c, fixed(1, 4));
        add(c, {1, 2, 3, 4});
        cases.push_back({"forward pointer", c});
        // Labels at 12, then at 14 a pointer back to 12: reading from 12
        // would come to 14 again.
        bytes d = header(1);
        add(d, label("y"));
        add(d, {0xC0, 12});
        add(d, fixed(1, 4));
        add(d, {1, 2, 3, 4});
        cases.push_back({"loop through labels", d});
    }
    {
        bytes b = header(1);
        // 64 exceeds the 63-byte limit on a DNS label.
        add(b, label(std::string(64, 'a')));
        b.push_back(0);
        add(b, fixed(1, 4));
        add(b, {1, 2, 3, 4});
        cases.push_back({"label of 64 bytes", b});
        bytes c = header(1);
        for (int i = 0; i < 5; ++i) add(c, label(std::string(60, 'b')));  // 305 bytes
        c.push_back(0);
        add(c, fixed(1, 4));
        add(c, {1, 2, 3, 4});
        cases.push_back({"name above 255 bytes", c});
        bytes d = header(1);
        // A length byte whose top two bits are 01 is neither a plain label nor a pointer.
        add(d, {0x40, 'x', 0});  // an extended label type
        add(d, fixed(1, 4));
        add(d, {1, 2, 3, 4});
        cases.push_back({"extended label", d});
    }
    {
        auto b = oneA();
        // Byte 7 is the low byte of the answer count.
        b[7] = 200;  // 200 answers in a datagram that holds one
        cases.push_back({"oversize answer count", b});
        auto c = oneA();
        // Bytes 4 and 5 hold the question count, set here to 65535.
        c[4] = 0xFF;
        c[5] = 0xFF;
        cases.push_back({"oversize question count", c});
        auto d = oneA();
        // size − 5 is byte 30, the low byte of the record's data length.
        d[d.size() - 5] = 200;  // the data's length past the end
        cases.push_back({"data length past the end", d});
        auto e = oneA();
        // The length is set to 3 and the datagram shortened by one to match, so only the A
        // record's required 4-byte size is violated.
        e[e.size() - 5] = 3;  // an A record of 3 bytes
        e.pop_back();
        cases.push_back({"short A record", e});
    }
    {
        // A TXT string that runs past its record, and an SRV whose target
        // runs past its data.
        bytes b = header(1);
        add(b, label("t"));
        b.push_back(0);
        // The record data is 3 bytes, but its one string claims 5.
        add(b, fixed(16, 3));
        add(b, {5, 'a', 'b'});
        cases.push_back({"TXT string past its record", b});
        bytes c = header(1);
        add(c, label("s"));
        c.push_back(0);
        add(c, fixed(33, 9));
        // Priority 0, weight 0, port 0x238C (9100), then a 3-byte label with only two bytes left
        // in the 9-byte data.
        add(c, {0, 0, 0, 0, 0x23, 0x8C, 3, 'a', 'b'});
        cases.push_back({"SRV target past its data", c});
        bytes d = header(1);
        add(d, label("p"));
        d.push_back(0);
        add(d, fixed(12, 4));
        // The name "q" takes 3 of the 4 data bytes; the spare byte must fail the record instead of
        // being ignored.
        add(d, {1, 'q', 0, 0});  // one byte left over after the name
        cases.push_back({"PTR with bytes after its name", d});
    }
    for (const auto& c : cases) {
        dns::message m;
        m.id = 7;
        EXPECT_FALSE(dns::decode(c.data.data(), c.data.size(), m)) << c.what;
        // An unchanged ID shows that a failed decode wrote nothing into the message.
        EXPECT_EQ(m.id, 7) << c.what << ": out touched";
    }
}

// A record of an unknown type whose data is a chain of n pointers, each to
// the one before (the first to the record's own name at 12), then an A
// record whose owner is a pointer to the last of them.
bytes pointerChain(int n) {
    bytes b = header(2);
    add(b, label("z"));
    b.push_back(0);
    // Type 99 has no meaning to the reader, so its 2n data bytes are only a place for the
    // pointers.
    add(b, fixed(99, 2 * n));
    std::size_t prev = 12;
    for (int i = 0; i < n; ++i) {
        std::size_t here = b.size();
        // 0xC0 marks a pointer; the first points at the name at 12 and each later one at the
        // pointer before it.
        add(b, {static_cast<unsigned char>(0xC0 | prev >> 8), static_cast<unsigned char>(prev)});
        prev = here;
    }
    // Reading this owner takes n + 1 jumps: one to the last pointer, n − 1 back through the chain,
    // and one to offset 12.
    add(b, {static_cast<unsigned char>(0xC0 | prev >> 8), static_cast<unsigned char>(prev)});
    add(b, fixed(1, 4));
    add(b, {1, 2, 3, 4});
    return b;
}

TEST(DnsDecode, LimitsTheJumpsOfOneName) {
    // n = maxJumps − 1 needs exactly maxJumps jumps and passes; n = maxJumps needs one more and
    // fails, as does 40.
    for (int n : {1, dns::maxJumps - 1, dns::maxJumps, 40}) {
        auto b = pointerChain(n);
        dns::message m;
        bool ok = dns::decode(b.data(), b.size(), m);
        EXPECT_EQ(ok, n + 1 <= dns::maxJumps) << n;
        // Record 1 is the A record; its owner ends at the "z" name.
        if (ok) EXPECT_EQ(dns::key(m.records.at(1).owner), "z");
    }
}

TEST(DnsDecode, FollowsBackwardPointers) {
    // PTR _ipp._tcp.local -> "Desk" + pointer back to the owner.
    bytes b = header(1);
    add(b, label("_ipp"));
    add(b, label("_tcp"));
    add(b, label("local"));
    b.push_back(0);
    // The data length is 8: the 6-byte label "De.sk" plus a 2-byte pointer back to the owner at
    // 12.
    add(b, fixed(12, 8));
    add(b, label("De.sk"));
    add(b, {0xC0, 12});
    dns::message m;
    ASSERT_TRUE(dns::decode(b.data(), b.size(), m));
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].target, (dns::name{"De.sk", "_ipp", "_tcp", "local"}));
    // key lowercases and escapes a dot within a label with a backslash, so "De.sk" stays distinct
    // from two labels.
    EXPECT_EQ(dns::key(m.records[0].target), "de\\.sk._ipp._tcp.local");
}

TEST(DnsQuery, EncodesAndStaysWithin512Bytes) {
    // The expected bytes are the ID, zero flags, a question count of 1, the length-prefixed labels
    // and a terminator, then type 12 and class 1.
    auto q = dns::encodeQuery(0xBEEF, {{{"_printer", "_tcp", "local"}, dns::type::ptr}});
    bytes want = {0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, '_', 'p', 'r', 'i', 'n', 't', 'e', 'r',
                  4,    '_',  't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
    EXPECT_EQ(q, want);
    // Each question is 1+60 + 1+5 + 1 = 68 name bytes plus 4 for type and class, 72 in all. 12 +
    // 6×72 = 444 fits in 512; a seventh would make 516.
    std::vector<dns::question> many(20, {{std::string(60, 'x'), "local"}, dns::type::srv});
    auto big = dns::encodeQuery(1, many);
    EXPECT_LE(big.size(), 512u);
    // Byte 5 is the low byte of the question count; the questions that do not fit are left out.
    EXPECT_EQ(big[5], 6);  // 6 questions of 72 bytes fit after the header
    // A label over 63 bytes, or an empty label, makes the whole query empty.
    EXPECT_TRUE(dns::encodeQuery(1, {{{std::string(64, 'x')}, dns::type::a}}).empty());
    EXPECT_TRUE(dns::encodeQuery(1, {{{""}, dns::type::a}}).empty());
}

// ---- the book ------------------------------------------------------------------

dns::record rec(dns::name owner, std::uint16_t t) {
    dns::record r;
    r.owner = std::move(owner);
    r.rtype = t;
    return r;
}

// A pointer from service._tcp.local to the instance name inst.service._tcp.local.
dns::record ptr(const std::string& service, const std::string& inst) {
    auto r = rec({service, "_tcp", "local"}, dns::type::ptr);
    r.target = {inst, service, "_tcp", "local"};
    return r;
}
// The service record for an instance, pointing to host.local at port 9100.
dns::record srv(const std::string& service, const std::string& inst, const std::string& host) {
    auto r = rec({inst, service, "_tcp", "local"}, dns::type::srv);
    r.target = {host, "local"};
    r.port = 9100;
    return r;
}
dns::record txt(const std::string& service, const std::string& inst, std::vector<std::string> s) {
    auto r = rec({inst, service, "_tcp", "local"}, dns::type::txt);
    r.strings = std::move(s);
    return r;
}
// The IPv4 address of host.local.
dns::record a(const std::string& host, std::array<unsigned char, 4> v4) {
    auto r = rec({host, "local"}, dns::type::a);
    r.v4 = v4;
    return r;
}
// Marks the message as a response, so that the book accepts its records.
dns::message msg(std::vector<dns::record> rs) {
    dns::message m;
    m.response = true;
    m.records = std::move(rs);
    return m;
}

// The book gathers records across messages and lists the queries still needed. In the first
// message, the ipp instance is complete even though its records come before its pointer. The other
// two instances have only a pointer, so the book asks for SRV (33) and TXT (16) of each, under the
// lowercased key.
TEST(DnssdBook, NamesModelsAndWhatIsMissing) {
    dnssdBook book;
    // Additional records before the pointer, in one message.
    book.add(msg({a("desk", {192, 168, 1, 20}), txt("_ipp", "Desk IPP", {"ty=Ipp Model"}),
                  srv("_ipp", "Desk IPP", "desk"), ptr("_ipp", "Desk IPP"),
                  ptr("_pdl-datastream", "Front\xE2\x80\xAE desk"), ptr("_printer", "Lonely")}));
    auto miss = book.missing();
    std::vector<std::string> asked;
    for (const auto& q : miss) asked.push_back(std::to_string(q.qtype) + " " + dns::key(q.qname));
    EXPECT_EQ(asked, (std::vector<std::string>{"33 front\xE2\x80\xAE desk._pdl-datastream._tcp.local",
                                               "16 front\xE2\x80\xAE desk._pdl-datastream._tcp.local",
                                               "33 lonely._printer._tcp.local", "16 lonely._printer._tcp.local"}));
    // The follow-up answers: the pdl instance on the same host, without TXT
    // data; Lonely's host without an address yet.
    book.add(msg({srv("_pdl-datastream", "Front\xE2\x80\xAE desk", "desk"), txt("_pdl-datastream", "Front\xE2\x80\xAE desk", {}),
                  srv("_printer", "Lonely", "lonely"), txt("_printer", "Lonely", {"product=(Lonely 1)"}),
                  a("stranger", {192, 168, 1, 99}), a("desk", {8, 8, 8, 8})}));
    miss = book.missing();
    ASSERT_EQ(miss.size(), 1u);
    EXPECT_EQ(dns::key(miss[0].qname), "lonely.local");
    EXPECT_EQ(miss[0].qtype, dns::type::a);
    // The uppercase owner still matches the host "lonely", so the name comparison ignores case.
    book.add(msg({a("LONELY", {10, 0, 0, 7})}));
    EXPECT_TRUE(book.missing().empty());
    // The model follows the winning instance's TXT only: the pdl one is empty, so "Ipp Model" is
    // not used for 192.168.1.20.
    auto names = book.byAddress();
    // The pdl-datastream name wins over the ipp one; its right-to-left
    // override is dropped; the public address is not kept.
    EXPECT_EQ(names, (std::map<std::string, dnssdName>{{"192.168.1.20", {"Front desk", ""}},
                                                       {"10.0.0.7", {"Lonely", "Lonely 1"}}}));
}

TEST(DnssdBook, StaysBounded) {
    dnssdBook book;
    std::vector<dns::record> rs;
    // 300 instances, each lacking SRV and TXT.
    for (int i = 0; i < 300; ++i) rs.push_back(ptr("_ipp", "p" + std::to_string(i)));
    book.add(msg(rs));
    // However many instances arrive, the list of queries is no longer than maxEntries.
    EXPECT_EQ(book.missing().size(), dnssdBook::maxEntries);
}

// Keys match regardless of case, and ty is preferred over product, which is preferred over
// usb_MDL. The parentheses around product are removed, and invisible or control characters (a
// zero-width space, U+0085) are stripped. A value left empty by this gives way to the next key,
// and keys without "=" count as absent.
TEST(DnssdModel, FromTxt) {
    struct c {
        std::vector<std::string> txt;
        std::string want;
    };
    for (const auto& t : std::vector<c>{
             {{"txtvers=1", "TY=Epson TM-T20", "product=(Other)"}, "Epson TM-T20"},
             {{"product=(HP LaserJet)", "usb_MDL=LJ"}, "HP LaserJet"},
             {{"usb_mdl=QL-820NWB"}, "QL-820NWB"},
             {{"ty=\xE2\x80\x8B", "usb_MDL=Z\xC2\x85"}, "Z"},
             {{"ty", "product"}, ""},
             {{}, ""},
         })
        EXPECT_EQ(modelOf(t.txt), t.want);
}

// ---- real answers --------------------------------------------------------------

// avahi-daemon 0.8 (Debian 12) answering one-shot PTR queries (id 0x4242) for
// _pdl-datastream._tcp and _printer._tcp, as the network test's fixture
// publishes them: PTR, TXT, SRV and A in the answer section, names
// compressed.
const char* const avahiPdl =
    "4242840000010004000000000f5f70646c2d6461746173747265616d045f746370056c6f63616c00000c0001c00c000c"
    "00010000000a0016134261636b204f66666963652052656365697074c00cc038001000010000000a0031097478747665"
    "72733d310f74793d446f7276656c2054522d38301670726f647563743d28446f7276656c2054522d383029c038002100"
    "010000000a000f00000000238c06703931306e64c021c09d000100010000000a00040a4d0509";
const char* const avahiPrinter =
    "424284000001000400000000085f7072696e746572045f746370056c6f63616c00000c0001c00c000c00010000000a00"
    "110e506c61696e20e280ae4c6162656cc00cc031001000010000000a000100c031002100010000000a00140000000023"
    "8c0b706c61696e2d6c6162656cc01ac061000100010000000a0004c0a84d3f";

// Reads two hex digits per byte; a final odd digit is ignored.
bytes fromHex(std::string_view h) {
    bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// Each captured datagram must decode into PTR, TXT, SRV and A in that order, and every proper
// prefix of it must fail. Together the two leave the book with nothing missing.
TEST(DnsDecode, RealAvahiAnswers) {
    dnssdBook book;
    for (const char* hex : {avahiPdl, avahiPrinter}) {
        auto b = fromHex(hex);
        dns::message m;
        ASSERT_TRUE(dns::decode(b.data(), b.size(), m));
        EXPECT_EQ(m.id, 0x4242);
        EXPECT_TRUE(m.response);
        std::vector<std::uint16_t> types;
        for (const auto& r : m.records) types.push_back(r.rtype);
        EXPECT_EQ(types, (std::vector<std::uint16_t>{dns::type::ptr, dns::type::txt, dns::type::srv, dns::type::a}));
        book.add(m);
        // Every shorter piece of it is refused.
        for (std::size_t n = 0; n < b.size(); ++n) {
            dns::message cut;
            EXPECT_FALSE(dns::decode(b.data(), n, cut)) << n;
        }
    }
    EXPECT_TRUE(book.missing().empty());
    EXPECT_EQ(book.byAddress(), (std::map<std::string, dnssdName>{{"10.77.5.9", {"Back Office Receipt", "Dorvel TR-80"}},
                                                               {"192.168.77.63", {"Plain Label", ""}}}));
}

// An answer counts only when all of these hold: it comes from port 5353, its source is a private
// address, it is a response, its ID matches the query's, and its rcode is 0. Each row breaks
// exactly one of these.
TEST(DnssdAnswer, OnlyTheQuerysOwnFromPort5353OfAPrivateAddress) {
    struct c {
        const char* what;
        std::string from;
        unsigned short port;
        bool response;
        std::uint16_t id;
        unsigned rcode;
        bool want;
    };
    for (const auto& t : std::vector<c>{
             {"the answer", "192.168.1.20", 5353, true, 0x4242, 0, true},
             {"another id", "192.168.1.20", 5353, true, 0x4243, 0, false},
             {"another port", "192.168.1.20", 5354, true, 0x4242, 0, false},
             {"a public address", "8.8.8.8", 5353, true, 0x4242, 0, false},
             {"a query, not a response", "10.0.0.7", 5353, false, 0x4242, 0, false},
             {"an error", "172.16.0.1", 5353, true, 0x4242, 3, false},
         }) {
        dns::message m;
        m.response = t.response;
        m.id = t.id;
        m.rcode = t.rcode;
        EXPECT_EQ(answersQuery(t.from, t.port, m, 0x4242), t.want) << t.what;
    }
}

TEST(DnssdShown, SnmpNameFirstThenDnssdAndTheModel) {
    snmp::printerStatus snmpOnly{"EPSON TM-T20III", "idle", {}};
    snmp::printerStatus nameless{"", "idle", {"no paper"}};
    rememberStatus("10.9.9.1", snmpOnly);
    rememberStatus("10.9.9.2", nameless);
    rememberDnssd({{"10.9.9.1", {"Counter", "TM-T20III"}},
                   {"10.9.9.2", {"Label desk", ""}},
                   {"::ffff:10.9.9.3", {"Back office", "TR-80"}},
                   {"10.9.9.4", {"", "Model only"}}});
    // The shown name comes from the stored status first, otherwise from DNS-SD. State and problems
    // come only from the status, and the model only from DNS-SD. Empty keys are left out, so an
    // unknown host gets only "host".
    EXPECT_EQ(printersJson({"10.9.9.1", "10.9.9.2", "10.9.9.3", "10.9.9.4", "10.9.9.5"}),
              "{\"ok\":true,\"printers\":["
              "{\"host\":\"10.9.9.1\",\"name\":\"EPSON TM-T20III\",\"state\":\"idle\",\"model\":\"TM-T20III\"},"
              "{\"host\":\"10.9.9.2\",\"name\":\"Label desk\",\"state\":\"idle\",\"problems\":[\"no paper\"]},"
              "{\"host\":\"10.9.9.3\",\"name\":\"Back office\",\"model\":\"TR-80\"},"
              "{\"host\":\"10.9.9.4\",\"model\":\"Model only\"},"
              "{\"host\":\"10.9.9.5\"}]}\n");
    EXPECT_EQ(printerTitle("10.9.9.3", knownShown("10.9.9.3")), "Back office at 10.9.9.3");
    // The title is "name at host", with the first problem appended after a colon.
    EXPECT_EQ(printerTitle("10.9.9.2", knownShown("10.9.9.2")), "Label desk at 10.9.9.2: no paper");
    // Having only a model gives the generic "Printer at".
    EXPECT_EQ(printerTitle("10.9.9.4", knownShown("10.9.9.4")), "Printer at 10.9.9.4");
    // The next round replaces the last one's names.
    rememberDnssd({});
    // An empty round drops the DNS-SD-only host, while a name known from the stored status stays.
    EXPECT_FALSE(knownShown("10.9.9.3"));
    EXPECT_EQ(knownShown("10.9.9.1")->name, "EPSON TM-T20III");
    // Clears the stored statuses, since this state is shared with the other tests in the process.
    rememberStatus("10.9.9.1", std::nullopt);
    rememberStatus("10.9.9.2", std::nullopt);
}

}  // namespace
