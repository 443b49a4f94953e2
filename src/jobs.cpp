/*
 * Provides a streaming SHA-256, a check on job id characters, a memory of submitted print jobs,
 * and per-printer lines that run one job at a time. jobMemory keeps each entry in a per-pool list
 * in arrival order and indexes it by owner and id through list iterators, so both structures must
 * change together. insert, look and stateOf expire old entries before doing their work. State
 * changes reach watchers through tell, and end also runs the callbacks queued on the entry. In
 * printerLines only the front entry of a printer's line runs; its done callback pops it and starts
 * the next.
 */
#include "jobs.hpp"

#include <cstring>


namespace dorvel {

// ---- SHA-256 (FIPS 180-4) ------------------------------------------------------

namespace {

// One constant per round, added into t1 in round i.
constexpr std::uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Callers pass n only from 2 to 25, so the left shift by 32 - n never reaches 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses one 64-byte block at p into the eight-word state h in place.
void block(std::uint32_t h[8], const unsigned char* p) {
    std::uint32_t w[64];
    // The block is read as sixteen big-endian words: bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
               (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
    // Each remaining schedule word mixes four earlier ones, so w must be filled in index order.
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // hh stands in for the eighth working value because h already names the state array.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t ch = (e & f) ^ (~e & g);
        std::uint32_t t1 = hh + s1 + ch + k256[i] + w[i];
        std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added onto the incoming state, not stored over it.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

// Every byte is counted in total_ before buffering so finish can encode the length. A partial
// block in buf_ is topped up first, whole blocks are then hashed straight from data, and a tail
// under 64 bytes stays in buf_. Example: fill_ 10 and size 100 take 54 bytes to complete buf_,
// hash it, and leave 46 in buf_.
void sha256Stream::update(const unsigned char* data, std::size_t size) {
    total_ += size;
    if (fill_) {
        std::size_t take = std::min(size, std::size_t(64) - fill_);
        std::memcpy(buf_ + fill_, data, take);
        fill_ += take;
        data += take;
        size -= take;
        // Still short of a block: fill_ keeps the new count and nothing is hashed.
        if (fill_ < 64) return;
        block(h_, buf_);
        fill_ = 0;
    }
    for (; size >= 64; data += 64, size -= 64) block(h_, data);
    if (size) std::memcpy(buf_, data, size);
    fill_ = size;
}

digest sha256Stream::finish() {
    // The tail, the 0x80 byte and the length in bits fill one or two blocks.
    unsigned char tail[128] = {};
    std::memcpy(tail, buf_, fill_);
    tail[fill_] = 0x80;
    // With fill_ 55 the 0x80 byte and eight length bytes fill exactly 64; with fill_ 56 they spill
    // into a second block.
    std::size_t blocks = fill_ + 1 + 8 <= 64 ? 1 : 2;
    std::uint64_t bits = total_ * 8;
    // The bit count goes big-endian into the last eight bytes of the last block used; the zeroed
    // bytes before it are the padding.
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) block(h_, tail + 64 * b);
    digest out;
    // Each state word is written out big-endian, four bytes apiece.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<unsigned char>(h_[i] >> (24 - 8 * k));
    return out;
}

// One-shot hash over a single buffer.
digest sha256(const unsigned char* data, std::size_t size) {
    sha256Stream s;
    s.update(data, size);
    return s.finish();
}

// ---- job ids ------------------------------------------------------------------

bool validJobId(std::string_view id) {
    // Accepts 1 to 64 characters drawn only from ASCII letters, digits and . _ : -.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// order must be the pool list holding it, since only the index entry is looked up by key.
void jobMemory::forget(list& order, list::iterator it) {
    byId_.erase(key((*it)->owner, (*it)->id));
    order.erase(it);
}

void jobMemory::expire(list& order, clock::time_point now) {
    // Oldest first: every job sent more than keepFor ago is forgotten once
    // it has ended; one still printing is kept however long it takes, and
    // does not keep the ended ones behind it.
    for (auto it = order.begin(); it != order.end() && now - (*it)->at > keepFor;) {
        if (!(*it)->ended) {
            ++it;
            continue;
        }
        // next is taken first because erasing invalidates it.
        auto next = std::next(it);
        forget(order, it);
        it = next;
    }
    // Past the cap the oldest go first, ended or not.
    while (order.size() > most) forget(order, order.begin());
}

// Pools whose lists end up empty are removed, so order_ keeps no empty lists.
void jobMemory::expire(clock::time_point now) {
    for (auto it = order_.begin(); it != order_.end();) {
        expire(it->second, now);
        it = it->second.empty() ? order_.erase(it) : std::next(it);
    }
}

// Reports no for an unknown owner and id, same when the remembered job had this printer and
// digest, and other when the id was reused for different content.
jobMemory::seen jobMemory::look(const std::string& owner, const std::string& id, const std::string& printer,
                                const digest& sum, clock::time_point now) {
    expire(now);
    auto it = byId_.find(key(owner, id));
    if (it == byId_.end()) return seen::no;
    const auto& e = *it->second;
    return e->printer == printer && e->sum == sum ? seen::same : seen::other;
}

// Unlike look and stateOf, this does not expire first.
std::shared_ptr<jobMemory::entry> jobMemory::find(const std::string& owner, const std::string& id) {
    auto it = byId_.find(key(owner, id));
    return it == byId_.end() ? nullptr : *it->second;
}

// The pool is chosen by poolOf when set, otherwise the owner, and the most cap applies to each
// pool's list separately.
void jobMemory::insert(const std::shared_ptr<entry>& e, clock::time_point now) {
    e->pool = poolOf ? poolOf(e->owner) : e->owner;
    auto& order = order_[e->pool];
    order.push_back(e);
    byId_[key(e->owner, e->id)] = std::prev(order.end());
    expire(now);
}

// The new entry is stamped with now and announced as waiting and kept.
std::shared_ptr<jobMemory::entry> jobMemory::add(const std::string& owner, const std::string& id,
                                                 const std::string& printer, const digest& sum,
                                                 clock::time_point now) {
    auto e = std::make_shared<entry>();
    e->owner = owner;
    e->id = id;
    e->printer = printer;
    e->sum = sum;
    e->at = now;
    insert(e, now);
    tell(*e, state::waiting, true);
    return e;
}

// Replaces any entry with the same owner and id by an ended, journaled one. It expires against the
// real clock, so an ended entry whose at is more than keepFor ago is forgotten at once. No watcher
// is told.
void jobMemory::restore(const std::string& owner, const std::string& id, const std::string& printer,
                        const digest& sum, clock::time_point at, const result& outcome) {
    auto old = byId_.find(key(owner, id));
    if (old != byId_.end()) {
        auto& e = *old->second;
        // The list element is erased while old still holds its iterator, then the index entry
        // goes.
        order_[e->pool].erase(old->second);
        byId_.erase(old);
    }
    auto e = std::make_shared<entry>();
    e->owner = owner;
    e->id = id;
    e->printer = printer;
    e->sum = sum;
    e->at = at;
    e->started = true;
    e->journaled = true;
    e->ended = true;
    e->outcome = outcome;
    insert(e, clock::now());
}

// Only the first call on a job that has neither started nor ended announces printing.
void jobMemory::printing(const std::shared_ptr<entry>& e) {
    if (e->started || e->ended) return;
    e->started = true;
    tell(*e, state::printing, true);
}

// With remember false the entry is dropped only if the index still points at this very entry, not
// a newer one under the same key; an emptied pool is removed too.
void jobMemory::end(const std::shared_ptr<entry>& e, const result& r, bool remember) {
    e->ended = true;
    e->outcome = r;
    if (!remember) {
        auto it = byId_.find(key(e->owner, e->id));
        if (it != byId_.end() && *it->second == e) {
            auto pool = order_.find(e->pool);
            pool->second.erase(it->second);
            byId_.erase(it);
            if (pool->second.empty()) order_.erase(pool);
        }
    }
    tell(*e, r.ok ? state::printed : state::failed, remember);
    // Callbacks are moved out and the vector cleared before any runs, so only those queued before
    // this call run here.
    auto waiting = std::move(e->waiting);
    e->waiting.clear();
    for (auto& w : waiting) w(r);
}

// error is cleared and set only when the job failed.
jobMemory::state jobMemory::stateOf(const std::string& owner, const std::string& id, clock::time_point now,
                                    std::string& error) {
    expire(now);
    error.clear();
    auto e = find(owner, id);
    if (!e) return state::unknown;
    if (!e->ended) return e->started ? state::printing : state::waiting;
    if (e->outcome.ok) return state::printed;
    error = e->outcome.error;
    return state::failed;
}

// Entries come grouped by pool, in arrival order within each pool.
std::vector<std::shared_ptr<jobMemory::entry>> jobMemory::all() const {
    std::vector<std::shared_ptr<entry>> out;
    out.reserve(byId_.size());
    for (const auto& [pool, order] : order_) out.insert(out.end(), order.begin(), order.end());
    return out;
}

// A static empty string is used for non-failed states so error always refers to a string that
// outlives the call.
void jobMemory::tell(const entry& e, state s, bool kept) {
    static const std::string none;
    const std::string& error = s == state::failed ? e.outcome.error : none;
    for (const auto& w : watchers_) w(change{e, s, error, kept});
}

const char* stateName(jobMemory::state s) {
    switch (s) {
        case jobMemory::state::waiting: return "waiting";
        case jobMemory::state::printing: return "printing";
        case jobMemory::state::printed: return "printed";
        case jobMemory::state::failed: return "failed";
        case jobMemory::state::unknown: break;
    }
    return "unknown";
}

// ---- one job at a time per printer ------------------------------------------------

printerLines::ticket printerLines::start(const std::string& printer, runFn run, dropFn drop) {
    // Each start takes the next ticket; the job runs at once only when its line was empty,
    // otherwise it waits for the jobs ahead.
    auto& line = lines_[printer];
    ticket id = ++last_;
    line.push_back(entry{id, std::move(run), std::move(drop)});
    if (line.size() == 1) next(printer);
    return id;
}

// Only a waiting job can be removed; a running one, or an unknown ticket, gives false. Its drop
// function is not called.
bool printerLines::cancel(const std::string& printer, ticket t) {
    auto it = lines_.find(printer);
    if (it == lines_.end()) return false;
    for (auto e = it->second.begin(); e != it->second.end(); ++e) {
        if (e->id != t) continue;
        if (e->running) return false;
        it->second.erase(e);
        return true;
    }
    return false;
}

// Removes every waiting job on every printer, keeps the running ones, and returns how many were
// removed, including those whose drop is empty.
std::size_t printerLines::dropAll() {
    std::vector<dropFn> dropped;
    for (auto& [printer, line] : lines_) {
        for (auto e = line.begin(); e != line.end();) {
            if (e->running) {
                ++e;
                continue;
            }
            dropped.push_back(std::move(e->drop));
            e = line.erase(e);
        }
    }
    // Called once the lines are consistent: a drop may start or cancel jobs.
    for (auto& d : dropped)
        if (d) d();
    return dropped.size();
}

std::size_t printerLines::waiting(const std::string& printer) const {
    auto it = lines_.find(printer);
    if (it == lines_.end()) return 0;
    std::size_t n = 0;
    // The running front entry is not counted.
    for (const auto& e : it->second) n += e.running ? 0 : 1;
    return n;
}

// Marks the front entry running and hands run a done callback. A call to done from run itself
// re-enters next for the following job.
void printerLines::next(const std::string& printer) {
    auto it = lines_.find(printer);
    if (it == lines_.end() || it->second.empty()) return;
    entry& front = it->second.front();
    front.running = true;
    // The function is moved out first: done may run (and pop the entry)
    // before it returns.
    runFn run = std::move(front.run);
    ticket id = front.id;
    // done ignores any call once its ticket is no longer at the front, so a late or repeated call
    // cannot pop another job; printer is captured by value because the line may be erased.
    run([this, printer, id] {
        auto line = lines_.find(printer);
        if (line == lines_.end() || line->second.empty() || line->second.front().id != id) return;
        line->second.pop_front();
        if (line->second.empty()) lines_.erase(line);
        else next(printer);
    });
}

}  // namespace dorvel
