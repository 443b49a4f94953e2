/*
 * Turns an office policy's range texts into checked blocks and gathers them into one list.
 * rangeProblem parses "A.B.C.D/N", then checks the prefix length, that the block is private and
 * that the address starts its block, and only then fills the caller's block. addRange runs that
 * check first, then refuses a block an earlier range already holds and keeps the summed size
 * within rangeBudget. blockText renders blocks for these messages.
 */
#include "ranges.hpp"

#include <algorithm>

#include "printer.hpp"

namespace dorvel {

namespace {

std::uint32_t toNumber(const std::array<unsigned char, 4>& b) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// Only the first address is tested. The private blocks are /16 or wider and a range is /20 or
// narrower, so a range starting inside one of them lies wholly inside it.
bool privateBlock(const ipv4Block& b) {
    return ipv4Block{0x0A000000u, 8}.contains(b.first) || ipv4Block{0xAC100000u, 12}.contains(b.first) ||
           ipv4Block{0xC0A80000u, 16}.contains(b.first);
}

}  // namespace

std::string blockText(const ipv4Block& b) {
    return std::to_string(b.first >> 24) + "." + std::to_string(b.first >> 16 & 0xFF) + "." +
           std::to_string(b.first >> 8 & 0xFF) + "." + std::to_string(b.first & 0xFF) + "/" +
           std::to_string(b.bits);
}

std::string rangeProblem(std::string_view text, ipv4Block& block) {
    if (text.empty()) return "is empty";
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return "has no prefix length";
    std::string_view address = text.substr(0, slash), length = text.substr(slash + 1);
    // Dotted decimal only: not the IPv4-mapped IPv6 form ipv4Of also takes.
    auto v4 = address.find(':') == std::string_view::npos ? ipv4Of(address) : std::nullopt;
    if (!v4) return "has a bad address";
    if (length.empty() || length.size() > 2 || length.front() == '0' ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "has a bad prefix length";
    // One or two digits with no leading zero, so stoi cannot fail here.
    int bits = std::stoi(std::string(length));
    if (bits < widestRange) return "is wider than /" + std::to_string(widestRange);
    if (bits > narrowestRange) return "is narrower than /" + std::to_string(narrowestRange);
    ipv4Block b{toNumber(*v4), bits};
    if (!privateBlock(b)) return "is not private";
    if ((b.first & b.mask()) != b.first) {
        ipv4Block start{b.first & b.mask(), bits};
        return "does not start its block (" + blockText(start) + ")";
    }
    block = b;
    return {};
}

std::string addRange(std::vector<ipv4Block>& ranges, std::string_view text) {
    ipv4Block b;
    if (std::string why = rangeProblem(text, b); !why.empty()) return why;
    std::uint64_t used = 0, held = 0;
    for (const auto& r : ranges) {
        // An exact duplicate also counts as inside.
        if (b.within(r)) return "is inside " + blockText(r);
        used += r.size();
        if (r.within(b)) held += r.size();
    }
    if (used - held + b.size() > rangeBudget)
        return "goes past " + std::to_string(rangeBudget) + " addresses in all";
    std::erase_if(ranges, [&](const ipv4Block& r) { return r.within(b); });
    ranges.push_back(b);
    return {};
}

}  // namespace dorvel
