// Win32 side of platform.hpp: files, environment, the interface list, the
// listener's socket options, message boxes and the browser. The tray icon
// with its menu lives in platform_windows_tray.cpp, the Windows entries in
// platform_windows_install.cpp, text conversion and process start in
// platform_windows_util.cpp.
#include "platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common.hpp"
#include "log.hpp"
#include "platform_windows_internal.hpp"
#include "shelltext.hpp"

namespace dorvel {

using win::narrow;
using win::widen;

namespace {

// The executable is started from download folders, where anybody may have
// left a DLL named like a system one. The loader resolves our import table
// before any of our code runs, so that table names only KnownDLLs (which
// always come from System32); everything loaded later -- by us or by the
// system DLLs on our behalf -- is restricted to System32 here, as early as a
// static initialiser runs. iphlpapi.dll is not a KnownDLL, so it is loaded
// by hand below instead of being imported. (binutils 2.40 here has no
// --dependent-load-flag, which would put the same flag in the image itself.)
//
// Some system DLLs delay-load others through a path of their own that the
// default directories do not cover: under Wine, the message box's common
// controls took a planted uxtheme.dll from our folder even with the flag set.
// A DLL that is already loaded is found by its name, so the usual suspects
// (the list NSIS preloads for the same reason) are loaded from System32 now.
struct dllSearchGuard {
    dllSearchGuard() {
        SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
        for (const wchar_t* name : {L"uxtheme.dll", L"dwmapi.dll", L"userenv.dll", L"cryptbase.dll",
                                    L"propsys.dll", L"version.dll"})
            LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
};
const dllSearchGuard dllSearchGuardInstance;

}  // namespace

// The bridge's asynchronous accept (Asio on Windows) calls AcceptEx and
// GetAcceptExSockaddrs, which live in mswsock.dll, not a KnownDLL: importing
// them would let a planted mswsock.dll in the download folder load before
// any of our code runs. These two definitions take the place of the import:
// they ask Winsock for its own functions (the documented way, through
// SIO_GET_EXTENSION_FUNCTION_POINTER), which Winsock takes from System32.
namespace {

std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> acceptExSockaddrs{nullptr};

template <class Fn>
Fn extensionFunction(SOCKET s, GUID guid) {
    Fn fn = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0)
        return nullptr;
    return fn;
}

}  // namespace

extern "C" WINBOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID buffer, DWORD receiveLength,
                                   DWORD localLength, DWORD remoteLength, LPDWORD received, LPOVERLAPPED overlapped) {
    LPFN_ACCEPTEX fn = acceptEx.load();
    if (!fn) {
        fn = extensionFunction<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
        auto addrs = extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(listenSocket, WSAID_GETACCEPTEXSOCKADDRS);
        if (!fn || !addrs) {
            WSASetLastError(WSAEOPNOTSUPP);
            return FALSE;
        }
        acceptExSockaddrs = addrs;
        acceptEx = fn;
    }
    return fn(listenSocket, acceptSocket, buffer, receiveLength, localLength, remoteLength, received, overlapped);
}

// Called only for a connection that AcceptEx accepted, so the pointer is set.
extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength,
                                            DWORD remoteLength, sockaddr** local, LPINT localSize,
                                            sockaddr** remote, LPINT remoteSize) {
    if (auto fn = acceptExSockaddrs.load()) {
        fn(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
        return;
    }
    *local = *remote = nullptr;
    *localSize = *remoteSize = 0;
}

namespace {

struct handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    handle() = default;
    explicit handle(HANDLE v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { close(); }
    bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    bool close() {
        bool good = true;
        if (ok()) good = CloseHandle(h) != 0;
        h = INVALID_HANDLE_VALUE;
        return good;
    }
};

// The path as Win32 wants it: backslashes, and the \\?\ prefix once a full
// path is too long for the plain form (which stops at MAX_PATH, or 248
// characters for folders). The prefix turns off all lexical processing, so
// it is only added to absolute paths and after "." and ".." are resolved.
std::wstring winPath(const std::string& path) {
    std::wstring w = widen(path);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    if (w.size() < 240 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
    bool unc = w.size() >= 3 && w[0] == L'\\' && w[1] == L'\\';
    if (!drive && !unc) return w;
    w = widen(cleanPath(narrow(w), '\\'));
    if (drive) return L"\\\\?\\" + w;
    return L"\\\\?\\UNC\\" + w.substr(2);
}

bool isDir(const std::wstring& p) {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder that cannot be created because it is a root: "C:", "C:\",
// "\\server\share", or nothing at all.
bool isRoot(const std::wstring& p) {
    if (p.empty()) return true;
    if (p.size() <= 3 && p.size() >= 2 && p[1] == L':') return true;
    if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\') {
        // \\server\share: two components after the leading backslashes.
        std::size_t s1 = p.find(L'\\', 2);
        if (s1 == std::wstring::npos) return true;
        std::size_t s2 = p.find(L'\\', s1 + 1);
        return s2 == std::wstring::npos || s2 == p.size() - 1;
    }
    return false;
}

bool makeDirsW(std::wstring p) {
    while (p.size() > 1 && p.back() == L'\\' && !(p.size() == 3 && p[1] == L':')) p.pop_back();
    if (isDir(p)) return true;
    if (isRoot(p)) return isDir(p + L"\\") || isDir(p);
    std::size_t cut = p.find_last_of(L'\\');
    if (cut != std::wstring::npos && cut > 0) {
        std::wstring parent = p.substr(0, cut);
        // "\\?\C:" is the prefix and a root, never a folder to create.
        if (!(parent.size() <= 6 && parent.rfind(L"\\\\?\\", 0) == 0) && !makeDirsW(parent))
            return false;
    }
    if (CreateDirectoryW(p.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && isDir(p);
}

}  // namespace

// ---- identity of the build --------------------------------------------------

const char* osName() { return "windows"; }

char pathSeparator() { return '\\'; }

// ---- environment and files --------------------------------------------------

std::string envVar(const char* name) {
    std::wstring wname = widen(name);
    std::wstring value(256, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};  // unset, or set to the empty text
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.assign(n, L'\0');  // n is the size needed, with the terminator
    }
    return {};
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return {};
    std::wstring w(buf, n);
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return narrow(w);
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    return makeDirsW(winPath(path));
}

std::string defaultDataDir(const std::string& name) {
    std::string dir = joinPath({tempDir(), name});
    makeDirs(dir);
    return dir;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(winPath(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// openAppend shares deletion (so that the log can be renamed while others
// append to it), which would let DeleteFileW remove a file another process
// is writing. Opening for deletion without sharing writing fails while any
// handle has it open for writing or appending, and otherwise deletes it
// once this handle closes.
bool removeFile(const std::string& path) {
    handle f(CreateFileW(winPath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return f.ok() && f.close();
}

bool readFile(const std::string& path, std::string& out) {
    handle f(CreateFileW(winPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return false;
    std::string data;
    LARGE_INTEGER size;
    if (GetFileSizeEx(f.h, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31))
        data.reserve(static_cast<std::size_t>(size.QuadPart));
    // Read to the end rather than trusting the size: the file may be growing.
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return false;
        if (got == 0) break;
        data.append(buf, got);
    }
    out = std::move(data);
    return true;
}

bool replaceFile(const std::string& path, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    std::wstring target = winPath(path);
    // The temporary file sits in the same folder, so the move below is a
    // rename within one volume and never a copy.
    std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1)) + L".tmp";
    {
        handle f(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
        if (!f.ok()) return false;
        std::size_t done = 0;
        bool good = true;
        while (done < content.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
            DWORD wrote = 0;
            if (!WriteFile(f.h, content.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
                good = false;
                break;
            }
            done += wrote;
        }
        if (good) good = FlushFileBuffers(f.h) != 0;
        if (!f.close()) good = false;
        if (!good) {
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    // A reader that opened the file without FILE_SHARE_DELETE (or a virus
    // scanner having a look) blocks the rename for a moment: try a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD err = GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
        Sleep(20);
    }
    DeleteFileW(temp.c_str());
    return false;
}

namespace {

// Every appending handle shares deletion as well as reading and writing:
// renaming a file that is open needs that of every handle on it, and the log
// is renamed while other copies of the program may be appending to it.
HANDLE openAppendHandle(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class winAppendFile final : public appendFile {
public:
    winAppendFile(HANDLE h, std::wstring path) : f_(h), path_(std::move(path)) {}
    bool write(const char* data, std::size_t size) override {
        if (size == 0) return true;
        if (size > 0xFFFFFFFFu) return false;
        // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every
        // write at the end of the file as it is at that moment, so several
        // processes appending at once never overwrite each other.
        DWORD wrote = 0;
        return WriteFile(f_.h, data, static_cast<DWORD>(size), &wrote, nullptr) && wrote == size;
    }

    // A reader that opened the file without FILE_SHARE_DELETE (or a virus
    // scanner having a look) makes the rename fail; the file then goes on
    // and the log tries again later.
    bool moveAside(const std::string& olderPath) override {
        if (!MoveFileExW(path_.c_str(), winPath(olderPath).c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
        HANDLE h = openAppendHandle(path_);
        if (h == INVALID_HANDLE_VALUE) return false;
        f_.close();
        f_.h = h;
        return true;
    }

private:
    handle f_;
    std::wstring path_;
};

}  // namespace

std::unique_ptr<appendFile> openAppend(const std::string& path) {
    std::wstring w = winPath(path);
    HANDLE h = openAppendHandle(w);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<winAppendFile>(h, std::move(w));
}

bool writeStderr(const char* data, std::size_t size) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    // A windowed program usually has no standard error at all.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    if (size == 0) return true;
    if (size > 0xFFFFFFFFu) return false;
    DWORD wrote = 0;
    return WriteFile(h, data, static_cast<DWORD>(size), &wrote, nullptr) && wrote == size;
}

std::string exePath() {
    // GetModuleFileNameW truncates silently when the buffer is too small and
    // then fills it completely; grow until the answer fits (long paths).
    std::wstring buf(MAX_PATH, L'\0');
    while (buf.size() <= 32768 * 2) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
    return {};
}

// ---- network ----------------------------------------------------------------

std::vector<netInterface> interfaces() {
    using getAdaptersFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
    // Loaded from System32 by name and kept for the life of the process.
    static const getAdaptersFn getAdapters = []() -> getAdaptersFn {
        HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) {
            logLine("network list: cannot load iphlpapi.dll: " + win::lastErrorText());
            return nullptr;
        }
        return reinterpret_cast<getAdaptersFn>(
            reinterpret_cast<void*>(GetProcAddress(lib, "GetAdaptersAddresses")));
    }();
    if (!getAdapters) return {};

    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size query and the call; a few rounds.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.assign(size, 0);
        rc = getAdapters(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()),
                         &size);
    }
    if (rc == ERROR_NO_DATA) return {};
    if (rc != NO_ERROR) {
        logLine("network list: " + win::errorText(rc));
        return {};
    }

    std::vector<netInterface> out;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        netInterface ni;
        ni.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
        ni.up = a->OperStatus == IfOperStatusUp;
        ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            ifaceAddress ad;
            if (sa->sa_family == AF_INET && u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                std::memcpy(ad.bytes.data(), &in->sin_addr, 4);
            } else if (sa->sa_family == AF_INET6 &&
                       u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
                ad.v6 = true;
                std::memcpy(ad.bytes.data(), &in6->sin6_addr, 16);
            } else {
                continue;
            }
            ni.addresses.push_back(ad);
        }
        out.push_back(std::move(ni));
    }
    return out;
}

void raiseOpenFileLimit() {}

void adviseLargeBuffer(void*, std::size_t) {}

std::chrono::milliseconds listenerReleaseWait() { return std::chrono::seconds(10); }

std::string prepareListener(std::uintptr_t nativeSocket) {
    SOCKET s = static_cast<SOCKET>(nativeSocket);
    // SO_REUSEADDR on Windows would let another program bind the same port
    // and take over our connections; SO_EXCLUSIVEADDRUSE keeps everybody
    // else off it. The two exclude each other, so the first goes off first.
    BOOL off = FALSE;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off), sizeof off) != 0)
        return "SO_REUSEADDR off: " + win::errorText(static_cast<unsigned long>(WSAGetLastError()));
    BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return "SO_EXCLUSIVEADDRUSE: " + win::errorText(static_cast<unsigned long>(WSAGetLastError()));
    return {};
}

// ---- the user -----------------------------------------------------------------

void tell(const std::string& text) {
    // No owner window, so the box stands on its own on the taskbar, in
    // front of everything.
    constexpr UINT style = MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;
    static_assert(style == 0x00050040);
    MessageBoxW(nullptr, widen(text).c_str(), widen(displayName).c_str(), style);
}

void openURL(const std::string& url) {
    // rundll32 from the PATH's system folders only, never from the folder we
    // were started from. The browser is not waited for; a failure has no
    // one to be shown to.
    std::wstring rundll = win::findOnPath(L"rundll32.exe");
    if (rundll.empty()) return;
    std::string cmd = commandLine({narrow(rundll), "url.dll,FileProtocolHandler", url});
    win::startOptions opts;
    win::startProgram(rundll, widen(cmd), opts);
}

}  // namespace dorvel
