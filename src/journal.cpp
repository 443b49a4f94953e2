#include "journal.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include "datadir.hpp"
#include "diskwriter.hpp"
#include "platform.hpp"

namespace dorvel {

namespace {

std::uint32_t crc32(std::string_view s) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : s) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

const char hexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A field: "-" when empty; '%', '-' alone, spaces, controls and bytes past
// ASCII as %xx.
void putField(std::string& out, std::string_view s) {
    out += ' ';
    if (s.empty()) {
        out += '-';
        return;
    }
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '%' || (c == '-' && s.size() == 1)) {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::optional<std::string> getField(std::string_view f) {
    if (f == "-") return std::string();
    if (f.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        if (i + 2 >= f.size()) return std::nullopt;
        int hi = hexValue(f[i + 1]), lo = hexValue(f[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::int64_t> getNumber(std::string_view f) {
    if (f.empty() || f.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = s.find(' ', start);
        out.push_back(s.substr(start, sp - start));
        if (sp == std::string_view::npos) return out;
        start = sp + 1;
    }
}

}  // namespace

std::int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string journalLine(const journalRecord& r) {
    std::string out(1, r.kind);
    out += ' ';
    out += std::to_string(r.atMs);
    putField(out, r.owner);
    putField(out, r.id);
    if (r.kind == 'S') {
        putField(out, r.printer);
        out += ' ';
        for (unsigned char b : r.sum) {
            out += hexDigits[b >> 4];
            out += hexDigits[b & 15];
        }
    } else if (r.kind == 'E') {
        out += r.ok ? " 1" : " 0";
        putField(out, r.error);
    }
    std::uint32_t c = crc32(out);
    out += ' ';
    for (int i = 28; i >= 0; i -= 4) out += hexDigits[(c >> i) & 15];
    out += '\n';
    return out;
}

std::optional<journalRecord> parseJournalLine(std::string_view line) {
    // The checksum: the last 8 characters, after a space.
    if (line.size() < 10 || line[line.size() - 9] != ' ') return std::nullopt;
    std::string_view body = line.substr(0, line.size() - 9);
    std::uint32_t want = 0;
    for (char ch : line.substr(line.size() - 8)) {
        int v = hexValue(ch);
        if (v < 0) return std::nullopt;
        want = want << 4 | static_cast<std::uint32_t>(v);
    }
    if (crc32(body) != want) return std::nullopt;

    auto f = split(body);
    if (f.size() < 4 || f[0].size() != 1) return std::nullopt;
    journalRecord r;
    r.kind = f[0][0];
    auto at = getNumber(f[1]);
    auto owner = getField(f[2]);
    auto id = getField(f[3]);
    if (!at || !owner || !id || !validJobId(*id)) return std::nullopt;
    r.atMs = *at;
    r.owner = std::move(*owner);
    r.id = std::move(*id);
    if (r.kind == 'S') {
        if (f.size() != 6 || f[5].size() != 64) return std::nullopt;
        auto printer = getField(f[4]);
        if (!printer) return std::nullopt;
        r.printer = std::move(*printer);
        for (std::size_t i = 0; i < 32; ++i) {
            int hi = hexValue(f[5][2 * i]), lo = hexValue(f[5][2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            r.sum[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        return r;
    }
    if (r.kind == 'E') {
        if (f.size() != 6 || (f[4] != "0" && f[4] != "1")) return std::nullopt;
        auto error = getField(f[5]);
        if (!error) return std::nullopt;
        r.ok = f[4] == "1";
        r.error = std::move(*error);
        return r;
    }
    if (r.kind == 'X' && f.size() == 4) return r;
    return std::nullopt;
}

journalRead readJournal(std::string_view text, std::int64_t nowMs, std::int64_t keepMs, std::size_t most) {
    journalRead out;
    // In the order their first record came; a job started again after it was
    // forgotten is a new one at the end.
    std::vector<journalJob> jobs;
    std::vector<bool> live;
    std::map<std::pair<std::string, std::string>, std::size_t> at;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            ++out.skipped;  // torn: the helper stopped while writing it
            break;
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++out.lines;
        auto r = parseJournalLine(line);
        if (!r) {
            ++out.skipped;
            continue;
        }
        auto key = std::make_pair(r->owner, r->id);
        auto it = at.find(key);
        if (r->kind == 'S') {
            if (it != at.end()) live[it->second] = false;
            journalJob j;
            j.owner = r->owner;
            j.id = r->id;
            j.printer = std::move(r->printer);
            j.sum = r->sum;
            j.atMs = r->atMs;
            at[key] = jobs.size();
            jobs.push_back(std::move(j));
            live.push_back(true);
            continue;
        }
        if (it == at.end()) continue;  // its start is not in the file
        if (r->kind == 'X') {
            live[it->second] = false;
            at.erase(it);
            continue;
        }
        auto& j = jobs[it->second];
        j.ended = true;
        j.ok = r->ok;
        j.error = std::move(r->error);
    }
    // Newest first for the cap; then back to oldest first.
    std::unordered_map<std::string, std::size_t> perOwner;
    std::vector<journalJob> kept;
    for (std::size_t i = jobs.size(); i-- > 0;) {
        if (!live[i]) continue;
        auto& j = jobs[i];
        if (nowMs - j.atMs > keepMs) continue;
        if (++perOwner[j.owner] > most) continue;
        kept.push_back(std::move(j));
    }
    std::reverse(kept.begin(), kept.end());
    out.jobs = std::move(kept);
    return out;
}

// ---- the file at start ----------------------------------------------------------

namespace {

std::optional<startJournal>& atStart() {
    static std::optional<startJournal> one;
    return one;
}

std::string journalPath() { return joinPath({dataDir(), "jobs.journal"}); }

}  // namespace

void loadStartJournal() {
    startJournal s;
    s.path = journalPath();
    std::string text;
    s.there = readFile(s.path, text);
    if (s.there)
        s.read = readJournal(text, wallMs(), std::chrono::milliseconds(jobMemory::keepFor).count(), jobMemory::most);
    atStart() = std::move(s);
}

std::optional<startJournal> takeStartJournal() { return std::exchange(atStart(), std::nullopt); }

// ---- the bridge's side -------------------------------------------------------------

// The open file, on the disk writer only.
struct jobJournal::file {
    std::string path;
    std::unique_ptr<appendFile> out;

    void append(const std::string& line) {
        if (!out) out = openAppend(path);
        if (out) out->write(line.data(), line.size());
    }
    void rewrite(const std::string& content) {
        out.reset();
        replaceFile(path, content);
        out = openAppend(path);
    }
};

jobJournal::jobJournal(std::string path, jobMemory& memory, poster post)
    : path_(std::move(path)), memory_(memory), post_(std::move(post)), file_(std::make_shared<file>()) {
    file_->path = path_;
}

namespace {

journalRecord startRecord(const std::string& owner, const std::string& id, const std::string& printer,
                          const digest& sum, std::int64_t atMs) {
    journalRecord r;
    r.kind = 'S';
    r.atMs = atMs;
    r.owner = owner;
    r.id = id;
    r.printer = printer;
    r.sum = sum;
    return r;
}

journalRecord endRecord(const std::string& owner, const std::string& id, std::int64_t atMs, bool ok,
                        const std::string& error) {
    journalRecord r;
    r.kind = 'E';
    r.atMs = atMs;
    r.owner = owner;
    r.id = id;
    r.ok = ok;
    r.error = error;
    return r;
}

}  // namespace

void jobJournal::restore(const journalRead& read, std::int64_t nowMs, bool rewrite) {
    const auto now = jobMemory::clock::now();
    std::string content;
    for (const auto& j : read.jobs) {
        result r;
        r.reached = true;
        if (j.ended) {
            r.ok = j.ok;
            r.error = j.error;
        } else {
            r.error = outcomeUnknown;
        }
        auto age = std::chrono::milliseconds(std::max<std::int64_t>(0, nowMs - j.atMs));
        memory_.restore(j.owner, j.id, j.printer, j.sum, now - age, r);
    }
    // The file again with only what is remembered now: expired, forgotten
    // and torn records go, an interrupted job keeps its unknown outcome.
    for (const auto& e : memory_.all()) {
        std::int64_t atMs =
            nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - e->at).count();
        content += journalLine(startRecord(e->owner, e->id, e->printer, e->sum, atMs));
        content += journalLine(endRecord(e->owner, e->id, atMs, e->outcome.ok, e->outcome.error));
    }
    lines_ = 2 * memory_.size();
    if (rewrite) diskWork([f = file_, content = std::move(content)] { f->rewrite(content); });
}

void jobJournal::append(std::string line, std::function<void()> then) {
    ++lines_;
    if (lines_ > 2 * memory_.size() + slack) {
        // Rewritten with what is remembered, then this line.
        const auto now = jobMemory::clock::now();
        const std::int64_t nowMs = wallMs();
        std::string content;
        std::size_t n = 0;
        for (const auto& e : memory_.all()) {
            if (!e->journaled) continue;
            std::int64_t atMs =
                nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - e->at).count();
            content += journalLine(startRecord(e->owner, e->id, e->printer, e->sum, atMs));
            ++n;
            if (e->ended) {
                content += journalLine(endRecord(e->owner, e->id, atMs, e->outcome.ok, e->outcome.error));
                ++n;
            }
        }
        lines_ = n;
        diskWork([f = file_, content = std::move(content), then = std::move(then), post = post_]() mutable {
            f->rewrite(content);
            if (then) post(std::move(then));
        });
        return;
    }
    diskWork([f = file_, line = std::move(line), then = std::move(then), post = post_]() mutable {
        f->append(line);
        if (then) post(std::move(then));
    });
}

void jobJournal::started(jobMemory::entry& e, std::function<void()> then) {
    e.journaled = true;
    append(journalLine(startRecord(e.owner, e.id, e.printer, e.sum, wallMs())), std::move(then));
}

void jobJournal::changed(const jobMemory::change& c) {
    if (c.now != jobMemory::state::printed && c.now != jobMemory::state::failed) return;
    // A job that never started has nothing in the journal.
    if (!c.job.journaled) return;
    journalRecord r;
    r.atMs = wallMs();
    r.owner = c.job.owner;
    r.id = c.job.id;
    if (c.kept) {
        r = endRecord(c.job.owner, c.job.id, r.atMs, c.now == jobMemory::state::printed, c.error);
    } else {
        r.kind = 'X';
    }
    append(journalLine(r), nullptr);
}

}  // namespace dorvel
