// Text conversion, error texts, the PATH search and process start for the
// Windows layer.
#include "platform_windows_internal.hpp"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace dorvel::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string errorText(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text;
    if (n > 0 && buf) text.assign(buf, n);
    if (buf) LocalFree(buf);
    while (!text.empty()) {
        wchar_t c = text.back();
        if (c != L'\r' && c != L'\n' && c != L'.' && c != L' ') break;
        text.pop_back();
    }
    if (text.empty()) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "error %lu", code);
        return fallback;
    }
    return narrow(text);
}

std::string lastErrorText() {
    DWORD code = GetLastError();
    return code == 0 ? std::string("no reason given") : errorText(code);
}

namespace {

// A drive path (C:\ or C:/) or a UNC path (\\server\share). "C:foo" is
// relative to the drive's current folder and "\foo" to the current drive,
// so neither counts.
bool absoluteDir(const std::wstring& d) {
    if (d.size() >= 3 && ((d[0] >= L'A' && d[0] <= L'Z') || (d[0] >= L'a' && d[0] <= L'z')) &&
        d[1] == L':' && (d[2] == L'\\' || d[2] == L'/'))
        return true;
    return d.size() >= 3 && (d[0] == L'\\' || d[0] == L'/') && (d[1] == L'\\' || d[1] == L'/');
}

struct handleCloser {
    HANDLE h = nullptr;
    ~handleCloser() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::wstring findOnPath(const std::wstring& program) {
    if (program.empty()) return {};
    DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (need == 0) return {};
    std::wstring path(need, L'\0');
    DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), need);
    if (got == 0 || got >= need) return {};
    path.resize(got);

    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        // cmd.exe accepts an entry in double quotes; so do we.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty() || !absoluteDir(dir)) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        std::wstring candidate = dir + program;
        DWORD attrs = GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return {};
}

std::string startProgram(const std::wstring& exe, const std::wstring& commandLine,
                         const startOptions& opts, unsigned long* exitCode) {
    // A GUI program has no standard handles of its own, and the child must
    // not inherit anything else of ours (sockets, the log file): the null
    // device is the one handle passed down, through an explicit handle list.
    handleCloser nul;
    if (opts.nullHandles) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
        if (nul.h == INVALID_HANDLE_VALUE) return errorText(GetLastError());
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    DWORD flags = 0;
    if (opts.hidden) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    BOOL inherit = FALSE;
    std::vector<unsigned char> attrBuf;
    LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
    HANDLE inheritList[1] = {nullptr};
    if (opts.nullHandles) {
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = nul.h;
        si.StartupInfo.hStdOutput = nul.h;
        si.StartupInfo.hStdError = nul.h;
        inherit = TRUE;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size > 0) {
            attrBuf.resize(size);
            attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
            inheritList[0] = nul.h;
            if (InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritList,
                                          sizeof(inheritList), nullptr, nullptr)) {
                si.lpAttributeList = attrs;
                si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                // Without the list (an older system) the child inherits
                // every inheritable handle; it still works.
                attrs = nullptr;
            }
        }
    } else {
        si.StartupInfo.cb = sizeof(STARTUPINFOW);
    }

    // CreateProcessW may write into the command line buffer.
    std::wstring cmd = commandLine;
    cmd.push_back(L'\0');
    PROCESS_INFORMATION pi{};
    const wchar_t* dir = opts.currentDir.empty() ? nullptr : opts.currentDir.c_str();
    BOOL ok = FALSE;
    DWORD err = 0;
    if (opts.leaveJob) {
        // Refused with "access denied" inside a job that does not allow
        // breaking away (and outside any job the flag is ignored).
        ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, inherit, flags | CREATE_BREAKAWAY_FROM_JOB,
                            nullptr, dir, &si.StartupInfo, &pi);
        err = ok ? 0 : GetLastError();
        if (!ok && err == ERROR_ACCESS_DENIED) {
            cmd = commandLine;
            cmd.push_back(L'\0');
        }
    }
    if (!opts.leaveJob || (!ok && err == ERROR_ACCESS_DENIED)) {
        ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr, dir, &si.StartupInfo,
                            &pi);
        err = ok ? 0 : GetLastError();
    }
    if (attrs) DeleteProcThreadAttributeList(attrs);
    if (!ok) return errorText(err);

    handleCloser process{pi.hProcess};
    handleCloser thread{pi.hThread};
    if (opts.wait) {
        if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED) return errorText(GetLastError());
        DWORD code = 0;
        if (!GetExitCodeProcess(pi.hProcess, &code)) return errorText(GetLastError());
        if (exitCode) *exitCode = code;
    }
    return {};
}

}  // namespace dorvel::win
