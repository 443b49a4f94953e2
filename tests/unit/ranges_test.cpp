// Search ranges: which texts are ranges, the budget, the policy values and
// the Linux settings file that give them, the scan of them, and a search
// that keeps the printers it found outside the laptop's own blocks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "bridge.hpp"
#include "diskwriter.hpp"
#include "policy.hpp"
#include "printer.hpp"
#include "ranges.hpp"
#include "state.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> texts(const std::vector<ipv4Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(blockText(b));
    return out;
}

policyValue multi(std::string name, std::vector<std::string> t) {
    policyValue v;
    v.name = std::move(name);
    v.type = policyValue::kind::texts;
    v.texts = std::move(t);
    return v;
}
policyValue listed(std::string name, std::string t) {
    policyValue v;
    v.key = "SearchRanges";
    v.name = std::move(name);
    v.type = policyValue::kind::text;
    v.text = std::move(t);
    return v;
}

// A data folder of the test's own, removed afterwards.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("dorvel-ranges-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("AppData", dir_.c_str(), 1);
        {
            std::lock_guard lock(stateMu);
            helperState = state{};
        }
    }
    void TearDown() override {
        setPolicies(policies{});
        flushDisk(60s);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path settingsPath() { return dir_ / "Dorvel Printer Helper" / "settings.json"; }
    std::filesystem::path dir_;
};

}  // namespace

TEST(SearchRange, WhichTextsAreRanges) {
    struct {
        const char* text;
        const char* problem;  // "" for a range
    } cases[] = {
        {"10.20.4.0/22", ""},
        {"10.0.0.0/20", ""},
        {"172.16.0.0/20", ""},
        {"172.31.255.252/30", ""},
        {"192.168.0.0/24", ""},
        {"192.168.255.0/24", ""},
        {"", "is empty"},
        {"10.20.4.0", "has no prefix length"},
        {"10.20.4.0/", "has a bad prefix length"},
        {"10.20.4.0/022", "has a bad prefix length"},
        {"10.20.4.0/2x", "has a bad prefix length"},
        {"10.20.4.0/-22", "has a bad prefix length"},
        {"10.20.4.0/100", "has a bad prefix length"},
        {"10.20.4.0/22/1", "has a bad prefix length"},
        {"10.20.4.0/19", "is wider than /20"},
        {"10.0.0.0/8", "is wider than /20"},
        {"10.20.4.0/31", "is narrower than /30"},
        {"10.20.4.1/32", "is narrower than /30"},
        {"8.8.8.0/24", "is not private"},
        {"172.15.240.0/20", "is not private"},
        {"172.32.0.0/20", "is not private"},
        {"192.169.0.0/24", "is not private"},
        {"100.64.0.0/24", "is not private"},
        {"127.0.0.0/24", "is not private"},
        {"169.254.1.0/24", "is not private"},
        {"0.0.0.0/20", "is not private"},
        {"10.20.5.0/22", "does not start its block (10.20.4.0/22)"},
        {"192.168.1.7/30", "does not start its block (192.168.1.4/30)"},
        {"::ffff:10.20.4.0/22", "has a bad address"},
        {"10.20.4/22", "has a bad address"},
        {"010.20.4.0/22", "has a bad address"},
        {"10.20.4.256/24", "has a bad address"},
        {"printers.example/24", "has a bad address"},
        {" 10.20.4.0/22", "has a bad address"},
        {"10.20.4.0/22 ", "has a bad prefix length"},
        {"10.20.4.0 /22", "has a bad address"},
    };
    for (const auto& c : cases) {
        ipv4Block b;
        std::string why = rangeProblem(c.text, b);
        EXPECT_EQ(why, c.problem) << c.text;
        if (why.empty()) {
            EXPECT_EQ(blockText(b), c.text);
        }
    }
}

TEST(SearchRange, AtMost4096AddressesInAll) {
    struct {
        const char* what;
        std::vector<std::string> given;
        std::vector<std::string> kept;
        std::vector<std::string> why;  // for each given, "" when it was added
    } rows[] = {
        {"one /20 fills the budget", {"10.0.0.0/20", "10.1.0.0/30"}, {"10.0.0.0/20"},
         {"", "goes past 4096 addresses in all"}},
        {"four /22 fit, a fifth not, a smaller one after it still does",
         {"10.0.0.0/22", "10.0.4.0/22", "10.0.8.0/22", "172.16.0.0/23", "192.168.0.0/22", "192.168.9.0/24"},
         {"10.0.0.0/22", "10.0.4.0/22", "10.0.8.0/22", "172.16.0.0/23", "192.168.9.0/24"},
         {"", "", "", "", "goes past 4096 addresses in all", ""}},
        {"a repeat and a block inside an earlier one",
         {"10.0.0.0/22", "10.0.0.0/22", "10.0.2.0/24"}, {"10.0.0.0/22"},
         {"", "is inside 10.0.0.0/22", "is inside 10.0.0.0/22"}},
        {"a block that holds earlier ones takes their place, counted once",
         {"10.0.1.0/24", "10.0.2.0/24", "10.9.0.0/21", "10.0.0.0/21"}, {"10.9.0.0/21", "10.0.0.0/21"},
         {"", "", "", ""}},
        {"bad ones take no room", {"8.8.8.0/24", "10.0.0.0/20"}, {"10.0.0.0/20"}, {"is not private", ""}},
    };
    for (const auto& r : rows) {
        std::vector<ipv4Block> ranges;
        std::vector<std::string> why;
        for (const auto& g : r.given) why.push_back(addRange(ranges, g));
        EXPECT_EQ(texts(ranges), r.kept) << r.what;
        EXPECT_EQ(why, r.why) << r.what;
    }
}

TEST(SearchRange, PolicyValues) {
    struct {
        const char* what;
        std::vector<policyValue> values;
        std::vector<std::string> ranges;
        std::vector<std::string> lines;
        std::string inForce;
    } rows[] = {
        {"the subkey, as Group Policy writes a list",
         {listed("1", "10.20.4.0/22"), listed("2", "192.168.8.0/24")},
         {"10.20.4.0/22", "192.168.8.0/24"}, {},
         "office policies: SearchRanges [10.20.4.0/22 192.168.8.0/24]"},
        {"one REG_MULTI_SZ, any letter case",
         {multi("searchranges", {"172.16.4.0/22", "8.8.8.0/24", "10.1.1.0/33"})},
         {"172.16.4.0/22"},
         {"policy searchranges ignored: \"8.8.8.0/24\" is not private",
          "policy searchranges ignored: \"10.1.1.0/33\" is narrower than /30"},
         "office policies: SearchRanges [172.16.4.0/22]"},
        {"bad, public and past the budget, each with its line",
         {listed("1", "10.0.0.0/20"), listed("2", "192.168.1.0/24"), listed("3", "1.2.3.0/24"),
          listed("4", "10.0.0.0/16"), listed("5", "\x1b[2J")},
         {"10.0.0.0/20"},
         {"policy SearchRanges\\2 ignored: \"192.168.1.0/24\" goes past 4096 addresses in all",
          "policy SearchRanges\\3 ignored: \"1.2.3.0/24\" is not private",
          "policy SearchRanges\\4 ignored: \"10.0.0.0/16\" is wider than /20",
          "policy SearchRanges\\5 ignored: \"\\x1b[2J\" has no prefix length"},
         "office policies: SearchRanges [10.0.0.0/20]"},
        {"wrong types",
         {listed("1", "10.0.0.0/24"), multi("1", {"10.1.0.0/24"}), policyValue{}},
         {"10.0.0.0/24"}, {}, "office policies: SearchRanges [10.0.0.0/24]"},
    };
    // The last row's other two: a REG_MULTI_SZ inside the subkey, and a
    // REG_DWORD SearchRanges in the key.
    rows[3].values[1].key = "SearchRanges";
    rows[3].values[2].name = "SearchRanges";
    rows[3].values[2].type = policyValue::kind::number;
    rows[3].lines = {"policy SearchRanges\\1 ignored: not REG_SZ", "policy SearchRanges ignored: not REG_MULTI_SZ"};
    for (const auto& r : rows) {
        std::vector<std::string> lines;
        policies p = readPolicies(r.values, lines);
        EXPECT_EQ(texts(p.searchRanges), r.ranges) << r.what;
        EXPECT_EQ(lines, r.lines) << r.what;
        EXPECT_EQ(policiesLine(p), r.inForce) << r.what;
    }
}

TEST(SearchRange, LinuxSettingsFile) {
    struct {
        const char* content;
        std::vector<std::string> ranges;  // after readPolicies
        std::vector<std::string> lines;   // of both
    } cases[] = {
        {R"({"searchRanges":["10.20.4.0/22","8.8.8.0/24"]})", {"10.20.4.0/22"},
         {"policy searchRanges ignored: \"8.8.8.0/24\" is not private"}},
        {R"({"SEARCHRANGES":[]})", {}, {}},
        {R"({})", {}, {}},
        {R"({"searchRanges":"10.20.4.0/22"})", {}, {"policy searchRanges ignored: not a list of texts"}},
        {R"({"searchRanges":["10.20.4.0/22",7]})", {}, {"policy searchRanges ignored: not a list of texts"}},
        {R"({"searchRanges":null,"searchRange":["10.20.4.0/22"]})", {},
         {"policy searchRanges ignored: not a list of texts", "policy searchRange ignored: unknown name"}},
        {R"(["10.20.4.0/22"])", {}, {"settings.json ignored: not a JSON object"}},
        {R"({"searchRanges":["10.20.4.0/22"])", {}, {"settings.json ignored: not a JSON object"}},
        {"", {}, {"settings.json ignored: not a JSON object"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        policies p = readPolicies(settingsValues(c.content, lines), lines);
        EXPECT_EQ(texts(p.searchRanges), c.ranges) << c.content;
        EXPECT_EQ(lines, c.lines) << c.content;
    }
}

TEST_F(DataFolder, TheSettingsFileIsReadAtStartWhenThere) {
    loadPolicies();
    EXPECT_FALSE(currentPolicies().present) << "no file: nothing read, as before";
    std::filesystem::create_directories(settingsPath().parent_path());
    std::ofstream(settingsPath()) << R"({"searchRanges":["192.168.8.0/22"]})";
    loadPolicies();
    EXPECT_TRUE(currentPolicies().present);
    EXPECT_EQ(texts(currentPolicies().searchRanges), std::vector<std::string>{"192.168.8.0/22"});
}

// The scan of ranges over loopback addresses (127/8 is all this machine's;
// the scan itself takes any block, the policy only private ones): the own
// /24 is searched as always, the ranges after it without what the own block
// or an earlier range holds, and never a range's first or last address.
TEST(SearchRange, ScanOfRanges) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::acceptor>> printers;
    for (const char* a : {"127.0.1.20",     // own block: found once, not again through the range
                          "127.0.1.0",      // own block's .0: the /24 never tries it, the range leaves it
                          "127.0.0.0",      // the range's first address
                          "127.0.3.255",    // the range's last
                          "127.0.0.255",    // an ordinary host of the /22
                          "127.0.2.0",      // another
                          "127.0.2.9",      // an own address
                          "127.0.4.1",      // outside every block
                          "127.0.8.5"}) {   // in the second range, and in a third inside it
        auto acc = std::make_unique<tcp::acceptor>(ioc);
        tcp::endpoint ep(asio::ip::make_address_v4(a), printerPort);
        acc->open(ep.protocol());
        acc->set_option(tcp::acceptor::reuse_address(true));
        acc->bind(ep);
        acc->listen();
        printers.push_back(std::move(acc));
    }
    ownNets nets;
    nets.prefixes = {"127.0.1"};
    nets.own = {"127.0.1.1", "127.0.2.9"};
    EXPECT_EQ(findIn(nets, 2000ms), std::vector<std::string>{"127.0.1.20"}) << "without ranges: the own /24 only";
    ipv4Block r1{0x7F000000, 22};  // 127.0.0.0/22
    ipv4Block r2{0x7F000804, 30};  // 127.0.8.4/30: .5 and .6
    ipv4Block r3 = r2;             // the same again
    nets.ranges = {r1, r2, r3};
    EXPECT_EQ(findIn(nets, 2000ms),
              (std::vector<std::string>{"127.0.0.255", "127.0.1.20", "127.0.2.0", "127.0.8.5"}));
}

TEST_F(DataFolder, ASearchScansThePolicyRangesAndKeepsWhatItFoundOutsideItsBlocks) {
    boost::asio::io_context ioc;
    bridge::calls calls(ioc);
    std::vector<std::vector<std::string>> ranges;
    std::vector<std::function<void(std::vector<std::string>)>> pending;
    calls.setSearchParts({[] {
                              ownNets n;
                              n.prefixes = {"192.168.1"};
                              return n;
                          },
                          [&](const ownNets& n, std::chrono::milliseconds, std::function<void(std::vector<std::string>)> d) {
                              ranges.push_back(texts(n.ranges));
                              pending.push_back(std::move(d));
                          },
                          nullptr});
    auto search = [&](std::vector<std::string> found) {
        calls.search(std::nullopt, nullptr);
        ioc.restart();
        ioc.poll();
        ASSERT_EQ(pending.size(), 1u);
        auto done = std::move(pending.front());
        pending.clear();
        done(std::move(found));
        ioc.restart();
        ioc.poll();
    };
    search({"192.168.1.20"});
    EXPECT_EQ(ranges.back(), std::vector<std::string>{}) << "no policy: no ranges";

    policies p;
    ASSERT_TRUE(addRange(p.searchRanges, "10.20.4.0/22").empty());
    setPolicies(p);
    search({"10.20.5.9", "192.168.1.20"});
    EXPECT_EQ(ranges.back(), std::vector<std::string>{"10.20.4.0/22"});
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.20.5.9", "192.168.1.20"}));

    // Printed to on a routed block, then a search that finds nothing: the
    // own block's printer goes, the ones outside it stay.
    printed("172.16.9.4", true);
    search({});
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.20.5.9", "172.16.9.4"}));
}
