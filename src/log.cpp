#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "common.hpp"
#include "datadir.hpp"
#include "diskwriter.hpp"
#include "platform.hpp"

namespace dorvel {

namespace {

// Where lines go. Used by the work the disk writer runs, and by setLogFile
// (also through the writer). Made once and never destroyed: lines may still
// be written while the process ends.
struct logOutput {
    std::mutex mu;                      // the logger's lock: held while one line is written
    std::shared_ptr<appendFile> file;   // under mu
    std::uint64_t bytes = 0;            // the file's size as far as this process knows, under mu
    std::string olderPath;              // under mu
};

logOutput& output() {
    static auto* o = new logOutput;
    return *o;
}

std::atomic<std::size_t> waitingBytes{0};   // of lines handed to the writer, not yet written
std::atomic<std::uint64_t> leftOut{0};      // lines dropped since the last note of them

void writeOut(const std::string& line) {
    logOutput& o = output();
    std::lock_guard lock(o.mu);
    if (o.file) {
        // Past the running limit the file becomes the older copy and a new
        // one starts. When it cannot be moved (on Windows, another program
        // holds it without sharing its deletion), the next try comes after
        // another limit's worth of lines, and the lines go on meanwhile.
        if (o.bytes + line.size() > logRunningLimit) {
            o.file->moveAside(o.olderPath);
            o.bytes = 0;
        }
        // The file first: a windowed program has no standard error, and a
        // failure there must never keep the line out of the file.
        if (!o.file->write(line.data(), line.size())) return;
        o.bytes += line.size();
    }
    writeStderr(line.data(), line.size());
}

std::string stampedLine(std::string_view message) {
    localTime t = toLocal(std::time(nullptr));
    return formatLogLine(t.year, t.month, t.day, t.hour, t.minute, t.second, message);
}

}  // namespace

std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view message) {
    char head[32];
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour,
                  minute, second);
    std::string line = head;
    line.append(message);
    if (line.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view message) {
    std::string line = stampedLine(message);
    const std::size_t size = line.size();
    if (waitingBytes.fetch_add(size) + size > logQueueLimit) {
        waitingBytes -= size;
        ++leftOut;
        return;
    }
    diskWork([line = std::move(line), size] {
        writeOut(line);
        // The count goes where the lines were left out: after the ones that
        // were waiting with them.
        if ((waitingBytes -= size) == 0) {
            if (std::uint64_t n = leftOut.exchange(0))
                writeOut(stampedLine("left out " + std::to_string(n) + " log lines: the disk was too slow"));
        }
    });
}

void setLogFile(std::unique_ptr<appendFile> file, std::uint64_t size, std::string olderPath) {
    // Through the writer, so that the lines handed in before go to the old
    // output and the ones after to the new.
    std::shared_ptr<appendFile> held(std::move(file));
    diskWork([held, size, olderPath = std::move(olderPath)]() mutable {
        logOutput& o = output();
        std::lock_guard lock(o.mu);
        o.file = std::move(held);
        o.bytes = size;
        o.olderPath = std::move(olderPath);
    });
    flushDisk(std::chrono::seconds(10));
}

void openLog() {
    const std::string dir = dataDir();
    const std::string path = joinPath({dir, logName});
    if (auto size = fileSize(path); size && *size > logSizeLimit) removeFile(path);
    auto file = openAppend(path);
    if (!file) return;
    setLogFile(std::move(file), fileSize(path).value_or(0), joinPath({dir, logOlderName}));
}

// ---- text that came from a caller -------------------------------------------

namespace {

void appendEscape(std::string& out, char32_t cp) {
    switch (cp) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    char buf[16];
    if (cp < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

// Only the first callerTextLimit characters are looked at, so a long text
// costs no more than a short one.
std::string callerEscaped(std::string_view s, bool quoted) {
    std::string out;
    out.reserve(std::min<std::size_t>(s.size(), callerTextBytes) + 8);
    if (quoted) out += '"';
    const std::size_t start = out.size();
    std::string one;  // the escaped form of one character
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        one.clear();
        char32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            one = buf;
            n = 1;
        } else if (quoted && (cp == '"' || cp == '\\')) {
            one += '\\';
            one += static_cast<char>(cp);
        } else if (printableChar(cp)) {
            one.assign(s.substr(i, n));
        } else {
            appendEscape(one, cp);
        }
        if (count == callerTextLimit || out.size() - start + one.size() > callerTextBytes) {
            out += "\xE2\x80\xA6";  // U+2026
            break;
        }
        out += one;
        i += n;
    }
    if (quoted) out += '"';
    return out;
}

}  // namespace

std::string callerText(std::string_view s) { return callerEscaped(s, false); }

std::string callerQuoted(std::string_view s) { return callerEscaped(s, true); }

// ---- refusals ----------------------------------------------------------------

namespace {

// The time it takes the bucket to win back one line.
constexpr auto refusalInterval =
    std::chrono::duration_cast<refusalLog::clock::duration>(std::chrono::seconds(1)) /
    static_cast<refusalLog::clock::rep>(refusalLinesPerSecond);

}  // namespace

bool refusalLog::open(clock::time_point now) const {
    // full_ may be min(): compare from now, never step back from full_.
    auto ahead = std::max(full_, now) - now;
    return ahead + refusalInterval <= refusalInterval * static_cast<clock::rep>(refusalBurst);
}

void refusalLog::flush() {
    logLine("refused " + std::to_string(held_) + " more requests");
    held_ = 0;
}

void refusalLog::refuse(clock::time_point now, std::string_view method, std::string_view path,
                        std::string_view origin, std::string_view host) {
    std::lock_guard lock(mu_);
    if (!open(now)) {
        ++held_;
        return;
    }
    if (held_) flush();
    full_ = std::max(full_, now) + refusalInterval;
    logLine("refused " + callerText(method) + " " + callerText(path) + " from " + callerQuoted(origin) +
            " at " + callerQuoted(host));
}

void refusalLog::tick(clock::time_point now) {
    std::lock_guard lock(mu_);
    if (held_ && open(now)) flush();
}

namespace {

refusalLog refusals;

}  // namespace

void logRefusal(std::string_view method, std::string_view path, std::string_view origin,
                std::string_view host) {
    refusals.refuse(refusalLog::clock::now(), method, path, origin, host);
}

void logRefusalTick() { refusals.tick(refusalLog::clock::now()); }

}  // namespace dorvel
