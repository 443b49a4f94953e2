// Small pieces shared by the fuzz targets: plain reference versions of what
// the helper does in a clever way, a seeded splitter, and a loud failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzutil {

// A property broke: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "\nPROPERTY BROKEN: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
        for (unsigned char c : detail.substr(0, 400)) {
            if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
            else std::fprintf(stderr, "\\x%02x", c);
        }
        std::fputc('\n', stderr);
    }
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                     \
    do {                                                             \
        if (!(cond)) ::fuzzutil::fail(#cond " (" __FILE__ ")", detail); \
    } while (0)

// A small deterministic generator, seeded from the input, so that a crashing
// input replays the same way.
class rng {
public:
    explicit rng(std::string_view seed) {
        for (unsigned char c : seed) s_ = (s_ ^ c) * 0x100000001b3ULL;
    }
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1DULL;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
private:
    std::uint64_t s_ = 0xcbf29ce484222325ULL;
};

// Cuts text into pieces: mode 0 one byte at a time, otherwise random lengths
// up to a bound that depends on the mode (empty pieces included).
inline std::vector<std::string_view> split(std::string_view text, rng& r, int mode) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t bound = mode == 1 ? 4 : mode == 2 ? 64 : 1024;
    while (i < text.size()) {
        std::size_t n = mode == 0 ? 1 : r.below(bound + 1);
        if (n > text.size() - i) n = text.size() - i;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Standard base64 as the textbook gives it: CR and LF dropped first, then
// whole quartets of the alphabet, "=" only at the end of the last quartet
// ("x=" or "=="), nothing after it. The unused low bits of a padded quartet
// are not checked.
inline std::optional<std::vector<unsigned char>> referenceBase64(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s += c;
    if (s.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t q = 0; q < s.size(); q += 4) {
        bool last = q + 4 == s.size();
        int pads = 0;
        if (last && s[q + 3] == '=') pads = s[q + 2] == '=' ? 2 : 1;
        unsigned v = 0;
        for (int k = 0; k < 4 - pads; ++k) {
            std::size_t pos = alphabet.find(s[q + k]);
            if (pos == std::string::npos) return std::nullopt;
            v |= static_cast<unsigned>(pos) << (18 - 6 * k);
        }
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pads < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pads < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

inline std::string encodeBase64(const std::vector<unsigned char>& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned v = unsigned(data[i]) << 16;
        if (i + 1 < data.size()) v |= unsigned(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// The text with every byte that does not start a well-formed UTF-8 sequence
// (shortest form, no surrogates, at most U+10FFFF) replaced by U+FFFD, one
// replacement per bad byte.
inline std::string utf8Repaired(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok && n == 3) ok = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok && n == 4) ok = cp >= 0x10000 && cp <= 0x10FFFF;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

// A repair replaces one byte by three, so only a valid text comes back equal.
inline bool validUtf8(std::string_view s) { return utf8Repaired(s) == s; }

}  // namespace fuzzutil
