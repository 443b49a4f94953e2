// Printer addresses, their order, the drain wait, when a job counts as
// printed, and the search on a caller's loop.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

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

TEST(JobAcknowledged, Table) {
    // unacknowledged (-1: the system cannot tell), half-closed, printed
    struct { long long left; bool fin; bool printed; } cases[] = {
        {-1, true, true}, {-1, false, true},  // as before the system could be asked
        {0, true, true},   {0, false, true},   // everything acknowledged
        {1, true, true},                       // only the FIN is owed
        {1, false, false}, {2, true, false},   // the last byte of the job is owed
        {37, true, false}, {38, false, false}, {12582913, true, false},
    };
    for (const auto& c : cases) {
        auto left = c.left < 0 ? std::nullopt : std::optional<std::uint64_t>(c.left);
        EXPECT_EQ(jobAcknowledged(left, c.fin), c.printed) << c.left << " " << c.fin;
    }
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets.
struct loopbackPair {
    asio::io_context ioc;
    tcp::socket client{ioc}, server{ioc};
    loopbackPair() {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// Waits (bounded) for the peer's acknowledgements to bring the count down to
// at most want; gives the last count.
std::optional<std::uint64_t> settleTo(tcp::socket& s, std::uint64_t want) {
    std::optional<std::uint64_t> left;
    for (int i = 0; i < 5000; ++i) {
        left = unacknowledgedBytes(s.native_handle());
        if (!left || *left <= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return left;
}

}  // namespace

TEST(UnacknowledgedBytes, CountsDataAndFin) {
    loopbackPair p;
    EXPECT_EQ(unacknowledgedBytes(p.client.native_handle()), std::optional<std::uint64_t>(0));
    std::vector<unsigned char> job(38, 'x'), got(38);
    asio::write(p.client, asio::buffer(job));
    asio::read(p.server, asio::buffer(got));
    EXPECT_EQ(settleTo(p.client, 0), std::optional<std::uint64_t>(0)) << "after the peer read the job";
    p.client.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    p.server.read_some(asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // The FIN's acknowledgement may be delayed: one byte owed at most, which
    // counts as printed.
    auto left = settleTo(p.client, 1);
    ASSERT_TRUE(left);
    EXPECT_LE(*left, 1u);
    EXPECT_TRUE(jobAcknowledged(left, true));
}

TEST(UnacknowledgedBytes, NotASocket) {
    asio::io_context ioc;
    tcp::socket closed(ioc);
    EXPECT_EQ(unacknowledgedBytes(static_cast<std::uintptr_t>(-1)), std::nullopt);
    EXPECT_EQ(unacknowledgedBytes(closed.native_handle()), std::nullopt);
}

// The search on a caller's loop, over loopback addresses (127/8 is all this
// machine's): listeners on port 9100 at a few of them, one of which is an
// own address and so never tried.
TEST(Scan, FindAsyncOnTheCallersLoop) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::acceptor>> printers;
    for (const char* a : {"127.0.0.200", "127.0.0.5", "127.0.0.30", "127.0.0.77"}) {
        auto acc = std::make_unique<tcp::acceptor>(ioc);
        tcp::endpoint ep(asio::ip::make_address_v4(a), printerPort);
        acc->open(ep.protocol());
        acc->bind(ep);
        acc->listen();
        printers.push_back(std::move(acc));
    }
    ownNets nets;
    nets.prefixes = {"127.0.0"};
    nets.own = {"127.0.0.77"};
    int calls = 0;
    std::vector<std::string> found;
    findAsync(ioc, nets, std::chrono::milliseconds(1000), [&](std::vector<std::string> hosts) {
        ++calls;
        found = std::move(hosts);
    });
    EXPECT_EQ(calls, 0) << "done never runs inside the call";
    ioc.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.5", "127.0.0.30", "127.0.0.200"}));
    EXPECT_EQ(findIn(nets, std::chrono::milliseconds(1000)), found);

    // No block to search: done still runs, once, from the loop.
    ioc.restart();
    calls = 0;
    findAsync(ioc, ownNets{}, std::chrono::milliseconds(100), [&](std::vector<std::string> hosts) {
        ++calls;
        EXPECT_TRUE(hosts.empty());
    });
    EXPECT_EQ(calls, 0);
    ioc.run();
    EXPECT_EQ(calls, 1);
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
