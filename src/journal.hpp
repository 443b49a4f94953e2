// The journal of jobs with ids: one small file in the data folder
// (jobs.journal) that lets a copy of the helper started after a stop or a
// crash answer a repeat of a job the one before it sent.
//
// One record a line: a job about to send its first byte ("S": when, owner,
// id, printer, digest), a job's outcome ("E": ok and error), or a job that
// ended without reaching its printer and is forgotten ("X"). Each line ends
// with the CRC-32 of what comes before it; a line cut short by a crash or
// changed on disk fails it and is skipped, the others still count.
//
// Threads: the records are made on the bridge's loop and written by the disk
// writer, in order; the loop never touches the file. readJournal is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "jobs.hpp"

namespace dorvel {

// One job as the journal knows it.
struct journalJob {
    std::string owner, id, printer;
    digest sum{};
    std::int64_t atMs = 0;  // Unix time in ms when its first byte was about to go
    bool ended = false;     // false: it was sending when the helper stopped
    bool ok = false;
    std::string error;
};

// One record of the file.
struct journalRecord {
    char kind = 0;  // 'S' started, 'E' ended, 'X' forgotten
    std::int64_t atMs = 0;
    std::string owner, id;
    std::string printer;  // S
    digest sum{};         // S
    bool ok = false;      // E
    std::string error;    // E
};

// The record's line, with its checksum and the line feed.
std::string journalLine(const journalRecord& r);
// The record of one line (without its line feed), or nothing when the line
// is torn, corrupt or of a kind this program does not know.
std::optional<journalRecord> parseJournalLine(std::string_view line);

struct journalRead {
    std::vector<journalJob> jobs;  // oldest first
    std::size_t lines = 0;         // whole lines read
    std::size_t skipped = 0;       // of those, torn or corrupt ones
};
// The jobs a file's text holds at nowMs: a line without its line feed (the
// last one, cut short) and lines that fail their checksum are skipped, jobs
// that first went out more than keepMs before nowMs are left out, and of
// each owner only the most newest jobs are kept.
journalRead readJournal(std::string_view text, std::int64_t nowMs, std::int64_t keepMs, std::size_t most);

// The error a repeat of a job gets when the helper stopped while it was
// being sent.
inline constexpr const char* outcomeUnknown = "outcome unknown: the helper stopped while sending this job";

// Reads the journal in the data folder (at start, before the bridge's loop
// runs); the bridge takes what it read with takeStartJournal. A program that
// never calls it (a test of the calls) has no journal.
void loadStartJournal();
struct startJournal {
    std::string path;
    bool there = false;  // the file was there to read
    journalRead read;
};
std::optional<startJournal> takeStartJournal();

// The bridge's side: records the memory's jobs with ids as they start and
// end. Made on the loop, used on the loop only.
class jobJournal {
public:
    using poster = std::function<void(std::function<void()>)>;
    // post runs a function on the loop (from the disk writer).
    jobJournal(std::string path, jobMemory& memory, poster post);
    // Puts the jobs read at start back into the memory and, when the file
    // was there, rewrites it with them (without it, the first job with an id
    // makes the file).
    void restore(const journalRead& read, std::int64_t nowMs, bool rewrite);
    // Records that the job's first byte is about to go; then runs on the
    // loop once the record is in the file (the operating system's: a crash
    // of the helper does not lose it; a power cut may).
    void started(jobMemory::entry& e, std::function<void()> then);
    // The memory's watcher: records outcomes.
    void changed(const jobMemory::change& c);

    // When the file is rewritten with only the jobs remembered: once it has
    // this many more lines than twice the jobs remembered.
    static constexpr std::size_t slack = 1000;

private:
    struct file;
    void append(std::string line, std::function<void()> then);
    std::string path_;
    jobMemory& memory_;
    poster post_;
    std::shared_ptr<file> file_;  // used on the disk writer only
    std::size_t lines_ = 0;       // in the file, as far as handed in
};

// Unix time in ms now.
std::int64_t wallMs();

}  // namespace dorvel
