// Command lines, PowerShell strings and Windows paths as the helper builds
// them for the programs it starts.
#include "common.hpp"
#include "shelltext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dorvel::cleanPath;
using dorvel::joinPath;

// Splits a command line (after the program name) the way the Microsoft C
// runtime does since 2008: 2n backslashes before a quote give n backslashes
// and a delimiter, 2n+1 give n backslashes and a literal quote, other
// backslashes are literal, and "" inside quotes is a literal quote.
std::vector<std::string> crtSplit(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool inQuotes = false;
        while (i < n) {
            char c = line[i];
            if (!inQuotes && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (inQuotes && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

struct quoteCase {
    std::string arg;
    std::string quoted;
};

TEST(ShellQuoteArg, Table) {
    const std::vector<quoteCase> cases = {
        {"plain", "plain"},
        {"-NoProfile", "-NoProfile"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\"b", "\"a\\\"b\""},
        // Backslashes are literal unless a quote follows them.
        {"C:\\dir\\", "C:\\dir\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
        // Trailing backslashes are doubled before the closing quote.
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a b\\\\", "\"a b\\\\\\\\\""},
        // A backslash before a quote: both escaped.
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"$s = 'x'; $s.Save()", "\"$s = 'x'; $s.Save()\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dorvel::quoteArg(c.arg), c.quoted) << "argument: " << c.arg;
        // The C runtime gives the argument back unchanged.
        EXPECT_EQ(crtSplit(c.quoted), std::vector<std::string>{c.arg}) << "quoted: " << c.quoted;
    }
}

TEST(ShellQuoteArg, CommandLineSplitsBackIntoTheSameArguments) {
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"one"},
        {"", "", "x"},
        {"a b", "c\\", "d e\\", "\"", "\\\"", "\\\\\"\\\\", "tab\there"},
        {"-Command", "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\a b\\'); $s.Save()"},
    };
    for (const auto& args : lists) {
        std::string line = dorvel::commandLine(args);
        EXPECT_EQ(crtSplit(line), args) << "line: " << line;
    }
    EXPECT_EQ(dorvel::commandLine({"a", "b c", ""}), "a \"b c\" \"\"");
}

TEST(ShellPowerShell, QuoteTable) {
    const std::vector<quoteCase> cases = {
        {"", "''"},
        {"C:\\Data\\a'b", "'C:\\Data\\a''b'"},
        {"C:\\Users\\Jo Ann\\AppData", "'C:\\Users\\Jo Ann\\AppData'"},
        {"''", "''''''"},
        // The typographic single quotes end a PowerShell string too.
        {"C:\\Users\\O\u2018Brien", "'C:\\Users\\O\u2018\u2018Brien'"},
        {"C:\\Users\\O\u2019Brien", "'C:\\Users\\O\u2019\u2019Brien'"},
        {"x\u201Ay", "'x\u201A\u201Ay'"},
        {"x\u201By", "'x\u201B\u201By'"},
        {"\u2019; Remove-Item C:\\ -Recurse; \u2019", "'\u2019\u2019; Remove-Item C:\\ -Recurse; \u2019\u2019'"},
        // Double quotes (plain and typographic), $ and backticks are literal
        // inside single quotes and stay as they are.
        {"\"$env:TEMP`n\"", "'\"$env:TEMP`n\"'"},
        {"\u201Cq\u201D", "'\u201Cq\u201D'"},
        // Neighbours of the four code points, and a cut-off sequence.
        {"\u2017\u201C", "'\u2017\u201C'"},
        {"end\xE2\x80", "'end\xE2\x80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(dorvel::quotePowerShell(c.arg), c.quoted) << "text: " << c.arg;
}

TEST(ShellPowerShell, ShortcutScript) {
    EXPECT_EQ(dorvel::shortcutScript("C:\\Users\\Jo Ann\\Start Menu\\Dorvel printer helper.lnk",
                                     "C:\\Users\\Jo Ann\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe",
                                     "C:\\Users\\Jo Ann\\Programs\\Dorvel Printer Helper"),
              "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\Jo Ann\\Start "
              "Menu\\Dorvel printer helper.lnk'); $s.TargetPath = 'C:\\Users\\Jo Ann\\Programs\\Dorvel Printer "
              "Helper\\Dorvel Printer Helper.exe'; $s.WorkingDirectory = 'C:\\Users\\Jo Ann\\Programs\\Dorvel "
              "Printer Helper'; $s.Save()");
    EXPECT_EQ(dorvel::shortcutScript("C:\\O'Neil\\l.lnk", "C:\\O\u2019Neil\\h.exe", "C:\\O\u2019Neil"),
              "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\O''Neil\\l.lnk'); "
              "$s.TargetPath = 'C:\\O\u2019\u2019Neil\\h.exe'; $s.WorkingDirectory = 'C:\\O\u2019\u2019Neil'; "
              "$s.Save()");
}

TEST(ShellPowerShell, SixArgumentsOnTheCommandLine) {
    std::string script = dorvel::shortcutScript("C:\\a b\\s.lnk", "C:\\a b\\h.exe", "C:\\a b");
    std::vector<std::string> args = dorvel::powerShellArgs(script);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                              "-Command", script}));
    std::string line = dorvel::commandLine(args);
    EXPECT_EQ(line, "-NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"" + script + "\"");
    EXPECT_EQ(crtSplit(line), args);
}

TEST(ShellCleanup, FoldersTravelInTheEnvironment) {
    struct folders {
        std::string install, data;
    };
    const std::vector<folders> cases = {
        {"C:\\Users\\Jo Ann\\AppData\\Local\\Programs\\Dorvel Printer Helper",
         "C:\\Users\\Jo Ann\\AppData\\Roaming\\Dorvel Printer Helper"},
        {"C:\\Users\\R&D\\Programs\\Dorvel Printer Helper", "C:\\Users\\R&D\\Roaming\\Dorvel Printer Helper"},
        {"C:\\Users\\%USERPROFILE%\\x", "C:\\100% & more\\y"},
        {"C:\\Users\\Bang!\\x (1)", "C:\\Users\\^caret\\y"},
        {"", "C:\\Temp\\Dorvel Printer Helper"},
    };
    const std::string expected =
        "C:\\Windows\\system32\\cmd.exe /d /v:off /s /c \"\"%DORVEL_SYSTEM_DIR%\\PING.EXE\" -n 3 127.0.0.1 >NUL & "
        "rmdir /s /q \"%DORVEL_INSTALL_DIR%\" & rmdir /s /q \"%DORVEL_DATA_DIR%\"\"";
    for (const auto& f : cases) {
        dorvel::cleanupCommand c = dorvel::cleanupCommandLine("C:\\Windows\\system32", f.install, f.data);
        EXPECT_EQ(c.commandLine, expected);
        EXPECT_EQ(c.program, "C:\\Windows\\system32\\cmd.exe");
        EXPECT_EQ(c.currentDir, "C:\\Windows\\system32");
        // No folder text ever reaches the command line itself.
        if (!f.install.empty()) EXPECT_EQ(c.commandLine.find(f.install), std::string::npos);
        EXPECT_EQ(c.commandLine.find(f.data), std::string::npos);
        ASSERT_EQ(c.environment.size(), 3u);
        EXPECT_EQ(c.environment[0].first, "DORVEL_SYSTEM_DIR");
        EXPECT_EQ(c.environment[0].second, "C:\\Windows\\system32");
        EXPECT_EQ(c.environment[1].first, "DORVEL_INSTALL_DIR");
        EXPECT_EQ(c.environment[1].second, f.install);
        EXPECT_EQ(c.environment[2].first, "DORVEL_DATA_DIR");
        EXPECT_EQ(c.environment[2].second, f.data);
        // Each variable the command line names is one the environment sets.
        for (const auto& [name, value] : c.environment)
            EXPECT_NE(c.commandLine.find("\"%" + name + "%"), std::string::npos) << name;
    }
}

// Nothing in the clean-up is found by name: cmd.exe and PING.EXE come from
// the system folder by full path, and cmd runs there, without AutoRun and
// without delayed expansion; with /s, the text after /c is one pair of
// quotes around the whole command.
TEST(ShellCleanup, NothingIsFoundByNameAndTheSystemFolderIsTheCurrentOne) {
    for (std::string sys : {"C:\\Windows\\system32", "C:\\Windows\\system32\\", "D:\\Win Dows\\System32"}) {
        dorvel::cleanupCommand c = dorvel::cleanupCommandLine(sys, "C:\\a", "C:\\b");
        std::string dir = sys.back() == '\\' ? sys.substr(0, sys.size() - 1) : sys;
        EXPECT_EQ(c.program, dir + "\\cmd.exe") << sys;
        EXPECT_EQ(c.currentDir, dir) << sys;
        EXPECT_EQ(c.environment[0].second, dir) << sys;
        // The program's own name comes first, quoted as the C runtime reads it.
        std::string first = dorvel::quoteArg(c.program);
        ASSERT_EQ(c.commandLine.substr(0, first.size() + 1), first + " ") << c.commandLine;
        std::vector<std::string> args = crtSplit(c.commandLine.substr(0, c.commandLine.find(" /c ")));
        ASSERT_EQ(args.size(), 4u) << c.commandLine;
        EXPECT_EQ(args[0], c.program);
        EXPECT_EQ(args[1], "/d");
        EXPECT_EQ(args[2], "/v:off");
        EXPECT_EQ(args[3], "/s");
        // After the program the text is the same whatever the folder: the
        // folder travels in the environment.
        EXPECT_EQ(c.commandLine.substr(first.size()),
                  " /d /v:off /s /c \"\"%DORVEL_SYSTEM_DIR%\\PING.EXE\" -n 3 127.0.0.1 >NUL & "
                  "rmdir /s /q \"%DORVEL_INSTALL_DIR%\" & rmdir /s /q \"%DORVEL_DATA_DIR%\"\"");
    }
}

struct pathCase {
    std::string in;
    std::string out;
};

TEST(ShellPath, WindowsCleaning) {
    const std::vector<pathCase> cases = {
        {"C:/Users/jo/AppData", "C:\\Users\\jo\\AppData"},
        {"C:\\Users\\\\jo\\\\\\x", "C:\\Users\\jo\\x"},
        {"C:\\Users\\jo\\", "C:\\Users\\jo"},
        {"C:\\a\\.\\b\\.", "C:\\a\\b"},
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"C:\\..\\a", "C:\\a"},
        {"C:/a/b/../../..", "C:\\"},
        {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
        {"Programs\\..\\..\\x", "..\\x"},
        {"a/./b//c/", "a\\b\\c"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, '\\'), c.out) << "path: " << c.in;
}

TEST(ShellPath, WindowsJoining) {
    struct joinCase {
        std::vector<std::string> parts;
        std::string out;
    };
    const std::vector<joinCase> cases = {
        {{"C:\\Users\\jo\\AppData\\Local", "Programs", "Dorvel Printer Helper"},
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper"},
        {{"C:\\Users\\jo\\AppData\\Local\\", "Programs", "Dorvel Printer Helper", "Dorvel Printer Helper.exe"},
         "C:\\Users\\jo\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"},
        {{"C:/Users/jo/AppData/Roaming/", "Microsoft\\Windows\\Start Menu\\Programs", "Dorvel printer helper.lnk"},
         "C:\\Users\\jo\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"},
        // An unset LOCALAPPDATA leaves a relative path.
        {{"", "Programs", "Dorvel Printer Helper"}, "Programs\\Dorvel Printer Helper"},
        {{"", "Programs", "", "Dorvel Printer Helper", "Dorvel Printer Helper.exe"},
         "Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"},
        {{"C:\\x\\..\\y", ".", "z\\"}, "C:\\y\\z"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.parts, '\\'), c.out) << "first: " << c.parts.front();
}

}  // namespace
