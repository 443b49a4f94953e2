// The bridge's calls without sockets: a request in, an answer out, on a loop
// the test runs. Nothing here touches a network: searches use a fake scan.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "bridge.hpp"
#include "diskwriter.hpp"
#include "state.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

// Records every answer in order. gone() always returns false, so the calls never treat this caller
// as disconnected.
struct fakeCaller : bridge::caller {
    std::vector<bridge::answer> answers;
    void reply(bridge::answer a) override { answers.push_back(std::move(a)); }
    bool gone() override { return false; }
};

// Builds a POST with only path and timeout set. Host, data and origin stay empty.
bridge::request post(const std::string& path, std::int64_t timeoutMs = 0) {
    bridge::request r;
    r.method = "POST";
    r.path = path;
    r.body.timeoutMs = timeoutMs;
    return r;
}

class CallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory per process ID, so runs in separate processes do not share state files.
        dir_ = std::filesystem::temp_directory_path() / ("dorvel-calls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("AppData", dir_.c_str(), 1);
        {
            // Resets the shared state under its mutex, so each test starts with no printers and no
            // search running.
            std::lock_guard lock(stateMu);
            helperState = state{};
        }
        // Three search parts are given, in order. The first returns nets_ as the local networks.
        // The second records the prefixes and timeout and parks the completion in pending_ instead
        // of scanning. The third records the hosts passed to it. Scans end only when a test calls
        // scanEnds.
        calls_.setSearchParts({[this] { return nets_; },
                               [this](const ownNets& nets, std::chrono::milliseconds t,
                                      std::function<void(std::vector<std::string>)> done) {
                                   scanned_.push_back(nets.prefixes);
                                   timeouts_.push_back(t);
                                   pending_.push_back(std::move(done));
                               },
                               [this](const std::vector<std::string>& found) { asked_ = found; }});
    }
    void TearDown() override {
        // Waits up to 60 s for queued disk work, so that nothing writes into the directory after
        // it is removed.
        flushDisk(60s);
        std::filesystem::remove_all(dir_);
    }
    void settle() {
        // restart() is required before another poll() once the context has run out of work; poll()
        // runs only the handlers that are ready and never blocks.
        ioc_.restart();
        ioc_.poll();
    }
    // Ends the oldest scan still running with the given hosts.
    void scanEnds(std::vector<std::string> hosts) {
        // The completion is moved out and erased first because calling it may start the next
        // search, which pushes onto pending_ and could reallocate it under a reference.
        auto done = std::move(pending_.front());
        pending_.erase(pending_.begin());
        done(std::move(hosts));
        settle();
    }

    // Declared before calls_, so the context is built first and destroyed last.
    boost::asio::io_context ioc_;
    bridge::calls calls_{ioc_};
    std::filesystem::path dir_;
    // Empty by default: with no prefixes, a search has no block to scan.
    ownNets nets_;
    std::vector<std::vector<std::string>> scanned_;
    std::vector<std::chrono::milliseconds> timeouts_;
    std::vector<std::function<void(std::vector<std::string>)>> pending_;
    std::vector<std::string> asked_;
};

}  // namespace

// Two /find requests arrive together. Only one scan runs at a time, and the second starts when the
// first ends. The first passes 1500 ms, which findTimeout keeps as is. The second passes none and
// gets the 400 ms default.
TEST_F(CallsTest, SearchesRunOneAfterAnotherInArrivalOrder) {
    nets_.prefixes = {"10.0.0"};
    {
        std::lock_guard lock(stateMu);
        helperState.Printers = {"10.0.0.7", "10.9.9.9"};  // the second learned by printing elsewhere
    }
    auto first = std::make_shared<fakeCaller>(), second = std::make_shared<fakeCaller>();
    calls_.handle(first, post("/find", 1500));
    calls_.handle(second, post("/find"));
    settle();
    ASSERT_EQ(pending_.size(), 1u);  // the second waits for the first
    EXPECT_TRUE(snapshot().searching);
    // Only one timeout is recorded, which confirms that the second scan has not started.
    EXPECT_EQ(timeouts_, std::vector<std::chrono::milliseconds>{1500ms});

    scanEnds({"10.0.0.2"});
    ASSERT_EQ(first->answers.size(), 1u);
    EXPECT_EQ(first->answers[0].json, "{\"ok\":true,\"found\":[\"10.0.0.2\"]}\n");
    EXPECT_TRUE(second->answers.empty());
    ASSERT_EQ(pending_.size(), 1u);  // now the second runs
    EXPECT_EQ(timeouts_.back(), 400ms);
    // The block searched is replaced, the printer outside it stays; the
    // printers found are asked for their status.
    EXPECT_EQ(snapshot().Printers, (std::vector<std::string>{"10.0.0.2", "10.9.9.9"}));
    EXPECT_EQ(asked_, std::vector<std::string>{"10.0.0.2"});

    scanEnds({});
    ASSERT_EQ(second->answers.size(), 1u);
    EXPECT_EQ(second->answers[0].json, "{\"ok\":true}\n");
    EXPECT_FALSE(snapshot().searching);
    EXPECT_EQ(snapshot().Printers, std::vector<std::string>{"10.9.9.9"});
}

// Without a local network, the search answers at once with ok true and no "found". No scan starts,
// and the printer list is left untouched.
TEST_F(CallsTest, ASearchWithoutAPrivateNetworkKeepsTheList) {
    {
        std::lock_guard lock(stateMu);
        helperState.Printers = {"192.168.1.20"};
    }
    auto c = std::make_shared<fakeCaller>();
    calls_.handle(c, post("/find"));
    settle();
    EXPECT_TRUE(pending_.empty());  // nothing to scan
    ASSERT_EQ(c->answers.size(), 1u);
    EXPECT_EQ(c->answers[0].json, "{\"ok\":true}\n");
    EXPECT_EQ(snapshot().Printers, std::vector<std::string>{"192.168.1.20"});
    EXPECT_FALSE(snapshot().searching);
}

TEST_F(CallsTest, AnswersWithoutAPrinter) {
    struct {
        const char* method;
        const char* path;
        std::string origin;
        std::string host;
        unsigned status;
        bool refused;
        std::string json;
    } cases[] = {
        {"GET", "/hello", "", "", 200, false, ""},
        {"GET", "/nope", "", "", 404, false, "{\"ok\":false,\"error\":\"no call /nope\"}\n"},
        {"GET", "/find", "", "", 200, true, ""},
        {"POST", "/send", "", "printer", 200, false, "{\"ok\":false,\"error\":\"no printer address\"}\n"},
        {"POST", "/send", "", "10.0.0.1", 200, false, "{\"ok\":false,\"error\":\"nothing to print\"}\n"},
        {"POST", "/status", "", "8.8.8.8", 200, false, "{\"ok\":false,\"error\":\"no printer address\"}\n"},
        {"PUT", "/printers", "", "", 200, true, ""},
        {"POST", "/quit", "http://localhost", "", 200, true, ""},
        {"GET", "/quit", "", "", 200, true, ""},
    };
    for (const auto& k : cases) {
        auto c = std::make_shared<fakeCaller>();
        bridge::request r;
        r.method = k.method;
        r.path = k.path;
        r.origin = k.origin;
        r.body.host = k.host;
        calls_.handle(c, std::move(r));
        settle();
        ASSERT_EQ(c->answers.size(), 1u) << k.path;
        EXPECT_EQ(c->answers[0].status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(c->answers[0].refused, k.refused) << k.method << " " << k.path;
        if (!k.json.empty()) EXPECT_EQ(c->answers[0].json, k.json) << k.method << " " << k.path;
    }
    // None of the refused /quit requests put the calls into the quitting state.
    EXPECT_FALSE(calls_.quitting());
}

// /quit is answered inside handle() itself, before any settle(), and fires onQuitCall once. quit()
// then runs its callback as soon as nothing is pending. Any /send after that gets the "quitting"
// error, even a well-formed one.
TEST_F(CallsTest, QuitAnswersThenEndsAndRefusesNewJobs) {
    int quitCalls = 0;
    calls_.onQuitCall = [&] { ++quitCalls; };
    auto c = std::make_shared<fakeCaller>();
    calls_.handle(c, post("/quit"));
    ASSERT_EQ(c->answers.size(), 1u);
    EXPECT_EQ(c->answers[0].json, "{\"ok\":true}\n");
    EXPECT_EQ(quitCalls, 1);

    bool ended = false;
    calls_.quit([&] { ended = true; });
    settle();
    EXPECT_TRUE(ended);  // nothing to wait for
    auto late = std::make_shared<fakeCaller>();
    bridge::request r = post("/send");
    r.body.host = "10.0.0.1";
    r.body.dataOk = true;
    r.body.data = {'A'};
    calls_.handle(late, std::move(r));
    ASSERT_EQ(late->answers.size(), 1u);
    EXPECT_EQ(late->answers[0].json, "{\"ok\":false,\"error\":\"quitting\"}\n");
}
