// The journal of jobs with ids: its lines and their checksums, what its
// reader makes of torn, corrupt, expired and too many records, the job
// memory's owners and pools, the state a job's id answers, the watchers,
// and the file as the disk writer leaves it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"
#include "diskwriter.hpp"
#include "jobs.hpp"
#include "journal.hpp"
#include "platform.hpp"
#include "server.hpp"

using namespace dorvel;

namespace {

// Hashes the bytes of s with sha256, so a test can compare a record's or a job's sum with the data
// it stands for.
digest sumOf(const std::string& s) { return sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// Builds a start record ('S'). Only this kind carries the printer and the data's digest; other
// kinds are expected to parse back with a default digest.
journalRecord started(std::string owner, std::string id, std::int64_t at, std::string printer = "10.0.0.5",
                      std::string data = "x") {
    journalRecord r;
    r.kind = 'S';
    r.atMs = at;
    r.owner = std::move(owner);
    r.id = std::move(id);
    r.printer = std::move(printer);
    r.sum = sumOf(data);
    return r;
}

// Builds an end record ('E'): ok tells success, and error holds the failure's text, empty by
// default.
journalRecord ended(std::string owner, std::string id, std::int64_t at, bool ok, std::string error = "") {
    journalRecord r;
    r.kind = 'E';
    r.atMs = at;
    r.owner = std::move(owner);
    r.id = std::move(id);
    r.ok = ok;
    r.error = std::move(error);
    return r;
}

// Builds a forget record ('X'), which carries only the time, the owner and the id.
journalRecord forgotten(std::string owner, std::string id, std::int64_t at) {
    journalRecord r;
    r.kind = 'X';
    r.atMs = at;
    r.owner = std::move(owner);
    r.id = std::move(id);
    return r;
}

// A fixed wall-clock time in milliseconds, so every record's age is exact. keep is 600,000 ms, ten
// minutes: the age given to readJournal, past which a job is left out.
constexpr std::int64_t now = 1'800'000'000'000;
constexpr std::int64_t keep = 600'000;
const std::string app = "https://app.dorvel.example";

// A job as the reader gives it, in short: owner/id and how it ended
// ("sending", "ok", or the error).
std::string shortly(const journalJob& j) {
    // Example: a started job "b" with an empty owner reads "/b:sending"; an ended failure reads
    // "owner/id:refused".
    return j.owner + "/" + j.id + ":" + (!j.ended ? "sending" : j.ok ? "ok" : j.error);
}

// One entry per job, in the reader's order, so the tables also check the order of the jobs.
std::vector<std::string> shortly(const journalRead& r) {
    std::vector<std::string> out;
    for (const auto& j : r.jobs) out.push_back(shortly(j));
    return out;
}

}  // namespace

TEST(JournalLine, RecordsSurviveTheirLine) {
    std::vector<journalRecord> table = {
        started("", "a-1", now),
        started(app, "order:1001_x.y", now, "\nReceipt printer 2 % -", "data"),
        started("-", "-", 0, "-"),
        ended("", "a-1", now, true),
        ended(app, "b", now, false, "write: broken pipe (caf\xc3\xa9) 100% \n-"),
        ended("", "c", now, false, "-"),
        forgotten("http://shop.localhost:3000", "Z", now),
    };
    // Each record must become exactly one line whose only line feed is its last character, so the
    // newlines in printer and error must be escaped. Parsing that line without its feed must give
    // back every field.
    for (const auto& r : table) {
        std::string line = journalLine(r);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        auto back = parseJournalLine(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->kind, r.kind);
        EXPECT_EQ(back->atMs, r.atMs);
        EXPECT_EQ(back->owner, r.owner);
        EXPECT_EQ(back->id, r.id);
        EXPECT_EQ(back->printer, r.printer);
        // Only start records keep a digest; end and forget records come back with a default one.
        EXPECT_EQ(back->sum, r.kind == 'S' ? r.sum : digest{});
        EXPECT_EQ(back->ok, r.ok);
        EXPECT_EQ(back->error, r.error);
    }
}

TEST(JournalLine, DamagedLinesAreRefused) {
    std::string good = journalLine(ended(app, "order-1", now, false, "refused"));
    // parseJournalLine takes a line without its line feed.
    good.pop_back();
    ASSERT_TRUE(parseJournalLine(good));
    // Every one-character change and every cut is caught.
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Where the character already is 'q' it becomes 'r', so every position really changes. The
        // cut at i = 0 also tries the empty line.
        bad[i] = bad[i] == 'q' ? 'r' : 'q';
        EXPECT_FALSE(parseJournalLine(bad)) << bad;
        EXPECT_FALSE(parseJournalLine(std::string_view(good).substr(0, i))) << i;
    }
    // Lines without a checksum.
    for (const char* body : {"", "S", "Q 1 - a", "X 1 -", "X 1 - a b", "X -1 - a", "X 1 - a%2", "X 1 - a%zz",
                             "X 1 - a b", "X 1 -  a", "E 1 - a 2 -", "S 1 - a 10.0.0.1 00"}) {
        // None of these bodies carries a checksum, so each is refused whatever its fields hold.
        EXPECT_FALSE(parseJournalLine(body)) << body;
    }
    // An id the bridge would never take, with a right checksum.
    journalRecord r = forgotten("", "a b", now);
    std::string line = journalLine(r);
    EXPECT_FALSE(parseJournalLine(std::string_view(line).substr(0, line.size() - 1)));
}

TEST(JournalRead, Table) {
    // T and N are not records but orders to the loop below: T cuts the last line in half, N drops
    // its line feed.
    const std::string T = "torn", N = "no line feed";
    struct kase {
        const char* name;
        std::vector<std::string> lines;  // "torn" cuts the line before it in half
        // most is the bound passed to readJournal; skipped is how many lines the reader refused.
        std::size_t most;
        std::vector<std::string> want;
        std::size_t skipped;
    };
    auto L = [](const journalRecord& r) { return journalLine(r); };
    std::string corrupt = L(ended("", "b", now, true));
    // Changes the character at index 4 of a good line, so that line must be refused while its
    // neighbours still load.
    corrupt[4] = corrupt[4] == '9' ? '8' : '9';
    // "expired left out": a job started at now - keep - 1 goes even though its end is at now, and
    // one started at exactly now - keep stays, so age is taken from the start and the edge is
    // kept. "over the bound": with most = 2 the empty owner keeps only its two newest jobs, 3 and
    // 4, while app keeps its 1.
    std::vector<kase> table = {
        {"empty", {}, 10, {}, 0},
        {"ended and sending",
         {L(started("", "a", now - 5)), L(started("", "b", now - 4)), L(ended("", "a", now - 3, true))},
         10, {"/a:ok", "/b:sending"}, 0},
        {"a failure keeps its error",
         {L(started(app, "a", now)), L(ended(app, "a", now, false, "refused"))}, 10, {app + "/a:refused"}, 0},
        {"torn last record skipped, the rest loads",
         {L(started("", "a", now)), L(ended("", "a", now, true)), L(started("", "b", now)), T}, 10, {"/a:ok"}, 1},
        {"a last record without its line feed is torn too",
         {L(started("", "a", now)), L(ended("", "a", now, true)), N}, 10, {"/a:sending"}, 1},
        {"a torn start: nothing was sent",
         {L(started("", "a", now)), L(ended("", "a", now, true)), L(started("", "b", now)), N}, 10, {"/a:ok"}, 1},
        {"torn end record: the job was sending",
         {L(started("", "a", now)), L(ended("", "a", now, true)), T}, 10, {"/a:sending"}, 1},
        {"corrupt record in the middle skipped",
         {L(started("", "b", now)), corrupt, L(started("", "c", now)), L(ended("", "c", now, true))}, 10,
         {"/b:sending", "/c:ok"}, 1},
        {"garbage lines skipped", {"hello\n", "\n", L(started("", "a", now))}, 10, {"/a:sending"}, 2},
        {"expired left out",
         {L(started("", "old", now - keep - 1)), L(ended("", "old", now, true)), L(started("", "edge", now - keep))},
         10, {"/edge:sending"}, 0},
        {"forgotten left out", {L(started("", "a", now)), L(forgotten("", "a", now))}, 10, {}, 0},
        {"sent again after it was forgotten",
         {L(started("", "a", now - 9)), L(forgotten("", "a", now - 8)), L(started("", "b", now - 7)),
          L(started("", "a", now - 6))},
         10, {"/b:sending", "/a:sending"}, 0},
        {"an end without its start", {L(ended("", "a", now, true)), L(forgotten("", "b", now))}, 10, {}, 0},
        {"owners apart",
         {L(started("", "a", now)), L(started(app, "a", now)), L(ended(app, "a", now, false, "timeout"))}, 10,
         {"/a:sending", app + "/a:timeout"}, 0},
        {"over the bound: each owner's newest",
         {L(started("", "1", now - 6)), L(started(app, "1", now - 6)), L(started("", "2", now - 5)),
          L(started("", "3", now - 4)), L(started("", "4", now - 3)), L(ended("", "1", now, true))},
         2, {app + "/1:sending", "/3:sending", "/4:sending"}, 0},
    };
    for (const auto& c : table) {
        std::string text;
        for (const auto& l : c.lines) {
            if (l == N) {
                // The last character is the line feed of the record just added.
                text.pop_back();  // the record whole, its line feed never written
            } else if (l == T) {
                // Half the last line goes.
                std::size_t start = text.rfind('\n', text.size() - 2);
                start = start == std::string::npos ? 0 : start + 1;
                text.resize(start + (text.size() - start) / 2);
            } else {
                text += l;
            }
        }
        // Without this check a cut could end on a line feed and test nothing.
        if (!c.lines.empty() && (c.lines.back() == T || c.lines.back() == N)) {
            // The cut must leave a line without its line feed.
            ASSERT_NE(text.back(), '\n') << c.name;
        }
        // now is fixed, so expiry against keep is exact in every case.
        auto r = readJournal(text, now, keep, c.most);
        EXPECT_EQ(shortly(r), c.want) << c.name;
        EXPECT_EQ(r.skipped, c.skipped) << c.name;
    }
}

// A printer name that starts with a newline, the data's digest and the start time must all come
// back from the file's text.
TEST(JournalRead, ADigestAndPrinterComeBack) {
    std::string text = journalLine(started("", "a", now, "\nOffice printer", "the data"));
    auto r = readJournal(text, now, keep, 10);
    ASSERT_EQ(r.jobs.size(), 1u);
    EXPECT_EQ(r.jobs[0].printer, "\nOffice printer");
    EXPECT_EQ(r.jobs[0].sum, sumOf("the data"));
    EXPECT_EQ(r.jobs[0].atMs, now);
}

// ---- the job memory: owners, pools, states, watchers ---------------------------------

TEST(JobOwners, AnotherOwnersIdIsAnotherJob) {
    jobMemory m;
    auto t = jobMemory::clock::now();
    auto a = sumOf("a");
    // Ends the job with a successful result, so it is remembered as printed.
    m.end(m.add(app, "order-1", "p", a, t), result{true, "", {}, true}, true);
    EXPECT_EQ(m.look(app, "order-1", "p", a, t), jobMemory::seen::same);
    // The same id and digest under another owner is not seen.
    EXPECT_EQ(m.look("http://x.localhost", "order-1", "p", a, t), jobMemory::seen::no);
    // The empty owner is an owner of its own too, so this is no, not other.
    EXPECT_EQ(m.look("", "order-1", "p", sumOf("b"), t), jobMemory::seen::no);
    std::string error;
    EXPECT_EQ(m.stateOf("http://x.localhost", "order-1", t, error), jobMemory::state::unknown);
    EXPECT_EQ(m.stateOf(app, "order-1", t, error), jobMemory::state::printed);
    // The other owner's job of the same id is its own.
    auto other = m.add("http://x.localhost", "order-1", "p", sumOf("b"), t);
    EXPECT_EQ(m.find(app, "order-1")->sum, a);
    EXPECT_EQ(m.find("http://x.localhost", "order-1"), other);
}

TEST(JobOwners, AFloodOnlyEvictsItsOwnPool) {
    jobMemory m;
    // Without poolOf all owners would share a single pool; with originPool they are split.
    m.poolOf = [](const std::string& owner) { return originPool(owner); };
    auto t = jobMemory::clock::now();
    auto a = sumOf("a");
    m.end(m.add(webAppOrigin, "order-1001", "p", a, t), result{true, "", {}, true}, true);
    m.end(m.add("", "curl-1", "p", a, t), result{true, "", {}, true}, true);
    m.end(m.add("http://b.localhost:5173", "dev-1", "p", a, t), result{true, "", {}, true}, true);
    // Adds most + 1 flood jobs. Together with dev-1, the dev pool then holds most + 2, so its two
    // oldest, dev-1 and flood-0, go. The web app's and the empty owner's jobs stay, which gives a
    // total of most + 2.
    for (std::size_t i = 0; i <= jobMemory::most; ++i)
        m.end(m.add("http://a.localhost:5173", "flood-" + std::to_string(i), "p", a, t), result{true, "", {}, true},
              true);
    EXPECT_EQ(m.look(webAppOrigin, "order-1001", "p", a, t), jobMemory::seen::same);
    EXPECT_EQ(m.look("", "curl-1", "p", a, t), jobMemory::seen::same);
    // The development origins share one pool: its oldest went.
    EXPECT_EQ(m.look("http://b.localhost:5173", "dev-1", "p", a, t), jobMemory::seen::no);
    EXPECT_EQ(m.look("http://a.localhost:5173", "flood-0", "p", a, t), jobMemory::seen::no);
    EXPECT_EQ(m.look("http://a.localhost:5173", "flood-1", "p", a, t), jobMemory::seen::same);
    EXPECT_EQ(m.size(), jobMemory::most + 2);
}

TEST(JobOwners, Pools) {
    struct {
        const char* origin;
        std::string want;
    } table[] = {
        {"", ""},
        {DORVEL_WEB_APP_ORIGIN, DORVEL_WEB_APP_ORIGIN},
        {"http://localhost:8080", "dev"},
        {"http://127.0.0.1:3000", "dev"},
        {"http://shop.localhost", "dev"},
    };
    for (const auto& c : table) EXPECT_EQ(originPool(c.origin), c.want) << c.origin;
}

TEST(JobStates, EachStateAndItsWatchers) {
    jobMemory m;
    std::vector<std::string> told;
    // Records each change as one string, so the whole sequence of changes, its order and the kept
    // flag are compared at the end.
    m.watch([&](const jobMemory::change& c) {
        told.push_back(c.job.owner + "/" + c.job.id + " " + stateName(c.now) + " " + c.error + " " +
                       (c.kept ? "kept" : "forgotten"));
    });
    auto t = jobMemory::clock::now();
    std::string error;
    auto a = m.add("o", "a", "p", sumOf("a"), t);
    EXPECT_EQ(m.stateOf("o", "a", t, error), jobMemory::state::waiting);
    m.printing(a);
    m.printing(a);  // told once
    EXPECT_EQ(m.stateOf("o", "a", t, error), jobMemory::state::printing);
    m.end(a, result{false, "write: broken pipe", {}, true}, true);
    EXPECT_EQ(m.stateOf("o", "a", t, error), jobMemory::state::failed);
    EXPECT_EQ(error, "write: broken pipe");
    auto b = m.add("o", "b", "p", sumOf("b"), t);
    m.printing(b);
    m.end(b, result{true, "", {}, true}, true);
    EXPECT_EQ(m.stateOf("o", "b", t, error), jobMemory::state::printed);
    EXPECT_EQ(error, "");
    auto c = m.add("o", "c", "p", sumOf("c"), t);
    // Ended with its last argument false, the job is forgotten: stateOf answers unknown, as it
    // does for an id never added.
    m.end(c, result{false, "timeout", {}, false}, false);
    EXPECT_EQ(m.stateOf("o", "c", t, error), jobMemory::state::unknown);
    EXPECT_EQ(m.stateOf("o", "nobody", t, error), jobMemory::state::unknown);
    // Ten minutes on, ended jobs are unknown.
    EXPECT_EQ(m.stateOf("o", "b", t + jobMemory::keepFor + std::chrono::seconds(1), error),
              jobMemory::state::unknown);
    // c never went through printing, so it has no printing line. Its failure is reported with kept
    // false. Two spaces appear where the error is empty.
    EXPECT_EQ(told, (std::vector<std::string>{"o/a waiting  kept", "o/a printing  kept",
                                              "o/a failed write: broken pipe kept", "o/b waiting  kept",
                                              "o/b printing  kept", "o/b printed  kept", "o/c waiting  kept",
                                              "o/c failed timeout forgotten"}));
}

// ---- the file ---------------------------------------------------------------------------

namespace {

struct scratchDir {
    std::string path;
    scratchDir() {
        char name[] = "/tmp/journal-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, which is why the name is a writable array.
        path = mkdtemp(name);
    }
    // Removes the directory with everything the test wrote into it.
    ~scratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The journal's loop: what it posts runs when the test says.
struct fakeLoop {
    std::deque<std::function<void()>> ready;
    // Queues each posted function under the mutex instead of running it, so the test decides when
    // callbacks run.
    jobJournal::poster poster() {
        return [this](std::function<void()> f) {
            std::lock_guard l(mu);
            ready.push_back(std::move(f));
        };
    }
    std::size_t run() {
        // Waits for the disk writer first, so the functions posted once the writes finished are in
        // the queue.
        flushDisk(std::chrono::seconds(5));
        std::deque<std::function<void()>> now;
        {
            std::lock_guard l(mu);
            // Takes the queue under the lock but runs it outside, so a function that posts again
            // neither blocks on the mutex nor runs in this round.
            now.swap(ready);
        }
        for (auto& f : now) f();
        return now.size();
    }
    std::mutex mu;
};

std::string fileText(const std::string& path) {
    // Without the flush the file could miss writes still queued for the disk.
    flushDisk(std::chrono::seconds(5));
    std::string text;
    readFile(path, text);
    return text;
}

}  // namespace

TEST(JournalFile, ACopyStartedLaterAnswersWhatTheOneBeforeSent) {
    scratchDir dir;
    const std::string path = dir.path + "/jobs.journal";
    fakeLoop loop;
    auto t = jobMemory::clock::now();
    {
        jobMemory m;
        jobJournal j(path, m, loop.poster());
        // A fresh start: nothing is read back, and false is passed.
        j.restore(journalRead{}, wallMs(), false);
        // Every change in the memory now reaches the journal.
        m.watch([&](const jobMemory::change& c) { j.changed(c); });
        auto printed = m.add(app, "printed", "10.0.0.5", sumOf("a"), t);
        auto sending = m.add(app, "sending", "10.0.0.5", sumOf("b"), t);
        auto unsent = m.add(app, "unsent", "10.0.0.5", sumOf("c"), t);
        auto waiting = m.add(app, "waiting", "10.0.0.5", sumOf("d"), t);
        bool sent = false;
        // printed, sending and unsent each reach printing and get a start record. waiting never
        // does, so it is never written.
        for (const auto& e : {printed, sending, unsent}) {
            m.printing(e);
            j.started(*e, [&] { sent = true; });
        }
        EXPECT_FALSE(sent);  // not before the record is written
        EXPECT_EQ(loop.run(), 3u);
        EXPECT_TRUE(sent);
        // printed ends successfully; unsent ends with false and so is forgotten; sending never
        // ends, as if this copy had stopped mid-send.
        m.end(printed, result{true, "", {}, true}, true);
        m.end(unsent, result{false, "refused", {}, false}, false);
        (void)waiting;
    }
    // Read back: printed has ended, sending has not, while unsent and waiting are absent.
    auto read = readJournal(fileText(path), wallMs(), keep, jobMemory::most);
    EXPECT_EQ(shortly(read), (std::vector<std::string>{app + "/printed:ok", app + "/sending:sending"}));

    // The next copy: the memory holds them again, the file only them.
    jobMemory m;
    jobJournal j(path, m, loop.poster());
    // Restoring with true lets the file be written anew from what was read.
    j.restore(read, wallMs(), true);
    std::string error;
    EXPECT_EQ(m.look(app, "printed", "10.0.0.5", sumOf("a"), t), jobMemory::seen::same);
    // Same owner and id but a different digest answers other.
    EXPECT_EQ(m.look(app, "printed", "10.0.0.5", sumOf("x"), t), jobMemory::seen::other);
    EXPECT_EQ(m.stateOf(app, "printed", t, error), jobMemory::state::printed);
    // A job the previous copy left sending comes back failed with the outcomeUnknown error, since
    // nothing shows whether it printed.
    EXPECT_EQ(m.stateOf(app, "sending", t, error), jobMemory::state::failed);
    EXPECT_EQ(error, outcomeUnknown);
    EXPECT_EQ(m.find(app, "sending")->outcome.ok, false);
    EXPECT_EQ(m.stateOf(app, "unsent", t, error), jobMemory::state::unknown);
    EXPECT_EQ(m.stateOf("", "printed", t, error), jobMemory::state::unknown);
    auto again = readJournal(fileText(path), wallMs(), keep, jobMemory::most);
    // After the restore the file agrees with the memory: sending now reads ended with
    // outcomeUnknown, in four lines in all.
    EXPECT_EQ(shortly(again), (std::vector<std::string>{app + "/printed:ok", app + "/sending:" + outcomeUnknown}));
    EXPECT_EQ(again.lines, 4u);
}

TEST(JournalFile, TheFileStaysSmall) {
    scratchDir dir;
    const std::string path = dir.path + "/jobs.journal";
    fakeLoop loop;
    jobMemory m;
    jobJournal j(path, m, loop.poster());
    j.restore(journalRead{}, wallMs(), false);
    m.watch([&](const jobMemory::change& c) { j.changed(c); });
    flushDisk(std::chrono::seconds(5));
    // The file is not created by the restore, only by the first start.
    EXPECT_FALSE(fileSize(path)) << "no file before the first job with an id";
    auto t = jobMemory::clock::now();
    // Jobs that never reach their printer are forgotten: the file holds
    // none of them, however many came.
    const std::size_t n = 3 * jobJournal::slack;
    for (std::size_t i = 0; i < n; ++i) {
        auto e = m.add("", "j" + std::to_string(i), "p", sumOf("a"), t);
        m.printing(e);
        j.started(*e, nullptr);
        m.end(e, result{false, "refused", {}, false}, false);
    }
    auto last = m.add("", "last", "p", sumOf("a"), t);
    m.printing(last);
    bool sent = false;
    j.started(*last, [&] { sent = true; });
    loop.run();
    EXPECT_TRUE(sent);
    auto read = readJournal(fileText(path), wallMs(), keep, jobMemory::most);
    EXPECT_EQ(shortly(read), std::vector<std::string>{"/last:sending"});
    // The file is bounded by slack + 2 lines instead of growing with the forgotten jobs, and
    // nothing in it is torn.
    EXPECT_LE(read.lines, jobJournal::slack + 2);
    EXPECT_EQ(read.skipped, 0u);
}
