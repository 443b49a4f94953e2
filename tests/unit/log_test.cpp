// A caller's text in the log, the refusal lines' limit, and the log file's
// running limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common.hpp"
#include "diskwriter.hpp"
#include "log.hpp"
#include "platform.hpp"

using namespace dorvel;
using namespace std::chrono_literals;

namespace {

std::string rep(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string ellipsis = "\xE2\x80\xA6";

// ---- a log file of the test's own ------------------------------------------------

struct fileContent {
    std::string text;
    std::string older;       // what the older copy holds
    std::string olderPath;   // where it was moved, the last time
    int moves = 0;
    bool moveWorks = true;
};

class fakeFile : public appendFile {
public:
    explicit fakeFile(std::shared_ptr<fileContent> c) : c_(std::move(c)) {}
    bool write(const char* data, std::size_t size) override {
        c_->text.append(data, size);
        return true;
    }
    bool moveAside(const std::string& olderPath) override {
        ++c_->moves;
        if (!c_->moveWorks) return false;
        c_->older = std::move(c_->text);
        c_->text.clear();
        c_->olderPath = olderPath;
        return true;
    }

private:
    std::shared_ptr<fileContent> c_;
};

// Puts a fake file in front of the log, with standard error silenced, for
// the life of the object.
class capturedLog {
public:
    explicit capturedLog(std::uint64_t sizeAtOpen = 0) : c(std::make_shared<fileContent>()) {
        std::fflush(stderr);
        savedErr_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
        setLogFile(std::make_unique<fakeFile>(c), sizeAtOpen, "older.log");
    }
    ~capturedLog() {
        setLogFile(nullptr, 0, "");
        ::dup2(savedErr_, 2);
        ::close(savedErr_);
    }
    // Waits for the lines handed in so far.
    void flush() { flushDisk(60s); }
    // The messages written since the last call, without date and time.
    std::vector<std::string> take() {
        flush();
        std::vector<std::string> out;
        std::size_t start = taken_;
        for (std::size_t nl; (nl = c->text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(c->text.substr(start + 20, nl - start - 20));
        taken_ = start;
        return out;
    }

    std::shared_ptr<fileContent> c;

private:
    int savedErr_;
    std::size_t taken_ = 0;
};

}  // namespace

// ---- a caller's text --------------------------------------------------------------

TEST(CallerText, EscapesWhatCannotBeSeenOrCouldBreakTheLine) {
    // quoted "" means the text in quotes.
    struct { std::string in, text, quoted; } cases[] = {
        {"", "", ""},
        {"/hello", "/hello", ""},
        {"/print?x=1&y=%20", "/print?x=1&y=%20", ""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8", ""},
        {R"(a"b\c)", R"(a"b\c)", R"("a\"b\\c")"},
        // ASCII controls and DEL
        {"a\nb", R"(a\nb)", ""},
        {"\r\t\a\b\f\v", R"(\r\t\a\b\f\v)", ""},
        {std::string("\0\x01\x1b\x1f\x7f", 5), R"(\x00\x01\x1b\x1f\x7f)", ""},
        // C1 controls, next-line among them
        {"\xC2\x80\xC2\x85\xC2\x9F", R"(\u0080\u0085\u009f)", ""},
        {"\xC2\xA0", "\xC2\xA0", ""},  // a no-break space can be seen: it stays
        // line and paragraph separators
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)", ""},
        // bidirectional controls
        {"\xD8\x9C", R"(\u061c)", ""},
        {"\xE2\x80\x8E\xE2\x80\x8F", R"(\u200e\u200f)", ""},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", R"(\u202a\u202b\u202c\u202d\u202e)", ""},
        {"/x\xE2\x80\xAEgpj.exe", R"(/x\u202egpj.exe)", ""},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"(\u2066\u2067\u2068\u2069)", ""},
        // zero-width and invisible format characters
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D", R"(\u200b\u200c\u200d)", ""},
        {"\xE2\x81\xA0\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA3\xE2\x81\xA4", R"(\u2060\u2061\u2062\u2063\u2064)", ""},
        {"\xEF\xBB\xBF\xC2\xAD", R"(\ufeff\u00ad)", ""},
        {"\xF3\xA0\x81\x81", R"(\U000e0041)", ""},  // a tag: invisible ASCII
        // bytes that are not UTF-8: each on its own
        {"a\xff" "b", R"(a\xffb)", ""},
        {"\x80", R"(\x80)", ""},
        {"\xC0\x80", R"(\xc0\x80)", ""},              // overlong
        {"\xE2\x80", R"(\xe2\x80)", ""},              // cut short
        {"\xED\xA0\x80", R"(\xed\xa0\x80)", ""},      // a surrogate
        {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)", ""},  // above U+10FFFF
        {"\xE2\x80\xAE\xFF\"", R"(\u202e\xff")", R"("\u202e\xff\"")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(callerText(c.in), c.text) << c.in;
        EXPECT_EQ(callerQuoted(c.in), c.quoted.empty() ? "\"" + c.text + "\"" : c.quoted) << c.in;
    }
}

TEST(CallerText, PrintableAsciiStaysAndEveryAsciiControlIsEscaped) {
    std::string printable;
    for (char c = 0x20; c < 0x7f; ++c) printable += c;
    EXPECT_EQ(callerText(printable), printable);
    std::string quoted = printable;
    quoted.replace(quoted.find('\\'), 1, "\\\\");
    quoted.replace(quoted.find('"'), 1, "\\\"");
    EXPECT_EQ(callerQuoted(printable), "\"" + quoted + "\"");
    const char* named[] = {"\\x00", "\\x01", "\\x02", "\\x03", "\\x04", "\\x05", "\\x06", "\\a",
                           "\\b",   "\\t",   "\\n",   "\\v",   "\\f",   "\\r",   "\\x0e", "\\x0f"};
    for (int b = 0; b < 0x20; ++b) {
        std::string want = b < 16 ? named[b] : (b < 0x1a ? "\\x1" + std::string(1, char('0' + b - 16))
                                                          : "\\x1" + std::string(1, char('a' + b - 0x1a)));
        EXPECT_EQ(callerQuoted(std::string(1, static_cast<char>(b))), "\"" + want + "\"") << b;
    }
    EXPECT_EQ(callerQuoted("\x7f"), R"("\x7f")");
    for (std::string s : {"http://evil.example", "127.0.0.1:9109", "", "null", "http://localhost:3000/app"})
        EXPECT_EQ(callerQuoted(s), "\"" + s + "\"") << s;
}

TEST(CallerText, CutAfter200CharactersNeverInsideOne) {
    const std::string a199 = rep("a", 199), a200 = rep("a", 200);
    struct { std::string in, text; } cases[] = {
        {a200, a200},
        {a200 + "b", a200 + ellipsis},
        {rep("x", 15000), rep("x", 200) + ellipsis},
        {a199 + "\xC3\xA9", a199 + "\xC3\xA9"},                          // 200 characters, 201 bytes
        {a199 + "\xC3\xA9" "b", a199 + "\xC3\xA9" + ellipsis},           // the last one kept whole
        {a200 + "\xC3\xA9", a200 + ellipsis},                             // nothing of it left over
        {a199 + "\xF0\x9F\x96\xA8\xF0\x9F\x96\xA8", a199 + "\xF0\x9F\x96\xA8" + ellipsis},
        {a199 + "\xE2\x80\xAE" "b", a199 + R"(\u202e)" + ellipsis},    // an escape kept whole
        {a199 + "\n\n", a199 + R"(\n)" + ellipsis},
        {a199 + "\xE2\x80", a199 + R"(\xe2)" + ellipsis},              // a stray byte is one character
    };
    for (const auto& c : cases) EXPECT_EQ(callerText(c.in), c.text) << c.in.size() << " bytes";
}

// Escapes take up to ten bytes each: the text is also cut before the
// escaped output would pass 256 bytes, never inside an escape or character.
TEST(CallerText, CutBefore256BytesOfEscapedOutput) {
    static_assert(callerTextBytes == 256 && callerTextLimit == 200);
    struct { std::string in, text; } cases[] = {
        // a path of 210 escaped characters: 64 of four bytes fill the 256
        {"/" + rep("\xff", 209), "/" + rep(R"(\xff)", 63) + ellipsis},
        {rep("\xff", 210), rep(R"(\xff)", 64) + ellipsis},
        {rep("\xff", 64), rep(R"(\xff)", 64)},                          // exactly 256: no cut
        {rep("\xE2\x80\xA8", 201), rep(R"(\u2028)", 42) + ellipsis},  // 252 bytes, the next would make 258
        {rep("\xF3\xA0\x81\x81", 30), rep(R"(\U000e0041)", 25) + ellipsis},
        {rep("\xC3\xA9", 129), rep("\xC3\xA9", 128) + ellipsis},         // printable, two bytes each
        {rep("\xF0\x9F\x96\xA8", 65), rep("\xF0\x9F\x96\xA8", 64) + ellipsis},
        {rep("a", 253) + "\n", rep("a", 200) + ellipsis},                 // 200 characters come first
        {rep("\xC3\xA9", 127) + "\n", rep("\xC3\xA9", 127) + R"(\n)"},     // exactly 256 with the escape
        {rep("\xC3\xA9", 127) + "\t\n", rep("\xC3\xA9", 127) + R"(\t)" + ellipsis},
        {rep("\xC3\xA9", 126) + "a\n", rep("\xC3\xA9", 126) + R"(a\n)"},   // 255 bytes: fits whole
    };
    for (const auto& c : cases) {
        std::string got = callerText(c.in);
        EXPECT_EQ(got, c.text) << c.in.size() << " bytes in";
        std::string body = got.size() >= 3 && got.compare(got.size() - 3, 3, ellipsis) == 0
                               ? got.substr(0, got.size() - 3)
                               : got;
        EXPECT_LE(body.size(), callerTextBytes);
    }
    // In quotes the backslash before a quote counts; the quotes do not.
    EXPECT_EQ(callerQuoted(rep("\"", 201)), "\"" + rep(R"(\")", 128) + ellipsis + "\"");
    EXPECT_EQ(callerQuoted(rep("\\", 128)), "\"" + rep(R"(\\)", 128) + "\"");
}

// ---- the refusal lines ------------------------------------------------------------

namespace {

const std::string refusedLine = R"(refused GET /p from "http://evil.example" at "127.0.0.1:9109")";

struct step {
    int ms;                          // since the start of the case
    bool tick;                       // a tick, or else a refusal of GET /p
    std::vector<std::string> lines;  // what this step writes
};

std::vector<step> refusals(int from, int count, int everyMs, int linesWritten) {
    std::vector<step> out;
    for (int i = 0; i < count; ++i)
        out.push_back({from + i * everyMs, false,
                       i < linesWritten ? std::vector<std::string>{refusedLine} : std::vector<std::string>{}});
    return out;
}

std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(RefusalLog, ABurstOfSixtyThenTenLinesASecondAndTheRestCounted) {
    static_assert(refusalBurst == 60 && refusalLinesPerSecond == 10);
    const std::string more1 = "refused 1 more requests";
    const std::vector<std::string> more1AndLine = {more1, refusedLine};

    // After a burst at 0 ms: a refusal every 50 ms up to 2 s; a line at each
    // tenth of a second, each after the count of the one refusal before it.
    std::vector<step> refill = refusals(0, 60, 0, 60);
    for (int ms = 50; ms <= 2000; ms += 50)
        refill.push_back({ms, false, ms % 100 == 0 ? more1AndLine : std::vector<std::string>{}});

    struct { const char* name; std::vector<step> steps; } cases[] = {
        {"a tick with nothing counted writes nothing", {{0, true, {}}, {1000, true, {}}}},
        {"60 at one moment: all written; the 61st is counted and comes at the tick after a tenth of a second",
         refusals(0, 61, 0, 60) +
             std::vector<step>{{50, true, {}}, {99, true, {}}, {100, true, {more1}}, {1000, true, {}}}},
        {"60 spread over 60 ms: all written; one more within the tenth of a second is counted",
         refusals(0, 60, 1, 60) + std::vector<step>{{60, false, {}}, {100, false, more1AndLine}}},
        {"the next refusal after a burst writes the count first, and takes the bucket's one line",
         refusals(0, 63, 0, 60) +
             std::vector<step>{{150, false, {"refused 3 more requests", refusedLine}},
                               {160, false, {}},
                               {200, false, more1AndLine},
                               {300, true, {}}}},
        {"after the burst, ten lines a second", refill},
        {"three quiet seconds give back 30 lines, six the whole burst",
         refusals(0, 60, 0, 60) + refusals(3000, 31, 0, 30) +
             std::vector<step>{{3099, true, {}}, {3100, true, {more1}}} + refusals(10000, 61, 0, 60)},
        {"a trickle of ten a second is never held back",
         refusals(0, 300, 100, 300) + std::vector<step>{{30000, true, {}}, {31000, true, {}}}},
        {"a trickle of one a second is never held back", refusals(0, 100, 1000, 100)},
        {"twenty a second: in full until the bucket is empty, 119 lines in 5.9 s",
         refusals(0, 120, 50, 119) + std::vector<step>{{6000, true, {more1}}}},
    };

    for (auto& c : cases) {
        capturedLog log;
        refusalLog limit;
        auto t0 = refusalLog::clock::now();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            auto now = t0 + std::chrono::milliseconds(s.ms);
            if (s.tick) limit.tick(now);
            else limit.refuse(now, "GET", "/p", "http://evil.example", "127.0.0.1:9109");
            EXPECT_EQ(log.take(), s.lines) << c.name << ", step " << i << " at " << s.ms << " ms";
        }
    }
}

TEST(RefusalLog, NoSpanHoldsMoreThanTheBurstAndItsRefillAndEveryRefusalIsAccounted) {
    capturedLog log;
    refusalLog limit;
    auto t0 = refusalLog::clock::now();
    std::vector<int> lineTimes;  // ms of each refusal line
    std::uint64_t counted = 0;
    int sent = 0;
    const int phaseMs = 2500;
    std::vector<int> floodLines(12);  // refusal lines of each flood phase
    // Floods of one refusal every 7 ms and twenty at once every 70 ms, and
    // quieter phases of one every 350 ms, in turns, with a tick each second.
    for (int ms = 0; ms < 12 * phaseMs; ms += 7) {
        int phase = ms / phaseMs;
        int send = phase % 2 == 0 ? (ms % 70 == 0 ? 20 : 1) : ms % 350 == 0 ? 1 : 0;
        auto now = t0 + std::chrono::milliseconds(ms);
        for (int i = 0; i < send; ++i) {
            limit.refuse(now, "GET", "/p", "http://evil.example", "127.0.0.1:9109");
            ++sent;
        }
        if (ms % 1000 < 7) limit.tick(now);
        for (const auto& line : log.take()) {
            unsigned long long n = 0;
            if (line == refusedLine) {
                lineTimes.push_back(ms);
                if (phase % 2 == 0) ++floodLines[phase];
            } else if (std::sscanf(line.c_str(), "refused %llu more requests", &n) == 1) {
                EXPECT_EQ(line, "refused " + std::to_string(n) + " more requests");
                EXPECT_GT(n, 0u);
                counted += n;
            } else {
                ADD_FAILURE() << line;
            }
        }
    }
    limit.tick(t0 + 60s);
    for (const auto& line : log.take()) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "refused %llu more requests", &n), 1) << line;
        counted += n;
    }
    limit.tick(t0 + 61s);
    EXPECT_TRUE(log.take().empty());

    EXPECT_EQ(lineTimes.size() + counted, static_cast<std::uint64_t>(sent));
    EXPECT_GT(counted, 0u);
    // Lines i to j span t = lineTimes[j] - lineTimes[i] ms: at most
    // refusalBurst + refusalLinesPerSecond * t / 1000 of them.
    for (std::size_t i = 0; i < lineTimes.size(); ++i)
        for (std::size_t j = i + refusalBurst; j < lineTimes.size(); ++j)
            ASSERT_LE((j - i + 1 - refusalBurst) * 1000, (lineTimes[j] - lineTimes[i]) * refusalLinesPerSecond)
                << "lines " << i << " to " << j;
    // The first flood starts with a full bucket; every flood gets at least
    // the refill of its 2.5 s.
    EXPECT_GE(floodLines[0], static_cast<int>(refusalBurst));
    for (int phase = 0; phase < 12; phase += 2) EXPECT_GE(floodLines[phase], 24) << "phase " << phase;
}

TEST(RefusalLog, TheLineShowsTheCallersTextEscapedAndCut) {
    struct { std::string method, path, origin, host, line; } cases[] = {
        {"OPTIONS", "/send", "http://evil.example", "127.0.0.1:9109",
         R"(refused OPTIONS /send from "http://evil.example" at "127.0.0.1:9109")"},
        {"POST", "/hello", "", "evil.example", R"(refused POST /hello from "" at "evil.example")"},
        {"GET", "/a\xE2\x80\xAE\xE2\x80\xA8\xC2\x85\xE2\x80\x8B\xFF\n2001/01/01 00:00:00 quit", "http://e\"\\",
         "h\x01", R"(refused GET /a\u202e\u2028\u0085\u200b\xff\n2001/01/01 00:00:00 quit from "http://e\"\\" at "h\x01")"},
        {rep("M", 201), rep("/", 15000), rep("o", 300), rep("h", 300),
         "refused " + rep("M", 200) + ellipsis + " " + rep("/", 200) + ellipsis + " from \"" + rep("o", 200) +
             ellipsis + "\" at \"" + rep("h", 200) + ellipsis + "\""},
    };
    capturedLog log;
    refusalLog limit;
    auto t = refusalLog::clock::now();
    for (const auto& c : cases) {
        t += 1s;
        limit.refuse(t, c.method, c.path, c.origin, c.host);
        EXPECT_EQ(log.take(), std::vector<std::string>{c.line});
    }
}

// ---- the log file's running limit -----------------------------------------------------

TEST(LogFile, MovedAsideBeforeALineWouldTakeItPastTheRunningLimit) {
    const std::string msg(79, 'm');  // 100 bytes with date, time and line feed
    capturedLog log(logRunningLimit - 1000);
    for (int i = 0; i < 10; ++i) logLine(msg);
    log.flush();
    EXPECT_EQ(log.c->moves, 0);
    EXPECT_EQ(log.c->text.size(), 1000u);
    logLine("next");
    EXPECT_EQ(log.take(), std::vector<std::string>{"next"});
    EXPECT_EQ(log.c->moves, 1);
    EXPECT_EQ(log.c->olderPath, "older.log");
    // The ten lines before, whole.
    ASSERT_EQ(log.c->older.size(), 1000u);
    for (std::size_t at = 0; at < 1000; at += 100) EXPECT_EQ(log.c->older.substr(at + 20, 80), msg + "\n");
    // From the new file on, a whole limit's worth of lines fits.
    std::size_t largest = 0;
    for (unsigned long long i = 0; i < logRunningLimit / 100 + 10; ++i) {
        logLine(msg);
        if (i % 1000 == 0) {
            log.flush();
            largest = std::max(largest, log.c->text.size());
        }
    }
    log.flush();
    EXPECT_EQ(log.c->moves, 2);
    EXPECT_LE(largest, logRunningLimit);
    EXPECT_GT(log.c->older.size(), logRunningLimit - 100);
    EXPECT_LE(log.c->older.size(), logRunningLimit);
}

TEST(LogFile, AFileThatCannotBeMovedIsTriedAgainOnlyAfterAnotherLimit) {
    const std::string msg(79, 'm');
    capturedLog log(logRunningLimit - 100);
    log.c->moveWorks = false;
    logLine(msg);
    logLine(msg);
    log.flush();
    EXPECT_EQ(log.c->moves, 1);
    for (int i = 0; i < 1000; ++i) logLine(msg);
    log.flush();
    EXPECT_EQ(log.c->moves, 1);
    EXPECT_EQ(log.c->text.size(), 1002u * 100);  // every line is still written
}

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(LogFile, MoveAsideKeepsThePreviousFileForEveryAppendingHandle) {
    auto dir = std::filesystem::temp_directory_path() / ("dorvel-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "helper.log").string(), older = (dir / "helper.old.log").string();
    std::ofstream(older, std::ios::binary) << "an earlier copy\n";
    auto a = openAppend(path);
    auto b = openAppend(path);  // another copy of the program
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->write("old a\n", 6));
    EXPECT_TRUE(b->write("old b\n", 6));
    EXPECT_TRUE(a->moveAside(older));
    EXPECT_EQ(fileSize(path), std::optional<std::uint64_t>(0));
    EXPECT_TRUE(b->write("b\n", 2));
    EXPECT_TRUE(a->write("a\n", 2));
    EXPECT_EQ(readAll(older), "old a\nold b\nb\n");
    EXPECT_EQ(readAll(path), "a\n");
    // Neither file can be deleted by another copy while it is held.
    EXPECT_FALSE(removeFile(path));
    EXPECT_FALSE(removeFile(older));
    b.reset();
    EXPECT_TRUE(removeFile(older));
    EXPECT_FALSE(removeFile(path));
    // A second move replaces the older copy.
    EXPECT_TRUE(a->write("more\n", 5));
    EXPECT_TRUE(a->moveAside(older));
    EXPECT_EQ(readAll(older), "a\nmore\n");
    a.reset();
    EXPECT_TRUE(removeFile(path));
    std::filesystem::remove_all(dir);
}

// The helper's own log: what it held at start counts towards the running
// limit, and past it the lines before are in helper.old.log.
TEST(LogFile, PastTheRunningLimitThePreviousLinesAreInTheOlderCopy) {
    auto dir = std::filesystem::temp_directory_path() / ("dorvel-openlog-" + std::to_string(::getpid()));
    auto log = dir / "Dorvel Printer Helper" / "helper.log";
    auto older = dir / "Dorvel Printer Helper" / "helper.old.log";
    std::filesystem::create_directories(log.parent_path());
    std::string old = rep(std::string(99, 'o') + "\n", static_cast<int>(logSizeLimit / 100));
    std::ofstream(log, std::ios::binary) << old;
    std::ofstream(older, std::ios::binary) << "from long ago\n";
    const char* saved = std::getenv("AppData");
    std::string savedValue = saved ? saved : "";
    ::setenv("AppData", dir.c_str(), 1);
    {
        capturedLog silence;  // for standard error; openLog puts the real file in place
        openLog();
        const std::string msg(79, 'm');
        unsigned long long room = (logRunningLimit - old.size()) / 100;
        for (unsigned long long i = 0; i < room; ++i) {
            logLine(msg);
            // In steps the writer keeps up with: none is left out.
            if (i % 1000 == 999) silence.flush();
        }
        silence.flush();
        EXPECT_EQ(readAll(older), "from long ago\n");
        std::string full = readAll(log);
        EXPECT_EQ(full.substr(0, old.size()), old);
        EXPECT_EQ(full.size(), old.size() + room * 100);
        logLine("after");
        silence.flush();
        std::string now = readAll(log);
        EXPECT_EQ(now.size(), 26u);
        EXPECT_EQ(now.substr(20), "after\n");
        EXPECT_EQ(readAll(older), full);
        silence.c->text.clear();
    }
    if (saved) ::setenv("AppData", savedValue.c_str(), 1);
    else ::unsetenv("AppData");
    std::filesystem::remove_all(dir);
}

// Lines never wait for the disk: while the writer is busy they queue, up to
// logQueueLimit bytes; the rest are counted and the count is logged after.
TEST(LogFile, ASlowDiskCostsLinesNotWaits) {
    capturedLog log;
    struct gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    auto g = std::make_shared<gate>();  // shared with the held piece, which may wake after the test
    diskWork([g] {
        std::unique_lock lock(g->m);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->open; });
    });
    {
        std::unique_lock lock(g->m);
        g->cv.wait(lock, [&] { return g->entered; });
    }
    const std::string msg(979, 'm');  // 1000 bytes a line
    const int sent = 2000;
    for (int i = 0; i < sent; ++i) logLine(msg);
    {
        std::lock_guard lock(g->m);
        g->open = true;
    }
    g->cv.notify_all();
    auto lines = log.take();
    const std::size_t fit = logQueueLimit / 1000;
    ASSERT_EQ(lines.size(), fit + 1);
    for (std::size_t i = 0; i < fit; ++i) EXPECT_EQ(lines[i], msg) << i;
    EXPECT_EQ(lines.back(), "left out " + std::to_string(sent - fit) + " log lines: the disk was too slow");
    logLine("later");
    EXPECT_EQ(log.take(), std::vector<std::string>{"later"});
}
