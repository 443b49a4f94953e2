/*
 * Checks the hashing, job id, printer key, job memory, printer line and body reader code through
 * their public calls, against expected values written out in each test. hex and sumOf turn inputs
 * and digests into strings and sums the tables can compare. The job memory never reads a clock:
 * each add and look gets a time built from the fixed t0, so expiry is tested by passing later
 * times. lineRecorder stands in for print jobs, so a test decides when each job ends and watches
 * what the lines start next.
 */
#include <algorithm>
// Job ids and the printers' lines: SHA-256, the job id rule, printer keys,
// what the job memory keeps and for how long, the order in which a printer's
// jobs go out, and how the body reader takes "jobId".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common.hpp"
#include "jobs.hpp"
#include "printer.hpp"
#include "server.hpp"

using namespace dorvel;

namespace {

// Two lowercase hex digits per byte, high nibble first, so a byte 0xba becomes "ba", matching the
// tables.
std::string hex(const digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

digest sumOf(const std::string& s) {
    return sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

result outcome(bool ok, const char* error) {
    result r;
    r.ok = ok;
    r.error = error;
    return r;
}

using clk = jobMemory::clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using seen = jobMemory::seen;

// A fixed point, so every time passed to the job memory is an exact offset from it and nothing
// rests on the real clock.
const clk::time_point t0 = clk::time_point{} + std::chrono::hours(1);

}  // namespace

namespace dorvel {
// Defined in namespace dorvel so gtest finds it by argument-dependent lookup and prints seen
// values by name in failure messages.
void PrintTo(jobMemory::seen s, std::ostream* os) {
    *os << (s == jobMemory::seen::no ? "no" : s == jobMemory::seen::same ? "same" : "other");
}
}  // namespace dorvel

// ---- SHA-256 -------------------------------------------------------------------

TEST(Sha256, KnownVectors) {
    struct { std::string in, want; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sumOf(c.in)), c.want) << c.in.size() << " bytes";
}

// Lengths around the block edges, where the padding takes one block or two.
// The values are Python's hashlib.sha256 of the bytes (i * 7 + 3) & 0xff.
TEST(Sha256, BlockEdges) {
    // SHA-256 padding adds a 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte
    // block (55 + 1 + 8 = 64) while 56 need two; 119 and 120 make the same split at the second
    // block, and 64 and 128 fill whole blocks.
    struct { std::size_t n; const char* want; } cases[] = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {129, "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> data(c.n);
        // The cast keeps the low 8 bits, so i = 40 gives 283, stored as 27.
        for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
        EXPECT_EQ(hex(sha256(data.data(), data.size())), c.want) << c.n << " bytes";
    }
}

// ---- job ids and printers --------------------------------------------------------

TEST(JobId, Rule) {
    // The table expects 1 to 64 characters drawn only from ASCII letters, digits, '.', '_', ':'
    // and '-'; a 65th character, other punctuation, whitespace, an inner NUL or a byte outside
    // ASCII fails. The NUL row passes length 3 so the byte is not cut off.
    struct { std::string id; bool ok; } cases[] = {
        {"a", true}, {"order-17", true}, {"AZaz09._:-", true}, {"2024-06-01T10:00:00.123Z", true},
        {std::string(64, 'x'), true},
        {"", false}, {std::string(65, 'x'), false}, {std::string(1000, 'x'), false},
        {"a b", false}, {"a/b", false}, {"a+b", false}, {"a,b", false}, {"a\"b", false}, {"a;b", false},
        {"a@b", false}, {"a[b", false}, {"a`b", false}, {"a{b", false}, {"a~b", false}, {"a\tb", false},
        {std::string("a\0b", 3), false}, {"caf\xC3\xA9", false}, {"a\x7f", false}, {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validJobId(c.id), c.ok) << c.id;
}

TEST(PrinterKey, MappedFormIsThePlainAddress) {
    struct { const char* a; const char* b; bool same; } cases[] = {
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::FFFF:192.168.1.20", "192.168.1.20", true},
        {"0:0:0:0:0:ffff:c0a8:0114", "192.168.1.20", true},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
        {"::10.0.0.1", "10.0.0.1", false},  // IPv4-compatible, not mapped
    };
    // Keys must match for the IPv4-mapped form in any letter case and when fully written out,
    // while the IPv4-compatible "::" form stays a different key; the mapped form's key is the
    // plain dotted address.
    for (const auto& c : cases) EXPECT_EQ(printerKey(c.a) == printerKey(c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(printerKey("::ffff:10.0.0.1"), "10.0.0.1");
}

// ---- the job memory ------------------------------------------------------------

TEST(JobMemory, SameOtherOrNo) {
    jobMemory m;
    digest a = sumOf("receipt 1"), b = sumOf("receipt 2");
    auto e = m.add("job-1", "10.0.0.1", a, t0);
    // look is expected to say same only when id, printer and digest all match, other when the id
    // is known but either differs, and no for an unknown id.
    struct { const char* id; const char* printer; digest sum; seen want; } cases[] = {
        {"job-1", "10.0.0.1", a, seen::same},
        {"job-1", "10.0.0.2", a, seen::other},
        {"job-1", "10.0.0.1", b, seen::other},
        {"job-1", "10.0.0.2", b, seen::other},
        {"job-2", "10.0.0.1", a, seen::no},
    };
    // While the first job prints, and after it has printed.
    for (bool ended : {false, true}) {
        // Ending with remember true keeps the entry, so the second pass must give the same answers
        // as while it printed.
        if (ended) m.end(e, outcome(true, ""), true);
        for (const auto& c : cases)
            EXPECT_EQ(m.look(c.id, c.printer, c.sum, t0 + seconds(1)), c.want) << c.id << " " << c.printer << " " << ended;
    }
    auto found = m.find("job-1");
    ASSERT_EQ(found, e);
    EXPECT_TRUE(found->ended);
    EXPECT_TRUE(found->outcome.ok);
    EXPECT_EQ(m.find("job-2"), nullptr);
}

TEST(JobMemory, NotRememberedIsForgottenAndWaitersGetTheOutcome) {
    // end calls each waiter in the order added, with the outcome; remember false then drops the
    // entry, so look says no and size is 0.
    for (bool remember : {true, false}) {
        jobMemory m;
        digest a = sumOf("label");
        auto e = m.add("job-1", "10.0.0.1", a, t0);
        std::vector<std::string> got;
        e->waiting.push_back([&](const result& r) { got.push_back("1 " + r.error); });
        e->waiting.push_back([&](const result& r) { got.push_back("2 " + r.error); });
        m.end(e, outcome(false, "refused"), remember);
        EXPECT_EQ(got, (std::vector<std::string>{"1 refused", "2 refused"})) << remember;
        EXPECT_EQ(m.look("job-1", "10.0.0.1", a, t0 + seconds(1)), remember ? seen::same : seen::no) << remember;
        EXPECT_EQ(m.size(), remember ? 1u : 0u);
    }
}

TEST(JobMemory, TenMinutes) {
    jobMemory m;
    digest a = sumOf("label");
    m.end(m.add("job-1", "10.0.0.1", a, t0), outcome(true, ""), true);
    // The entry is expected to last past ten minutes minus one second after t0, the time given to
    // add, and to be gone at ten minutes plus one second; that late look also removes it, as size
    // then shows.
    EXPECT_EQ(m.look("job-1", "10.0.0.1", a, t0 + minutes(10) - seconds(1)), seen::same);
    EXPECT_EQ(m.look("job-1", "10.0.0.1", a, t0 + minutes(10) + seconds(1)), seen::no);
    EXPECT_EQ(m.size(), 0u);
}

// A job that has ended is forgotten after its 10 minutes even when an older
// job is still waiting for its printer.
TEST(JobMemory, TenMinutesBehindAJobStillPrinting) {
    jobMemory m;
    digest a = sumOf("label"), b = sumOf("other label");
    auto stuck = m.add("job-1", "10.0.0.1", a, t0);
    m.end(m.add("job-2", "10.0.0.1", a, t0 + seconds(1)), outcome(true, ""), true);
    // At 20 minutes job-2 is gone whatever the digest, though job-1, added before it, has not
    // ended.
    EXPECT_EQ(m.look("job-2", "10.0.0.1", a, t0 + minutes(20)), seen::no);
    EXPECT_EQ(m.look("job-2", "10.0.0.1", b, t0 + minutes(20)), seen::no);
    m.end(stuck, outcome(true, ""), true);
}

TEST(JobMemory, AtMostTenThousandOldestFirst) {
    jobMemory m;
    digest a = sumOf("label"), b = sumOf("other label");
    const std::string p = "10.0.0.1";
    auto first = m.add("job-0", p, a, t0);  // still printing
    // job-0 stays running while 10000 more jobs are added and ended, each 1 ms apart, making 10001
    // adds in all.
    for (int i = 1; i <= 10000; ++i) m.end(m.add("job-" + std::to_string(i), p, a, t0 + milliseconds(i)), outcome(true, ""), true);
    // The last add is at t0 + 10 s, so at t0 + 11 s every entry is well inside ten minutes and
    // only the count limit can forget anything.
    auto now = t0 + seconds(11);
    EXPECT_EQ(m.size(), 10000u);
    // The oldest entry is dropped first even though job-0 has not ended.
    EXPECT_EQ(m.look("job-0", p, a, now), seen::no);
    EXPECT_EQ(m.look("job-1", p, a, now), seen::same);
    EXPECT_EQ(m.look("job-10000", p, a, now), seen::same);
    // The id is used again; the forgotten first job then ends without
    // reaching its printer, which must not forget the new one.
    auto again = m.add("job-0", p, b, now);
    // Adding a new job-0 at the limit pushed out job-1, now the oldest.
    EXPECT_EQ(m.look("job-1", p, a, now), seen::no);
    m.end(first, outcome(false, "refused"), false);
    // Ending the old job-0 entry without remembering must leave the newer entry under the same id,
    // and size stays at the limit.
    EXPECT_EQ(m.look("job-0", p, b, now), seen::same);
    EXPECT_EQ(m.size(), 10000u);
    m.end(again, outcome(true, ""), true);
}

// ---- the printers' lines -------------------------------------------------------

namespace {

// Jobs that note when they start and either hold on to their done function
// (ended later by the test) or end at once, inside start.
struct lineRecorder {
    // Start order of every job, and the done function of each held job by name, kept until
    // end(name) calls it.
    std::vector<std::string> started;
    std::map<std::string, std::function<void()>> done;

    printerLines::runFn held(const std::string& name) {
        return [this, name](std::function<void()> d) {
            started.push_back(name);
            done[name] = std::move(d);
        };
    }
    printerLines::runFn quick(const std::string& name) {
        return [this, name](std::function<void()> d) {
            started.push_back(name);
            d();
        };
    }
    // The entry is moved out and erased before the call, since calling it may start the next held
    // job, which stores its own entry; done.at throws if the name is not held.
    void end(const std::string& name) {
        auto d = std::move(done.at(name));
        done.erase(name);
        d();
    }
};

using names = std::vector<std::string>;

}  // namespace

// start runs a job at once on a free printer and queues the rest; waiting counts only queued jobs,
// not the running one, and each end starts the next in the order given.
TEST(PrinterLines, OneAtATimeInOrder) {
    printerLines lines;
    lineRecorder r;
    lines.start("p", r.held("a"));
    lines.start("p", r.held("b"));
    lines.start("p", r.held("c"));
    EXPECT_EQ(r.started, names{"a"});
    EXPECT_EQ(lines.waiting("p"), 2u);
    r.end("a");
    EXPECT_EQ(r.started, (names{"a", "b"}));
    EXPECT_EQ(lines.waiting("p"), 1u);
    r.end("b");
    EXPECT_EQ(r.started, (names{"a", "b", "c"}));
    EXPECT_EQ(lines.waiting("p"), 0u);
    r.end("c");
    lines.start("p", r.held("d"));  // a free printer: at once
    EXPECT_EQ(r.started, (names{"a", "b", "c", "d"}));
    r.end("d");
}

// A job that calls done inside start frees the printer before start returns, so the next start
// also runs at once and nothing is left waiting.
TEST(PrinterLines, JobThatEndsInsideStart) {
    printerLines lines;
    lineRecorder r;
    lines.start("p", r.quick("a"));
    lines.start("p", r.quick("b"));
    EXPECT_EQ(r.started, (names{"a", "b"}));
    EXPECT_EQ(lines.waiting("p"), 0u);
    lines.start("p", r.held("c"));
    lines.start("p", r.quick("d"));
    lines.start("p", r.held("e"));
    lines.start("p", r.quick("f"));
    EXPECT_EQ(r.started, (names{"a", "b", "c"}));
    r.end("c");  // d runs and ends, then e starts and holds the printer
    EXPECT_EQ(r.started, (names{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(lines.waiting("p"), 1u);
    r.end("e");
    EXPECT_EQ(r.started, (names{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(lines.waiting("p"), 0u);
    lines.start("p", r.quick("g"));
    EXPECT_EQ(r.started.back(), "g");
}

// Each printer string has its own line, so two printers print at the same time.
TEST(PrinterLines, PrintersAreIndependent) {
    printerLines lines;
    lineRecorder r;
    lines.start("10.0.0.1", r.held("a"));
    lines.start("10.0.0.2", r.held("b"));
    lines.start("10.0.0.1", r.held("c"));
    EXPECT_EQ(r.started, (names{"a", "b"}));
    r.end("b");  // the other printer's end does not move this line
    EXPECT_EQ(r.started, (names{"a", "b"}));
    EXPECT_EQ(lines.waiting("10.0.0.1"), 1u);
    EXPECT_EQ(lines.waiting("10.0.0.2"), 0u);
    r.end("a");
    EXPECT_EQ(r.started, (names{"a", "b", "c"}));
    r.end("c");
}

TEST(PrinterLines, WaitingJobsLeaveOrAreDropped) {
    printerLines lines;
    lineRecorder r;
    std::vector<std::string> dropped;
    auto drop = [&](const std::string& name) { return [&dropped, name] { dropped.push_back(name); }; };
    // start takes a third function, called if the job is dropped, and returns a handle that cancel
    // takes.
    auto a = lines.start("p", r.held("a"), drop("a"));
    auto b = lines.start("p", r.held("b"), drop("b"));
    lines.start("p", r.held("c"), drop("c"));
    lines.start("q", r.held("d"), drop("d"));
    lines.start("q", r.held("e"), drop("e"));
    EXPECT_FALSE(lines.cancel("p", a));  // already printing
    // cancel succeeds only for a queued job and only once, and, as dropped shows later, it does
    // not call the job's drop function.
    EXPECT_TRUE(lines.cancel("p", b));
    EXPECT_FALSE(lines.cancel("p", b));
    EXPECT_EQ(lines.waiting("p"), 1u);
    // Quitting: the jobs that have not started are dropped, the running
    // ones go on and end as usual.
    EXPECT_EQ(lines.dropAll(), 2u);
    // dropAll dropped c on p and e on q, calling each drop function; their order across printers
    // is not relied on, hence the sort.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (names{"c", "e"}));
    EXPECT_EQ(r.started, (names{"a", "d"}));
    r.end("a");
    r.end("d");
    EXPECT_EQ(r.started, (names{"a", "d"}));
    EXPECT_EQ(lines.waiting("p") + lines.waiting("q"), 0u);
}

TEST(Sha256, PiecesGiveTheWholeDigest) {
    std::vector<unsigned char> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    digest whole = sha256(data.data(), data.size());
    // Piece sizes below, at and above the 64-byte block, and uneven ones, so pieces split blocks
    // at many points.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        sha256Stream s;
        // min takes the remainder for the last piece; with 63-byte pieces, 15 full pieces cover
        // 945 bytes and the last has 55.
        for (std::size_t i = 0; i < data.size(); i += piece)
            s.update(data.data() + i, std::min(piece, data.size() - i));
        EXPECT_EQ(s.finish(), whole) << piece;
    }
}

// ---- "jobId" in the body ---------------------------------------------------------

TEST(JobReader, JobIdTable) {
    const std::string id64(64, 'k');
    const std::string id70 = "0123456789" + std::string(60, 'z');
    struct { std::string body; bool has, bad; std::string id; } cases[] = {
        {R"({"host":"10.0.0.1"})", false, false, ""},
        {R"({"jobId":"order-17:a_b.c"})", true, false, "order-17:a_b.c"},
        {R"({"JOBID":"x"})", true, false, "x"},
        {R"({"jobid":"x"})", true, false, "x"},
        {R"({"JoBiD":"x"})", true, false, "x"},
        {R"({"jobId":"A\u0042"})", true, false, "AB"},
        {R"({"jobId":null})", false, false, ""},
        {R"({"jobId":""})", true, false, ""},
        {R"({"jobId":42})", true, true, ""},
        {R"({"jobId":-1})", true, true, ""},
        {R"({"jobId":4.5})", true, true, ""},
        {R"({"jobId":18446744073709551615})", true, true, ""},
        {R"({"jobId":true})", true, true, ""},
        {R"({"jobId":{"id":"x"}})", true, true, ""},
        {R"({"jobId":["x"]})", true, true, ""},
        {R"({"x":{"jobId":"inner"}})", false, false, ""},
        {R"({"jobId":")" + id64 + R"("})", true, false, id64},
    };
    for (const auto& c : cases) {
        job j = readJob(c.body);
        EXPECT_EQ(j.hasJobId, c.has) << c.body;
        EXPECT_EQ(j.jobIdBad, c.bad) << c.body;
        EXPECT_EQ(j.jobId, c.id) << c.body;
    }
    // Too long: kept only as far as it takes to tell, whole or in pieces.
    std::string body = R"({"host":"10.0.0.1","jobId":")" + id70 + R"("})";
    // id70 is 70 characters; the reader is expected to keep exactly 65, one more than validJobId
    // allows, taken from the start of the value.
    std::string huge = R"({"jobId":")" + std::string(100000, 'y') + R"("})";
    for (const std::string* b : {&body, &huge}) {
        // Step 0 means the whole body through readJob; other steps feed jobReader in pieces of
        // that size, including one byte at a time.
        for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(4096)}) {
            job j;
            if (step == 0) {
                j = readJob(*b);
            } else {
                jobReader r;
                for (std::size_t i = 0; i < b->size(); i += step) r.put(b->data() + i, std::min(step, b->size() - i));
                j = r.finish();
            }
            EXPECT_TRUE(j.hasJobId) << step;
            EXPECT_FALSE(validJobId(j.jobId)) << step;
            EXPECT_GT(j.jobId.size(), 64u) << step;
            EXPECT_LE(j.jobId.size(), 65u) << step;
            // 9 is the length of the text from the key's opening quote through the value's opening
            // quote, so the kept id must be the value's own first characters.
            EXPECT_EQ(j.jobId, b->substr(b->find("\"jobId\":\"") + 9, j.jobId.size())) << step;
        }
    }
}
