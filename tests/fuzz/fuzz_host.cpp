// Address texts: ipv4Of, privateHost and ipLess. The input holds up to three
// texts separated by line feeds (the corpus files read as three lines).
//  - ipv4Of agrees with the C library's inet_pton: a dotted IPv4 text gives
//    its bytes; an IPv6 text gives bytes only in the IPv4-mapped form.
//  - privateHost is true exactly when ipv4Of gives bytes in 10/8, 172.16/12
//    or 192.168/16.
//  - ipLess is irreflexive and asymmetric; between IPv4 texts it is the
//    byte order of the addresses (hence transitive), otherwise the byte
//    order of the texts.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.hpp"
#include "printer.hpp"

namespace {

using fuzzutil::fail;
using v4 = std::array<unsigned char, 4>;

std::optional<v4> referenceV4(const std::string& s) {
    if (s.find('\0') != std::string::npos) return std::nullopt;
    unsigned char b[16];
    if (inet_pton(AF_INET, s.c_str(), b) == 1) return v4{b[0], b[1], b[2], b[3]};
    if (inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) != 0) return std::nullopt;
    return v4{b[12], b[13], b[14], b[15]};
}

bool privateBytes(const v4& b) {
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

void checkOne(const std::string& s) {
    auto got = dorvel::ipv4Of(s);
    auto want = referenceV4(s);
    if (got.has_value() != want.has_value())
        fail(got ? "ipv4Of gives bytes for a text inet_pton rejects (or a non-mapped IPv6)"
                 : "ipv4Of rejects an address inet_pton takes",
             s);
    if (got && *got != *want) fail("ipv4Of gives other bytes than inet_pton", s);
    bool priv = dorvel::privateHost(s);
    if (priv != (got && privateBytes(*got))) fail("privateHost disagrees with the bytes of ipv4Of", s);
    if (dorvel::ipLess(s, s)) fail("ipLess(a, a) is true", s);
}

void checkPair(const std::string& a, const std::string& b) {
    bool ab = dorvel::ipLess(a, b), ba = dorvel::ipLess(b, a);
    if (ab && ba) fail("ipLess is true both ways", a + "\n" + b);
    auto x = dorvel::ipv4Of(a), y = dorvel::ipv4Of(b);
    bool want = x && y ? *x < *y : a < b;
    if (ab != want) fail("ipLess is not the order it should be", a + "\n" + b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> t;
    while (t.size() < 3) {
        std::size_t nl = in.find('\n');
        t.emplace_back(in.substr(0, nl));
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    for (const auto& s : t) checkOne(s);
    for (const auto& a : t)
        for (const auto& b : t) checkPair(a, b);
    if (t.size() == 3) {
        const auto &a = t[0], &b = t[1], &c = t[2];
        bool allV4 = dorvel::ipv4Of(a) && dorvel::ipv4Of(b) && dorvel::ipv4Of(c);
        if (allV4 && dorvel::ipLess(a, b) && dorvel::ipLess(b, c) && !dorvel::ipLess(a, c))
            fail("ipLess is not transitive over IPv4 texts", a + "\n" + b + "\n" + c);
    }
    return 0;
}
