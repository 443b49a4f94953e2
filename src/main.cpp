// The start-up sequence and shutdown of the helper.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "diskwriter.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "client.hpp"
#include "install.hpp"
#include "journal.hpp"
#include "machinewide.hpp"
#include "policy.hpp"
#include "server.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "traymodel.hpp"

using namespace dorvel;

namespace {

void onExit() { logLine("quit"); }


}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = programArgs(argc, argv);

    openLog();
    logLine(std::string(displayName) + " " + helperVersion + " starting: " + listV(args));
    // Only a development build has any (DORVEL_DEV_ORIGINS): its log says so.
    if (!devOrigins().empty()) logLine("development build, also admits: " + listV(devOrigins()));

    if (setUp(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()))) return setUpExitStatus();

    std::string error;
    listenerPtr l = openListener(error);
    if (!l) {
        // A helper that has just quit closes its listener at once, then
        // finishes the jobs it is printing before its process ends, and
        // holds the port with their connections until then; on Windows the
        // port can stay unusable a moment longer (listenerReleaseWait).
        // Unless a helper answers, such a process is waited for (quitWait at
        // most), then the bind is tried again for that moment before the
        // user is told. A program that listens on the port is not waited for.
        bool on = helperOn();
        if (!on) {
            if (portHolder owner = portOwner(helperPort); owner.pid != 0 && !owner.listening) {
                logLine("port " + std::to_string(helperPort) + " is held by process " + std::to_string(owner.pid) +
                        ": waiting for it to end");
                if (!waitProcessEnd(owner.pid, quitWait))
                    logLine("process " + std::to_string(owner.pid) + " still runs");
            }
            l = openListener(error);
            const auto giveUp = std::chrono::steady_clock::now() + listenerReleaseWait();
            for (int i = 0; !l && i < 400 && std::chrono::steady_clock::now() < giveUp; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                l = openListener(error);
            }
            // Another copy may have taken the port meanwhile.
            if (!l) on = helperOn();
        }
        if (!l) {
            logLine("port " + std::to_string(helperPort) + " taken: " + error);
            // The line is out before the user is told (on Linux both go to
            // standard error).
            flushDisk(std::chrono::seconds(2));
            // A copy that a silent install started (--quiet) shows no box:
            // the line above is what it has to say.
            const bool quiet = readSetUpArgs(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1),
                                                                      args.end()))
                                   .quiet;
            if (!quiet && on)
                tell("The printer helper is already on. Look for the ring by the clock.");
            else if (!quiet)
                tell("Something else on this laptop is using port " + std::to_string(helperPort) +
                     ", so the printer helper can't start. Restart the laptop and try again.");
            return 0;
        }
    }

    // The office policies, read once before the bridge and the tray start.
    loadPolicies();
    // The machine-wide copy starts with every user's log-on (the machine's
    // Run value): a policy on the user's own autostart has nothing to set.
    if (!runsMachineWide()) obeyStartWithLaptop(currentPolicies());
    raiseOpenFileLimit();
    loadState();
    // The jobs with ids the copy before this one sent.
    loadStartJournal();
    // The tray's Quit asks the bridge, which stops accepting, lets the jobs
    // being printed finish and then ends the tray's loop.
    setTrayActions(requestSearch, [] {
        trayRemoveIcon();
        requestQuit();
    });

    try {
        // The bridge's loop: every connection, print, search and status
        // query runs on it; it makes the first search a few seconds after
        // the start.
        std::thread(serve, std::move(l), [] { tray::quit(); }).detach();
    } catch (const std::exception& e) {
        logLine(std::string("start: ") + e.what());
        return 1;
    }

    tray::run(onReady, onExit);
    // The process ends here, whatever other tasks are doing: nothing is
    // saved at shutdown, and no task is waited for. Ending without running
    // the global destructors keeps those tasks from touching freed objects.
    flushDisk(std::chrono::seconds(2));  // the last lines and save
    std::fflush(nullptr);
    std::_Exit(0);
}
