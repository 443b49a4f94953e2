// The helper's Windows entries (install folder, autostart value, installed-apps
// entry, Start-menu shortcut) and the runs that create and remove them: the
// executable installs itself when started from anywhere but its install
// location, and removes itself when started with --uninstall.
#include "common.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "platform_windows_internal.hpp"
#include "client.hpp"
#include "shelltext.hpp"
#include "state.hpp"

#include <windows.h>

#include <cstdint>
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

std::string installDir() {
    return joinPath({environment(L"LOCALAPPDATA"), "Programs", "Dorvel Printer Helper"}, '\\');
}

std::string installedExe() { return joinPath({installDir(), "Dorvel Printer Helper.exe"}, '\\'); }

std::string shortcutPath() {
    return joinPath({environment(L"APPDATA"), "Microsoft\\Windows\\Start Menu\\Programs",
                     std::string(displayName) + ".lnk"},
                    '\\');
}

void addToApps() {
    regKey key;
    if (LSTATUS rc = createKey(appsKey, key); rc != ERROR_SUCCESS) {
        logLine("apps list: " + errorText(static_cast<unsigned long>(rc)));
        return;
    }
    // Each value is written whatever became of the one before; a failed
    // write only costs the list a detail.
    std::string exe = installedExe();
    setString(key.get(), L"DisplayName", displayName);
    setString(key.get(), L"DisplayVersion", helperVersion);
    setString(key.get(), L"Publisher", "Pelvar");
    setString(key.get(), L"DisplayIcon", exe);
    setString(key.get(), L"InstallLocation", installDir());
    setString(key.get(), L"UninstallString", quoted(exe) + " --uninstall");
    setDword(key.get(), L"NoModify", 1);
    setDword(key.get(), L"NoRepair", 1);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (GetFileAttributesExW(widen(exe).c_str(), GetFileExInfoStandard, &info)) {
        std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        setDword(key.get(), L"EstimatedSize", static_cast<std::uint32_t>(size / 1024));
    }
}

void makeShortcut() {
    std::wstring powershell = findOnPath(L"powershell.exe");
    if (powershell.empty()) {
        logLine("start menu shortcut: powershell.exe was not found in PATH");
        return;
    }
    std::string script = shortcutScript(shortcutPath(), installedExe(), installDir());
    std::string line = quoteArg(narrow(powershell)) + " " + commandLine(powerShellArgs(script));
    startOptions opts;
    opts.hidden = true;
    opts.wait = true;
    unsigned long status = 0;
    std::string err = startProgram(powershell, widen(line), opts, &status);
    if (err.empty() && status != 0) err = "exit status " + std::to_string(status);
    if (!err.empty()) logLine("start menu shortcut: " + err);
}

bool wantsUninstall(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--uninstall") return true;
    return false;
}

setUpRequest readSetUpArgs(const std::vector<std::string>& args) {
    setUpRequest req;
    req.uninstall = wantsUninstall(args);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h" || a == "/?")
            req.help = true;
        else if (a == "--install")
            req.install = true;
        else if (a == "--quiet")
            req.quiet = true;
        else if (a != "--uninstall" && req.unknown.empty())
            req.unknown = a;
    }
    // --uninstall has always uninstalled whatever came with it (an
    // uninstall entry written by hand may carry more): it still does.
    if (req.uninstall) req.unknown.clear();
    return req;
}

std::string usageText() {
    return std::string(displayName) + " " + helperVersion +
           "\n\n"
           "Dorvel-Printer-Helper.exe [--install | --uninstall] [--quiet] [--help]\n\n"
           "(no argument)\tinstalls for this user and starts, or starts the installed copy\n"
           "--install\tinstalls or updates the copy for this user and starts it\n"
           "--uninstall\tstops the helper and removes it for this user\n"
           "--quiet\tno message boxes; the exit status is 0 on success, else 1 and helper.log says why\n"
           "--help\tshows this text";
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

std::string uninstallMessage(const uninstallLeft& left) {
    std::vector<std::string> parts;
    if (left.running) parts.push_back("it is still running");
    if (left.autostart) parts.push_back("it still starts with the laptop");
    if (left.shortcut) parts.push_back("its Start menu shortcut is still there");
    if (left.appsEntry) parts.push_back("it is still listed in Settings, Apps");
    if (left.files) parts.push_back("some of its files are still there");
    if (parts.empty()) return "Dorvel printer helper is removed from this laptop.";
    std::string list;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) list += i + 1 == parts.size() ? " and " : ", ";
        list += parts[i];
    }
    return "Dorvel printer helper isn't completely removed: " + list +
           ". Restart the laptop, then uninstall it again to finish.";
}

namespace {

// Creates the folder and its missing parents; an existing folder is success.
std::string createDirs(const std::string& path) {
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

std::wstring runningPath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int round = 0; round < 8; ++round) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);  // truncated: try a larger buffer
    }
    return {};
}

constexpr int copyAttempts = 20;
constexpr DWORD copyPauseMs = 300;

// How the set-up run ends: a silent run (--quiet) shows no message box and
// reports failure through its exit status and one log line; a normal run
// tells the user and ends with 0 whatever happened, as it always has.
struct runMode {
    bool quiet = false;
    int status = 0;
};

void say(const runMode& mode, const std::string& text) {
    if (!mode.quiet) tell(text);
}

void installFailed(runMode& mode, const std::string& why, const std::string& userText) {
    logLine("install failed: " + why);
    if (mode.quiet) mode.status = 1;
    say(mode, userText);
}

void install(const std::string& from, runMode& mode) {
    logLine(std::string(mode.quiet ? "installing silently from " : "installing from ") + from);
    stopRunning();

    if (std::string err = createDirs(installDir()); !err.empty()) {
        installFailed(mode, installDir() + ": " + err, "The printer helper couldn't be installed: " + err);
        return;
    }
    // The helper just asked to quit may still hold its file for a moment.
    // An installed copy started with --install refreshes its entries and
    // starts again; it does not copy itself onto itself.
    std::string exe = installedExe();
    std::string err;
    if (from.empty()) {
        err = "the running program's path is unknown";
    } else if (!samePath(from, exe)) {
        for (int attempt = 0; attempt < copyAttempts; ++attempt) {
            if (attempt > 0) Sleep(copyPauseMs);
            err = copyFile(from, exe);
            if (err.empty()) break;
        }
    }
    if (!err.empty()) {
        installFailed(mode, exe + ": " + err, "The printer helper couldn't be installed: " + err);
        return;
    }

    if (std::string e = setStartWithLaptop(true); !e.empty()) logLine("start with laptop: " + e);
    addToApps();
    makeShortcut();

    startOptions opts;  // a normal start: shown, not waited for
    std::wstring wexe = widen(exe);
    if (std::string e = startProgram(wexe, L"\"" + wexe + L"\"", opts); !e.empty()) {
        installFailed(mode, "installed, but " + exe + " did not start: " + e,
                      "The printer helper is installed but didn't start: " + e);
        return;
    }
    logLine("installed");
    say(mode,
        "Dorvel printer helper is on. Its ring is by the clock (click ^ there if you don't see it).\n\n"
        "Now open Dorvel, go to Menu, then Printers, and choose Connect.");
}

// A drive path (C:\...) or a UNC path (\\server\...). An unset
// LOCALAPPDATA or AppData leaves a relative folder name, which would name a
// folder below wherever the uninstall was started: such a folder is never
// removed.
bool absolutePath(const std::string& p) {
    bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    bool unc = p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || unc;
}

bool notThere(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

bool kept(const std::wstring& path, const std::vector<std::string>& keep) {
    std::string p = narrow(path);
    for (const auto& k : keep)
        if (samePath(p, k)) return true;
    return false;
}

// Removes the folder's files and folders, then the folder itself, except the
// files in keep and the folders that hold them. A linked folder (junction or
// symbolic link) goes as a link; what it points to stays. Each failure is
// added to failed as "path: reason"; what is not there is no failure. Gives
// true when a kept file remains below dir.
bool removeTree(const std::wstring& dir, const std::vector<std::string>& keep, std::vector<std::string>& failed) {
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
            if (removeTree(path, keep, failed)) keptBelow = true;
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

constexpr int removeAttempts = 10;
constexpr DWORD removePauseMs = 300;

// Removes the folders as removeTree does; the helper that was just asked to
// quit may hold its files for a moment after it stopped answering, so a
// failure is tried again for about three seconds. Gives what failed last.
std::vector<std::string> removeFolders(const std::vector<std::string>& dirs, const std::vector<std::string>& keep) {
    std::vector<std::string> failed;
    for (int attempt = 0; attempt < removeAttempts; ++attempt) {
        if (attempt > 0) Sleep(removePauseMs);
        failed.clear();
        for (const auto& d : dirs)
            if (absolutePath(d)) removeTree(widen(d), keep, failed);
        if (failed.empty()) break;
    }
    return failed;
}

// The clean-up: once this process has ended, cmd.exe removes the install
// folder and the data folder with what this process could not remove itself
// (its own executable and its log).
void startCleanup(const std::string& inst, const std::string& data) {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        logLine("clean-up: no system folder: " + errorText(GetLastError()));
        return;
    }
    cleanupCommand cleanup = cleanupCommandLine(narrow(std::wstring(sys, n)), absolutePath(inst) ? inst : "",
                                                absolutePath(data) ? data : "");
    // The child inherits our environment, so the folders are handed down
    // through it; this process ends right after.
    for (const auto& [name, value] : cleanup.environment)
        SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    startOptions opts;
    opts.hidden = true;
    opts.currentDir = widen(cleanup.currentDir);
    if (std::string e = startProgram(widen(cleanup.program), widen(cleanup.commandLine), opts); !e.empty())
        logLine("clean-up: " + e);
}

void uninstall(runMode& mode) {
    logLine(mode.quiet ? "uninstalling silently" : "uninstalling");
    uninstallLeft left;
    stopRunning();
    if (helperOn()) {
        left.running = true;
        logLine("uninstall: a helper still answers on port " + std::to_string(helperPort) +
                " after it was asked to quit");
    }
    if (std::string e = setStartWithLaptop(false); !e.empty()) {
        left.autostart = true;
        logLine("uninstall: start with laptop: " + e);
    }
    std::string link = shortcutPath();
    if (!DeleteFileW(widen(link).c_str())) {
        DWORD e = GetLastError();
        if (!notThere(e)) {
            left.shortcut = true;
            logLine("uninstall: " + link + ": " + errorText(e));
        }
    }

    // This process's own executable and its log go with the clean-up, after
    // it has ended. The installed executable goes last, and only when
    // everything else went: while anything is left, the installed-apps entry
    // and the program it starts stay, so that the uninstall can run again.
    std::string inst = installDir();
    std::string data = dataDir();
    std::string self = narrow(runningPath());
    std::string logFile = joinPath({data, "helper.log"}, '\\');
    std::vector<std::string> failed = removeFolders({data, inst}, {self, logFile, installedExe()});
    if (failed.empty() && !left.running) failed = removeFolders({inst}, {self});
    for (const auto& f : failed) logLine("uninstall: cannot remove " + f);
    left.files = !failed.empty();

    bool complete = !left.running && !left.autostart && !left.shortcut && !left.files;
    if (complete) {
        LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, appsKey);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            left.appsEntry = true;
            logLine("uninstall: installed-apps entry: " + errorText(static_cast<unsigned long>(rc)));
        }
    }
    if (left.any())
        logLine("uninstall incomplete: the installed-apps entry, the installed program and this log stay for "
                "another uninstall");
    else
        logLine("uninstalled");
    if (left.any() && mode.quiet) mode.status = 1;
    say(mode, uninstallMessage(left));
    if (!left.any()) startCleanup(inst, data);
}

}  // namespace

}  // namespace win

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
    LSTATUS rc = on ? win::setString(key.get(), win::runValue, win::quoted(win::installedExe()))
                    : RegDeleteValueW(key.get(), win::runValue);
    if (rc == ERROR_SUCCESS || (!on && rc == ERROR_FILE_NOT_FOUND)) return {};
    return win::errorText(static_cast<unsigned long>(rc));
}

namespace {
int setUpStatus = 0;
}  // namespace

bool setUp(const std::vector<std::string>& args) {
    win::setUpRequest req = win::readSetUpArgs(args);
    win::runMode mode;
    mode.quiet = req.quiet;
    if (req.help || !req.unknown.empty()) {
        if (!req.unknown.empty()) logLine("unknown argument: " + req.unknown);
        std::string text = win::usageText();
        if (!req.unknown.empty()) text = "Unknown argument: " + req.unknown + "\n\n" + text;
        // A silent run with a mistyped argument must not stop a deployment
        // script at a message box: the log says what was wrong.
        if (req.help || !req.quiet) tell(text);
        setUpStatus = req.help ? 0 : 2;
        return true;
    }
    if (req.uninstall) {
        win::uninstall(mode);
        setUpStatus = mode.status;
        return true;
    }
    // A path the system cannot give is empty and never the installed one:
    // the run installs.
    std::string running = win::narrow(win::runningPath());
    if (!req.install && !running.empty() && win::samePath(running, win::installedExe())) return false;
    win::install(running, mode);
    setUpStatus = mode.status;
    return true;
}

int setUpExitStatus() { return setUpStatus; }

}  // namespace dorvel
