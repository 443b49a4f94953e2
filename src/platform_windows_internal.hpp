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
    // CREATE_BREAKAWAY_FROM_JOB; a job that forbids it gets the child all
    // the same (started again without the flag).
    bool leaveJob = false;
};

// Starts exe (a full path) with the whole command line given, already quoted
// (the program's name comes first in it). The environment is inherited, and
// the current folder unless opts names one. Gives an error text, empty on
// success; with wait, the exit code goes to *exitCode when that is given.
std::string startProgram(const std::wstring& exe, const std::wstring& commandLine,
                         const startOptions& opts, unsigned long* exitCode = nullptr);

// ---- the Windows entries ---------------------------------------------------
// The autostart value (platform_windows_entries.cpp); named here for the tests.

inline constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* runValue = L"DorvelPrinterHelper";

}  // namespace dorvel::win
