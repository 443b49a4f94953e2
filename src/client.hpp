// The local client: talks to a helper already running on this machine (a
// second start, an install or an uninstall).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace dorvel {

// Whether a Dorvel helper answers /hello on 127.0.0.1:9109.
bool helperOn();

// The version a Dorvel helper on 127.0.0.1:9109 gives in its /hello answer
// (empty when its answer has none); nothing when no helper answers.
std::optional<std::string> helperOnVersion();

// How long a quitting helper is waited for: it finishes the jobs it is
// printing (10 s at most) before its process ends, and a loaded laptop may
// be slow to let it go.
inline constexpr std::chrono::seconds quitWait{30};

// Asks the running helper to quit and waits until its process has ended, at
// most quitWait. Where the system cannot tell which process holds the port,
// the helper has gone once /hello stays unanswered and the port can be
// bound. Gives true when no helper runs (also when none was running).
bool stopRunning();

// Whether this process could listen on 127.0.0.1:9109 now (tries a bind
// and lets it go at once).
bool portFree();

}  // namespace dorvel
