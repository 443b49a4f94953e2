// The reader of status answers from the print port, in both languages.
//  - The input fed whole, one byte at a time and in random pieces gives the
//    same answers.
//  - ESC/POS: the answers are exactly the first four bytes of the input with
//    (b & 0x93) == 0x12.
//  - ZPL: the answers are exactly those of a plain reading: each STX whose
//    next STX or ETX is an ETX within 128 bytes makes a candidate, and the
//    candidates are taken in order when they hold the fields the next
//    string must have (12, 11, then 2 groups of digits), three at most.
//  - interpret: nothing without an answer; otherwise a state among idle,
//    printing and down, distinct problems from the known words, "down"
//    exactly when ZPL names a problem.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_util.hpp"
#include "portstatus.hpp"

namespace {

using fuzzutil::fail;
using namespace dorvel::portstatus;

bool digitFields(std::string_view s, std::size_t want) {
    std::size_t n = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            if (i == start) return false;
            ++n;
            start = i + 1;
        } else if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return n == want;
}

std::vector<std::string> plainZpl(std::string_view in) {
    static const std::size_t want[3] = {12, 11, 2};
    std::vector<std::string> out;
    for (std::size_t p = 0; p < in.size() && out.size() < 3; ++p) {
        if (in[p] != '\x02') continue;
        std::size_t e = in.find_first_of(std::string_view("\x02\x03", 2), p + 1);
        if (e == std::string_view::npos || in[e] != '\x03' || e - p - 1 > reader::maxZplString) continue;
        std::string_view s = in.substr(p + 1, e - p - 1);
        if (digitFields(s, want[out.size()])) out.emplace_back(s);
    }
    return out;
}

std::string joined(const std::vector<std::string>& f) {
    std::string s;
    for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
    return s;
}

reader feedPieces(language l, std::string_view in, int mode, fuzzutil::rng& r) {
    reader out(l);
    for (auto piece : fuzzutil::split(in, r, mode))
        out.feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return out;
}

void checkStatus(const reader& r, std::string_view in) {
    static const std::set<std::string> words = {"offline", "drawer open", "door open", "no paper", "low paper",
                                                "error",   "paused",      "head open", "ribbon out"};
    auto st = interpret(r);
    if (r.answers() == 0) {
        FUZZ_CHECK(!st, in);
        return;
    }
    FUZZ_CHECK(st, in);
    FUZZ_CHECK(st->name.empty(), in);
    FUZZ_CHECK(st->state == "idle" || st->state == "printing" || st->state == "down", in);
    std::set<std::string> seen;
    for (const auto& p : st->problems) {
        FUZZ_CHECK(words.count(p), p);
        FUZZ_CHECK(seen.insert(p).second, p);
    }
    if (r.lang() == language::zpl) FUZZ_CHECK((st->state == "down") == !st->problems.empty(), in);
    else FUZZ_CHECK(st->state != "printing", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    fuzzutil::rng r(in);

    // ESC/POS.
    reader e(language::escpos);
    e.feed(data, size);
    std::vector<unsigned char> want;
    for (std::size_t i = 0; i < size && want.size() < 4; ++i)
        if ((data[i] & 0x93) == 0x12) want.push_back(data[i]);
    if (e.escposAnswers() != want) fail("ESC/POS answers differ from the plain reading", in);
    if (e.complete() != (want.size() == 4) || !e.zplAnswers().empty()) fail("ESC/POS counts", in);
    checkStatus(e, in);

    // ZPL.
    reader z(language::zpl);
    z.feed(data, size);
    auto plain = plainZpl(in);
    if (z.zplAnswers().size() != plain.size()) fail("ZPL answer count differs from the plain reading", in);
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (joined(z.zplAnswers()[i]) != plain[i]) fail("ZPL answer differs from the plain reading", in);
    if (!z.escposAnswers().empty()) fail("ZPL counts", in);
    checkStatus(z, in);

    for (int mode = 0; mode < 3; ++mode) {
        if (feedPieces(language::escpos, in, mode, r).escposAnswers() != e.escposAnswers())
            fail("ESC/POS pieces differ from the whole", in);
        if (feedPieces(language::zpl, in, mode, r).zplAnswers() != z.zplAnswers())
            fail("ZPL pieces differ from the whole", in);
    }
    return 0;
}
