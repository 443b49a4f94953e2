// The journal's reader.
//  - readJournal on the input as a file's text: whatever it gives has ids
//    the bridge takes, no job older than the time kept, no owner with more
//    jobs than the bound, no more whole lines than the text has line feeds,
//    and never more skipped lines than lines (one more for a torn end).
//  - Each line the line reader takes gives the same record back once written
//    with journalLine and read again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "fuzz_util.hpp"
#include "journal.hpp"

namespace {

using fuzzutil::fail;

constexpr std::int64_t now = 1'800'000'000'000;
constexpr std::int64_t keep = 600'000;
constexpr std::size_t most = 4;

bool sameRecord(const dorvel::journalRecord& a, const dorvel::journalRecord& b) {
    return a.kind == b.kind && a.atMs == b.atMs && a.owner == b.owner && a.id == b.id && a.printer == b.printer &&
           a.sum == b.sum && a.ok == b.ok && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto read = dorvel::readJournal(in, now, keep, most);
    std::size_t feeds = 0;
    for (char c : in) feeds += c == '\n';
    if (read.lines != feeds) fail("the reader counts other lines than the text has", in);
    if (read.skipped > read.lines + 1) fail("more lines skipped than read", in);
    std::unordered_map<std::string, std::size_t> perOwner;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& j : read.jobs) {
        if (!dorvel::validJobId(j.id)) fail("a job with an id the bridge refuses", in);
        if (now - j.atMs > keep) fail("an expired job was kept", in);
        if (++perOwner[j.owner] > most) fail("an owner has more jobs than the bound", in);
        if (!seen.insert({j.owner, j.id}).second) fail("one owner's id twice", in);
    }

    std::size_t start = 0;
    while (start < in.size()) {
        std::size_t end = in.find('\n', start);
        std::string_view line = in.substr(start, end == std::string_view::npos ? end : end - start);
        if (auto r = dorvel::parseJournalLine(line)) {
            std::string again = dorvel::journalLine(*r);
            auto back = dorvel::parseJournalLine(std::string_view(again).substr(0, again.size() - 1));
            if (!back || !sameRecord(*r, *back)) fail("a record does not survive journalLine", line);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    return 0;
}
