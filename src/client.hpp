// The local client: talks to a helper already running on this machine (a
// second start, an install or an uninstall).
#pragma once

namespace dorvel {

// Whether a Dorvel helper answers /hello on 127.0.0.1:9109.
bool helperOn();

// Asks the running helper to quit and waits until it has gone.
void stopRunning();

}  // namespace dorvel
