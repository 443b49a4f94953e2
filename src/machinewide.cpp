#include "machinewide.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "client.hpp"
#include "common.hpp"
#include "install.hpp"
#include "log.hpp"
#include "platform.hpp"

namespace dorvel {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// How long a silent run waits for the machine-wide copy it started to
// answer /hello (as an install waits for the copy it installed).
constexpr auto helloWait = std::chrono::seconds(15);

// Starts the machine-wide copy; with wait, until it answers /hello. Gives an
// error text, empty on success.
std::string startMachineCopy(const std::string& exe, bool quiet, bool wait) {
    programStart start;  // a normal start: shown, not waited for
    start.program = exe;
    start.commandLine = quoted(exe) + (quiet ? " --quiet" : "");
    if (std::string e = runProgram(start); !e.empty()) return e;
    if (!wait) return {};
    const auto deadline = std::chrono::steady_clock::now() + helloWait;
    // helperOn takes 2 s at most; the count bounds the loop as well.
    for (int i = 0; i < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (helperOn()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return "it did not answer /hello within " + std::to_string(helloWait.count()) + " s";
}

// The per-user install's entries and program go; the data folder (the
// remembered printers, the log) stays. This process runs the installed
// program file: everything else in its folder goes now, the file and the
// folder with a clean-up once this process has ended.
void removeOwnInstall() {
    std::vector<std::string> failed;
    if (std::string e = setStartWithLaptop(false); !e.empty()) failed.push_back("start with laptop: " + e);
    if (std::string e = deleteUserKey(appsKey); !e.empty()) failed.push_back("installed-apps entry: " + e);
    const std::string link = shortcutPath();
    if (std::string e = deleteFile(link); !e.empty()) failed.push_back(link + ": " + e);
    const std::string inst = installDir();
    const std::string self = exePath();
    bool selfLeft = false;
    if (absolutePath(inst)) selfLeft = removeTree(inst, {self}, failed);
    for (const auto& f : failed) logLine("removing this user's own install: " + f);
    logLine(failed.empty() ? "removed this user's own install" : "this user's own install is not completely removed");
    // The clean-up removes one folder: it is named for both of its folders,
    // and the second removal finds nothing.
    if (selfLeft) startCleanup(inst, inst);
}

}  // namespace

std::string machineWideExe() {
    std::optional<std::string> dir = readMachineText(machineKey, "InstallDir");
    if (!dir || !absolutePath(*dir)) return {};
    std::string exe = joinPath({*dir, "Dorvel Printer Helper.exe"}, '\\');
    return fileSize(exe) ? exe : std::string();
}

bool runsMachineWide() {
    std::string exe = machineWideExe();
    std::string running = exePath();
    return !exe.empty() && !running.empty() && samePath(running, exe);
}

bool machineStartsWithLaptop() { return readMachineText(machineRunKey, "DorvelPrinterHelper").has_value(); }

autostartItem autostartItemFor(bool machineWide, bool machineStarts, bool userStarts) {
    if (machineWide) return {machineAutostartTitle, machineStarts, false};
    return {"Start with this laptop", userStarts, true};
}

machineChoice chooseMachineWide(const std::string& machineExe, const std::string& running,
                                const std::string& perUserExe, bool install) {
    if (machineExe.empty()) return machineChoice::none;
    if (!running.empty() && samePath(running, machineExe)) return install ? machineChoice::leave : machineChoice::serve;
    if (!running.empty() && !perUserExe.empty() && samePath(running, perUserExe)) return machineChoice::removeOwn;
    return machineChoice::leave;
}

int leaveToMachine(machineChoice choice, const std::string& machineExe, bool quiet) {
    if (choice == machineChoice::removeOwn) {
        // A start at log-on, or from the per-user shortcut: nothing to tell.
        // The machine-wide copy the log-on starts as well takes the port; a
        // copy started here too gives way without a box (--quiet).
        logLine("a machine-wide install is at " + machineExe + ": removing this user's own install");
        removeOwnInstall();
        if (helperOn()) return statusDone;
        if (std::string e = startMachineCopy(machineExe, true, false); !e.empty())
            logLine("the machine-wide copy did not start: " + e);
        else
            logLine("started the machine-wide copy");
        return statusDone;
    }
    logLine("a machine-wide install is at " + machineExe + ": not installing for this user");
    if (helperOn()) {
        logLine("the helper runs");
    } else if (std::string e = startMachineCopy(machineExe, quiet, quiet); !e.empty()) {
        logLine("the machine-wide copy did not start: " + e);
        if (!quiet) tell("The printer helper is installed but didn't start: " + e);
        return quiet ? statusNotUp : statusDone;
    } else {
        logLine("started the machine-wide copy");
    }
    if (!quiet) tell(installedText);
    return statusDone;
}

}  // namespace dorvel
