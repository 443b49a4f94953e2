// The event stream: its framing, the ?ask=1 opt-in, and the listeners with
// fake printers: what each listener is told, from which origin, the limits,
// a listener whose queue is full, and the quit.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"

using namespace dorvel;
using namespace dorvel::bridge;

// The table expects eventFrame to give one "data:" line for each line of the data, breaking at
// "\n", "\r\n" or a lone "\r", so a trailing break leaves an empty last data line and empty data
// still gets one; break characters in the name are dropped rather than split, and every frame ends
// with a blank line.
TEST(EventFrame, Table) {
    struct { std::string name, data, want; } cases[] = {
        {"printer", R"({"a":1})", "event: printer\ndata: {\"a\":1}\n\n"},
        {"job", "", "event: job\ndata: \n\n"},
        {"search", "one\ntwo", "event: search\ndata: one\ndata: two\n\n"},
        {"search", "one\r\ntwo", "event: search\ndata: one\ndata: two\n\n"},
        {"search", "one\rtwo\n", "event: search\ndata: one\ndata: two\ndata: \n\n"},
        {"na\r\nme", "x", "event: name\ndata: x\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(eventFrame(c.name, c.data), c.want) << c.data;
    EXPECT_EQ(std::string(keepAliveFrame), ": keep-alive\n\n");
}

// asksPort is expected to be true only for a whole key "ask" whose value is 1 or true in any
// letter case, anywhere among the "&" pairs; a bare key, another value, a longer key such as
// "asked", or "ask=1" inside another pair's value all give false.
TEST(EventFrame, AskQuery) {
    struct { std::string query; bool ask; } cases[] = {
        {"ask=1", true}, {"ASK=true", true}, {"x=2&ask=1", true}, {"ask=TRUE&x", true},
        {"", false}, {"ask", false}, {"ask=0", false}, {"ask=yes", false}, {"asked=1", false}, {"x=ask=1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(asksPort(c.query), c.ask) << c.query;
}

namespace {

// Records each frame it takes; setting full makes the next push end the stream, refuse the frame
// and fire the end callback, the way a listener whose queue has filled is cut off.
struct fakeStream : stream {
    std::vector<std::string> got;
    bool full = false, ended = false;
    std::function<void()> onEnd;
    bool push(std::string text) override {
        if (ended) return false;
        if (full) {
            ended = true;
            // std::exchange empties onEnd before the call, so the callback runs at most once.
            if (auto f = std::exchange(onEnd, nullptr)) f();
            return false;
        }
        got.push_back(std::move(text));
        return true;
    }
    void end() override { ended = true; }
    // The events of one kind, their data only.
    std::vector<std::string> of(const std::string& name) const {
        std::vector<std::string> out;
        // The head must match exactly at the start, and the closing "\n\n" is cut off too; for
        // example "event: job\ndata: {}\n\n" gives "{}".
        std::string head = "event: " + name + "\ndata: ";
        for (const auto& t : got)
            if (t.rfind(head, 0) == 0) out.push_back(t.substr(head.size(), t.size() - head.size() - 2));
        return out;
    }
};

// Every openStream hands out the same fakeStream and wires the hub's end callback into it; reply
// keeps the answer, so a refused listener shows as answered, and gone is always false.
struct fakeCaller : caller {
    std::shared_ptr<fakeStream> s = std::make_shared<fakeStream>();
    std::optional<answer> answered;
    void reply(answer a) override { answered = std::move(a); }
    bool gone() override { return false; }
    streamPtr openStream(std::function<void()> ended) override {
        s->onEnd = std::move(ended);
        return s;
    }
};

snmp::printerStatus status(const char* state, std::vector<std::string> problems = {}) {
    snmp::printerStatus st;
    st.name = "Receipt";
    st.state = state;
    st.problems = std::move(problems);
    return st;
}

// The hub runs on fakes: both hosts are listed, one part always answers true, the SNMP round and
// the port ask only post their replies, and the last part looks into known.
struct EventHub : ::testing::Test {
    boost::asio::io_context ioc;
    const std::string host = "192.168.1.5", quiet = "192.168.1.6";
    std::map<std::string, snmp::printerStatus> known;      // what the helper remembers
    std::map<std::string, snmp::printerStatus> answers;    // what the printers answer now
    std::string portJson = "{\"ok\":true,\"state\":\"idle\"}\n";
    int snmpRounds = 0, portAsks = 0;
    events hub{ioc, events::parts{
                        [this] { return std::vector<std::string>{host, quiet}; },
                        [] { return true; },
                        [this](const std::vector<std::string>& hosts, std::chrono::milliseconds,
                               events::statusDone each, std::function<void()> done) {
                            // Nothing is answered until settle runs the posted work; then each
                            // host in answers is also copied into known, and a host missing from
                            // answers is reported with no status.
                            ++snmpRounds;
                            boost::asio::post(ioc, [this, hosts, each, done] {
                                for (const auto& h : hosts) {
                                    auto it = answers.find(h);
                                    std::optional<snmp::printerStatus> st;
                                    if (it != answers.end()) st = it->second;
                                    if (st) known[h] = *st;
                                    each(h, st);
                                }
                                done();
                            });
                        },
                        [this](const std::string&, portstatus::language, std::chrono::milliseconds,
                               std::function<void(std::string)> done) {
                            // Each ask is counted and gets portJson on the next settle, whatever
                            // the host or language.
                            ++portAsks;
                            boost::asio::post(ioc, [this, done] { done(portJson); });
                        },
                        [this](const std::string& h) -> std::optional<snmp::printerStatus> {
                            auto it = known.find(h);
                            if (it == known.end()) return std::nullopt;
                            return it->second;
                        }}};

    std::shared_ptr<fakeCaller> listen(const std::string& origin, bool ask = false) {
        auto c = std::make_shared<fakeCaller>();
        hub.listen(c, origin, ask);
        return c;
    }
    // restart is needed because poll leaves the io_context stopped once it runs out of work, and a
    // second poll would then run nothing; poll never blocks, so only ready handlers run.
    void settle() {
        ioc.restart();
        ioc.poll();
    }
};

}  // namespace

TEST_F(EventHub, PrinterChangesEachListenerOnce) {
    known[host] = status("idle");
    answers[host] = status("idle", {"no paper"});
    // Records host with the escpos language through askedPort; with the opting-in listener below,
    // the test expects the connect's round to ask that port once.
    hub.askedPort(host, portstatus::language::escpos);
    auto a = listen("https://app.example", true);
    const std::string idle = R"({"host":"192.168.1.5","source":"snmp","ok":true,"name":"Receipt","state":"idle"})";
    const std::string noPaper =
        R"({"host":"192.168.1.5","source":"snmp","ok":true,"name":"Receipt","state":"idle","problems":["no paper"]})";
    const std::string port = R"({"host":"192.168.1.5","source":"port","ok":true,"state":"idle"})";
    // What is remembered at once; the printer that never answered is not
    // told of as silent.
    EXPECT_EQ(a->s->of("printer"), std::vector<std::string>{idle});
    settle();  // the connect's round
    EXPECT_EQ(snmpRounds, 1);
    EXPECT_EQ(portAsks, 1);
    // The port answer is re-framed: the hub is expected to put "host" and "source":"port" before
    // the port's own fields and drop its trailing newline, so {"ok":true,"state":"idle"}\n arrives
    // as the third frame.
    EXPECT_EQ(a->s->of("printer"), (std::vector<std::string>{idle, noPaper, port}));
    // A second listener soon after: no round of its own, told what is known
    // now, and nothing from the print port (it did not opt in).
    auto b = listen("http://b.localhost");
    settle();
    EXPECT_EQ(snmpRounds, 1);
    // b gets only what known now holds for host, the status with "no paper", while a still has its
    // 3 frames, so a new listener causes no resend to earlier ones.
    EXPECT_EQ(b->s->of("printer"), std::vector<std::string>{noPaper});
    EXPECT_EQ(a->s->of("printer").size(), 3u);
}

// A printer's name is the printer's to choose: whatever it holds, its event
// is one data line of JSON with the bridge's escapes.
TEST_F(EventHub, PrinterNameStaysOneDataLine) {
    auto st = status("idle");
    st.name = "Line 1\nLine 2\r</script>";
    known[host] = st;
    auto a = listen("https://app.example");
    // Only one frame: quiet has nothing in known and no round has been settled.
    ASSERT_EQ(a->s->got.size(), 1u);
    EXPECT_EQ(a->s->got[0],
              "event: printer\ndata: {\"host\":\"192.168.1.5\",\"source\":\"snmp\",\"ok\":true,"
              "\"name\":\"Line 1\\nLine 2\\r\\u003c/script\\u003e\",\"state\":\"idle\"}\n\n");
}

// Search events are expected at every listener, even one with an empty origin; job events only at
// listeners whose origin equals the job's, with the empty origin matching only itself.
TEST_F(EventHub, SearchesAndJobsByOrigin) {
    auto a = listen("https://app.example");
    auto b = listen("http://b.localhost");
    auto none = listen("");
    hub.searchStarted();
    hub.searchEnded(3);
    hub.job("https://app.example", "order-1001", "printing", "");
    hub.job("https://app.example", "order-1001", "failed", "refused \"x\"");
    hub.job("", "local-1", "printed", "");
    for (auto* c : {a.get(), b.get(), none.get()})
        EXPECT_EQ(c->s->of("search"), (std::vector<std::string>{R"({"state":"started"})", R"({"state":"ended","count":3})"}));
    // An empty error leaves out the "error" key, and the quotes in the error are escaped inside
    // the JSON.
    EXPECT_EQ(a->s->of("job"), (std::vector<std::string>{R"({"jobId":"order-1001","state":"printing"})",
                                                          R"({"jobId":"order-1001","state":"failed","error":"refused \"x\""})"}));
    EXPECT_TRUE(b->s->of("job").empty());
    EXPECT_EQ(none->s->of("job"), std::vector<std::string>{R"({"jobId":"local-1","state":"printed"})"});
}

TEST_F(EventHub, LimitsFullQueueAndQuit) {
    std::vector<std::shared_ptr<fakeCaller>> cs;
    // Exactly perOrigin listeners from one origin are let in and none of them is answered; the
    // next one is refused with the JSON below instead of a stream.
    for (std::size_t i = 0; i < events::perOrigin; ++i) cs.push_back(listen("http://c.localhost"));
    for (auto& c : cs) EXPECT_FALSE(c->answered);
    auto over = listen("http://c.localhost");
    ASSERT_TRUE(over->answered);
    EXPECT_EQ(over->answered->json, "{\"ok\":false,\"error\":\"too many listeners\"}\n");
    // One whose queue is full leaves at its next event, making room.
    cs[0]->s->full = true;
    // searchStarted pushes to everyone, so cs[0]'s push fails and ends its stream; the count falls
    // to perOrigin - 1 because the refused listener was never counted.
    hub.searchStarted();
    EXPECT_TRUE(cs[0]->s->ended);
    EXPECT_EQ(hub.listeners(), events::perOrigin - 1);
    EXPECT_FALSE(listen("http://c.localhost")->answered);
    // The helper's limit over all origins.
    for (std::size_t i = hub.listeners(); i < events::most; ++i) listen("http://o" + std::to_string(i) + ".localhost");
    EXPECT_EQ(hub.listeners(), events::most);
    EXPECT_TRUE(listen("http://new.localhost")->answered);
    // A quit ends every stream and takes no listener after.
    hub.endAll();
    EXPECT_EQ(hub.listeners(), 0u);
    // cs[0] is skipped because its stream had already ended.
    for (std::size_t i = 1; i < cs.size(); ++i) EXPECT_TRUE(cs[i]->s->ended);
    auto late = listen("http://d.localhost");
    ASSERT_TRUE(late->answered);
    EXPECT_EQ(late->answered->json, "{\"ok\":false,\"error\":\"quitting\"}\n");
}
