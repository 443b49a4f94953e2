// Helpers shared by the Windows layer's source files (not by portable code).
//
// Text crosses into Win32 here and only here: everything else keeps UTF-8 in
// std::string, and widen/narrow are the one pair of converters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvel::win {

// UTF-8 -> UTF-16. Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 -> UTF-8. Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code (FormatMessageW), without the trailing
// line break, dot and blanks; "error N" when the system has no text for it.
std::string errorText(unsigned long code);

// The text for the thread's last error; some failures (a window that
// cannot be made without a display, under Wine) leave no code at all.
std::string lastErrorText();

// The program's full path found through the directories of PATH only. Empty
// and relative entries are skipped, so neither the current folder nor the
// program's own folder is ever searched. Empty when not found.
std::wstring findOnPath(const std::wstring& program);

struct startOptions {
    // STARTF_USESHOWWINDOW with SW_HIDE, and CREATE_NO_WINDOW.
    bool hidden = false;
    // Wait for the process to end, and give its exit code.
    bool wait = false;
    // Standard input, output and error on the null device (only that handle
    // is inherited).
    bool nullHandles = true;
    // The child's current folder (a full path); empty: ours.
    std::wstring currentDir;
};

// Starts exe (a full path) with the whole command line given, already quoted
// (the program's name comes first in it). The environment is inherited, and
// the current folder unless opts names one. Gives an error text, empty on
// success; with wait, the exit code goes to *exitCode when that is given.
std::string startProgram(const std::wstring& exe, const std::wstring& commandLine,
                         const startOptions& opts, unsigned long* exitCode = nullptr);

// ---- the Windows entries ---------------------------------------------------
// Defined in platform_windows_install.cpp; declared here for the tests.

// %LOCALAPPDATA%\Programs\Dorvel Printer Helper
std::string installDir();
// installDir\Dorvel Printer Helper.exe
std::string installedExe();
// %APPDATA%\Microsoft\Windows\Start Menu\Programs\Dorvel printer helper.lnk
std::string shortcutPath();

inline constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* runValue = L"DorvelPrinterHelper";
inline constexpr const wchar_t* appsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DorvelPrinterHelper";

// Writes the installed-apps entry; a failure to open its key is logged.
void addToApps();
// Writes the Start-menu shortcut through PowerShell and waits for it; a
// failure is logged.
void makeShortcut();
// Whether the arguments ask for an uninstall run: "--uninstall" exactly, at
// any position.
bool wantsUninstall(const std::vector<std::string>& args);

// What the arguments of a start ask for. "--uninstall" wins over everything
// but help, and other words with it are passed over, as they always were;
// without it, the first argument that is none of --install, --uninstall,
// --quiet, --help (-h, /?) is unknown.
struct setUpRequest {
    bool help = false;
    bool install = false;
    bool uninstall = false;
    bool quiet = false;
    std::string unknown;
};
setUpRequest readSetUpArgs(const std::vector<std::string>& args);
// The accepted arguments, as --help shows them.
std::string usageText();
// Whether two paths name the same file as the set-up run decides it: both
// cleaned lexically, then compared without regard to letter case. No other
// normalisation (short names, links) is applied.
bool samePath(const std::string& a, const std::string& b);
// Copies the file byte for byte; gives an error text, empty on success.
std::string copyFile(const std::string& from, const std::string& to);

// What an uninstall run could not remove. Its own executable and its log are
// not counted: the clean-up removes them once the run has ended.
struct uninstallLeft {
    bool running = false;    // a helper still answers after it was asked to quit
    bool autostart = false;  // the Run value
    bool shortcut = false;   // the Start-menu shortcut
    bool appsEntry = false;  // the installed-apps entry
    bool files = false;      // files or folders in the install or the data folder
    bool any() const { return running || autostart || shortcut || appsEntry || files; }
};
// What the uninstall tells the user: that the helper is removed, or what is
// left and how to finish.
std::string uninstallMessage(const uninstallLeft& left);

}  // namespace dorvel::win
