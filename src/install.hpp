// The install and uninstall runs: the Windows program installs itself for the
// user when started from anywhere but its install location, and removes
// itself when started with --uninstall. What they copy, which entries they
// write and what they tell the user is decided here; the registry, the files
// and the processes are the platform's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace dorvel {

// Decides whether this run installs or uninstalls (and then carries it out);
// gives true when the run is over. args are the arguments after the program
// name.
bool setUp(const std::vector<std::string>& args);

// The exit status of a run that setUp ended, one of exitStatus: a silent
// run (--quiet) ends with the status of what happened (the log says why); a
// run without --quiet tells the user and ends with 0, except a refused one
// (refusedAccount) and bad arguments. Not meaningful when setUp gave false.
int setUpExitStatus();

// The exit statuses of the set-up runs, one number per cause.
enum exitStatus : int {
    statusDone = 0,            // done (also: the same version was installed and runs)
    statusFailed = 1,          // failed; an update that failed has started the old copy again
    statusBadArguments = 2,    // a silent run was given an argument it does not know
    statusRefusedAccount = 3,  // runs as LocalSystem or in session 0
    statusNotUp = 4,           // installed, but the started helper did not answer /hello in time
    statusNewerInstalled = 5,  // a newer version is installed: nothing was changed
};

// Why a run is refused for the account it runs as, for the log; empty when
// it may go on. The helper's port is one per machine: a copy started as
// LocalSystem or in session 0 (services') would take it for every user.
std::string accountRefusal(const accountFacts& facts);

// Compares two versions "1.0.1" number by number (a missing number counts
// as 0): below 0 when a is older, 0 when equal, above 0 when newer. Nothing
// when either is not such a version (digits and dots only, at most 4
// numbers of at most 9 digits).
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// What an install does over what is installed: a first install (nothing
// installed, or no program file), an update (an older version, or one whose
// version cannot be read), nothing but making sure it runs (the same
// version), or nothing at all (a newer version).
enum class installChoice { fresh, update, same, newerInstalled };
installChoice chooseInstall(const std::optional<std::string>& installedVersion, bool programThere,
                            const std::string& ours);

// What an install that ends with the helper running tells the user.
inline constexpr const char* installedText =
    "Dorvel printer helper is on. Its ring is by the clock (click ^ there if you don't see it).\n\n"
    "Now open Dorvel, go to Menu, then Printers, and choose Connect.";

// The installed-apps entry (Settings, Apps), below HKEY_CURRENT_USER.
inline constexpr const char* appsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DorvelPrinterHelper";

// A drive path (C:\...) or a UNC path (\\server\...). An unset
// LOCALAPPDATA or AppData leaves a relative folder name, which would name a
// folder below wherever the set-up run was started: such a folder is never
// removed.
bool absolutePath(const std::string& p);

// The clean-up: once this process has ended, cmd.exe removes the two
// folders (either may be empty, or the same) with what this process could
// not remove itself (its own executable and its log). A folder that is not
// an absolute path is left alone.
void startCleanup(const std::string& first, const std::string& second);

// Writes the installed-apps entry for the copy at installedExe(); a failure
// to open its key is logged.
void addToApps();

// Writes the Start-menu shortcut through PowerShell and waits for it; a
// failure is logged.
void makeShortcut();

// Whether the arguments ask for an uninstall run: "--uninstall" exactly, at
// any position.
bool wantsUninstall(const std::vector<std::string>& args);

// What the arguments of a start ask for. "--uninstall" wins over everything
// but help, and other words with it are passed over; without it, the first
// argument that is none of --install, --uninstall, --quiet, --help (-h, /?)
// is unknown.
struct setUpRequest {
    bool help = false;
    bool install = false;
    bool uninstall = false;
    bool quiet = false;
    std::string unknown;
};
setUpRequest readSetUpArgs(const std::vector<std::string>& args);

// What a start does with its arguments: shows the usage (--help), refuses
// them (a silent run with an argument it does not know: status 2, no box),
// uninstalls, installs (--install), or does what a start without arguments
// does (install unless this is the installed copy, which runs). An unknown
// argument without --quiet is passed over.
enum class setUpChoice { usage, refuse, uninstall, install, normal };
setUpChoice chooseSetUp(const setUpRequest& req);

// The accepted arguments, as --help shows them.
std::string usageText();

// What an uninstall run could not remove. Its own executable and its log are
// not counted: the clean-up removes them once the run has ended.
struct uninstallLeft {
    bool running = false;    // the helper was asked to quit and has not ended
    bool autostart = false;  // the Run value
    bool shortcut = false;   // the Start-menu shortcut
    bool appsEntry = false;  // the installed-apps entry
    bool files = false;      // files or folders in the install or the data folder
    bool any() const { return running || autostart || shortcut || appsEntry || files; }
};

// What the uninstall tells the user: that the helper is removed, or what is
// left and how to finish.
std::string uninstallMessage(const uninstallLeft& left);

}  // namespace dorvel
