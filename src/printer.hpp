// Raw printing to port 9100 and the search of the machine's own networks.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "platform.hpp"
#include "ranges.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

using std::chrono::milliseconds;

// The IPv4 form of an address text: literal IPv4 (no leading zeros) or the
// IPv4-mapped IPv6 form. Nothing for anything else, zones included.
std::optional<std::array<unsigned char, 4>> ipv4Of(std::string_view host);

// True only for a literal address in 10/8, 172.16/12 or 192.168/16 (or its
// IPv4-mapped form).
bool privateHost(std::string_view host);

// The printer a host text names, for comparing: the dotted IPv4 address
// (an ::ffff: form and its plain IPv4 are the same printer); the text
// itself when it is not an address.
std::string printerKey(std::string_view host);

// How long the printer is given to finish reading n bytes:
// min(2 s + n/30 ms, 10 s).
milliseconds drainWait(std::size_t n);

// Connects to the printer's port 9100 on ioc; done gets the outcome there,
// once. A null data only tests the connection. With data it writes the job,
// half-closes and reads until the printer closes or resets, or the drain wait
// passes; the job is printed only when the printer's TCP acknowledged all of
// it (jobAcknowledged), else the answer is the error (the system's text for a
// reset) or "timeout". Never throws.
// Gives a handle to the print (null when it failed at once).
using jobData = std::shared_ptr<const std::vector<unsigned char>>;
using sendDone = std::function<void(result)>;
class printHandle {
public:
    virtual ~printHandle() = default;
    // Ends the print with the error, at once, when it has not connected yet
    // (nothing of the job can have reached the printer) and gives true;
    // false once it has connected or ended.
    virtual bool stopUnconnected(const std::string& error) = 0;
};
std::shared_ptr<printHandle> sendAsync(boost::asio::io_context& ioc, const std::string& host, jobData data,
                                       milliseconds timeout, sendDone done);

// Whether the printer's TCP has the whole job, from what the socket says is
// unacknowledged (unacknowledgedBytes) once the job is written; after the
// half-close the FIN counts as one byte. When the system cannot tell (nothing)
// the job counts as printed, as the printer's close is then the only sign.
bool jobAcknowledged(std::optional<std::uint64_t> unacknowledged, bool finSent);

// The order of printer addresses: numeric for IPv4 texts, bytewise
// otherwise.
bool ipLess(std::string_view a, std::string_view b);

struct ownNets {
    std::vector<std::string> prefixes;  // "192.168.1", in order of discovery
    std::set<std::string> own;          // own IPv4 addresses, dotted
    // Blocks searched besides the own /24s (an office policy's search
    // ranges; ownNetworks gives none).
    std::vector<ipv4Block> ranges;
};
ownNets ownNetworks();
// The same from a given interface list.
ownNets ownNetworksFrom(const std::vector<netInterface>& list);

// Tries port 9100 on .1 to .254 of every own private /24 in nets, then on
// every address of each of nets.ranges but its first and last, leaving out
// the own addresses, the own /24 blocks and what an earlier range held (no
// address is tried twice); at most scanWorkers attempts at a time, each
// within timeout, on ioc without a thread of its own. done runs on ioc, once, with
// the hosts that accepted, sorted by ipLess.
void findAsync(boost::asio::io_context& ioc, const ownNets& nets, milliseconds timeout,
               std::function<void(std::vector<std::string>)> done);

// The same, blocking, on an io_context of its own (benchmarks and tests).
std::vector<std::string> findIn(const ownNets& nets, milliseconds timeout);

inline constexpr int scanWorkers = 64;

}  // namespace dorvel
