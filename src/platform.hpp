// What the portable code asks of the operating system.
//
// Rule of separation: no operating-system header and no system type appears
// here. platform_windows.cpp and platform_posix.cpp each define every function
// below; the rest of the program includes only this header.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvel {

// ---- identity of the build ------------------------------------------------

// "windows" or "linux": what the hello answer reports in "os".
const char* osName();

// The separator used when joining paths: '\\' on Windows, '/' elsewhere.
char pathSeparator();

// ---- environment and files ------------------------------------------------

// The value of an environment variable, or empty when it is unset.
std::string envVar(const char* name);

// The user's temporary folder.
std::string tempDir();

// The data folder called name in its place for when AppData is unset, made
// when missing. Windows: in the temporary folder (made like makeDirs does).
// Linux: in $XDG_STATE_HOME when that is an absolute path, else in
// ~/.local/state, never in the shared temporary folder; the folder and its
// missing parents are made 0700 so that no other user can look into it or
// put anything there.
std::string defaultDataDir(const std::string& name);

// Creates the folder and its missing parents (0755 where that means
// something). Gives false on failure; an existing folder is success.
bool makeDirs(const std::string& path);

// The size of a file, or nothing when it cannot be asked (no file).
std::optional<std::uint64_t> fileSize(const std::string& path);

// Deletes the file. Fails while another handle holds it through openAppend
// (or on Windows, holds it open for writing), so that a second copy of the
// program never deletes the running copy's log.
bool removeFile(const std::string& path);

// Reads the whole file; false when it cannot be read. On Linux a symbolic
// link in the file's place is not followed (false), here and in openAppend.
bool readFile(const std::string& path, std::string& out);

// Replaces the file's whole content in one step: the bytes go to a temporary
// file in the same folder, which then takes the file's place (0644). A reader
// sees either the old or the new content, never a part. On Linux the
// temporary file is always a new one, and a symbolic link in the file's place
// is replaced by the file, not written through.
bool replaceFile(const std::string& path, const std::string& content);

// A file opened for appending that other processes may read, append to and
// rename, but not delete (removeFile), while it is open.
class appendFile {
public:
    virtual ~appendFile() = default;
    // One write of the whole buffer; false when it failed or was short.
    virtual bool write(const char* data, std::size_t size) = 0;
    // Renames the file to olderPath, replacing a file there, and goes on in
    // a new, empty file at the path it was opened with. Other processes'
    // handles go on appending to the renamed file. False when the file could
    // not be renamed (it then goes on as it was) or when no new file could be
    // made (the writes then go on into the renamed file).
    virtual bool moveAside(const std::string& olderPath) = 0;
};

// Opens (creating, 0644) the file for appending; nullptr on failure.
std::unique_ptr<appendFile> openAppend(const std::string& path);

// One write to standard error; false when it failed or was short.
bool writeStderr(const char* data, std::size_t size);

// The full path of the running executable, or empty when unknown.
std::string exePath();

// The command line as UTF-8 texts, program path first (Windows reads the
// real UTF-16 command line; elsewhere argv as it is).
std::vector<std::string> programArgs(int argc, char** argv);

// ---- network ---------------------------------------------------------------

// One unicast address of an interface: an IPv4 address (4 bytes used) or an
// IPv6 address (16 bytes).
struct ifaceAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
};

struct netInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<ifaceAddress> addresses;  // only addresses that come with a prefix
};

// The machine's interfaces in the platform's order; empty when the list
// cannot be read.
std::vector<netInterface> interfaces();

// Prepares a listening socket before bind: on Windows exclusive use of the
// address (SO_EXCLUSIVEADDRUSE, no SO_REUSEADDR); on Linux SO_REUSEADDR,
// which never lets a second listener in but lets a new copy bind at once
// after the old one ended. Gives an error text, empty on success.
std::string prepareListener(std::uintptr_t nativeSocket);

// How long the helper's port can stay unusable after a helper ended: on
// Windows, with exclusive use, the system gives it out again only once the
// connections the old listener accepted are gone (up to 10 s); on Linux a
// new copy binds at once (0).
std::chrono::milliseconds listenerReleaseWait();

// The bytes written to a connected TCP socket that the peer's TCP has not
// acknowledged yet, whether sent or still queued; a FIN sent and not yet
// acknowledged counts as one more. Still answered after the peer reset the
// connection, until the socket is closed. Nothing when the system cannot tell
// (Windows: sent bytes only, from SIO_TCP_INFO, from Windows 10 1703 on).
std::optional<std::uint64_t> unacknowledgedBytes(std::uintptr_t nativeSocket);

// Lets the process open as many sockets as the system allows it: on Linux the
// soft limit of open files goes up to the hard limit (desktops start programs
// with 1,024). Nothing to do on Windows.
void raiseOpenFileLimit();

// A large buffer about to be filled (a job's print data): on Linux its pages
// may come as transparent huge pages, so that filling 12 MiB costs a few
// page faults instead of thousands. Nothing to do on Windows.
void adviseLargeBuffer(void* data, std::size_t size);

// ---- the user --------------------------------------------------------------

// Shows the text to the user and returns when the user has closed it
// (a message box on Windows, standard error elsewhere).
void tell(const std::string& text);

// Opens an address in the user's default browser, without waiting.
void openURL(const std::string& url);

// ---- Windows entries -------------------------------------------------------

// Whether the helper starts when the user logs on.
bool startsWithLaptop();

// Switches starting with the laptop on or off; gives an error text, empty on
// success.
std::string setStartWithLaptop(bool on);

// ---- office policies ---------------------------------------------------------

// One value of the office policy key (policy.hpp) as it is stored: a text
// (REG_SZ), a number (REG_DWORD), texts (REG_MULTI_SZ), or anything else.
struct policyValue {
    enum class kind { text, number, texts, other };
    std::string key;   // empty for the key itself, else the subkey's name
    std::string name;
    kind type = kind::other;
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::string> texts;
};

// The values of HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Dorvel\Printer Helper
// (its 64-bit view), then those of its subkeys AllowedOrigins and
// SearchRanges, each in the order the system lists them; nothing when the
// key is not there. Linux has no such key: always nothing (policy.hpp reads
// its settings file instead).
std::optional<std::vector<policyValue>> officePolicyValues();

// ---- install folder and entries -------------------------------------------
// What the install and uninstall runs (install.cpp) ask of the system. Only
// the Windows program installs itself; on Linux these give an error text.

// Whether this program installs itself where it is started (Windows), or is
// only ever run where it is (Linux).
bool selfInstalls();

// Where a per-user install lives (Windows; empty on Linux): the folder
// %LOCALAPPDATA%\Programs\Dorvel Printer Helper, the program in it
// ("Dorvel Printer Helper.exe"), and the Start-menu shortcut
// %APPDATA%\Microsoft\Windows\Start Menu\Programs\Dorvel printer helper.lnk.
// An unset variable leaves a relative path. The autostart value names
// installedExe().
std::string installDir();
std::string installedExe();
std::string shortcutPath();

// Whether two paths name the same file as the set-up run decides it: both
// cleaned lexically, then compared without regard to letter case on Windows
// (exactly on Linux). No other normalisation (short names, links).
bool samePath(const std::string& a, const std::string& b);

// Creates the folder and its missing parents; an existing folder is success.
// Gives the system's text of the failure, empty on success.
std::string makeFolder(const std::string& path);

// Copies the file byte for byte; gives an error text, empty on success.
std::string copyFile(const std::string& from, const std::string& to);

// Deletes the file; a file that is not there is success. Gives an error
// text, empty on success.
std::string deleteFile(const std::string& path);

// Removes the folder's files and folders, then the folder itself, except the
// files in keep and the folders that hold them. A linked folder (junction or
// symbolic link) goes as a link; what it points to stays. Each failure is
// added to failed as "path: reason"; what is not there is no failure. Gives
// true when a kept file remains below dir.
bool removeTree(const std::string& dir, const std::vector<std::string>& keep, std::vector<std::string>& failed);

// One value of a key in the user's part of the registry: a text (REG_SZ),
// or a number (REG_DWORD) when number is set.
struct userValue {
    std::string name;
    std::string text;
    std::optional<std::uint32_t> number;
};

// Creates the key (a path below HKEY_CURRENT_USER) when missing and writes
// the values, each whatever became of the one before (a failed value only
// costs a detail). Gives the error text of opening the key, empty on success.
std::string writeUserKey(const std::string& key, const std::vector<userValue>& values);

// A text value (REG_SZ) of a key below HKEY_CURRENT_USER; nothing when the
// key or the value is not there or is not a text.
std::optional<std::string> readUserText(const std::string& key, const std::string& name);

// Puts the file from in the place of the file to, replacing it, in one
// rename on the same volume. Fails while another program holds to open
// without sharing its deletion (a reader such as a virus scanner). Gives an
// error text, empty on success.
std::string moveFile(const std::string& from, const std::string& to);

// Waits, at most limit, until no other set-up run (install or uninstall) of
// this user's session holds the set-up lock, and takes it for the rest of
// this process (a lock left by a run that ended is free). False when the
// wait ran out or the lock cannot be had; Linux has nothing to lock (true).
bool lockSetUp(std::chrono::milliseconds limit);

// Who the program runs as: the LocalSystem account (its token's user is
// S-1-5-18), and whether it runs in session 0 (services'). Both false where
// the system cannot tell and on Linux.
struct accountFacts {
    bool localSystem = false;
    bool sessionZero = false;
};
accountFacts thisAccount();

// Deletes the key (below HKEY_CURRENT_USER); a key that is not there is
// success. Gives an error text, empty on success.
std::string deleteUserKey(const std::string& key);

// A text value (REG_SZ) of a key below HKEY_LOCAL_MACHINE, read from the
// 64-bit view (where the machine-wide package writes); nothing when the key
// or the value is not there or is not a text, and always nothing on Linux.
std::optional<std::string> readMachineText(const std::string& key, const std::string& name);

// ---- processes ---------------------------------------------------------------

// The program's full path found through the directories of PATH only: empty
// and relative entries are skipped, so neither the current folder nor the
// program's own folder is ever searched. Empty when not found.
std::string findOnPath(const std::string& program);

// The system's own program folder (System32); empty when unknown.
std::string systemDir();

// Sets a variable of this process's environment, which the programs it
// starts inherit. False on failure.
bool setEnvVar(const std::string& name, const std::string& value);

// Makes the folder this process's current one (a process's current folder
// cannot be removed on Windows). False on failure.
bool setCurrentDir(const std::string& dir);

struct programStart {
    std::string program;      // a full path
    std::string commandLine;  // the whole command line, quoted, the program's name first
    bool hidden = false;      // no window at all
    bool wait = false;        // wait for the end and give its exit status
    std::string currentDir;   // the child's current folder (a full path); empty: ours
    // Out of our job object, where the job allows breaking away: a helper
    // started by an install must not keep the installer's job alive (a
    // deployment tool that waits for the job would wait for ever).
    bool leaveJob = false;
};

// Starts the program with its standard handles on the null device and
// nothing else of ours inherited. Gives an error text, empty on success;
// with wait, the exit status goes to *exitStatus when that is given.
std::string runProgram(const programStart& start, unsigned long* exitStatus = nullptr);

// Another process that holds a TCP socket on the port of 127.0.0.1 (or of
// every address): its id (0 when there is none or the system cannot tell),
// and whether it listens there or only holds connections it accepted (as a
// helper does that has quit and finishes its jobs). Connections in TIME_WAIT
// belong to nobody. Wine 8 gives no owner (0) for a listener or for the
// connections it accepted, only for connections a process made itself.
struct portHolder {
    std::uint32_t pid = 0;
    bool listening = false;
};
portHolder portOwner(std::uint16_t port);

// The ids of the other processes that run the program file at path (as
// samePath compares paths); empty when there are none or the system cannot
// tell.
std::vector<std::uint32_t> processesOf(const std::string& path);

// Waits until the process has ended, at most limit. True when it has ended
// or no such process exists; false when it still runs or cannot be watched.
bool waitProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit);

// ---- tray ------------------------------------------------------------------

// Runs the tray's loop on the calling (main) thread. Calls ready once, on a
// thread of its own, when the icon and the menu can be used. Returns when
// trayEnd() has been called. The menu's content is the item model of
// traymodel.hpp; the platform draws it.
void runTrayLoop(std::function<void()> ready);

// The icon or the tooltip of the model changed: show them.
void trayIconChanged();

// Removes the icon at once (any thread).
void trayRemoveIcon();

// Makes runTrayLoop return (any thread).
void trayEnd();

}  // namespace dorvel
