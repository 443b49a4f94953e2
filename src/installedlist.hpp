// The printers installed in the system as the tray shows them: listed on the
// spooler's worker (never on the bridge's loop) installedFirstAfter the
// bridge starts (with the first search, so that loading the print system's
// library costs the start nothing) and again every installedRefreshEvery,
// one listing at a time; the tray is redrawn when the list changed.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "spooler.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

inline constexpr auto installedFirstAfter = std::chrono::seconds(3);
inline constexpr auto installedRefreshEvery = std::chrono::seconds(20);

// Starts the listings on ioc; they stop once stop() is true. A spooler that
// fails or does not answer leaves the list as it was (the next listing waits
// for the one before it).
void keepInstalledFresh(boost::asio::io_context& ioc, std::function<bool()> stop);

// The latest list; empty until the first listing.
std::vector<spooler::installed> installedShown();
// Replaces it, and redraws the tray when it changed (the listing's; tests).
void setInstalledShown(std::vector<spooler::installed> printers);

}  // namespace dorvel
