// Search ranges: private IPv4 blocks an office policy adds to every printer
// search, beyond the /24 around each of the laptop's own addresses (offices
// that put printers on a /22 or on another VLAN). Only an administrator's
// setting names them (policy.hpp); nothing a web page sends does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvel {

// A CIDR block: its first address (host byte order) and its prefix length.
struct ipv4Block {
    std::uint32_t first = 0;
    int bits = 32;
    std::uint32_t mask() const { return bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits); }
    std::uint64_t size() const { return std::uint64_t(1) << (32 - bits); }
    bool contains(std::uint32_t a) const { return (a & mask()) == first; }
    bool within(const ipv4Block& outer) const { return bits >= outer.bits && outer.contains(first); }
    bool operator==(const ipv4Block&) const = default;
};

// "10.20.4.0/22".
std::string blockText(const ipv4Block& b);

// The widest and narrowest range a policy may give, and how many addresses
// all of them may hold together.
inline constexpr int widestRange = 20;
inline constexpr int narrowestRange = 30;
inline constexpr std::uint64_t rangeBudget = 4096;

// Why the text is not a search range, empty when it is one (block then holds
// it): "A.B.C.D/N" with N from 20 to 30, A.B.C.D the first address of its
// block, the block inside 10/8, 172.16/12 or 192.168/16. Nothing is trimmed.
std::string rangeProblem(std::string_view text, ipv4Block& block);

// Adds the range the text names to ranges and gives an empty text; or gives
// why it is left out: rangeProblem's reasons, "is inside R" (already
// searched through an earlier range R), or that it would take the ranges
// past rangeBudget addresses in all. A range that holds earlier ones takes
// their place (their addresses are counted once).
std::string addRange(std::vector<ipv4Block>& ranges, std::string_view text);

}  // namespace dorvel
