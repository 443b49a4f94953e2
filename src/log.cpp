#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "common.hpp"
#include "platform.hpp"
#include "state.hpp"

namespace dorvel {

namespace {

std::mutex logMu;                     // held while one line is handed to the output
std::unique_ptr<appendFile> logFile;  // set by openLog, under logMu
std::uint64_t logBytes = 0;           // the file's size as far as this process knows, under logMu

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
    localTime t = toLocal(std::time(nullptr));
    std::string line = formatLogLine(t.year, t.month, t.day, t.hour, t.minute, t.second, message);
    std::lock_guard lock(logMu);
    if (logFile) {
        // Past the running limit the file starts afresh. When it cannot be
        // emptied, the next try comes after another limit's worth of lines.
        if (logBytes + line.size() > logRunningLimit) {
            logFile->restart();
            logBytes = 0;
        }
        // The file first: a windowed program has no standard error, and a
        // failure there must never keep the line out of the file.
        if (!logFile->write(line.data(), line.size())) return;
        logBytes += line.size();
    }
    writeStderr(line.data(), line.size());
}

void setLogFile(std::unique_ptr<appendFile> file, std::uint64_t size) {
    std::lock_guard lock(logMu);
    logFile = std::move(file);
    logBytes = size;
}

void openLog() {
    std::string path = joinPath({dataDir(), "helper.log"});
    if (auto size = fileSize(path); size && *size > logSizeLimit) removeFile(path);
    auto file = openAppend(path);
    if (!file) return;
    setLogFile(std::move(file), fileSize(path).value_or(0));
}

// ---- text that came from a caller -------------------------------------------

namespace {

bool callerPrintable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;              // ASCII controls, DEL
    if (cp >= 0x80 && cp < 0xA0) return false;              // C1 controls, next-line among them
    if (cp == 0x00AD || cp == 0x180E) return false;         // soft hyphen, Mongolian vowel separator
    if (cp == 0x061C) return false;                         // Arabic letter mark
    if (cp >= 0x200B && cp <= 0x200F) return false;         // zero-width space and joiners, LRM, RLM
    if (cp >= 0x2028 && cp <= 0x202E) return false;         // line and paragraph separators, bidi embeddings and overrides
    if (cp >= 0x2060 && cp <= 0x206F) return false;         // word joiner, invisible operators, bidi isolates
    if (cp == 0xFEFF) return false;                         // zero-width no-break space
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;         // interlinear annotation
    if (cp >= 0xE0000 && cp <= 0xE007F) return false;       // tags: invisible copies of ASCII
    return true;
}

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
    out.reserve(std::min<std::size_t>(s.size(), callerTextLimit) + 8);
    if (quoted) out += '"';
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        if (count == callerTextLimit) {
            out += "\xE2\x80\xA6";  // U+2026
            break;
        }
        char32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        if (quoted && (cp == '"' || cp == '\\')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (callerPrintable(cp)) {
            out.append(s.substr(i, n));
        } else {
            appendEscape(out, cp);
        }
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
