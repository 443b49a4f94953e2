// Processes on Win32: finding and starting programs, the owner of the
// helper's port, and waiting for a process to end.
#include "platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <vector>

#include "log.hpp"
#include "platform_windows_internal.hpp"

namespace dorvel {

using win::narrow;
using win::widen;

std::string findOnPath(const std::string& program) { return narrow(win::findOnPath(widen(program))); }

bool lockSetUp(std::chrono::milliseconds limit) {
    // Per session (Local\\): one user's set-up runs take turns. The handle
    // stays open until the process ends, which lets the lock go; a waiter
    // then gets WAIT_ABANDONED, and holds it as well.
    HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\DorvelPrinterHelperSetUp");
    if (!m) {
        logLine("set-up lock: " + win::lastErrorText());
        return false;
    }
    long long ms = limit.count() < 0 ? 0 : limit.count();
    if (ms > 0x7FFFFFFELL) ms = 0x7FFFFFFELL;
    DWORD r = WaitForSingleObject(m, static_cast<DWORD>(ms));
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
    CloseHandle(m);
    return false;
}

accountFacts thisAccount() {
    accountFacts facts;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buf(size);
        if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
            facts.localSystem = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != 0;
        }
        CloseHandle(token);
    }
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) facts.sessionZero = session == 0;
    return facts;
}

std::string systemDir() {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return narrow(std::wstring(sys, n));
}

bool setEnvVar(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()) != 0;
}

bool setCurrentDir(const std::string& dir) { return SetCurrentDirectoryW(widen(dir).c_str()) != 0; }

std::string runProgram(const programStart& start, unsigned long* exitStatus) {
    win::startOptions opts;
    opts.hidden = start.hidden;
    opts.wait = start.wait;
    opts.currentDir = widen(start.currentDir);
    opts.leaveJob = start.leaveJob;
    return win::startProgram(widen(start.program), widen(start.commandLine), opts, exitStatus);
}

portHolder portOwner(std::uint16_t port) {
    // iphlpapi.dll is no KnownDLL: loaded from System32 by name, as for the
    // interface list, and kept for the life of the process.
    using tableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
    static const tableFn getTable = []() -> tableFn {
        HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) return nullptr;
        return reinterpret_cast<tableFn>(reinterpret_cast<void*>(GetProcAddress(lib, "GetExtendedTcpTable")));
    }();
    if (!getTable) return {};

    std::vector<unsigned char> buf;
    DWORD size = 16 * 1024;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the size query and the call; a few rounds.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf.assign(size + 1024, 0);
        size = static_cast<DWORD>(buf.size());
        rc = getTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR) return {};

    const DWORD self = GetCurrentProcessId();
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    portHolder owner;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (row.dwLocalAddr != loopback && row.dwLocalAddr != INADDR_ANY) continue;
        if (row.dwState == MIB_TCP_STATE_TIME_WAIT || row.dwOwningPid == 0 || row.dwOwningPid == self) continue;
        // The listener's owner first; else the owner of a connection the
        // listener accepted (a helper that closed its listener and drains).
        if (row.dwState == MIB_TCP_STATE_LISTEN) return {row.dwOwningPid, true};
        if (owner.pid == 0) owner.pid = row.dwOwningPid;
    }
    return owner;
}

std::vector<std::uint32_t> processesOf(const std::string& path) {
    std::vector<std::uint32_t> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        if (!h) continue;
        std::wstring image(32768, L'\0');
        DWORD n = static_cast<DWORD>(image.size());
        if (QueryFullProcessImageNameW(h, 0, image.data(), &n)) {
            image.resize(n);
            if (samePath(narrow(image), path)) out.push_back(e.th32ProcessID);
        }
        CloseHandle(h);
    }
    CloseHandle(snap);
    return out;
}

bool waitProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) {
        // No process has that id (any more): it has ended.
        DWORD e = GetLastError();
        if (e == ERROR_INVALID_PARAMETER) return true;
        logLine("wait for process " + std::to_string(pid) + ": " + win::errorText(e));
        return false;
    }
    long long ms = limit.count() < 0 ? 0 : limit.count();
    if (ms > 0x7FFFFFFELL) ms = 0x7FFFFFFELL;  // below INFINITE
    DWORD r = WaitForSingleObject(h, static_cast<DWORD>(ms));
    CloseHandle(h);
    return r == WAIT_OBJECT_0;
}

}  // namespace dorvel
