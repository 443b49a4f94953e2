// The helper's data folder, which holds the state file and the log.
#pragma once

#include <string>

namespace dorvel {

// "Dorvel Printer Helper" in %AppData%; without it, where defaultDataDir
// puts it (Windows: the temporary folder; Linux: $XDG_STATE_HOME or
// ~/.local/state). Created when missing, so it touches the disk: call it on
// the disk writer or at start, not on the event loop.
std::string dataDir();

}  // namespace dorvel
