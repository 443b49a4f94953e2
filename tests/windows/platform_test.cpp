// The Win32 platform layer, run under Wine: files, environment, the
// interface list, the listener's exclusive use of its port, the browser
// start, the DLL search restriction and the tray's pieces.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "platform_windows_internal.hpp"
#include "tray.hpp"
#include "traymodel.hpp"

// Internals of platform_windows_tray.cpp, declared here for the tests only.
namespace dorvel::wintray {
HICON iconFromIco(std::string_view ico, int size);
HMENU buildTrayMenu(const std::vector<tray::view>& items);
bool updateTrayMenu(HMENU m, const std::vector<tray::view>& items);
}  // namespace dorvel::wintray

using namespace dorvel;
using win::narrow;
using win::widen;

namespace {

// Started as a stand-in for rundll32.exe (a copy of this program found
// through PATH), the test program writes the arguments it was given to the
// file named in DORVEL_FAKE_RUNDLL_OUT, one per line, and ends at once.
// The pause first shows that openURL does not wait for it.
struct fakeRundll {
    fakeRundll() {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        if (!argv) return;
        if (argc >= 2 && std::wstring(argv[1]) == L"url.dll,FileProtocolHandler") {
            Sleep(1500);
            std::string out;
            for (int i = 1; i < argc; ++i) out += narrow(argv[i]) + "\n";
            std::string where = envVar("DORVEL_FAKE_RUNDLL_OUT");
            std::string temp = where + ".part";
            replaceFile(temp, out);
            MoveFileExW(widen(temp).c_str(), widen(where).c_str(), MOVEFILE_REPLACE_EXISTING);
            ExitProcess(0);
        }
        LocalFree(argv);
    }
};
const fakeRundll fakeRundllInstance;

// A fresh folder in the temporary folder, removed with its files at the end.
class scratch {
public:
    scratch() {
        static std::atomic<int> n{0};
        path_ = tempDir() + "\\dorvel-platform-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(n++);
        makeDirs(path_);
    }
    ~scratch() { removeTree(widen(path_)); }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
    const std::string& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((widen(path_) + L"\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return out;
        do {
            std::wstring n = fd.cFileName;
            if (n != L"." && n != L"..") out.push_back(narrow(n));
        } while (FindNextFileW(h, &fd));
        FindClose(h);
        return out;
    }

private:
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring n = fd.cFileName;
                if (n == L"." || n == L"..") continue;
                std::wstring p = dir + L"\\" + n;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(p);
                else
                    DeleteFileW(p.c_str());
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::string path_;
};

std::string readAll(const std::string& path) {
    std::string s;
    EXPECT_TRUE(readFile(path, s)) << path;
    return s;
}

}  // namespace

// ---- files ------------------------------------------------------------------

TEST(WindowsFiles, ReplaceFileRoundTripsAnyContent) {
    scratch dir;
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    const std::vector<std::string> contents = {
        "",
        "{\"printers\":[\"192.168.1.20\"]}",
        std::string("a\0b\r\n\xff\xfe", 7),
        "Zürich ✓ 😀",
        big,
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        std::string path = dir / ("file" + std::to_string(i) + ".json");
        ASSERT_TRUE(replaceFile(path, contents[i])) << i;
        EXPECT_EQ(readAll(path), contents[i]) << i;
        EXPECT_EQ(fileSize(path), std::optional<std::uint64_t>(contents[i].size())) << i;
    }
}

TEST(WindowsFiles, ReplaceFileReplacesTheWholeContentAndLeavesNoTemporaryFile) {
    scratch dir;
    std::string path = dir / "state.json";
    ASSERT_TRUE(replaceFile(path, std::string(5000, 'x')));
    ASSERT_TRUE(replaceFile(path, "short"));
    EXPECT_EQ(readAll(path), "short");
    // While another program holds the file open without sharing delete, the
    // rename cannot happen: the call fails, the old content stays whole and
    // the temporary file is gone again.
    HANDLE holder = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(replaceFile(path, "blocked"));
    CloseHandle(holder);
    EXPECT_EQ(readAll(path), "short");
    EXPECT_TRUE(replaceFile(path, "third"));
    EXPECT_EQ(readAll(path), "third");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
}

TEST(WindowsFiles, ReplaceFileInAMissingFolderFails) {
    scratch dir;
    EXPECT_FALSE(replaceFile(dir / "no-such-folder\\state.json", "x"));
    EXPECT_TRUE(dir.names().empty());
}

TEST(WindowsFiles, ReadFileOfAMissingFileFailsAndLeavesTheBuffer) {
    scratch dir;
    std::string out = "unchanged";
    EXPECT_FALSE(readFile(dir / "missing.json", out));
    EXPECT_EQ(out, "unchanged");
}

TEST(WindowsFiles, TwoAppendHandlesBothAppendAndTheFileCannotBeDeletedMeanwhile) {
    scratch dir;
    std::string path = dir / "helper.log";
    ASSERT_TRUE(replaceFile(path, "old line\n"));
    auto a = openAppend(path);
    auto b = openAppend(path);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(a->write("first\n", 6));
    EXPECT_TRUE(b->write("second\n", 7));
    EXPECT_TRUE(a->write("third\n", 6));
    // Another reader may look at it while it is open.
    EXPECT_EQ(readAll(path), "old line\nfirst\nsecond\nthird\n");
    EXPECT_FALSE(removeFile(path));
    EXPECT_TRUE(fileSize(path).has_value());
    a.reset();
    EXPECT_FALSE(removeFile(path));  // b still holds it
    b.reset();
    EXPECT_TRUE(removeFile(path));
    EXPECT_FALSE(fileSize(path).has_value());
}

// The log is renamed while another copy of the program may be appending to
// it: every appending handle shares deletion, and removeFile still refuses a
// file that is open for appending.
TEST(WindowsFiles, MoveAsideWhileAnotherHandleAppends) {
    scratch dir;
    std::string path = dir / "helper.log", older = dir / "helper.old.log";
    ASSERT_TRUE(replaceFile(older, "an earlier copy\n"));
    auto a = openAppend(path);
    auto b = openAppend(path);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(a->write("old a\n", 6));
    EXPECT_TRUE(b->write("old b\n", 6));
    EXPECT_TRUE(a->moveAside(older));
    EXPECT_TRUE(b->write("b\n", 2));
    EXPECT_TRUE(a->write("a\n", 2));
    EXPECT_EQ(readAll(older), "old a\nold b\nb\n");
    EXPECT_EQ(readAll(path), "a\n");
    EXPECT_FALSE(removeFile(path));
    EXPECT_FALSE(removeFile(older));
    b.reset();
    EXPECT_TRUE(removeFile(older));
    a.reset();
    EXPECT_TRUE(removeFile(path));
}

TEST(WindowsFiles, OpenAppendCreatesTheFileAndFailsInAMissingFolder) {
    scratch dir;
    auto f = openAppend(dir / "new.log");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->write("x", 1));
    f.reset();
    EXPECT_EQ(readAll(dir / "new.log"), "x");
    EXPECT_EQ(openAppend(dir / "missing\\new.log"), nullptr);
}

TEST(WindowsFiles, FileSizeOfFilesFoldersAndNothing) {
    scratch dir;
    EXPECT_FALSE(fileSize(dir / "missing").has_value());
    EXPECT_FALSE(fileSize(dir.path()).has_value());
    ASSERT_TRUE(replaceFile(dir / "sized", std::string(524289, 'a')));
    EXPECT_EQ(fileSize(dir / "sized"), std::optional<std::uint64_t>(524289));
}

TEST(WindowsFiles, MakeDirsCreatesNestedFolders) {
    scratch dir;
    struct {
        std::string path;
        std::string probe;  // a folder that must exist afterwards
    } cases[] = {
        {dir / "a\\b\\c", dir / "a\\b\\c"},
        {dir / "d/e/f", dir / "d\\e\\f"},
        {dir / "g\\h\\", dir / "g\\h"},
        {dir / "Dorvel Printer Helper ✓\\x", dir / "Dorvel Printer Helper ✓\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(makeDirs(c.path)) << c.path;
        DWORD attrs = GetFileAttributesW(widen(c.probe).c_str());
        EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES) << c.probe;
        EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << c.probe;
        EXPECT_TRUE(makeDirs(c.path)) << "again: " << c.path;
    }
}

TEST(WindowsFiles, MakeDirsThroughAFileFails) {
    scratch dir;
    ASSERT_TRUE(replaceFile(dir / "plain", "x"));
    EXPECT_FALSE(makeDirs(dir / "plain"));
    EXPECT_FALSE(makeDirs(dir / "plain\\below"));
    EXPECT_FALSE(makeDirs(""));
}

TEST(WindowsFiles, LongPathsWork) {
    scratch dir;
    std::string deep = dir.path();
    while (deep.size() < 400) deep += "\\a-rather-long-folder-name";
    ASSERT_TRUE(makeDirs(deep));
    std::string path = deep + "\\state.json";
    ASSERT_TRUE(replaceFile(path, "deep"));
    EXPECT_EQ(readAll(path), "deep");
    EXPECT_EQ(fileSize(path), std::optional<std::uint64_t>(4));
    auto f = openAppend(path);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->write("er", 2));
    f.reset();
    EXPECT_EQ(readAll(path), "deeper");
    EXPECT_TRUE(removeFile(path));
}

// ---- environment ------------------------------------------------------------

TEST(WindowsEnvironment, EnvVarGivesUtf8AndEmptyWhenUnset) {
    struct {
        std::wstring value;
        std::string expected;
    } cases[] = {
        {L"C:\\Users\\Zoë\\AppData\\Roaming", "C:\\Users\\Zoë\\AppData\\Roaming"},
        {L"\u2713 \U0001F600", "\u2713 \U0001F600"},
        {std::wstring(3000, L'v'), std::string(3000, 'v')},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"DORVEL_TEST_VAR", c.value.c_str()));
        EXPECT_EQ(envVar("DORVEL_TEST_VAR"), c.expected);
    }
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVEL_TEST_VAR", nullptr));
    EXPECT_EQ(envVar("DORVEL_TEST_VAR"), "");
}

TEST(WindowsEnvironment, TempDirIsAFolderWithoutTrailingSeparator) {
    std::string t = tempDir();
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.back(), '\\');
    EXPECT_NE(t.back(), '/');
    DWORD attrs = GetFileAttributesW(widen(t).c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsEnvironment, ExePathIsThisProgram) {
    std::string p = exePath();
    ASSERT_GT(p.size(), 4u);
    std::string tail = p.substr(p.find_last_of('\\') + 1);
    EXPECT_EQ(CompareStringOrdinal(widen(tail).c_str(), -1, L"windows_tests.exe", -1, TRUE), CSTR_EQUAL) << p;
    EXPECT_TRUE(fileSize(p).has_value());
    EXPECT_STREQ(osName(), "windows");
    EXPECT_EQ(pathSeparator(), '\\');
}

// ---- network ----------------------------------------------------------------

TEST(WindowsNetwork, InterfacesListTheLoopbackFlagged) {
    auto list = interfaces();
    ASSERT_FALSE(list.empty());
    bool loopbackWithAddress = false;
    for (const auto& ni : list) {
        for (const auto& a : ni.addresses) {
            if (a.v6) continue;
            // An IPv4 address uses the first four bytes only.
            for (int i = 4; i < 16; ++i) EXPECT_EQ(a.bytes[i], 0) << ni.name;
            if (ni.loopback && ni.up && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 &&
                a.bytes[3] == 1)
                loopbackWithAddress = true;
        }
    }
    EXPECT_TRUE(loopbackWithAddress) << "no loopback interface that is up with 127.0.0.1";
}

TEST(WindowsNetwork, PreparedListenerHasThePortToItself) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor first(io);
    first.open(tcp::v4());
    ASSERT_EQ(prepareListener(first.native_handle()), "");
    first.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    first.listen();
    const tcp::endpoint taken = first.local_endpoint();

    int exclusive = 0, reuse = 1;
    int len = sizeof exclusive;
    ASSERT_EQ(getsockopt(first.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &len),
              0);
    EXPECT_NE(exclusive, 0);
    len = sizeof reuse;
    ASSERT_EQ(getsockopt(first.native_handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &len),
              0);
    EXPECT_EQ(reuse, 0);

    // Another copy of the helper, prepared the same way.
    tcp::acceptor second(io);
    second.open(tcp::v4());
    ASSERT_EQ(prepareListener(second.native_handle()), "");
    boost::system::error_code ec;
    second.bind(taken, ec);
    EXPECT_TRUE(ec) << "a second prepared listener got the port";

    // A program that asks for address reuse, the classic way to steal a
    // Windows port.
    tcp::acceptor thief(io);
    thief.open(tcp::v4());
    thief.set_option(tcp::acceptor::reuse_address(true));
    ec.clear();
    thief.bind(taken, ec);
    EXPECT_TRUE(ec) << "a reuse-address listener got the port";

    // And a plain one.
    tcp::acceptor plain(io);
    plain.open(tcp::v4());
    ec.clear();
    plain.bind(taken, ec);
    EXPECT_TRUE(ec) << "a plain listener got the port";

    // Once the holder is gone, the port is free for a new prepared listener:
    // the failures above were about the holder, nothing else.
    first.close();
    tcp::acceptor next(io);
    next.open(tcp::v4());
    ASSERT_EQ(prepareListener(next.native_handle()), "");
    ec.clear();
    next.bind(taken, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(WindowsNetwork, PrepareListenerOnANonSocketGivesAnError) {
    EXPECT_NE(prepareListener(static_cast<std::uintptr_t>(INVALID_SOCKET)), "");
}

// ---- processes ------------------------------------------------------------------

TEST(WindowsProcess, WaitForAProcessToEnd) {
    // A child that has ended (its handle kept open, so that its id is not
    // given to another process meanwhile).
    std::wstring cmd = win::findOnPath(L"cmd.exe");
    ASSERT_FALSE(cmd.empty());
    std::wstring line = L"cmd.exe /c exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);

    struct waitCase {
        const char* what;
        DWORD pid;
        bool ended;
    };
    const std::vector<waitCase> cases = {
        {"a child that has ended", pi.dwProcessId, true},
        {"an id no process has", 0xFFFFFFF0u, true},
        {"this process, which runs", GetCurrentProcessId(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(waitProcessEnd(c.pid, std::chrono::milliseconds(100)), c.ended) << c.what;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(WindowsProcess, PortOwnerIsNeverThisProcess) {
    // A listener of ours with a connection to itself on the port: the owner
    // asked for is always another process, so there is none here.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(l, INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(l, 4), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SOCKET in = accept(l, nullptr, nullptr);
    ASSERT_NE(in, INVALID_SOCKET);
    EXPECT_EQ(portOwner(ntohs(a.sin_port)).pid, 0u);
    closesocket(in);
    closesocket(c);
    closesocket(l);
    WSACleanup();
}

// ---- starting the browser ---------------------------------------------------

TEST(WindowsBrowser, OpenUrlStartsRundll32FromPathWithTheAddressAndDoesNotWait) {
    scratch dir;
    std::string bin = dir / "bin";
    ASSERT_TRUE(makeDirs(bin));
    ASSERT_TRUE(CopyFileW(widen(exePath()).c_str(), widen(bin + "\\rundll32.exe").c_str(), FALSE));
    std::string out = dir / "args.txt";

    DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring oldPath(need, L'\0');
    oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), need));
    // A relative entry first: it must never be searched.
    std::wstring path = L".;" + widen(bin);
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVEL_FAKE_RUNDLL_OUT", widen(out).c_str()));

    const std::string url = "https://app.dorvel.example/app?q=a b&x=\"y\"";
    openURL(url);
    // The stand-in pauses before it writes: had openURL waited for it, the
    // answer would already be there.
    bool answeredAtOnce = fileSize(out).has_value();

    std::string got;
    for (int i = 0; i < 200 && !readFile(out, got); ++i) Sleep(50);
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    SetEnvironmentVariableW(L"DORVEL_FAKE_RUNDLL_OUT", nullptr);

    EXPECT_FALSE(answeredAtOnce);
    EXPECT_EQ(got, "url.dll,FileProtocolHandler\n" + url + "\n");
}

TEST(WindowsBrowser, OpenUrlWithoutRundll32OnPathDoesNothing) {
    DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring oldPath(need, L'\0');
    oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), need));
    scratch dir;
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", widen(dir.path()).c_str()));
    openURL("https://app.dorvel.example/app");  // returns, shows nothing
    SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    EXPECT_TRUE(dir.names().empty());
}

// ---- DLL search -------------------------------------------------------------

TEST(WindowsDlls, LibrariesBesideTheProgramAreNotFoundByName) {
    // A DLL planted beside the program, under a name that exists nowhere
    // else: loading it by name must not find it, loading it by full path
    // (the control) must.
    wchar_t sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
    std::string exe = exePath();
    std::string planted = exe.substr(0, exe.find_last_of('\\')) + "\\dorvelplanted.dll";
    ASSERT_TRUE(CopyFileW((std::wstring(sys) + L"\\version.dll").c_str(), widen(planted).c_str(), FALSE));

    HMODULE byName = LoadLibraryW(L"dorvelplanted.dll");
    DWORD err = GetLastError();
    HMODULE byPath = LoadLibraryExW(widen(planted).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS |
                                                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (byName) FreeLibrary(byName);
    if (byPath) FreeLibrary(byPath);
    DeleteFileW(widen(planted).c_str());

    EXPECT_EQ(byName, nullptr) << "a DLL beside the program was loaded by its name";
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(byPath, nullptr) << "control: the planted copy is loadable by its full path";
}

// ---- tray pieces ------------------------------------------------------------

namespace {

struct iconSize {
    int width = 0, height = 0;
};

iconSize sizeOf(HICON icon) {
    ICONINFO ii{};
    iconSize s;
    if (!GetIconInfo(icon, &ii)) return s;
    BITMAP bm{};
    HBITMAP b = ii.hbmColor ? ii.hbmColor : ii.hbmMask;
    if (GetObjectW(b, sizeof bm, &bm)) {
        s.width = bm.bmWidth;
        s.height = ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
    }
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    return s;
}

std::string_view ringIcon() {
    return {reinterpret_cast<const char*>(trayIcon), trayIconSize};
}

}  // namespace

TEST(WindowsTray, IconFromIcoPicksTheImageOfEachSize) {
    for (int size : {16, 20, 24, 32, 40, 48, 64}) {
        HICON icon = wintray::iconFromIco(ringIcon(), size);
        ASSERT_NE(icon, nullptr) << size;
        iconSize s = sizeOf(icon);
        EXPECT_EQ(s.width, size);
        EXPECT_EQ(s.height, size);
        DestroyIcon(icon);
    }
}

TEST(WindowsTray, IconFromIcoRejectsBrokenFiles) {
    const std::string ico(ringIcon());
    // The 64-pixel image comes last in the file; its entry is the seventh.
    std::string badOffset = ico;
    const std::size_t last = 6 + 16 * 6;
    badOffset[last + 12] = '\xf0';
    badOffset[last + 13] = '\xff';
    badOffset[last + 14] = '\xff';
    badOffset[last + 15] = '\x7f';
    struct {
        std::string bytes;
        int size;
    } broken[] = {
        {"", 16},
        {std::string("\0\0\1\0", 4), 16},
        {std::string("\0\0\2\0\1\0", 6), 16},  // a cursor file, not an icon
        {std::string("\0\0\1\0\0\0", 6), 16},  // no images
        {ico.substr(0, 6 + 16 * 3), 16},          // directory cut short
        {ico.substr(0, ico.size() - 100), 64},    // the chosen image cut short
        {badOffset, 64},                          // its offset past the end
        {std::string(200, 'x'), 16},
    };
    for (std::size_t i = 0; i < std::size(broken); ++i) {
        HICON icon = wintray::iconFromIco(broken[i].bytes, broken[i].size);
        EXPECT_EQ(icon, nullptr) << i;
        if (icon) DestroyIcon(icon);
    }
    // Control: a damaged entry only matters when its image is the one chosen.
    HICON icon = wintray::iconFromIco(badOffset, 16);
    EXPECT_NE(icon, nullptr);
    if (icon) DestroyIcon(icon);
}

TEST(WindowsTray, MenuShowsTheModelsVisibleItemsInOrder) {
    auto item = [](int id, std::string title, bool enabled = true, bool visible = true) {
        tray::view v;
        v.id = id;
        v.title = std::move(title);
        v.enabled = enabled;
        v.visible = visible;
        return v;
    };
    std::vector<tray::view> model;
    model.push_back(item(1, "Dorvel printer helper", false));
    model.push_back(item(2, "Ready, 1 printer", false));
    model.push_back(item(3, "Printer at 192.168.1.20", false));
    model.push_back(item(4, "", false, false));
    tray::view sep;
    sep.id = 5;
    sep.separator = true;
    model.push_back(sep);
    model.push_back(item(6, "Find printers again"));
    tray::view box = item(7, "Start with this laptop");
    box.checkable = true;
    box.checked = true;
    model.push_back(box);
    tray::view unchecked = item(8, "Tom & Jerry");
    unchecked.checkable = true;
    model.push_back(unchecked);
    model.push_back(item(9, "Quit"));

    HMENU m = wintray::buildTrayMenu(model);
    ASSERT_NE(m, nullptr);
    struct {
        UINT id;
        std::wstring text;
        bool grayed, checked, separator;
    } want[] = {
        {1, L"Dorvel printer helper", true, false, false},
        {2, L"Ready, 1 printer", true, false, false},
        {3, L"Printer at 192.168.1.20", true, false, false},
        {0, L"", false, false, true},
        {6, L"Find printers again", false, false, false},
        {7, L"Start with this laptop", false, true, false},
        {8, L"Tom && Jerry", false, false, false},
        {9, L"Quit", false, false, false},
    };
    ASSERT_EQ(GetMenuItemCount(m), static_cast<int>(std::size(want)));
    for (int i = 0; i < static_cast<int>(std::size(want)); ++i) {
        MENUITEMINFOW mi{};
        wchar_t text[128] = {};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
        mi.dwTypeData = text;
        mi.cch = 127;
        ASSERT_TRUE(GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi)) << i;
        EXPECT_EQ(!!(mi.fType & MFT_SEPARATOR), want[i].separator) << i;
        if (want[i].separator) continue;
        EXPECT_EQ(mi.wID, want[i].id) << i;
        EXPECT_EQ(std::wstring(text), want[i].text) << i;
        EXPECT_EQ(!!(mi.fState & MFS_GRAYED), want[i].grayed) << i;
        EXPECT_EQ(!!(mi.fState & MFS_CHECKED), want[i].checked) << i;
    }
    DestroyMenu(m);

    HMENU empty = wintray::buildTrayMenu({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GetMenuItemCount(empty), 0);
    DestroyMenu(empty);
}

namespace {

// One menu item as the menu holds it.
struct shownItem {
    UINT id = 0;
    std::wstring text;
    bool separator = false, grayed = false, checked = false, hilite = false;
    ULONG_PTR data = 0;
    bool operator==(const shownItem& o) const {
        return id == o.id && text == o.text && separator == o.separator && grayed == o.grayed &&
               checked == o.checked;
    }
};

std::vector<shownItem> shownItems(HMENU m) {
    std::vector<shownItem> out;
    for (int i = 0; i < GetMenuItemCount(m); ++i) {
        MENUITEMINFOW mi{};
        wchar_t text[256] = {};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING | MIIM_DATA;
        mi.dwTypeData = text;
        mi.cch = 255;
        EXPECT_TRUE(GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi)) << i;
        shownItem s;
        s.id = mi.wID;
        s.separator = (mi.fType & MFT_SEPARATOR) != 0;
        s.text = s.separator ? L"" : text;
        s.grayed = (mi.fState & MFS_GRAYED) != 0;
        s.checked = (mi.fState & MFS_CHECKED) != 0;
        s.hilite = (mi.fState & MFS_HILITE) != 0;
        s.data = mi.dwItemData;
        out.push_back(s);
    }
    return out;
}

// The tray's menu model as onReady makes it, in the state of a helper that
// knows the printers given and has printed once when last is not empty.
std::vector<tray::view> trayModel(const std::string& status, std::vector<std::string> printers,
                                  const std::string& last, bool autostart) {
    std::vector<tray::view> m;
    auto add = [&](std::string title, bool enabled, bool visible) {
        tray::view v;
        v.id = static_cast<int>(m.size() + 1);
        v.title = std::move(title);
        v.enabled = enabled;
        v.visible = visible;
        m.push_back(v);
        return &m.back();
    };
    auto separator = [&] {
        tray::view v;
        v.id = static_cast<int>(m.size() + 1);
        v.separator = true;
        v.enabled = false;
        m.push_back(v);
    };
    add("Dorvel printer helper", false, true);
    add(status, false, true);
    for (std::size_t i = 0; i < 4; ++i)
        add(i < printers.size() ? "Printer at " + printers[i] : "", false, i < printers.size());
    add(last, false, !last.empty());
    separator();
    add("Find printers again", true, true);
    add("Open Dorvel", true, true);
    separator();
    tray::view* box = add("Start with this laptop", true, true);
    box->checkable = true;
    box->checked = autostart;
    add("Quit", true, true);
    return m;
}

}  // namespace

// The open menu is changed in place: lines come and go where the model has
// them, changed lines get their new text and state, and every item keeps its
// id (and, being the same item, what else it holds) however often the model
// changes.
TEST(WindowsTray, UpdateMakesTheMenuShowTheModelAndKeepsItsItems) {
    const std::vector<std::vector<tray::view>> models = {
        trayModel("Looking for printers\xE2\x80\xA6", {}, "", true),
        trayModel("Ready, 2 printers", {"10.0.0.7", "192.168.1.20"}, "", true),
        trayModel("Ready, 4 printers", {"10.0.0.7", "10.0.0.8", "192.168.1.20", "192.168.1.21"},
                  "Printed at 09:15", false),
        trayModel("Ready, 1 printer", {"192.168.1.21"}, "Didn't print at 09:20: is the printer on?", false),
        trayModel("Looking for printers\xE2\x80\xA6", {}, "", true),
    };
    HMENU m = wintray::buildTrayMenu(models[0]);
    ASSERT_NE(m, nullptr);
    // Each item is marked with its id, and the Quit line is highlighted as
    // the mouse would do it in the open menu.
    auto mark = [&] {
        for (int i = 0; i < GetMenuItemCount(m); ++i) {
            MENUITEMINFOW mi{};
            mi.cbSize = sizeof mi;
            mi.fMask = MIIM_ID;
            ASSERT_TRUE(GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi));
            mi.fMask = MIIM_DATA;
            mi.dwItemData = 1000 + mi.wID;
            ASSERT_TRUE(SetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi));
        }
    };
    mark();
    const UINT quit = static_cast<UINT>(models[0].back().id);
    {
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_STATE;
        mi.fState = MFS_HILITE;
        ASSERT_TRUE(SetMenuItemInfoW(m, quit, FALSE, &mi));
    }
    std::vector<UINT> marked;
    for (const auto& it : shownItems(m)) marked.push_back(it.id);

    for (std::size_t step = 1; step < models.size(); ++step) {
        SCOPED_TRACE("model " + std::to_string(step));
        EXPECT_TRUE(wintray::updateTrayMenu(m, models[step]));
        HMENU fresh = wintray::buildTrayMenu(models[step]);
        ASSERT_NE(fresh, nullptr);
        auto got = shownItems(m);
        auto want = shownItems(fresh);
        DestroyMenu(fresh);
        EXPECT_EQ(got, want) << "the changed menu differs from a menu made afresh";
        // The visible model items, with their ids, in their order.
        std::vector<UINT> ids, wantIds;
        for (const auto& it : got) ids.push_back(it.id);
        for (const auto& v : models[step])
            if (v.visible) wantIds.push_back(static_cast<UINT>(v.id));
        EXPECT_EQ(ids, wantIds);
        for (const auto& it : got) {
            bool wasMarked = std::find(marked.begin(), marked.end(), it.id) != marked.end();
            // An item that was there from the start is the same item still;
            // one added later is new.
            if (wasMarked) EXPECT_EQ(it.data, 1000 + it.id) << it.id;
            if (!wasMarked) EXPECT_EQ(it.data, 0u) << it.id;
            EXPECT_EQ(it.hilite, it.id == quit) << it.id;
        }
    }
    // Nothing to change: nothing changes.
    auto before = shownItems(m);
    EXPECT_TRUE(wintray::updateTrayMenu(m, models.back()));
    EXPECT_EQ(shownItems(m), before);
    DestroyMenu(m);
}

TEST(WindowsTray, TheModelCallsItsHookAfterEachChangeWithoutItsLock) {
    tray::reset();
    std::atomic<int> calls{0};
    std::atomic<std::size_t> seen{0};
    // The hook reads the model, as the tray does: it would deadlock if the
    // model's lock were still held.
    tray::setItemsChanged([&] {
        ++calls;
        seen = tray::items().size();
    });
    tray::item a = tray::addItem("a", "");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen.load(), 1u);
    tray::addSeparator();
    tray::item box = tray::addCheckbox("box", "", false);
    EXPECT_EQ(calls.load(), 3);
    tray::setTitle(a, "A");
    tray::hide(a);
    tray::show(a);
    tray::disable(a);
    tray::check(box);
    tray::uncheck(box);
    EXPECT_EQ(calls.load(), 9);
    tray::setTitle(99, "no such item");
    tray::setTooltip("not an item");
    EXPECT_EQ(calls.load(), 9);
    tray::setItemsChanged(nullptr);
    tray::setTitle(a, "after");
    EXPECT_EQ(calls.load(), 9);
    tray::reset();
}

namespace {

// Whether the shell shows an icon of ours: a modify succeeds only then.
bool iconShown(HWND w) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Dorvel printer helper");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
}

}  // namespace

// The loop is process-wide and runs once: one test covers its whole life,
// from the ready hook to the end of the user's session.
TEST(WindowsTray, LoopCallsReadyOnceOnItsOwnThreadAndQuitsWhenTheSessionEnds) {
    const DWORD loopThread = GetCurrentThreadId();
    std::atomic<int> readyCalls{0}, exitCalls{0};
    std::atomic<DWORD> readyThread{0}, exitThread{0};
    std::atomic<bool> windowFound{false}, shownAtReady{false}, shownAfterRemove{true};
    std::atomic<bool> forgotten{false}, shownAgain{false};
    // Under Wine without a display no window can be made; the loop then
    // runs without one, and the rest of this test still holds.
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    const bool windowsWork = probe != nullptr;
    if (probe) DestroyWindow(probe);
    tray::setTooltip("Dorvel printer helper");
    tray::run(
        [&] {
            readyThread = GetCurrentThreadId();
            ++readyCalls;
            HWND w = FindWindowW(L"DorvelPrinterHelperTray", nullptr);
            windowFound = w != nullptr && !IsWindowVisible(w);
            // The icon is there before the ready hook runs.
            shownAtReady = w && iconShown(w);
            // The model's icon changes while the loop runs.
            tray::setIcon(std::string(ringIcon()));
            Sleep(200);
            if (w) {
                // Explorer restarts: the new taskbar knows no icons and
                // announces itself; the tray shows its icon again.
                NOTIFYICONDATAW nid{};
                nid.cbSize = sizeof nid;
                nid.hWnd = w;
                nid.uID = 1;
                Shell_NotifyIconW(NIM_DELETE, &nid);
                forgotten = !iconShown(w);
                SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
                shownAgain = iconShown(w);
                // Windows ends the session: the tray quits by itself.
                PostMessageW(w, WM_ENDSESSION, TRUE, 0);
            } else {
                tray::quit();
            }
        },
        [&] {
            exitThread = GetCurrentThreadId();
            ++exitCalls;
            // The icon is removed before the exit hook runs.
            HWND w = FindWindowW(L"DorvelPrinterHelperTray", nullptr);
            shownAfterRemove = w && iconShown(w);
        });
    EXPECT_EQ(readyCalls.load(), 1);
    EXPECT_NE(readyThread.load(), 0u);
    EXPECT_NE(readyThread.load(), loopThread);
    EXPECT_EQ(exitCalls.load(), 1);
    EXPECT_FALSE(shownAfterRemove.load());
    if (windowsWork) {
        EXPECT_TRUE(windowFound.load()) << "the tray's hidden window did not exist when ready ran";
        EXPECT_TRUE(shownAtReady.load()) << "the icon was not shown when ready ran";
        EXPECT_TRUE(forgotten.load());
        EXPECT_TRUE(shownAgain.load()) << "the icon did not come back after TaskbarCreated";
        EXPECT_EQ(exitThread.load(), loopThread) << "the end of the session is handled on the loop's thread";
    } else {
        std::printf("no display: the tray loop ran without a window\n");
    }
    EXPECT_EQ(FindWindowW(L"DorvelPrinterHelperTray", nullptr), nullptr) << "the window outlived the loop";

    // A later quit request does nothing, and the tray never starts again: a
    // quit that comes before the loop makes it return at once, without the
    // ready hook.
    tray::quit();
    EXPECT_EQ(exitCalls.load(), 1);
    bool calledAgain = false;
    runTrayLoop([&] { calledAgain = true; });
    Sleep(100);
    EXPECT_FALSE(calledAgain);
    trayIconChanged();  // no window any more: nothing happens
    trayRemoveIcon();
    trayEnd();
}
