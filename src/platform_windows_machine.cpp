// What the Windows program reads of the machine's own registry
// (HKEY_LOCAL_MACHINE): the entries of the machine-wide package.
#include "platform.hpp"
#include "platform_windows_internal.hpp"

#include <windows.h>

#include <string>

namespace dorvel {

std::optional<std::string> readMachineText(const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(path).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring wname = win::widen(name);
    std::optional<std::string> out;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size <= 64 * 1024) {
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            // The stored text may or may not end with its terminator.
            value.resize(got / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            out = win::narrow(value);
        }
    }
    RegCloseKey(key);
    return out;
}

}  // namespace dorvel
