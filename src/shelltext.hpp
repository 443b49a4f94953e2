// Texts that the helper hands to other programs on Windows: command lines
// quoted by the C runtime's rules, PowerShell's single-quoted strings, the
// Start-menu shortcut script and the clean-up command after an uninstall.
// Pure text functions, so they build and are tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvel {

// One argument quoted so that the C runtime's command-line splitting (and
// CommandLineToArgvW) gives it back unchanged: left alone when it is not empty
// and holds no blank, tab, line break or double quote; otherwise enclosed in
// double quotes, with backslashes doubled before a double quote and at the
// end, and each double quote escaped.
std::string quoteArg(std::string_view arg);

// The arguments quoted one by one and joined with single blanks.
std::string commandLine(const std::vector<std::string>& args);

// A PowerShell single-quoted string literal of the text. PowerShell takes the
// typographic quotes U+2018, U+2019, U+201A and U+201B for apostrophes too,
// so each of them is doubled like the plain apostrophe.
std::string quotePowerShell(std::string_view text);

// The PowerShell script that writes a shell link at link pointing to target,
// with workdir as its working folder, and nothing else set.
std::string shortcutScript(std::string_view link, std::string_view target, std::string_view workdir);

// The arguments that powershell.exe is given to run a script.
std::vector<std::string> powerShellArgs(std::string_view script);

// The clean-up after an uninstall: cmd.exe waits about two seconds, then
// removes the install folder and the data folder. Nothing in it is found by
// name: cmd.exe looks in its current folder before the PATH, and an
// uninstall is often started from a download folder where anybody may have
// left a ping.bat. So cmd.exe and PING.EXE are named by their full paths in
// the system folder, cmd runs without AutoRun commands (/d) and without
// delayed expansion (/v:off, so ! in a folder name stays a letter), and its
// current folder is the system folder, which also keeps it from holding a
// folder it removes.
//
// The folders (and the system folder) travel in the child's environment,
// not in the command line: cmd expands %NAME% inside double quotes, so a
// folder name with % signs in it could otherwise turn into another folder's
// name, while the value of a variable is not expanded a second time. /s
// makes cmd take the text after /c as it is, without its outer quotes.
struct cleanupCommand {
    std::string program;      // systemDir\cmd.exe, the application name to start
    std::string commandLine;  // the whole command line, program first
    std::string currentDir;   // the system folder
    std::vector<std::pair<std::string, std::string>> environment;  // name, value
};
cleanupCommand cleanupCommandLine(std::string_view systemDir, std::string_view installDir,
                                  std::string_view dataDir);

inline constexpr const char* cleanupSystemVar = "DORVEL_SYSTEM_DIR";
inline constexpr const char* cleanupInstallVar = "DORVEL_INSTALL_DIR";
inline constexpr const char* cleanupDataVar = "DORVEL_DATA_DIR";

}  // namespace dorvel
