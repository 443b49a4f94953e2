// The command line as UTF-8: main's argv is in the ANSI code page, which
// cannot hold every folder name, so the UTF-16 command line is read instead.
#include <windows.h>
#include <shellapi.h>

#include "platform.hpp"
#include "platform_windows_internal.hpp"

namespace dorvel {

std::vector<std::string> programArgs(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

}  // namespace dorvel
