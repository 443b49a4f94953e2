// Status on the print port: the requests, the answer reader and what the
// answers say, and "ask" in the request body and the calls.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge.hpp"
#include "json.hpp"
#include "portask.hpp"
#include "portstatus.hpp"
#include "server.hpp"

using namespace dorvel;
using namespace dorvel::portstatus;

namespace {

std::string bytesOf(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

reader fed(language l, std::string_view s) {
    reader r(l);
    r.feed(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return r;
}

// The whole answer as /status gives it.
std::string outcome(const reader& r) {
    portAnswer a = answerOf(r);
    if (a.status) return statusJson(*a.status);
    return resultJson(result{false, a.error, {}, false});
}

const std::string zplHealthy =
    "\x02" "030,0,0,1245,000,0,0,0,000,0,0,0" "\x03\r\n"
    "\x02" "001,0,0,0,1,2,6,0,00000000,1,000" "\x03\r\n"
    "\x02" "1234,0" "\x03\r\n";

}  // namespace

TEST(PortStatus, RequestsAndLanguages) {
    EXPECT_EQ(bytesOf(request(language::escpos)), std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12));
    EXPECT_EQ(bytesOf(request(language::zpl)), "~HS");
    struct { const char* text; std::optional<language> want; } cases[] = {
        {"escpos", language::escpos}, {"ESCPOS", language::escpos}, {"EscPos", language::escpos},
        {"zpl", language::zpl},       {"ZPL", language::zpl},       {"", std::nullopt},
        {"esc/pos", std::nullopt},    {"zpl ", std::nullopt},       {"zp", std::nullopt},
        {"snmp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(languageOf(c.text), c.want) << c.text;
}

TEST(PortStatus, EscposAnswersAndWhatTheySay) {
    struct { std::string in; std::size_t answers; std::string want; } cases[] = {
        // Healthy: 0x16 to n = 1 (drawer pin high), 0x12 to the others.
        {"\x16\x12\x12\x12", 4, R"({"ok":true,"state":"idle"})"},
        // The roll is gone: n = 2 says printing stopped at paper end, n = 4
        // the end sensor; offline while it lasts.
        {"\x1e\x32\x12\x72", 4, R"({"ok":true,"state":"down","problems":["offline","no paper"]})"},
        // Near end only.
        {"\x16\x12\x12\x1e", 4, R"({"ok":true,"state":"idle","problems":["low paper"]})"},
        // Cover open, offline.
        {"\x1e\x16\x12\x12", 4, R"({"ok":true,"state":"down","problems":["offline","door open"]})"},
        // Drawer open (pin 3 low), autocutter error, unrecoverable error.
        {"\x12\x52\x1a\x12", 4, R"({"ok":true,"state":"idle","problems":["drawer open","error"]})"},
        {"\x16\x12\x32\x12", 4, R"({"ok":true,"state":"idle","problems":["error"]})"},
        // Bytes that are not answers are skipped wherever they stand.
        {std::string("\x00\xff\x16OK\r\n\x12\x93\x12\x01\x12", 12), 4, R"({"ok":true,"state":"idle"})"},
        // Text can match too ("R" is 0x52): the reader cannot tell it from
        // an answer, which is why the ask drops what waits in the line
        // before it sends the requests.
        {"R\x16\x12\x12", 4, R"({"ok":true,"state":"idle","problems":["drawer open","door open"]})"},
        // Answers after the fourth are not read.
        {"\x16\x12\x12\x12\x1e\x1e", 4, R"({"ok":true,"state":"idle"})"},
        // Only some answers in: what they say.
        {"\x1e", 1, R"({"ok":true,"state":"down","problems":["offline"]})"},
        // None: no status.
        {"", 0, R"({"ok":false,"error":"no status"})"},
        {"hello \x80\x93\x13\x10", 0, R"({"ok":false,"error":"no status"})"},
    };
    for (const auto& c : cases) {
        reader r = fed(language::escpos, c.in);
        EXPECT_EQ(r.answers(), c.answers) << testing::PrintToString(c.in);
        EXPECT_EQ(r.complete(), c.answers == 4);
        EXPECT_EQ(outcome(r), c.want + "\n") << testing::PrintToString(c.in);
    }
}

TEST(PortStatus, ZplAnswersAndWhatTheySay) {
    auto one = [](const char* fields) { return std::string("\x02") + fields + "\x03\r\n"; };
    std::string two = one("001,0,0,0,1,2,6,0,00000000,1,000"), three = one("1234,0");
    struct { std::string in; std::size_t answers; std::string want; } cases[] = {
        {zplHealthy, 3, R"({"ok":true,"state":"idle"})"},
        // Paper out and paused (the first string), head up (the second).
        {one("030,1,1,1245,000,0,0,0,000,0,0,0") + one("001,0,1,0,1,2,6,0,00000000,1,000") + three, 3,
         R"({"ok":true,"state":"down","problems":["no paper","paused","head open"]})"},
        {one("030,0,0,1245,000,0,0,0,000,0,0,0") + one("001,0,0,1,1,2,6,0,00000000,1,000") + three, 3,
         R"({"ok":true,"state":"down","problems":["ribbon out"]})"},
        // Corrupt RAM, over temperature.
        {one("030,0,0,1245,000,0,0,0,000,1,0,1") + two + three, 3, R"({"ok":true,"state":"down","problems":["error"]})"},
        // Formats waiting, labels left in a batch: printing.
        {one("030,0,0,1245,002,0,0,0,000,0,0,0") + two + three, 3, R"({"ok":true,"state":"printing"})"},
        {one("030,0,0,1245,000,0,0,0,000,0,0,0") + one("001,0,0,0,1,2,6,0,00000012,1,000") + three, 3,
         R"({"ok":true,"state":"printing"})"},
        // Stale bytes first: noise, and a string cut off by a new STX.
        {std::string("\x00\xffREADY\r\n\x02" "030,1,1,12", 21) + zplHealthy, 3, R"({"ok":true,"state":"idle"})"},
        // Strings of the wrong form are skipped: fields that are not digits,
        // too few or too many, one empty, or the second before the first.
        {one("030,0,0,1245,000,0,0,0,000,0,0,x") + one("030,0,0,1245,000,0,0,0,000,0,0") +
             one("030,0,0,1245,000,0,0,0,000,0,0,0,0") + one("030,0,0,,000,0,0,0,000,0,0,0") + two + zplHealthy,
         3, R"({"ok":true,"state":"idle"})"},
        // A string longer than any status string is dropped.
        {"\x02" + std::string(200, '0') + "\x03" + zplHealthy, 3, R"({"ok":true,"state":"idle"})"},
        // A string without its ETX does not count.
        {one("030,1,0,1245,000,0,0,0,000,0,0,0") + "\x02" "001,0,1,0,1,2,6,0,00000000,1,000", 1,
         R"({"ok":true,"state":"down","problems":["no paper"]})"},
        // Silence, or nothing but noise: the silence status.
        {"", 0, R"({"ok":true,"state":"unknown","problems":["no answer"]})"},
        {"\x16\x12\x12\x12\x03\x03", 0, R"({"ok":true,"state":"unknown","problems":["no answer"]})"},
    };
    for (const auto& c : cases) {
        reader r = fed(language::zpl, c.in);
        EXPECT_EQ(r.answers(), c.answers) << testing::PrintToString(c.in);
        EXPECT_EQ(r.complete(), c.answers == 3);
        EXPECT_EQ(outcome(r), c.want + "\n") << testing::PrintToString(c.in);
    }
}

TEST(PortStatus, PiecesReadAsTheWhole) {
    std::string streams[] = {std::string("\x00\x16zz\x12\x12\x93\x12", 9), "\x01\x02" "9,9\x02" + zplHealthy};
    for (auto l : {language::escpos, language::zpl}) {
        for (const auto& s : streams) {
            reader whole = fed(l, s);
            for (std::size_t cut = 0; cut <= s.size(); ++cut) {
                reader parts(l);
                parts.feed(reinterpret_cast<const unsigned char*>(s.data()), cut);
                parts.feed(reinterpret_cast<const unsigned char*>(s.data()) + cut, s.size() - cut);
                EXPECT_EQ(parts.escposAnswers(), whole.escposAnswers());
                EXPECT_EQ(parts.zplAnswers(), whole.zplAnswers());
            }
        }
    }
    EXPECT_EQ(fed(language::zpl, streams[1]).answers(), 3u);
    EXPECT_EQ(fed(language::escpos, streams[0]).answers(), 4u);
}

TEST(JobReader, Ask) {
    struct { const char* body; bool has, bad; std::string ask; } cases[] = {
        {R"({"host":"10.0.0.1"})", false, false, ""},
        {R"({"ask":"escpos"})", true, false, "escpos"},
        {R"({"ASK":"ZPL"})", true, false, "ZPL"},
        {R"({"ask":null})", false, false, ""},
        {R"({"ask":""})", true, false, ""},
        {R"({"ask":1})", true, true, ""},
        {R"({"ask":["zpl"]})", true, true, ""},
        {R"({"ask":{"x":"zpl"}})", true, true, ""},
        {R"({"ask":"zpl","ask":true})", true, true, ""},
        {R"({"ask":true,"ask":"zpl"})", true, false, "zpl"},
        // Cut after 17 characters: longer than any language's name.
        {R"({"ask":"escposescposescposescpos"})", true, false, "escposescposescpo"},
    };
    for (const auto& c : cases) {
        job j = readJob(c.body);
        EXPECT_EQ(j.hasAsk, c.has) << c.body;
        EXPECT_EQ(j.askBad, c.bad) << c.body;
        EXPECT_EQ(j.ask, c.ask) << c.body;
    }
}

TEST(PortStatusCall, BadAskAndBadHostAreAnsweredAtOnce) {
    boost::asio::io_context ioc;
    bridge::calls calls(ioc);
    struct caller : bridge::caller {
        std::vector<std::string> answers;
        void reply(bridge::answer a) override { answers.push_back(a.json); }
        bool gone() override { return false; }
    };
    struct { std::string host, ask; bool bad; std::string want; } cases[] = {
        {"192.168.1.20", "pcl", false, R"({"ok":false,"error":"ask must be escpos or zpl"})"},
        {"192.168.1.20", "", false, R"({"ok":false,"error":"ask must be escpos or zpl"})"},
        {"192.168.1.20", "", true, R"({"ok":false,"error":"ask must be escpos or zpl"})"},
        {"8.8.8.8", "zpl", false, R"({"ok":false,"error":"no printer address"})"},
        {"", "escpos", false, R"({"ok":false,"error":"no printer address"})"},
    };
    for (const auto& k : cases) {
        auto c = std::make_shared<caller>();
        bridge::request r;
        r.method = "POST";
        r.path = "/status";
        r.body.host = k.host;
        r.body.hasAsk = true;
        r.body.askBad = k.bad;
        r.body.ask = k.ask;
        calls.handle(c, std::move(r));
        ioc.restart();
        ioc.poll();
        ASSERT_EQ(c->answers.size(), 1u) << k.ask;
        EXPECT_EQ(c->answers[0], k.want + "\n") << k.host << " " << k.ask;
    }
}
