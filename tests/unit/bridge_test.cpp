// Admission, time-outs, the JSON answers and the reading of request bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.hpp"
#include "platform.hpp"
#include "server.hpp"

using namespace dorvel;

TEST(Admission, HostValues) {
    struct { const char* host; bool ok; } cases[] = {
        {"127.0.0.1:9109", true}, {"localhost:9109", true}, {"127.0.0.1:1", true},
        {"localhost:65536999", true},
        {"localhost", false}, {"127.0.0.1", false}, {"127.0.0.1:", false},
        {"LOCALHOST:9109", false}, {"[::1]:9109", false}, {"192.168.1.5:9109", false},
        {"127.0.0.1:9109 ", false}, {"127.0.0.1:91a9", false}, {"x127.0.0.1:9109", false},
        {"127.0.0.1:9109\n", false}, {"127.0.0.1:９", false}, {"", false},
        {"127.0.0.1:9109:1", false}, {"localhost.:9109", false},
    };
    // Streaming the host after the check names the failing case in the test output, since the loop
    // otherwise gives no hint which row broke.
    for (const auto& c : cases) EXPECT_EQ(allowedHost(c.host), c.ok) << c.host;
}

TEST(Admission, Origins) {
    // Copied into a std::string so that near misses such as app + ":443" and app + "/" can be
    // built by concatenation. These show that the configured origin gets no optional default port
    // or path.
    std::string app = webAppOrigin;
    struct { std::string origin; bool ok; } cases[] = {
        {"http://localhost", true}, {"http://localhost:3000", true},
        {"http://127.0.0.1:8080", true}, {"http://shop-2.localhost:5173", true},
        {"http://a.localhost", true},
        {app, true},
        {"https://localhost:3000", false}, {"http://a.b.localhost", false},
        {"http://Localhost:3000", false}, {"http://192.168.1.9:8080", false},
        {"null", false}, {app + ":443", false}, {app + "/", false},
        {"http://localhost:", false}, {"http://.localhost", false},
        {"http://localhost.evil.com", false}, {"http://localhost:3000/", false},
        {"http://SHOP.localhost", false}, {"http://shop_1.localhost", false},
        {"http://127.0.0.1:80:80", false}, {"http://127.0.0.2:8080", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedOrigin(c.origin), c.ok) << c.origin;
    // A dot in the configured origin matches only a dot.
    std::string other = app;
    // The first dot is swapped for 'x' so that a matcher treating '.' as any character would
    // wrongly admit the result. If the configured origin has no dot, the check is skipped.
    auto dot = other.find('.');
    if (dot != std::string::npos) {
        other[dot] = 'x';
        EXPECT_FALSE(allowedOrigin(other)) << other;
    }
}

// Development origins (a development build's DORVEL_DEV_ORIGINS): each
// admitted exactly, nothing else with them; without them (this build's
// default) nothing changes.
TEST(Admission, DevelopmentOrigins) {
    // Two sample development origins: one with an explicit port, to show that neither the port nor
    // its absence is loosened.
    const std::vector<std::string> dev = {"https://staging.dorvel.example", "https://dev.local:8443"};
    const std::vector<std::string> none;
    // "with" is the verdict when the dev list above is passed to allowedOriginWith, and "without"
    // is the verdict when an empty list is passed. The fixed local origins pass in both columns.
    // The listed origins pass only in "with", and only verbatim: another scheme, port, case, path,
    // default port or subdomain all fail.
    struct { std::string origin; bool with, without; } cases[] = {
        {"https://staging.dorvel.example", true, false},
        {"https://dev.local:8443", true, false},
        {"https://dev.local", false, false},
        {"https://dev.local:8444", false, false},
        {"http://staging.dorvel.example", false, false},
        {"https://staging.dorvel.example/", false, false},
        {"https://staging.dorvel.example:443", false, false},
        {"https://Staging.dorvel.example", false, false},
        {"https://x.staging.dorvel.example", false, false},
        {webAppOrigin, true, true},
        {"http://localhost:3000", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowedOriginWith(c.origin, dev), c.with) << c.origin;
        EXPECT_EQ(allowedOriginWith(c.origin, none), c.without) << c.origin;
    }
#ifdef DORVEL_DEV_ORIGINS
    // A development build admits its list, each exactly.
    ASSERT_EQ(devOrigins(), splitOrigins(DORVEL_DEV_ORIGINS));
    // Guards the loop below, which would otherwise pass by checking nothing if the configured list
    // were empty.
    ASSERT_FALSE(devOrigins().empty());
    for (const auto& o : devOrigins()) {
        EXPECT_TRUE(allowedOrigin(o)) << o;
        // Even a listed origin is refused once a trailing slash is added.
        EXPECT_FALSE(allowedOrigin(o + "/")) << o;
    }
#else
    // This build was configured without any.
    EXPECT_TRUE(devOrigins().empty());
    // This origin appears only in the test's own list. allowedOrigin uses the build's list, which
    // is empty here, so the origin is refused.
    EXPECT_FALSE(allowedOrigin("https://staging.dorvel.example"));
#endif
    // Origins in the configured text are separated by whitespace, as the single space shows. An
    // empty text yields an empty list rather than one empty origin.
    EXPECT_EQ(splitOrigins("https://a.example https://b.example:8443"),
              (std::vector<std::string>{"https://a.example", "https://b.example:8443"}));
    EXPECT_TRUE(splitOrigins("").empty());
}

// A non-positive request gets a default: 8000 ms to print, 400 ms to find. Otherwise the value is
// clamped to [500, 30000] for printing and [100, 1500] for finding. For example, 250 gives 500 to
// print and 250 to find, and 45000 gives 30000 and 1500. The INT64 extremes show that clamping is
// done without overflow.
TEST(TimeOuts, ClampedTable) {
    struct { std::int64_t t; long print, find; } cases[] = {
        {0, 8000, 400}, {-5, 8000, 400}, {1, 500, 100}, {250, 500, 250}, {1200, 1200, 1200},
        {2000, 2000, 1500}, {45000, 30000, 1500}, {INT64_MIN, 8000, 400}, {INT64_MAX, 30000, 1500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printTimeout(c.t).count(), c.print) << c.t;
        EXPECT_EQ(findTimeout(c.t).count(), c.find) << c.t;
    }
}

TEST(Json, StringEscapes) {
    struct { std::string in, want; } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xff", R"("\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

// The answer always leads with "ok". "error" is written only when non-empty and "found" only when
// non-empty, and every answer ends with a newline.
TEST(Json, ResultForms) {
    result ok;
    ok.ok = true;
    EXPECT_EQ(resultJson(ok), "{\"ok\":true}\n");
    // A default result has ok false, so setting only the error yields "ok":false.
    result bad;
    bad.error = "no call /nope";
    EXPECT_EQ(resultJson(bad), "{\"ok\":false,\"error\":\"no call /nope\"}\n");
    result found;
    found.ok = true;
    found.found = {"10.0.0.2", "192.168.1.20"};
    EXPECT_EQ(resultJson(found), "{\"ok\":true,\"found\":[\"10.0.0.2\",\"192.168.1.20\"]}\n");
    // Error and found are not exclusive: both are written, error first, with ok still false.
    result both;
    both.error = "e";
    both.found = {"x"};
    EXPECT_EQ(resultJson(both), "{\"ok\":false,\"error\":\"e\",\"found\":[\"x\"]}\n");
    // The hello answer keeps its keys in a fixed order with the platform name from osName()
    // spliced in.
    EXPECT_EQ(helloJson(), std::string("{\"helper\":\"dorvel\",\"ok\":true,\"os\":\"") + osName() +
                               "\",\"version\":\"1.2.0\"}\n");
}

namespace {

// Turns the decoded job bytes into a string so they can be compared with text literals.
std::string bytes(const job& j) { return std::string(j.data.begin(), j.data.end()); }

}  // namespace

// Top-level keys match regardless of case (HOST, Port, TIMEOUTMS). An unknown key "x" is skipped
// whole, including the "host" nested inside its array, which must not overwrite the real host.
TEST(JobReader, FieldsAndCase) {
    job j = readJob(R"({"HOST":"192.168.1.20","Port":9100,"base64":"QUJD","TIMEOUTMS":250,"x":[1,{"host":"no"}]})");
    EXPECT_EQ(j.host, "192.168.1.20");
    EXPECT_EQ(j.port, 9100);
    EXPECT_EQ(j.timeoutMs, 250);
    EXPECT_TRUE(j.dataOk);
    EXPECT_EQ(bytes(j), "ABC");
}

// A value of the wrong JSON type zeroes only its own field, and the rest of the job is still read.
// Integer fields take only integer literals that fit int64: a string, 8000.5, 1e3 and
// 9223372036854775808 (one past INT64_MAX) all give 0, while INT64_MIN is kept. When a key
// repeats, a later wrong-typed value resets the field to 0, but null leaves the earlier 9100 in
// place. -0 reads as 0.
TEST(JobReader, WrongTypesLeaveTheFieldZero) {
    struct { const char* body; std::int64_t port, timeout; std::string host; } cases[] = {
        {R"({"port":"9100","timeoutMs":8000.5,"host":"h"})", 0, 0, "h"},
        {R"({"port":1e3,"timeoutMs":9223372036854775808,"host":1})", 0, 0, ""},
        {R"({"port":-9223372036854775808,"timeoutMs":true,"host":["a"]})", INT64_MIN, 0, ""},
        {R"({"port":9100,"port":{"a":1},"host":{"x":"y"}})", 0, 0, ""},
        {R"({"port":9100,"port":null})", 9100, 0, ""},
        {R"({"port":-0,"timeoutMs":250})", 0, 250, ""},
    };
    for (const auto& c : cases) {
        job j = readJob(c.body);
        EXPECT_EQ(j.port, c.port) << c.body;
        EXPECT_EQ(j.timeoutMs, c.timeout) << c.body;
        EXPECT_EQ(j.host, c.host) << c.body;
    }
}

// Anything that is not one complete JSON object gives an all-zero job, even when fields were read
// before the error. In the truncated and trailing-comma cases, the host seen first is dropped.
TEST(JobReader, WholeJobZero) {
    const char* bodies[] = {
        "", "not json", "[1,2]", "\"text\"", "42", "null",
        R"({"host":"192.168.1.20")",          // ends too early
        R"({"host":"192.168.1.20",})",        // trailing comma
        "{\"host\":\"a\xff\" ",               // incomplete with odd bytes
    };
    for (const char* b : bodies) {
        job j = readJob(b);
        EXPECT_TRUE(j.host.empty() && j.port == 0 && j.timeoutMs == 0 && !j.dataOk && j.data.empty()) << b;
    }
    // A value nested a million levels deep: no stack exhaustion, empty job.
    std::string deep = R"({"host":"10.0.0.1","x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    job j = readJob(deep);
    EXPECT_TRUE(j.host.empty());
}

// Parsing stops after the first complete object, so a second object and trailing garbage are
// ignored. Surrounding whitespace is allowed.
TEST(JobReader, OnlyTheFirstValueCounts) {
    job j = readJob(R"({"host":"10.0.0.1"} {"host":"10.0.0.2"} garbage)");
    EXPECT_EQ(j.host, "10.0.0.1");
    j = readJob("  {\"port\":9100}\n");
    EXPECT_EQ(j.port, 9100);
}

// The body is fed to jobReader in fixed-size pieces, then finish() is called, so that keys,
// strings, the JSON \r\n escape and the base64 quartets are cut at many places. The escape turns
// into CR LF, which the base64 decoder skips.
TEST(JobReader, SplitFeedingGivesTheSameJob) {
    std::string body = R"({"host":"192.168.1.20","base64":"SGVsbG8s\r\nIHdvcmxkIQ==","port":9100,"timeoutMs":1200})";
    job whole = readJob(body);
    ASSERT_TRUE(whole.dataOk);
    EXPECT_EQ(bytes(whole), "Hello, world!");
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
        jobReader r;
        for (std::size_t i = 0; i < body.size(); i += step)
            r.put(body.data() + i, std::min(step, body.size() - i));
        job j = r.finish();
        EXPECT_EQ(j.host, whole.host);
        EXPECT_EQ(bytes(j), bytes(whole)) << step;
        EXPECT_EQ(j.timeoutMs, 1200);
    }
}

// Only the standard alphabet is accepted, and padding is required: "QQ" and "QUI" fail. CR and LF
// are skipped anywhere, even between padding characters. Padding may appear only at the end, so
// data after it, excess padding, a space, the URL-safe - and _, and a lone character all fail.
// Empty text succeeds with no bytes.
TEST(Base64, StrictStandard) {
    struct { std::string in; bool ok; std::string out; } cases[] = {
        {"QQ==", true, "A"}, {"QUI=", true, "AB"}, {"QUJD", true, "ABC"},
        {"QUJD\r\nREVG", true, "ABCDEF"}, {"Q\nQ=\r\n=", true, "A"}, {"", true, ""},
        {"QQ", false, ""}, {"QUI", false, ""}, {"Q===", false, ""}, {"====", false, ""},
        {"QQ==QQ==", false, ""}, {"QQ=A", false, ""}, {"QU I=", false, ""}, {"QUI-", false, ""},
        {"QUI_", false, ""}, {"QQ===", false, ""}, {"A", false, ""}, {"+/+/", true, "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out;
        bool ok = decodeBase64(c.in, out);
        EXPECT_EQ(ok, c.ok) << c.in;
        // The output is compared only on success; these cases make no claim about its contents
        // after a failure.
        if (c.ok) EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
    }
}

// Long texts go through the bulk path; every way of cutting them into pieces
// (a quartet split between pieces, line breaks, a bad character far in)
// gives the bytes and the verdict of the whole text.
TEST(Base64, PiecesAgreeWithTheWholeText) {
    // 300 bytes is a multiple of 3, so the encoded text is 400 characters with no padding.
    std::vector<unsigned char> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    // Encodes each 3-byte group into 4 characters by hand, independently of the decoder under
    // test. For example, bytes 11, 48, 85 form v = 0x0B3055.
    for (std::size_t i = 0; i + 2 < data.size(); i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int k = 18; k >= 0; k -= 6) plain += alphabet[(v >> k) & 63];
    }
    std::string lines;
    // Splits into lines of 76 characters plus CRLF: 400 characters give five full lines and one of
    // 20.
    for (std::size_t i = 0; i < plain.size(); i += 76) lines += plain.substr(i, 76) + "\r\n";
    std::string bad = plain;
    // Position 250 lies deep in the text, so a bulk path that reads many characters at once must
    // still notice the bad one.
    bad[250] = '*';
    // plain + "QQ==" appends one padded quartet, so that decoding goes on past a long bulk run
    // into the padding handling.
    struct { std::string text; bool ok; } cases[] = {{plain, true}, {lines, true}, {bad, false}, {plain + "QQ==", true}};
    for (const auto& c : cases) {
        std::vector<unsigned char> whole;
        ASSERT_EQ(decodeBase64(c.text, whole), c.ok);
        // The padded case decodes to data plus one extra byte, so it is compared only with the
        // whole-text result below.
        if (c.ok && c.text != plain + "QQ==") EXPECT_EQ(whole, data);
        // Steps 1 to 41 cut the text at every offset within a quartet and across line breaks.
        for (std::size_t step = 1; step <= 41; ++step) {
            std::vector<unsigned char> out;
            // Odd steps pass 0 as the second constructor argument and even steps pass the expected
            // size. Both must give the same bytes and verdict.
            base64Decoder d(out, step % 2 ? 0 : whole.size());
            // string_view::substr clamps the last piece to what is left of the text.
            for (std::size_t i = 0; i < c.text.size(); i += step) d.put(std::string_view(c.text).substr(i, step));
            EXPECT_EQ(d.finish(), c.ok) << step;
            if (c.ok) EXPECT_EQ(out, whole) << step;
        }
    }
}

// Every byte that is not in the alphabet, at every place of a block that the
// wide steps decode, stops them and fails the text; a line break is skipped.
TEST(Base64, EveryOtherByteAnywhereInABlockFails) {
    std::string text;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 192 characters are 48 quartets, or 144 bytes. Since 7 is coprime with 64, each run of 64
    // uses every alphabet character once.
    for (int i = 0; i < 192; ++i) text += alphabet[(i * 7 + 3) % 64];
    std::vector<unsigned char> want;
    ASSERT_TRUE(decodeBase64(text, want));
    for (int c = 0; c < 256; ++c) {
        // The string_view stops at the terminating NUL, so byte 0 counts as outside the alphabet
        // and is tested. The same holds for '=', which must fail when it appears mid-text.
        if (std::string_view(alphabet).find(static_cast<char>(c)) != std::string_view::npos) continue;
        // The offsets cover the first character, 31/32 and 63 (around block edges), and 100
        // (mid-block).
        for (std::size_t at : {0u, 5u, 31u, 32u, 47u, 63u, 100u}) {
            std::string bad = text;
            bad.insert(at, 1, static_cast<char>(c));
            std::vector<unsigned char> got;
            // CR and LF are the only non-alphabet bytes that are skipped. Every other byte must
            // fail, and a skipped one must leave the output unchanged.
            bool skipped = c == '\r' || c == '\n';
            EXPECT_EQ(decodeBase64(bad, got), skipped) << c << " at " << at;
            if (skipped) EXPECT_EQ(got, want) << c << " at " << at;
        }
    }
}

TEST(JobReader, Base64ThatIsNotAStringOrBroken) {
    // A number under "base64" sets dataOk false.
    EXPECT_FALSE(readJob(R"({"base64":42})").dataOk);
    // Unpadded text is a decode failure: dataOk is false and no partial bytes are kept.
    EXPECT_FALSE(readJob(R"({"base64":"QQ"})").dataOk);
    EXPECT_TRUE(readJob(R"({"base64":"QQ"})").data.empty());
    job j = readJob(R"({"base64":"QQ==","BASE64":"QUI="})");  // the last one wins
    EXPECT_TRUE(j.dataOk);
    EXPECT_EQ(bytes(j), "AB");
    // JSON escapes inside the text are read before decoding.
    j = readJob(R"({"base64":"Q\u0051=="})");
    EXPECT_EQ(bytes(j), "A");
}
