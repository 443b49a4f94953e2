// Printer addresses, their order and the drain wait.
#include <gtest/gtest.h>

#include "printer.hpp"

using namespace dorvel;

TEST(PrivateHost, Table) {
    struct { const char* host; bool ok; } cases[] = {
        {"10.0.0.1", true}, {"10.255.255.255", true}, {"172.16.0.1", true},
        {"172.31.255.255", true}, {"192.168.0.1", true}, {"192.168.255.254", true},
        {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.169.0.1", false},
        {"11.0.0.1", false}, {"127.0.0.1", false}, {"169.254.1.1", false}, {"100.64.0.1", false},
        {"::ffff:192.168.1.50", true}, {"::FFFF:10.0.0.1", true}, {"0:0:0:0:0:ffff:c0a8:0132", true},
        {"::ffff:8.8.8.8", false}, {"fd00::1", false}, {"fe80::1", false}, {"::1", false},
        {"::", false}, {"::10.0.0.1", false}, {"64:ff9b::10.0.0.1", false},
        {"", false}, {"printer.local", false}, {"192.168.001.005", false}, {"192.168.1", false},
        {"192.168.1.256", false}, {"192.168.1.20%eth0", false}, {"fe80::1%2", false},
        {"::ffff:192.168.1.50%eth0", false}, {" 192.168.1.20", false}, {"192.168.1.20 ", false},
        {"192.168.1.20.", false}, {"1.2.3.4.5", false}, {"192.168.1.-1", false},
        {"0x0a.0.0.1", false}, {"10.0.0.01", false}, {"::ffff:10.0.0.01", false},
        {":::ffff:10.0.0.1", false}, {"::ffff:10.0.0.1:", false}, {"1:2:3:4:5:6:7:8:9", false},
        {"::ffff:10.0.0.1::", false}, {"::ffff:10.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(privateHost(c.host), c.ok) << c.host;
}

TEST(DialAddress, IPv4AndIPv6) {
    EXPECT_EQ(dialAddress("192.168.1.20"), "192.168.1.20:9100");
    EXPECT_EQ(dialAddress("::ffff:192.168.1.50"), "[::ffff:192.168.1.50]:9100");
}

TEST(DrainWait, BySize) {
    struct { std::size_t n; long ms; } cases[] = {
        {1, 2000}, {29, 2000}, {30, 2001}, {3000, 2100}, {239999, 9999}, {240000, 10000},
        {12 * 1024 * 1024, 10000},
    };
    for (const auto& c : cases) EXPECT_EQ(drainWait(c.n).count(), c.ms) << c.n;
}

TEST(IpLess, Order) {
    EXPECT_TRUE(ipLess("192.168.1.9", "192.168.1.10"));
    EXPECT_FALSE(ipLess("192.168.1.10", "192.168.1.9"));
    EXPECT_TRUE(ipLess("10.9.9.9", "172.16.0.1"));
    EXPECT_TRUE(ipLess("172.16.0.1", "192.168.0.1"));
    EXPECT_FALSE(ipLess("192.168.1.2", "192.168.1.2"));
    EXPECT_FALSE(ipLess("::ffff:192.168.1.2", "192.168.1.2"));  // the same address
    EXPECT_TRUE(ipLess("192.168.1.2", "printer"));               // a digit before a letter
    EXPECT_TRUE(ipLess("abc", "abcd"));                           // a proper prefix first
    std::vector<std::string> v = {"192.168.1.100", "192.168.1.2", "192.168.1.10", "10.0.0.7"};
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return ipLess(a, b); });
    EXPECT_EQ(v, (std::vector<std::string>{"10.0.0.7", "192.168.1.2", "192.168.1.10", "192.168.1.100"}));
}

TEST(Scan, NoBlocksNoAttempts) {
    ownNets none;
    none.own = {"198.51.100.7"};
    EXPECT_TRUE(findIn(none, std::chrono::milliseconds(100)).empty());
}

namespace {

ifaceAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    ifaceAddress x;
    x.bytes = {a, b, c, d};
    return x;
}

ifaceAddress mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    ifaceAddress x;
    x.v6 = true;
    x.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
    return x;
}

ifaceAddress v6(unsigned char first) {
    ifaceAddress x;
    x.v6 = true;
    x.bytes[0] = first;
    x.bytes[15] = 1;
    return x;
}

}  // namespace

TEST(Scan, OwnNetworksChoosesBlocks) {
    std::vector<netInterface> list = {
        {"lo", true, true, {v4(127, 0, 0, 1), v4(10, 9, 9, 9)}},
        {"eth0", true, false, {v4(192, 168, 1, 37), v6(0xfe), v4(192, 168, 1, 40), v4(198, 51, 100, 7)}},
        {"down0", false, false, {v4(172, 20, 9, 5)}},
        {"wlan0", true, false, {mapped(10, 0, 0, 5), v4(192, 168, 1, 99), v6(0xfd)}},
    };
    ownNets n = ownNetworksFrom(list);
    EXPECT_EQ(n.prefixes, (std::vector<std::string>{"192.168.1", "10.0.0"}));
    EXPECT_EQ(n.own, (std::set<std::string>{"192.168.1.37", "192.168.1.40", "198.51.100.7", "10.0.0.5",
                                             "192.168.1.99"}));
    EXPECT_TRUE(ownNetworksFrom({}).prefixes.empty());
    EXPECT_TRUE(ownNetworksFrom({{"eth0", true, false, {v4(8, 8, 8, 8), v6(0x20)}}}).prefixes.empty());
}
