#include "install.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "client.hpp"
#include "common.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "policy.hpp"
#include "shelltext.hpp"
#include "datadir.hpp"
#include "machinewide.hpp"

namespace dorvel {

bool absolutePath(const std::string& p) {
    bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    bool unc = p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || unc;
}

void startCleanup(const std::string& inst, const std::string& data) {
    std::string sys = systemDir();
    if (sys.empty()) {
        logLine("clean-up: the system folder is unknown");
        return;
    }
    cleanupCommand cleanup =
        cleanupCommandLine(sys, absolutePath(inst) ? inst : "", absolutePath(data) ? data : "");
    // The child inherits our environment, so the folders are handed down
    // through it; this process ends right after.
    for (const auto& [name, value] : cleanup.environment) setEnvVar(name, value);
    programStart start;
    start.program = cleanup.program;
    start.commandLine = cleanup.commandLine;
    start.hidden = true;
    start.currentDir = cleanup.currentDir;
    if (std::string e = runProgram(start); !e.empty()) logLine("clean-up: " + e);
}

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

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

void installFailed(runMode& mode, const std::string& why, const std::string& userText, int status = statusFailed) {
    logLine("install failed: " + why);
    if (mode.quiet) mode.status = status;
    say(mode, userText);
}

// The helper just asked to quit may still hold its file for a moment after
// its process ended (a virus scanner having a look).
constexpr int copyAttempts = 20;
constexpr auto copyPause = std::chrono::milliseconds(300);

// How long a silent install waits for the copy it started to answer /hello.
// A copy that finds the port taken by another program gives up after
// listenerReleaseWait (10 s on Windows).
constexpr auto helloWait = std::chrono::seconds(15);

// Starts the installed copy. A silent run starts it with --quiet, so that it
// logs what it would otherwise show in a box (the port taken), and waits
// until it answers /hello; with version set, until a helper of that version
// answers (an old helper that has not quit yet does not count). Gives an
// error text, empty on success.
std::string startInstalled(const runMode& mode, const std::string& version = {}) {
    const std::string exe = installedExe();
    programStart start;  // a normal start: shown, not waited for
    start.program = exe;
    start.commandLine = quoted(exe) + (mode.quiet ? " --quiet" : "");
    start.leaveJob = true;
    if (std::string e = runProgram(start); !e.empty()) return e;
    if (!mode.quiet) return {};
    const auto deadline = std::chrono::steady_clock::now() + helloWait;
    std::string seen;
    // helperOnVersion takes 2 s at most; the count bounds the loop as well.
    for (int i = 0; i < 100; ++i) {
        auto on = helperOnVersion();
        if (on && (version.empty() || *on == version)) return {};
        if (on) seen = *on;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!seen.empty())
        return "a helper of version " + seen + ", not " + version + ", answers /hello after " +
               std::to_string(helloWait.count()) + " s";
    return "it did not answer /hello within " + std::to_string(helloWait.count()) + " s";
}

// The installed program file is replaced by the one copied beside it: the
// old file is moved aside first, so that a file another program holds fails
// before anything changed. Gives an error text, empty on success; on
// failure the old file is in its place again.
std::string swapIn(const std::string& fresh, const std::string& exe) {
    const std::string aside = exe + ".old";
    deleteFile(aside);
    std::string err;
    bool oldThere = fileSize(exe).has_value();
    for (int attempt = 0; oldThere && attempt < copyAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(copyPause);
        err = moveFile(exe, aside);
        if (err.empty()) break;
    }
    if (!err.empty()) return exe + ": " + err;
    err = moveFile(fresh, exe);
    if (!err.empty()) {
        std::string back = oldThere ? moveFile(aside, exe) : std::string();
        if (!back.empty()) logLine("install: cannot put " + aside + " back: " + back);
        return exe + ": " + err;
    }
    if (oldThere) {
        if (std::string e = deleteFile(aside); !e.empty()) logLine("install: " + aside + ": " + e);
    }
    return {};
}

void install(const std::string& from, runMode& mode) {
    logLine(std::string(mode.quiet ? "installing silently from " : "installing from ") + from);
    const std::string exe = installedExe();
    const std::optional<std::string> installed = readUserText(appsKey, "DisplayVersion");
    const bool programThere = fileSize(exe).has_value();
    const installChoice choice = chooseInstall(installed, programThere, helperVersion);

    if (choice == installChoice::newerInstalled) {
        logLine("install refused: a newer version " + *installed + " is installed");
        if (mode.quiet) mode.status = statusNewerInstalled;
        say(mode, "A newer version (" + *installed + ") of the printer helper is installed already; this one (" +
                      helperVersion + ") was not installed.");
        return;
    }
    if (choice == installChoice::same) {
        // Nothing that runs changes: no restart, and the user's choice of
        // starting with the laptop stays. The entries are written again.
        logLine("version " + std::string(helperVersion) + " is installed already");
        addToApps();
        if (!fileSize(shortcutPath())) makeShortcut();
        if (helperOn()) {
            logLine("installed; the helper runs");
        } else if (std::string e = startInstalled(mode); !e.empty()) {
            installFailed(mode, "installed, but " + exe + " did not start: " + e,
                          "The printer helper is installed but didn't start: " + e, statusNotUp);
            return;
        } else {
            logLine("installed");
        }
        say(mode, installedText);
        return;
    }
    if (choice == installChoice::update) logLine("updating " + installed.value_or("?") + " to " + helperVersion);

    const std::string dir = installDir();
    if (std::string err = makeFolder(dir); !err.empty()) {
        installFailed(mode, dir + ": " + err, "The printer helper couldn't be installed: " + err);
        return;
    }
    // The new program goes beside the old one while the old one still runs;
    // only a complete copy takes its place. An installed copy started with
    // --install refreshes its entries and starts again; it does not copy
    // itself onto itself.
    const std::string fresh = exe + ".new";
    const bool copying = !from.empty() && !samePath(from, exe);
    std::string err;
    if (from.empty()) {
        err = "the running program's path is unknown";
    } else if (copying) {
        err = copyFile(from, fresh);
        if (!err.empty()) {
            deleteFile(fresh);
            err = fresh + ": " + err;
        }
    }
    if (!err.empty()) {
        installFailed(mode, err, "The printer helper couldn't be installed: " + err);
        return;
    }

    const bool wasRunning = helperOn();
    if (!stopRunning()) logLine("install: the running helper has not ended; replacing it all the same");
    if (copying) err = swapIn(fresh, exe);
    if (!err.empty()) {
        deleteFile(fresh);
        logLine("install failed: " + err);
        std::string again;
        if (programThere && wasRunning) {
            // Never a laptop left without its helper: the old copy runs again.
            again = startInstalled(mode);
            logLine(again.empty() ? "started the installed copy (version " + installed.value_or("?") + ") again"
                                  : "the installed copy did not start again: " + again);
        }
        if (mode.quiet) mode.status = statusFailed;
        say(mode, "The printer helper couldn't be installed: " + err);
        return;
    }

    // A first install starts with the laptop, unless an office policy locks
    // that off; an update keeps the user's choice.
    if (choice == installChoice::fresh && peekPolicies().startWithLaptop.value_or(true))
        if (std::string e = setStartWithLaptop(true); !e.empty()) logLine("start with laptop: " + e);
    addToApps();
    makeShortcut();

    if (std::string e = startInstalled(mode, helperVersion); !e.empty()) {
        installFailed(mode, "installed, but " + exe + " did not start: " + e,
                      "The printer helper is installed but didn't start: " + e, statusNotUp);
        return;
    }
    logLine("installed");
    say(mode, installedText);
}

constexpr int removeAttempts = 10;
constexpr auto removePause = std::chrono::milliseconds(300);

// Removes the folders as removeTree does; a file may stay held for a moment
// after the helper's process ended, so a failure is tried again for about
// three seconds. Gives what failed last.
std::vector<std::string> removeFolders(const std::vector<std::string>& dirs, const std::vector<std::string>& keep) {
    std::vector<std::string> failed;
    for (int attempt = 0; attempt < removeAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(removePause);
        failed.clear();
        for (const auto& d : dirs)
            if (absolutePath(d)) removeTree(d, keep, failed);
        if (failed.empty()) break;
    }
    return failed;
}

// The installed program cannot remove its own file while it runs, so an
// uninstall started from it runs from a copy in a folder of its own in the
// temporary folder, and waits for that copy, whose exit status becomes its
// own. The copy finds the folder in this variable: its own folder, where it
// moves the installed file (a running program's file can be renamed, not
// deleted); its clean-up removes that folder once both have ended.
constexpr const char* uninstallCopyVar = "DORVEL_UNINSTALL_COPY_DIR";
constexpr const char* uninstallCopyName = "Dorvel-Printer-Helper.exe";
constexpr const char* removedName = "removed-Dorvel-Printer-Helper.exe";

std::string folderOf(const std::string& path) {
    auto at = path.find_last_of("\\/");
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The folder of the copy this run is, started by an uninstall from the
// installed program; empty when this run is no such copy.
std::string uninstallCopyDir(const std::string& self) {
    std::string dir = envVar(uninstallCopyVar);
    if (dir.empty() || !absolutePath(dir) || !samePath(folderOf(self), dir)) return {};
    return dir;
}

// Starts the uninstall in a copy and waits for it; its exit status, or
// nothing when the copy could not be made or run (the uninstall then runs
// in place, as it did before there were copies).
std::optional<int> uninstallFromCopy(const runMode& mode) {
    // The running helper is asked to quit here: where the system does not
    // say which process holds the port, the copy would take this run, a
    // copy of the installed program too, for the helper and wait for it.
    if (!stopRunning()) return std::nullopt;
    const std::string temp = tempDir();
    if (!absolutePath(temp)) {
        logLine("uninstall: no temporary folder; uninstalling in place");
        return std::nullopt;
    }
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, "DorvelPrinterHelper-uninstall-%08x%08x", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    const std::string dir = joinPath({temp, name}, '\\');
    const std::string copy = joinPath({dir, uninstallCopyName}, '\\');
    std::string err;
    if (!makeDirs(dir))
        err = "cannot make " + dir;
    else
        err = copyFile(installedExe(), copy);
    if (err.empty()) {
        // The copy removes the install folder: this run must not stand in
        // it (a shortcut starts the program there).
        setCurrentDir(dir);
        setEnvVar(uninstallCopyVar, dir);
        programStart start;
        start.program = copy;
        start.commandLine = quoted(copy) + " --uninstall" + (mode.quiet ? " --quiet" : "");
        start.wait = true;
        start.currentDir = dir;
        logLine("uninstall: running from a copy in " + dir);
        unsigned long status = 0;
        err = runProgram(start, &status);
        if (err.empty()) return static_cast<int>(status);
        setEnvVar(uninstallCopyVar, "");
    }
    logLine("uninstall: cannot run from a copy (" + err + "); uninstalling in place");
    std::vector<std::string> failed;
    removeTree(dir, {}, failed);
    return std::nullopt;
}

// Moves the installed file into the copy's folder, tried again for about
// three seconds as removeFolders does. Gives an error text, empty on success.
std::string moveAside(const std::string& exe, const std::string& aside) {
    std::string err;
    for (int attempt = 0; attempt < removeAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(removePause);
        err = moveFile(exe, aside);
        if (err.empty()) break;
    }
    return err;
}

void uninstall(runMode& mode) {
    logLine(mode.quiet ? "uninstalling silently" : "uninstalling");
    uninstallLeft left;
    bool ended = stopRunning();
    if (!ended || helperOn()) {
        left.running = true;
        logLine("uninstall: the helper on port " + std::to_string(helperPort) +
                " has not ended after it was asked to quit");
    }
    if (std::string e = setStartWithLaptop(false); !e.empty()) {
        left.autostart = true;
        logLine("uninstall: start with laptop: " + e);
    }
    const std::string link = shortcutPath();
    if (std::string e = deleteFile(link); !e.empty()) {
        left.shortcut = true;
        logLine("uninstall: " + link + ": " + e);
    }

    // This process's own executable and its log go with the clean-up, after
    // it has ended. The installed executable goes last, and only when
    // everything else went: while anything is left, the installed-apps entry
    // and the program it starts stay, so that the uninstall can run again.
    const std::string inst = installDir();
    const std::string data = dataDir();
    const std::string self = exePath();
    const std::string logFile = joinPath({data, "helper.log"}, '\\');
    const std::string copyDir = uninstallCopyDir(self);
    const std::string exe = installedExe();
    std::vector<std::string> failed = removeFolders({data, inst}, {self, logFile, exe});
    if (failed.empty() && !left.running) {
        // A copy moves the installed file out first: the installed program
        // that started it still runs from it. Put back when the folder
        // stays, so that the installed-apps entry can start it again.
        std::string aside;
        if (!copyDir.empty() && fileSize(exe)) {
            aside = joinPath({copyDir, removedName}, '\\');
            if (std::string e = moveAside(exe, aside); !e.empty()) {
                logLine("uninstall: cannot move " + exe + " out of the install folder: " + e);
                failed.push_back(exe);
                aside.clear();
            }
        }
        if (failed.empty()) failed = removeFolders({inst}, {self});
        if (!failed.empty() && !aside.empty()) {
            if (std::string e = moveFile(aside, exe); !e.empty())
                logLine("uninstall: cannot put " + exe + " back: " + e);
        }
    }
    for (const auto& f : failed) logLine("uninstall: cannot remove " + f);
    left.files = !failed.empty();

    bool complete = !left.running && !left.autostart && !left.shortcut && !left.files;
    if (complete) {
        if (std::string e = deleteUserKey(appsKey); !e.empty()) {
            left.appsEntry = true;
            logLine("uninstall: installed-apps entry: " + e);
        }
    }
    if (left.any())
        logLine("uninstall incomplete: the installed-apps entry, the installed program and this log stay for "
                "another uninstall");
    else
        logLine("uninstalled");
    if (left.any() && mode.quiet) mode.status = 1;
    say(mode, uninstallMessage(left));
    // A copy's folder holds the copy and the installed file it moved there;
    // the install folder is gone by then.
    if (!left.any()) startCleanup(copyDir.empty() ? inst : copyDir, data);
}

// Linux runs are normal runs: there is nothing to install. The only argument
// is --help; anything else is shown the arguments and ends the run with
// status 2, so that a mistyped option never starts a helper by surprise.
bool setUpWithoutInstall(const std::vector<std::string>& args, int& status) {
    if (args.empty()) return false;
    bool help = true;
    std::string unknown;
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") continue;
        help = false;
        if (unknown.empty()) unknown = a;
    }
    std::string text = std::string(displayName) + " " + helperVersion +
                       "\n\n"
                       "Usage: dorvel-printer-helper [--help]\n\n"
                       "Without arguments the helper runs in the foreground and answers on 127.0.0.1:" +
                       std::to_string(helperPort) +
                       " until Ctrl-C or POST /quit.\n"
                       "  --help   show this text\n"
                       "(--install, --uninstall and --quiet are for the Windows program.)\n";
    if (!help) {
        logLine("unknown argument: " + unknown);
        text = "Unknown argument: " + unknown + "\n\n" + text;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    status = help ? 0 : 2;
    return true;
}

int setUpStatus = 0;

// An install waits for the helper to quit (30 s), for it to come up (15 s)
// and for the shortcut; a waiting run gives the other that and more.
constexpr auto setUpLockWait = std::chrono::seconds(120);

}  // namespace

void addToApps() {
    const std::string exe = installedExe();
    std::vector<userValue> values = {
        {"DisplayName", displayName, std::nullopt},
        {"DisplayVersion", helperVersion, std::nullopt},
        {"Publisher", "Pelvar", std::nullopt},
        {"DisplayIcon", exe, std::nullopt},
        {"InstallLocation", installDir(), std::nullopt},
        {"UninstallString", quoted(exe) + " --uninstall", std::nullopt},
        {"QuietUninstallString", quoted(exe) + " --uninstall --quiet", std::nullopt},
        {"NoModify", "", 1u},
        {"NoRepair", "", 1u},
    };
    if (auto size = fileSize(exe)) values.push_back({"EstimatedSize", "", static_cast<std::uint32_t>(*size / 1024)});
    if (std::string e = writeUserKey(appsKey, values); !e.empty()) logLine("apps list: " + e);
}

void makeShortcut() {
    std::string powershell = findOnPath("powershell.exe");
    if (powershell.empty()) {
        logLine("start menu shortcut: powershell.exe was not found in PATH");
        return;
    }
    std::string script = shortcutScript(shortcutPath(), installedExe(), installDir());
    programStart start;
    start.program = powershell;
    start.commandLine = quoteArg(powershell) + " " + commandLine(powerShellArgs(script));
    start.hidden = true;
    start.wait = true;
    unsigned long status = 0;
    std::string err = runProgram(start, &status);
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

setUpChoice chooseSetUp(const setUpRequest& req) {
    if (req.help) return setUpChoice::usage;
    // A deployment script that mistyped an argument learns it from the
    // status and the log; a person who started the program with something
    // it does not know (a file dropped on it, a misspelt option) gets what
    // a plain start gives.
    if (!req.unknown.empty() && req.quiet) return setUpChoice::refuse;
    if (req.uninstall) return setUpChoice::uninstall;
    if (req.install) return setUpChoice::install;
    return setUpChoice::normal;
}

std::string usageText() {
    return std::string(displayName) + " " + helperVersion +
           "\n\n"
           "Dorvel-Printer-Helper.exe [--install | --uninstall] [--quiet] [--help]\n\n"
           "(no argument)\tinstalls for this user and starts, or starts the installed copy\n"
           "--install\tinstalls or updates the copy for this user and starts it\n"
           "--uninstall\tstops the helper and removes it for this user\n"
           "--quiet\tno message boxes; helper.log says what happened\n"
           "--help\tshows this text\n\n"
           "Exit status with --quiet: 0 done, 1 failed, 2 bad arguments, 3 refused (runs as LocalSystem or in "
           "session 0), 4 installed but the helper did not come up, 5 a newer version is installed";
}

std::string accountRefusal(const accountFacts& facts) {
    if (facts.localSystem && facts.sessionZero) return "runs as LocalSystem in session 0";
    if (facts.localSystem) return "runs as LocalSystem";
    if (facts.sessionZero) return "runs in session 0";
    return {};
}

namespace {

// The numbers of a version "1.0.1"; nothing when it is not one.
std::optional<std::vector<unsigned long>> versionNumbers(const std::string& v) {
    std::vector<unsigned long> out;
    std::string digits;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == '.') {
            if (digits.empty() || digits.size() > 9 || out.size() == 4) return std::nullopt;
            out.push_back(std::stoul(digits));
            digits.clear();
        } else if (v[i] >= '0' && v[i] <= '9') {
            digits += v[i];
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto x = versionNumbers(a);
    auto y = versionNumbers(b);
    if (!x || !y) return std::nullopt;
    x->resize(4, 0);
    y->resize(4, 0);
    for (std::size_t i = 0; i < 4; ++i)
        if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
    return 0;
}

installChoice chooseInstall(const std::optional<std::string>& installedVersion, bool programThere,
                            const std::string& ours) {
    if (!programThere) return installChoice::fresh;
    if (!installedVersion) return installChoice::update;
    auto order = compareVersions(*installedVersion, ours);
    if (!order || *order < 0) return installChoice::update;
    return *order == 0 ? installChoice::same : installChoice::newerInstalled;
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

bool setUp(const std::vector<std::string>& args) {
    if (!selfInstalls()) return setUpWithoutInstall(args, setUpStatus);
    setUpRequest req = readSetUpArgs(args);
    runMode mode;
    mode.quiet = req.quiet;
    if (!req.unknown.empty()) logLine("unknown argument: " + req.unknown);
    const setUpChoice choice = chooseSetUp(req);
    if (choice == setUpChoice::usage) {
        // A silent run shows no box: the usage goes to the log, line by line.
        if (req.quiet) {
            std::string text = usageText();
            std::size_t at = 0;
            while (at <= text.size()) {
                std::size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(at, end - at);
                for (auto& c : line)
                    if (c == '\t') c = ' ';
                if (!line.empty()) logLine("usage: " + line);
                at = end + 1;
            }
        } else {
            tell(usageText());
        }
        setUpStatus = statusDone;
        return true;
    }
    if (choice == setUpChoice::refuse) {
        setUpStatus = statusBadArguments;
        return true;
    }
    // The port is one per machine: a helper as LocalSystem or in session 0
    // would hold it for every user, and what it installs would go into the
    // system's profile. Refused with no box (nobody could close it there).
    if (std::string why = accountRefusal(thisAccount()); !why.empty()) {
        logLine("refused: this program " + why + "; run it as the user, in the user's session");
        setUpStatus = statusRefusedAccount;
        return true;
    }
    if (choice == setUpChoice::uninstall) {
        const std::string running = exePath();
        if (!running.empty() && samePath(running, installedExe()) && uninstallCopyDir(running).empty()) {
            if (auto status = uninstallFromCopy(mode)) {
                setUpStatus = *status;
                return true;
            }
        }
        if (!lockSetUp(setUpLockWait)) logLine("uninstall: another set-up run still goes on; going on all the same");
        uninstall(mode);
        setUpStatus = mode.status;
        return true;
    }
    // A path the system cannot give is empty and never the installed one:
    // the run installs.
    std::string running = exePath();
    // A machine-wide install is every user's helper: nothing installs per
    // user beside it.
    const std::string machineExe = machineWideExe();
    const machineChoice machine = chooseMachineWide(machineExe, running, installedExe(), req.install);
    if (machine == machineChoice::serve) return false;
    if (machine != machineChoice::none) {
        setUpStatus = leaveToMachine(machine, machineExe, req.quiet);
        return true;
    }
    if (!req.install && !running.empty() && samePath(running, installedExe())) return false;
    // Two installs at once take turns: the second finds the first one's
    // result (the same version installed and running).
    if (!lockSetUp(setUpLockWait)) logLine("install: another set-up run still goes on; going on all the same");
    install(running, mode);
    setUpStatus = mode.status;
    return true;
}

int setUpExitStatus() { return setUpStatus; }

}  // namespace dorvel
