// The machine-wide install: the MSI package puts the program into Program
// Files for every user, starts it at every log-on (the machine's Run value)
// and records its folder in HKLM\SOFTWARE\Dorvel\Printer Helper, value
// InstallDir. The program knows the machine-wide copy by that value (which
// only an administrator can write, and which follows a folder chosen at
// install time), not by the name of the Program Files folder.
//
// Where there is such an install, it is the helper of every user: no copy
// installs itself per user, and a per-user install removes itself at its
// next start. Without it everything goes as it always has.
#pragma once

#include <string>

namespace dorvel {

// The machine-wide package's key below HKEY_LOCAL_MACHINE, and the machine's
// Run key (the package's autostart value has the per-user value's name).
inline constexpr const char* machineKey = "SOFTWARE\\Dorvel\\Printer Helper";
inline constexpr const char* machineRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The program file of the machine-wide install: the folder InstallDir names
// (an absolute path) and "Dorvel Printer Helper.exe", when that file is
// there; empty when there is no such install (always on Linux).
std::string machineWideExe();

// Whether this process runs the machine-wide copy.
bool runsMachineWide();

// Whether the machine starts the helper at log-on (its Run value is there).
bool machineStartsWithLaptop();

// The tray's "Start with this laptop" item: in a machine-wide copy it is
// shown greyed with its own title, checked when the machine starts the
// helper, and a click switches nothing; elsewhere it is the user's Run value
// as it always was.
inline constexpr const char* machineAutostartTitle = "Start with this laptop (set by your organisation)";
struct autostartItem {
    std::string title;
    bool checked = false;
    bool enabled = true;
};
autostartItem autostartItemFor(bool machineWide, bool machineStarts, bool userStarts);

// What a start does where a machine-wide install is:
//   none          there is none: everything goes on as without it
//   serve         this is the machine-wide copy, started as a normal run
//   leave         an install run (a downloaded copy, or --install): nothing
//                 is installed for the user; the machine-wide copy is
//                 started when no helper answers
//   removeOwn     the per-user installed copy: it removes its own entries
//                 and program, starts the machine-wide copy when no helper
//                 answers, and ends without serving
enum class machineChoice { none, serve, leave, removeOwn };
machineChoice chooseMachineWide(const std::string& machineExe, const std::string& running,
                                const std::string& perUserExe, bool install);

// Carries out leave or removeOwn (setUp calls it before it installs). quiet
// is the run's --quiet; gives the run's exit status (0, or 4 when a silent
// run's machine-wide copy did not answer /hello).
int leaveToMachine(machineChoice choice, const std::string& machineExe, bool quiet);

}  // namespace dorvel
