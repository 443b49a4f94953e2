// The helper's Windows entries and files: where a per-user install lives, the
// autostart value, keys of the user's registry, and the file work of the
// install and uninstall runs (copy, folders, removal of a tree). What those
// runs decide lives in install.cpp.
#include "common.hpp"
#include "platform.hpp"
#include "platform_windows_internal.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace dorvel {
namespace win {

namespace {

std::string environment(const wchar_t* name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need == 0) return {};
    std::wstring value(need, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), need);
    if (got == 0 || got >= need) return {};
    value.resize(got);
    return narrow(value);
}

// Closes the key on every path out of the function that opened it.
class regKey {
public:
    regKey() = default;
    ~regKey() {
        if (key_) RegCloseKey(key_);
    }
    regKey(const regKey&) = delete;
    regKey& operator=(const regKey&) = delete;
    HKEY* put() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

LSTATUS createKey(const wchar_t* path, regKey& key) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                           key.put(), nullptr);
}

LSTATUS setString(HKEY key, const wchar_t* name, const std::string& value) {
    std::wstring w = widen(value);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

LSTATUS setDword(HKEY key, const wchar_t* name, std::uint32_t value) {
    DWORD v = value;
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

}  // namespace win

using win::errorText;
using win::narrow;
using win::widen;

std::string installDir() {
    return joinPath({win::environment(L"LOCALAPPDATA"), "Programs", "Dorvel Printer Helper"}, '\\');
}

std::string installedExe() { return joinPath({installDir(), "Dorvel Printer Helper.exe"}, '\\'); }

std::string shortcutPath() {
    return joinPath({win::environment(L"APPDATA"), "Microsoft\\Windows\\Start Menu\\Programs",
                     std::string(displayName) + ".lnk"},
                    '\\');
}

bool samePath(const std::string& a, const std::string& b) {
    // Both texts cleaned the same way, then compared with simple case
    // folding (CompareStringOrdinal ignoring case), as the file system does.
    std::wstring wa = widen(cleanPath(a, '\\'));
    std::wstring wb = widen(cleanPath(b, '\\'));
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

std::string copyFile(const std::string& from, const std::string& to) {
    HANDLE src = CreateFileW(widen(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (src == INVALID_HANDLE_VALUE) return errorText(GetLastError());
    HANDLE dst = CreateFileW(widen(to).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dst == INVALID_HANDLE_VALUE) {
        std::string err = errorText(GetLastError());
        CloseHandle(src);
        return err;
    }
    std::vector<char> buf(64 * 1024);
    std::string err;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(src, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            err = errorText(GetLastError());
            break;
        }
        if (got == 0) break;
        DWORD done = 0;
        while (done < got) {
            DWORD wrote = 0;
            if (!WriteFile(dst, buf.data() + done, got - done, &wrote, nullptr) || wrote == 0) {
                err = errorText(GetLastError());
                break;
            }
            done += wrote;
        }
        if (!err.empty()) break;
    }
    if (!err.empty()) {
        CloseHandle(dst);
        CloseHandle(src);
        return err;
    }
    std::string closeErr;
    if (!CloseHandle(dst)) closeErr = errorText(GetLastError());
    CloseHandle(src);
    return closeErr;
}

std::string makeFolder(const std::string& path) {
    std::wstring w = widen(cleanPath(path, '\\'));
    if (w.empty()) return "empty folder name";
    // Every prefix that ends before a separator, then the whole path. A drive
    // ("C:") or UNC root ("\\server\share") fails to be created and is passed
    // over; only the last step's failure counts.
    std::vector<std::wstring> steps;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i] == L'\\' && w[i - 1] != L'\\' && w[i - 1] != L':') steps.push_back(w.substr(0, i));
    steps.push_back(w);
    DWORD last = ERROR_SUCCESS;
    for (const auto& s : steps) {
        if (CreateDirectoryW(s.c_str(), nullptr)) {
            last = ERROR_SUCCESS;
            continue;
        }
        DWORD e = GetLastError();
        DWORD attrs = GetFileAttributesW(s.c_str());
        // ERROR_ALREADY_EXISTS for a file of that name stays a failure.
        last = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) ? ERROR_SUCCESS : e;
    }
    return last == ERROR_SUCCESS ? std::string() : errorText(last);
}

namespace {

bool notThere(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

bool kept(const std::wstring& path, const std::vector<std::string>& keep) {
    std::string p = narrow(path);
    for (const auto& k : keep)
        if (samePath(p, k)) return true;
    return false;
}

bool removeTreeW(const std::wstring& dir, const std::vector<std::string>& keep, std::vector<std::string>& failed) {
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (!notThere(e)) failed.push_back(narrow(dir) + ": " + errorText(e));
        return false;
    }
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!RemoveDirectoryW(dir.c_str())) failed.push_back(narrow(dir) + ": " + errorText(GetLastError()));
        return false;
    }
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (!notThere(e)) failed.push_back(narrow(dir) + ": " + errorText(e));
        return false;
    }
    bool keptBelow = false;
    std::size_t failedBefore = failed.size();
    do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = dir + L"\\" + name;
        bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (folder && !link) {
            if (removeTreeW(path, keep, failed)) keptBelow = true;
            continue;
        }
        if (kept(path, keep)) {
            keptBelow = true;
            continue;
        }
        // rmdir /s removes read-only files too.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(path.c_str(), fd.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (!(folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
            DWORD e = GetLastError();
            if (!notThere(e)) failed.push_back(narrow(path) + ": " + errorText(e));
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    if (!keptBelow && failed.size() == failedBefore && !RemoveDirectoryW(dir.c_str())) {
        DWORD e = GetLastError();
        if (!notThere(e)) failed.push_back(narrow(dir) + ": " + errorText(e));
    }
    return keptBelow;
}

}  // namespace

bool removeTree(const std::string& dir, const std::vector<std::string>& keep, std::vector<std::string>& failed) {
    return removeTreeW(widen(dir), keep, failed);
}

std::string deleteFile(const std::string& path) {
    if (DeleteFileW(widen(path).c_str())) return {};
    DWORD e = GetLastError();
    return notThere(e) ? std::string() : errorText(e);
}

bool selfInstalls() { return true; }

std::string writeUserKey(const std::string& path, const std::vector<userValue>& values) {
    win::regKey key;
    std::wstring wpath = widen(path);
    if (LSTATUS rc = win::createKey(wpath.c_str(), key); rc != ERROR_SUCCESS)
        return errorText(static_cast<unsigned long>(rc));
    for (const auto& v : values) {
        std::wstring name = widen(v.name);
        if (v.number)
            win::setDword(key.get(), name.c_str(), *v.number);
        else
            win::setString(key.get(), name.c_str(), v.text);
    }
    return {};
}

std::string deleteUserKey(const std::string& path) {
    LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, widen(path).c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
    return errorText(static_cast<unsigned long>(rc));
}

std::optional<std::string> readUserText(const std::string& path, const std::string& name) {
    win::regKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring wname = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > 64 * 1024)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    // The stored text may or may not end with its terminator.
    value.resize(got / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return narrow(value);
}

std::string moveFile(const std::string& from, const std::string& to) {
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return errorText(GetLastError());
}

bool startsWithLaptop() {
    win::regKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win::runKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), win::runValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

std::string setStartWithLaptop(bool on) {
    win::regKey key;
    if (LSTATUS rc = win::createKey(win::runKey, key); rc != ERROR_SUCCESS)
        return win::errorText(static_cast<unsigned long>(rc));
    LSTATUS rc = on ? win::setString(key.get(), win::runValue, win::quoted(installedExe()))
                    : RegDeleteValueW(key.get(), win::runValue);
    if (rc == ERROR_SUCCESS || (!on && rc == ERROR_FILE_NOT_FOUND)) return {};
    return win::errorText(static_cast<unsigned long>(rc));
}

// ---- office policies -------------------------------------------------------------

namespace {

// Every value of the open key, in the order the system lists them. A value
// larger than policyValueLimit comes as kind other (nothing an administrator
// means is that large); one that cannot be read at all is left out.
constexpr DWORD policyValueLimit = 1024 * 1024;

void readValues(HKEY key, const std::string& keyName, std::vector<policyValue>& out) {
    DWORD count = 0, maxName = 0, maxData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return;
    std::wstring name(maxName + 1, L'\0');
    // Whole UTF-16 units, and room for the terminators a stored text may lack.
    std::vector<wchar_t> data(std::min(maxData, policyValueLimit) / sizeof(wchar_t) + 2, L'\0');
    for (DWORD i = 0; i < count; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
        std::fill(data.begin(), data.end(), L'\0');
        LSTATUS rc = RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        policyValue v;
        v.key = keyName;
        if (rc == ERROR_MORE_DATA) {
            // Too large to read: the name is still wanted for the log line.
            nameLen = static_cast<DWORD>(name.size());
            if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                continue;
            v.name = narrow(std::wstring_view(name.data(), nameLen));
            out.push_back(std::move(v));
            continue;
        }
        if (rc != ERROR_SUCCESS) continue;
        v.name = narrow(std::wstring_view(name.data(), nameLen));
        const wchar_t* w = data.data();
        std::size_t units = size / sizeof(wchar_t);
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            v.type = policyValue::kind::number;
            std::memcpy(&v.number, data.data(), sizeof(DWORD));
        } else if (type == REG_SZ) {
            v.type = policyValue::kind::text;
            v.text = narrow(std::wstring_view(w, std::wcslen(w) < units ? std::wcslen(w) : units));
        } else if (type == REG_MULTI_SZ) {
            // Texts one after another, each ended by a terminator, the list by
            // an empty one (the buffer ends with two more).
            v.type = policyValue::kind::texts;
            for (std::size_t at = 0; at < units;) {
                std::size_t len = std::wcslen(w + at);
                if (len == 0) break;
                v.texts.push_back(narrow(std::wstring_view(w + at, len)));
                at += len + 1;
            }
        }
        out.push_back(std::move(v));
    }
}

}  // namespace

std::optional<std::vector<policyValue>> officePolicyValues() {
    // The 64-bit view, whatever view a program would get by default: that is
    // where administrators' tools and Group Policy write.
    constexpr REGSAM access = KEY_READ | KEY_WOW64_64KEY;
    win::regKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Dorvel\\Printer Helper", 0, access, key.put()) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::vector<policyValue> values;
    readValues(key.get(), "", values);
    // The lists, one REG_SZ value an entry, as Group Policy writes them.
    for (const char* list : {"AllowedOrigins", "SearchRanges"}) {
        win::regKey sub;
        if (RegOpenKeyExW(key.get(), widen(list).c_str(), 0, access, sub.put()) == ERROR_SUCCESS)
            readValues(sub.get(), list, values);
    }
    return values;
}

}  // namespace dorvel
