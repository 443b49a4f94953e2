// The process-wide logger: one line per message. Lines are handed to the
// disk writer (diskwriter.hpp), which writes them in order; a caller never
// waits for the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dorvel {

class appendFile;

// Writes one line: "YYYY/MM/DD HH:MM:SS message\n" in local time. The line
// feed is added only when the message does not already end with one.
// Returns at once, from any thread; the line reaches the file and standard
// error shortly after, in the order of the calls (flushDisk waits for it).
// When logQueueLimit bytes of lines are already waiting for a slow disk, the
// line is left out and counted, and the count is logged once lines go out
// again.
void logLine(std::string_view message);

inline constexpr std::size_t logQueueLimit = 1024 * 1024;

// Builds a line as logLine writes it (for tests): the header for the given
// local broken-down time, then the message.
std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view message);

// Adds "helper.log" in the data folder in front of standard error. Deletes a
// file larger than 512 KiB first (not while another process has it open).
// Failures are silent.
void openLog();

// Puts file in front of standard error in place of the current one, after
// the lines already handed in (openLog does this with helper.log; tests hand
// in their own; nullptr leaves standard error alone). size is what the file
// held when it was opened; olderPath is where the file goes when it passes
// the running limit.
void setLogFile(std::unique_ptr<appendFile> file, std::uint64_t size, std::string olderPath);

inline constexpr unsigned long long logSizeLimit = 524288;

// While the helper runs, a line that would take the file past this size
// (counted from its size at open and what this process wrote since) first
// moves the file aside as the one older copy, logOlderName in the same
// folder (replacing an earlier one), and a new helper.log starts. A log is
// read by a person after something went wrong: a few MiB hold days of
// ordinary use, the previous file keeps the history just before, and no
// caller can fill the disk.
inline constexpr unsigned long long logRunningLimit = 4ull * 1024 * 1024;
inline constexpr const char* logName = "helper.log";
inline constexpr const char* logOlderName = "helper.old.log";

// ---- text that came from a caller -------------------------------------------

// A caller's text as the log shows it: every character that cannot be seen
// or that could break or reorder the line written as an escape: \n \t \a
// \b \f \r \v, and \xHH for other ASCII controls, DEL and bytes that are
// not UTF-8, \uHHHH for C1 controls, line and paragraph separators,
// bidirectional controls and invisible format characters (\UHHHHHHHH above
// U+FFFF). Printable text comes out unchanged. Cut, with "…" added, after
// callerTextLimit characters (code points; a byte that is not UTF-8 counts
// as one) or before the character whose escaped form would take the text
// past callerTextBytes bytes, whichever comes first; a character or escape
// is never cut in two.
std::string callerText(std::string_view s);

// %q of a caller's text: callerText in double quotes, with a backslash
// before each double quote and backslash (the backslash counts in
// callerTextBytes; the quotes do not).
std::string callerQuoted(std::string_view s);

inline constexpr std::size_t callerTextLimit = 200;
inline constexpr std::size_t callerTextBytes = 256;

// ---- refusals ----------------------------------------------------------------

// Any page the browser shows can send refused requests as fast as it likes.
// The refusal lines are a token bucket: refusalBurst lines at once, refilled
// at refusalLinesPerSecond, so that over any span of T seconds at most
// refusalBurst + refusalLinesPerSecond * T refusal lines are written.
inline constexpr std::size_t refusalLinesPerSecond = 10;

// A page, or a test, that makes a few dozen refused requests in one go is
// logged in full: every origin and path shows up. Only a flood that goes on
// past that is summarised.
inline constexpr std::size_t refusalBurst = 60;

// The refusal lines of the bridge, limited as above. A refusal for which no
// line may be written is counted; the count is written as "refused N more
// requests" once lines may be written again: just before the next refusal
// line, or by tick when a line could be written and no refusal came. The
// count line takes nothing from the bucket, and there is at most one per
// refusal line or tick.
class refusalLog {
public:
    using clock = std::chrono::steady_clock;

    // "refused METHOD PATH from "ORIGIN" at "HOST"", or only counted.
    void refuse(clock::time_point now, std::string_view method, std::string_view path,
                std::string_view origin, std::string_view host);

    // Writes the count of a flood that has ended.
    void tick(clock::time_point now);

private:
    // Whether a refusal line may be written at now; under mu_.
    bool open(clock::time_point now) const;
    // Writes and clears the count; under mu_.
    void flush();

    std::mutex mu_;
    // When the bucket is full again if no more lines are written; a time in
    // the past (min() at first) stands for a full bucket. Each line moves it
    // one refill interval (1/refusalLinesPerSecond s) on from now or from where it
    // was, whichever is later; a line may be written when that leaves it at
    // most refusalBurst intervals ahead of now.
    clock::time_point full_ = clock::time_point::min();
    std::uint64_t held_ = 0;  // refusals counted since the last line about them
};

// The bridge's refusals, through the program's one refusalLog at the
// present time.
void logRefusal(std::string_view method, std::string_view path, std::string_view origin,
                std::string_view host);

// Called once a second by the bridge; costs a lock when nothing was counted.
void logRefusalTick();

}  // namespace dorvel
