// Log placeholders, log lines and path cleaning.
#include <gtest/gtest.h>

#include "common.hpp"
#include "log.hpp"

using namespace dorvel;

// %q of a caller's text in a log line: nothing in it can start a line of
// its own or hide what follows.
TEST(CallerQuoted, EscapesWhatCouldForgeALine) {
    struct { std::string in, want; } cases[] = {
        {"", R"("")"},
        {"http://localhost:3000", R"("http://localhost:3000")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"line\nnext 2024/01/31 09:05:07 quit", R"("line\nnext 2024/01/31 09:05:07 quit")"},
        {"\r\t\a\b\f\v", R"("\r\t\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                  // printable UTF-8 stays
        {"\xE2\x80\xA8", R"("\u2028")"},                      // line separator
        {"\xC2\x85", R"("\u0085")"},                          // C1 next-line
        {"\xE2\x80\xAE" "evil", R"("\u202eevil")"},           // right-to-left override
        {"bad\xff\xfe", R"("bad\xff\xfe")"},                  // not UTF-8
        {"\xC0\x80", R"("\xc0\x80")"},                        // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(callerQuoted(c.in), c.want) << c.in;
}

TEST(ListV, BracketsAndSpaces) {
    EXPECT_EQ(listV({}), "[]");
    EXPECT_EQ(listV({"192.168.1.20"}), "[192.168.1.20]");
    EXPECT_EQ(listV({"a", "b c", "d"}), "[a b c d]");
}

TEST(LogLine, HeaderAndSingleLineFeed) {
    EXPECT_EQ(formatLogLine(2024, 1, 31, 9, 5, 7, "quit"), "2024/01/31 09:05:07 quit\n");
    EXPECT_EQ(formatLogLine(2024, 12, 1, 23, 59, 0, "done\n"), "2024/12/01 23:59:00 done\n");
    EXPECT_EQ(formatLogLine(2024, 12, 1, 0, 0, 0, "a\nb"), "2024/12/01 00:00:00 a\nb\n");
    EXPECT_EQ(formatLogLine(2024, 12, 1, 0, 0, 0, ""), "2024/12/01 00:00:00 \n");
}

TEST(CleanPath, SlashSeparator) {
    struct { std::string in, want; } cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"a\\b", "a/b"},
        {".", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, '/'), c.want) << c.in;
    EXPECT_EQ(joinPath({"/tmp", "", "Dorvel Printer Helper", "state.json"}, '/'),
              "/tmp/Dorvel Printer Helper/state.json");
    EXPECT_EQ(joinPath({"", "Programs", "x"}, '/'), "Programs/x");
}
