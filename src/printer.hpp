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

// "host:9100", or "[host]:9100" when the host holds a colon.
std::string dialAddress(std::string_view host);

// How long the printer is given to finish reading n bytes:
// min(2 s + n/30 ms, 10 s).
milliseconds drainWait(std::size_t n);

// Connects to the printer's port 9100. Without data it only tests the
// connection; with data it writes the job, half-closes and reads until the
// printer closes or the drain wait passes. Never throws.
result send(const std::string& host, const std::vector<unsigned char>* data, milliseconds timeout);

// The same without blocking: the connection runs on ioc, and done gets the
// outcome there. A null data only tests the connection.
using jobData = std::shared_ptr<const std::vector<unsigned char>>;
using sendDone = std::function<void(result)>;
void sendAsync(boost::asio::io_context& ioc, const std::string& host, jobData data, milliseconds timeout,
               sendDone done);

// The order of printer addresses: numeric for IPv4 texts, bytewise
// otherwise.
bool ipLess(std::string_view a, std::string_view b);

struct ownNets {
    std::vector<std::string> prefixes;  // "192.168.1", in order of discovery
    std::set<std::string> own;          // own IPv4 addresses, dotted
};
ownNets ownNetworks();
// The same from a given interface list.
ownNets ownNetworksFrom(const std::vector<netInterface>& list);

// Tries port 9100 on .1 to .254 of every own private /24, at most 64
// attempts at a time; gives the hosts that accepted, sorted by ipLess.
std::vector<std::string> find(milliseconds timeout);

// The same over given blocks (for tests and benchmarks).
std::vector<std::string> findIn(const ownNets& nets, milliseconds timeout);

// The same on the caller's loop: done gets the hosts there, once.
void findAsync(boost::asio::io_context& ioc, const ownNets& nets, milliseconds timeout,
               std::function<void(std::vector<std::string>)> done);

inline constexpr int scanWorkers = 64;

}  // namespace dorvel
