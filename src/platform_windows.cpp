// Win32 side of platform.hpp: files, environment, the interface list, the
// listener's socket options, message boxes, the browser, and the tray icon
// with its menu. The Windows entries and the self-install live in
// platform_windows_install.cpp; text conversion and process start in
// platform_windows_util.cpp.
#include "platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <cwchar>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "common.hpp"
#include "log.hpp"
#include "platform_windows_internal.hpp"
#include "shelltext.hpp"
#include "traymodel.hpp"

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

// The text for the thread's last error; some failures (a window that
// cannot be made without a display, under Wine) leave no code at all.
std::string lastErrorText() {
    DWORD code = GetLastError();
    return code == 0 ? std::string("no reason given") : win::errorText(code);
}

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
            logLine("network list: cannot load iphlpapi.dll: " + lastErrorText());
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

// ---- tray ---------------------------------------------------------------------

namespace wintray {

// A Windows icon from the bytes of an ICO file, in the image of the file
// that suits size x size pixels best (the file's images may be PNG).
// nullptr when the bytes are not a usable icon file.
HICON iconFromIco(std::string_view ico, int size) {
    // ICONDIR: reserved, type 1, count; then 16-byte entries whose last field
    // is the image's offset in the file. LookupIconIdFromDirectoryEx wants
    // the resource form instead (GRPICONDIR: 14-byte entries holding an id),
    // so the directory is rewritten with id = index + 1.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
    std::size_t count = u16(4);
    if (count == 0 || ico.size() < 6 + 16 * count) return nullptr;

    std::vector<unsigned char> group(6 + 14 * count);
    std::memcpy(group.data(), ico.data(), 6);
    for (std::size_t i = 0; i < count; ++i) {
        const char* e = ico.data() + 6 + 16 * i;
        unsigned char* g = group.data() + 6 + 14 * i;
        std::memcpy(g, e, 12);  // width .. bytes in resource
        unsigned id = static_cast<unsigned>(i + 1);
        g[12] = static_cast<unsigned char>(id & 0xff);
        g[13] = static_cast<unsigned char>(id >> 8);
    }
    int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, size, size, LR_DEFAULTCOLOR);
    if (id < 1 || static_cast<std::size_t>(id) > count) return nullptr;
    std::size_t entry = 6 + 16 * static_cast<std::size_t>(id - 1);
    std::uint32_t bytes = u32(entry + 8);
    std::uint32_t offset = u32(entry + 12);
    if (bytes == 0 || offset > ico.size() || bytes > ico.size() - offset) return nullptr;
    // CreateIconFromResourceEx takes the image bytes as non-const.
    std::vector<unsigned char> image(ico.begin() + offset, ico.begin() + offset + bytes);
    return CreateIconFromResourceEx(image.data(), bytes, TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

namespace {

// The text a menu item shows for a title: a single & would underline the
// next letter instead of showing.
std::wstring menuText(const std::string& title) {
    std::wstring out;
    for (wchar_t c : widen(title)) {
        out += c;
        if (c == L'&') out += L'&';
    }
    return out;
}

UINT menuState(const tray::view& it) {
    return (it.enabled ? 0u : UINT(MFS_GRAYED)) | (it.checkable && it.checked ? UINT(MFS_CHECKED) : 0u);
}

// The command id of the item at pos; 0 when it cannot be read.
UINT menuIdAt(HMENU m, UINT pos) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID;
    return GetMenuItemInfoW(m, pos, TRUE, &mi) ? mi.wID : 0;
}

bool insertMenuItem(HMENU m, UINT pos, const tray::view& it) {
    std::wstring text = menuText(it.title);
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | (it.separator ? 0u : UINT(MIIM_STRING));
    mi.wID = static_cast<UINT>(it.id);
    mi.fType = it.separator ? MFT_SEPARATOR : MFT_STRING;
    mi.fState = it.separator ? 0u : menuState(it);
    mi.dwTypeData = text.data();
    if (InsertMenuItemW(m, pos, TRUE, &mi)) return true;
    logLine("tray: menu item " + std::to_string(it.id) + ": " + lastErrorText());
    return false;
}

// Gives the item at pos the model's look when it shows something else. The
// state bits the model does not set (the highlight of an open menu) stay.
bool refreshMenuItem(HMENU m, UINT pos, const tray::view& it) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    if (!GetMenuItemInfoW(m, pos, TRUE, &mi)) return false;
    std::wstring shown(mi.cch + 1, L'\0');
    if (!it.separator && mi.cch > 0) {
        mi.dwTypeData = shown.data();
        mi.cch = static_cast<UINT>(shown.size());
        if (!GetMenuItemInfoW(m, pos, TRUE, &mi)) return false;
    }
    shown.resize(it.separator ? 0 : std::wcslen(shown.c_str()));
    std::wstring text = it.separator ? std::wstring() : menuText(it.title);
    const UINT mask = MFS_GRAYED | MFS_CHECKED;
    UINT state = it.separator ? 0u : menuState(it);
    bool separator = (mi.fType & MFT_SEPARATOR) != 0;
    if (separator == it.separator && (it.separator || (shown == text && (mi.fState & mask) == state))) return true;

    MENUITEMINFOW set{};
    set.cbSize = sizeof set;
    set.fMask = MIIM_FTYPE | MIIM_STATE | (it.separator ? 0u : UINT(MIIM_STRING));
    set.fType = it.separator ? MFT_SEPARATOR : MFT_STRING;
    set.fState = (mi.fState & ~mask) | state;
    set.dwTypeData = text.data();
    if (SetMenuItemInfoW(m, pos, TRUE, &set)) return true;
    logLine("tray: menu item " + std::to_string(it.id) + ": " + lastErrorText());
    return false;
}

}  // namespace

// Makes the menu show the model's visible items, in order, with the items'
// ids as command ids (separators included), disabled ones greyed and check
// marks as the model has them. Items the menu already shows keep their place
// and are only changed where they differ, so that a menu that is open just
// shows the new lines. False when a change failed.
bool updateTrayMenu(HMENU m, const std::vector<tray::view>& items) {
    std::vector<const tray::view*> want;
    for (const auto& it : items)
        if (it.visible) want.push_back(&it);
    auto wantedFrom = [&](std::size_t from, UINT id) {
        for (std::size_t i = from; i < want.size(); ++i)
            if (static_cast<UINT>(want[i]->id) == id) return true;
        return false;
    };
    bool good = true;
    UINT pos = 0;
    for (std::size_t w = 0; w < want.size(); ++w) {
        const tray::view& it = *want[w];
        // The items before it that the model no longer shows go first.
        for (;;) {
            int count = GetMenuItemCount(m);
            if (count < 0) return false;
            if (pos >= static_cast<UINT>(count)) {
                if (insertMenuItem(m, pos, it)) ++pos;
                else good = false;
                break;
            }
            UINT id = menuIdAt(m, pos);
            if (id == static_cast<UINT>(it.id)) {
                if (!refreshMenuItem(m, pos, it)) good = false;
                ++pos;
                break;
            }
            if (id != 0 && wantedFrom(w + 1, id)) {
                if (insertMenuItem(m, pos, it)) ++pos;
                else good = false;
                break;
            }
            if (!DeleteMenu(m, pos, MF_BYPOSITION)) return false;
        }
    }
    for (int count = GetMenuItemCount(m); count > static_cast<int>(pos); --count)
        if (!DeleteMenu(m, pos, MF_BYPOSITION)) return false;
    return good;
}

// A popup menu made by updateTrayMenu. The caller destroys it.
HMENU buildTrayMenu(const std::vector<tray::view>& items) {
    HMENU m = CreatePopupMenu();
    if (!m) return nullptr;
    updateTrayMenu(m, items);
    return m;
}

}  // namespace wintray

namespace {

constexpr UINT msgTray = WM_APP + 1;         // the shell's notifications for our icon
constexpr UINT msgIconChanged = WM_APP + 2;  // the model's icon or tooltip changed
constexpr UINT msgEnd = WM_APP + 3;          // trayEnd: close the window and the loop
constexpr UINT msgItemsChanged = WM_APP + 4; // the model's items changed while the menu is open
constexpr UINT iconId = 1;
constexpr UINT_PTR retryTimer = 1;
constexpr UINT retryMs = 2000;
constexpr int retryLimit = 60;  // two minutes of waiting for a taskbar
constexpr const wchar_t* windowClass = L"DorvelPrinterHelperTray";
// Not the display name: tools that look for our message boxes by title must
// not find this window.
constexpr const wchar_t* windowTitle = L"Dorvel tray";

// What the tray shares between the window's thread and the threads that
// remove the icon, end the loop or announce a new icon. Lock order: this
// lock is taken after the menu model's lock is released (the model is read
// before taking it), and it is the innermost lock of the tray.
struct trayShared {
    std::mutex mu;
    HWND hwnd = nullptr;
    bool added = false;    // the shell shows our icon
    bool removed = false;  // trayRemoveIcon: the icon never comes back
    bool ended = false;    // trayEnd: the loop ends, even before it started
    HICON icon = nullptr;  // ours to destroy; nullptr: the stock icon
    std::wstring tip;
    bool menuShown = false;     // the menu is open (or about to be)
    bool updatePosted = false;  // msgItemsChanged is on its way
    std::condition_variable endedCv;  // for a loop that has no window
};

trayShared& shared() {
    static trayShared s;
    return s;
}

// Window-thread state, touched by the window procedure only.
UINT taskbarCreated = 0;
bool menuOpen = false;
HMENU openedMenu = nullptr;  // the menu on the screen, while menuOpen
int retriesLeft = 0;
bool addFailureLogged = false;

// NIM_ADD or NIM_MODIFY with everything we show; the caller holds shared().mu.
bool notifyIcon(trayShared& s, DWORD op) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = s.hwnd;
    nid.uID = iconId;
    // NIF_SHOWTIP: with version 4 the shell shows the plain tooltip only
    // when asked to.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = msgTray;
    nid.hIcon = s.icon ? s.icon : LoadIconW(nullptr, IDI_APPLICATION);
    std::size_t n = std::min<std::size_t>(s.tip.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, s.tip.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
    if (!Shell_NotifyIconW(op, &nid)) return false;
    if (op == NIM_ADD) {
        // Version 4: NIN_SELECT / NIN_KEYSELECT / WM_CONTEXTMENU with the
        // anchor point, instead of raw mouse messages.
        nid.uVersion = NOTIFYICON_VERSION_4;
        if (!Shell_NotifyIconW(NIM_SETVERSION, &nid))
            logLine("tray: the shell refused notification version 4");
    }
    return true;
}

// Takes the model's icon and tooltip into the shared state (window thread).
void loadModelIcon() {
    std::string bytes = tray::icon();
    std::wstring tip = widen(tray::tooltip());
    HICON fresh = nullptr;
    if (!bytes.empty()) {
        fresh = wintray::iconFromIco(bytes, GetSystemMetrics(SM_CXSMICON));
        if (!fresh) logLine("tray: the icon image cannot be used: " + lastErrorText());
    }
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    HICON old = s.icon;
    if (fresh || bytes.empty()) s.icon = fresh;
    s.tip = std::move(tip);
    if (s.added && !s.removed && !notifyIcon(s, NIM_MODIFY))
        logLine("tray: cannot change the icon: " + lastErrorText());
    if (old && old != s.icon) DestroyIcon(old);
}

// Shows the icon when it is not shown yet; the caller holds shared().mu.
bool addIcon(trayShared& s) {
    if (s.removed || !s.hwnd) return false;
    if (s.added) return true;
    if (notifyIcon(s, NIM_ADD)) {
        s.added = true;
        return true;
    }
    // After TaskbarCreated the shell may still hold our icon from before
    // (Wine's does, and refuses the duplicate): a modify then shows it.
    if (notifyIcon(s, NIM_MODIFY)) {
        s.added = true;
        return true;
    }
    return false;
}

void tryAdd(HWND hwnd) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.removed || s.added) {
        KillTimer(hwnd, retryTimer);
        return;
    }
    if (addIcon(s)) {
        KillTimer(hwnd, retryTimer);
        return;
    }
    // At logon the taskbar may not exist yet; TaskbarCreated announces it,
    // and the timer covers a shell that never sends it.
    if (!addFailureLogged) {
        logLine("tray: cannot show the icon yet: " + lastErrorText());
        addFailureLogged = true;
    }
    if (retriesLeft > 0) {
        --retriesLeft;
        SetTimer(hwnd, retryTimer, retryMs, nullptr);
    } else {
        KillTimer(hwnd, retryTimer);
    }
}

// The hook for the model's items (any thread): an open menu is brought up
// to date on the window's thread, where its loop runs. One message at a
// time is enough, as it reads the whole model.
void itemsChanged() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.hwnd || s.ended || !s.menuShown || s.updatePosted) return;
    if (PostMessageW(s.hwnd, msgItemsChanged, 0, 0)) s.updatePosted = true;
}

void setMenuShown(bool shown) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.menuShown = shown;
}

void openMenu(HWND hwnd, POINT at) {
    if (menuOpen) return;  // the menu's own loop delivers our messages too
    // Changes from here on reach the menu: those made while it is built
    // post a message that its loop handles once it is on the screen.
    setMenuShown(true);
    HMENU m = wintray::buildTrayMenu(tray::items());
    if (!m) {
        setMenuShown(false);
        logLine("tray: cannot make the menu: " + lastErrorText());
        return;
    }
    int chosen = 0;
    if (GetMenuItemCount(m) > 0) {
        menuOpen = true;
        openedMenu = m;
        // Without the foreground the menu would not close when the user
        // clicks elsewhere; the WM_NULL afterwards makes the next click
        // on the icon work (KB135788).
        SetForegroundWindow(hwnd);
        UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
        chosen = static_cast<int>(TrackPopupMenuEx(m, flags, at.x, at.y, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        menuOpen = false;
        openedMenu = nullptr;
    }
    setMenuShown(false);
    DestroyMenu(m);
    if (chosen > 0) tray::click(chosen);
}

// The window that shows the open menu (a popup menu window of this thread),
// or nullptr.
HWND openMenuWindow() {
    struct search {
        HMENU menu;
        HWND found;
    } s{openedMenu, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            wchar_t cls[16];
            if (GetClassNameW(w, cls, 16) && std::wcscmp(cls, L"#32768") == 0 &&
                reinterpret_cast<HMENU>(SendMessageW(w, MN_GETHMENU, 0, 0)) == s->menu) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The items changed while the menu is open: the open menu is changed in
// place. Windows shows a displayed menu's changes at once (and resizes it);
// Wine draws it again only when asked, so its window is asked as well.
void updateOpenMenu() {
    {
        auto& s = shared();
        std::lock_guard<std::mutex> lock(s.mu);
        s.updatePosted = false;
    }
    if (!openedMenu) return;
    if (!wintray::updateTrayMenu(openedMenu, tray::items()))
        logLine("tray: cannot change the open menu: " + lastErrorText());
    if (HWND w = openMenuWindow()) RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE);
}

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == msgTray) {
        // Version 4: the event in the low word of lParam, the anchor point
        // (screen coordinates) in wParam.
        switch (LOWORD(lp)) {
        case NIN_SELECT:
        case WM_CONTEXTMENU: {
            POINT at;
            if (!GetCursorPos(&at)) at = {static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))};
            openMenu(hwnd, at);
            break;
        }
        case NIN_KEYSELECT:
            openMenu(hwnd, POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
            break;
        default:
            break;
        }
        return 0;
    }
    if (taskbarCreated != 0 && msg == taskbarCreated) {
        // Explorer restarted: it forgot every icon.
        {
            auto& s = shared();
            std::lock_guard<std::mutex> lock(s.mu);
            s.added = false;
        }
        retriesLeft = retryLimit;
        addFailureLogged = false;
        tryAdd(hwnd);
        return 0;
    }
    switch (msg) {
    case msgIconChanged:
        loadModelIcon();
        return 0;
    case msgItemsChanged:
        updateOpenMenu();
        return 0;
    case msgEnd:
        if (menuOpen) {
            // Close the menu first; its loop returns, then we come back here.
            EndMenu();
            PostMessageW(hwnd, msgEnd, 0, 0);
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        if (wp == retryTimer) tryAdd(hwnd);
        return 0;
    case WM_CLOSE:
        // Somebody asked us politely to go (taskkill without /f does this):
        // a proper quit, with the icon removed and the exit logged.
        tray::quit();
        return 0;
    case WM_ENDSESSION:
        // The user logs off or Windows shuts down: after this message the
        // process may be ended at any moment.
        if (wp) tray::quit();
        return 0;
    case WM_DESTROY: {
        KillTimer(hwnd, retryTimer);
        auto& s = shared();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.added) {
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = hwnd;
            nid.uID = iconId;
            Shell_NotifyIconW(NIM_DELETE, &nid);
            s.added = false;
        }
        s.hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// The ready hook builds the menu and may block on the model; it gets a
// thread of its own so that the loop's thread is free to run the messages.
void startReady(std::function<void()> ready) {
    try {
        std::thread([ready = std::move(ready)] {
            try {
                if (ready) ready();
            } catch (...) {
                logLine("tray: the ready step failed");
            }
        }).detach();
    } catch (const std::exception& e) {
        logLine(std::string("tray: cannot start the ready step: ") + e.what());
    }
}

// Without a window there is no icon, but the helper still serves the web
// app: the loop then only waits for trayEnd, so /quit still ends it.
void runWithoutWindow(std::function<void()> ready) {
    logLine("tray: running without an icon");
    startReady(std::move(ready));
    auto& s = shared();
    std::unique_lock<std::mutex> lock(s.mu);
    s.endedCv.wait(lock, [&] { return s.ended; });
}

}  // namespace

void runTrayLoop(std::function<void()> ready) {
    auto& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.ended) return;  // a quit came before the tray started
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = trayWindowProc;
    wc.hInstance = inst;
    wc.lpszClassName = windowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        logLine("tray: cannot register the window class: " + lastErrorText());
        runWithoutWindow(std::move(ready));
        return;
    }
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown, not a message-only one:
    // those do not receive the broadcast TaskbarCreated.
    HWND hwnd = CreateWindowExW(0, windowClass, windowTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                inst, nullptr);
    if (!hwnd) {
        logLine("tray: cannot create the window: " + lastErrorText());
        runWithoutWindow(std::move(ready));
        return;
    }

    std::string bytes = tray::icon();
    std::wstring tip = widen(tray::tooltip());
    HICON first = bytes.empty() ? nullptr : wintray::iconFromIco(bytes, GetSystemMetrics(SM_CXSMICON));
    if (!bytes.empty() && !first) logLine("tray: the icon image cannot be used: " + lastErrorText());
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.hwnd = hwnd;
        if (first) s.icon = first;
        s.tip = std::move(tip);
        if (s.ended) {
            s.hwnd = nullptr;
        }
    }
    if (!s.hwnd) {
        DestroyWindow(hwnd);
        return;
    }
    retriesLeft = retryLimit;
    tryAdd(hwnd);

    tray::setItemsChanged(itemsChanged);
    startReady(std::move(ready));

    MSG msg;
    for (;;) {
        BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (r == 0) break;
        if (r == -1) {
            logLine("tray: message loop: " + lastErrorText());
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    std::lock_guard<std::mutex> lock(s.mu);
    if (s.hwnd) {  // the loop broke without WM_DESTROY
        if (s.added) {
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = s.hwnd;
            nid.uID = iconId;
            Shell_NotifyIconW(NIM_DELETE, &nid);
            s.added = false;
        }
        s.hwnd = nullptr;
    }
    if (s.icon) {
        DestroyIcon(s.icon);
        s.icon = nullptr;
    }
}

void trayIconChanged() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.hwnd && !s.ended) PostMessageW(s.hwnd, msgIconChanged, 0, 0);
}

void trayRemoveIcon() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.removed = true;
    if (s.added && s.hwnd) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = s.hwnd;
        nid.uID = iconId;
        if (!Shell_NotifyIconW(NIM_DELETE, &nid)) logLine("tray: cannot remove the icon");
    }
    s.added = false;
}

void trayEnd() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ended = true;
    s.endedCv.notify_all();
    if (s.hwnd && !PostMessageW(s.hwnd, msgEnd, 0, 0))
        logLine("tray: cannot end the loop: " + lastErrorText());
}

}  // namespace dorvel
