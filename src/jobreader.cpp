// Reading a request body into a job, and the base64 of its print data.
//
// The body is fed to a streaming JSON parser as it arrives, and the "base64"
// text is decoded on the way, so a 12 MiB job never exists as a 16 MiB
// string next to its decoded bytes.
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DORVEL_AVX2 1
#endif

#include "jsonread.hpp"
#include "platform.hpp"
#include "jobs.hpp"
#include "server.hpp"

namespace dorvel {

namespace {

constexpr signed char b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<signed char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<signed char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<signed char>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

enum class field { none, host, port, base64, timeoutMs, jobId, ask, printer, installed };

// A job id is at most 64 characters: one more tells a longer one, and no
// more of it is kept.
constexpr std::size_t jobIdKeep = 65;
// The same for "ask": longer than any language's name.
constexpr std::size_t askKeep = 17;
// The same for a printer's name (spooler.hpp's maxNameBytes, plus one).
constexpr std::size_t printerKeep = 257;

// What every handler of the streaming parser has in common: no size limits
// of its own (the body limit bounds everything) and comments ignored.
struct handlerBase {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

struct jobHandler : handlerBase {

    job j;
    int depth = 0;
    bool topIsObject = false;
    std::string key;  // the current top-level key, only as long as a field name
    bool keyTooLong = false;
    field current = field::none;
    std::string text;  // a host text being read
    base64Decoder* decoder = nullptr;
    std::unique_ptr<base64Decoder> decoderStore;
    std::size_t sizeHint = 0;  // the most print data the body can hold; 0: unknown
    // The digest of the print data, made as the decoder produces its bytes
    // when the job id came before the data (as the web kit sends it);
    // otherwise made once at the end.
    bool hashing = false;
    bool hashed = false;  // sum covers the whole of the data
    std::size_t hashedBytes = 0;
    sha256Stream hasher;

    void hashMore() {
        if (!hashing || j.data.size() <= hashedBytes) return;
        hasher.update(j.data.data() + hashedBytes, j.data.size() - hashedBytes);
        hashedBytes = j.data.size();
    }

    // A value at the top level of the object, for the field named by the key.
    field target() const { return depth == 1 ? current : field::none; }

    void mismatch() {
        switch (target()) {
            case field::host: j.host.clear(); break;
            case field::port: j.port = 0; break;
            case field::timeoutMs: j.timeoutMs = 0; break;
            case field::base64: j.data.clear(); j.dataOk = false; hashing = hashed = false; break;
            case field::jobId: j.hasJobId = true; j.jobIdBad = true; j.jobId.clear(); break;
            case field::ask: j.hasAsk = true; j.askBad = true; j.ask.clear(); break;
            case field::printer: j.hasPrinter = true; j.printer.clear(); break;
            case field::installed: j.installed = false; break;
            case field::none: break;
        }
    }

    bool on_object_begin(ec_t&) {
        if (depth == 0) topIsObject = true;
        else mismatch();
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_array_begin(ec_t&) { mismatch(); ++depth; return true; }
    bool on_array_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (depth == 1) addKey(s);
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (depth != 1) return true;
        addKey(s);
        current = field::none;
        if (!keyTooLong) {
            if (equalFold(key, "host")) current = field::host;
            else if (equalFold(key, "port")) current = field::port;
            else if (equalFold(key, "base64")) current = field::base64;
            else if (equalFold(key, "timeoutms")) current = field::timeoutMs;
            else if (equalFold(key, "jobid")) current = field::jobId;
            else if (equalFold(key, "ask")) current = field::ask;
            else if (equalFold(key, "printer")) current = field::printer;
            else if (equalFold(key, "installed")) current = field::installed;
        }
        key.clear();
        keyTooLong = false;
        return true;
    }
    void addKey(sv s) {
        if (key.size() + s.size() > 16) keyTooLong = true;
        else key.append(s.data(), s.size());
    }
    bool on_string_part(sv s, std::size_t n, ec_t&) {
        if (n == s.size()) beginString();
        stringPart(s);
        return true;
    }
    bool on_string(sv s, std::size_t n, ec_t&) {
        if (n == s.size()) beginString();
        stringPart(s);
        switch (target()) {
            case field::host: j.host = std::move(text); text.clear(); break;
            case field::printer: j.hasPrinter = true; j.printer = std::move(text); text.clear(); break;
            case field::jobId:
                j.hasJobId = true;
                j.jobIdBad = false;
                j.jobId = std::move(text);
                text.clear();
                break;
            case field::ask:
                j.hasAsk = true;
                j.askBad = false;
                j.ask = std::move(text);
                text.clear();
                break;
            case field::base64:
                j.dataOk = decoder->finish();
                decoder = nullptr;
                hashMore();
                if (hashing) {
                    j.sum = hasher.finish();
                    hashing = false;
                    hashed = true;
                }
                break;
            default: mismatch(); break;
        }
        return true;
    }
    void beginString() {
        if (target() == field::host || target() == field::jobId || target() == field::ask ||
            target() == field::printer)
            text.clear();
        if (target() == field::base64) {
            j.data.clear();
            hashing = j.hasJobId;
            hashed = false;
            hashedBytes = 0;
            hasher = sha256Stream();
            decoderStore = std::make_unique<base64Decoder>(j.data, sizeHint);
            decoder = decoderStore.get();
        }
    }
    void stringPart(sv s) {
        if (target() == field::host) text.append(s.data(), s.size());
        else if (target() == field::printer)
            text.append(s.data(), std::min(s.size(), printerKeep - std::min(printerKeep, text.size())));
        else if (target() == field::jobId) text.append(s.data(), std::min(s.size(), jobIdKeep - std::min(jobIdKeep, text.size())));
        else if (target() == field::ask) text.append(s.data(), std::min(s.size(), askKeep - std::min(askKeep, text.size())));
        else if (target() == field::base64 && decoder) {
            decoder->put({s.data(), s.size()});
            hashMore();
        }
    }
    bool on_int64(std::int64_t v, sv, ec_t&) {
        if (target() == field::port) j.port = v;
        else if (target() == field::timeoutMs) j.timeoutMs = v;
        else mismatch();
        return true;
    }
    bool on_uint64(std::uint64_t, sv, ec_t&) { mismatch(); return true; }
    bool on_double(double, sv, ec_t&) { mismatch(); return true; }
    bool on_bool(bool v, ec_t&) {
        if (target() == field::installed) j.installed = v;
        else mismatch();
        return true;
    }
    // A null leaves the field as it was.
    bool on_null(ec_t&) { return true; }
};

boost::json::parse_options parseOptions() {
    boost::json::parse_options o;
    o.max_depth = 10000;
    o.allow_invalid_utf8 = true;
    return o;
}

// Collects the top-level members of an object.
struct memberHandler : handlerBase {

    bool isObject = false;
    int depth = 0;
    std::vector<jsonMember> members;
    std::string part;
    bool listOk = true;  // the array at depth 2 holds only texts so far

    jsonMember* top() { return members.empty() ? nullptr : &members.back(); }
    // A scalar value: at depth 1 it is the member's value; at depth 2 inside
    // an array it is an element.
    void scalar(jsonMember::kind k) {
        if (depth == 1 && top()) top()->k = k;
        else if (depth == 2 && top() && top()->k == jsonMember::texts && k != jsonMember::text) listOk = false;
    }

    bool on_object_begin(ec_t&) {
        if (depth == 0) isObject = true;
        else scalar(jsonMember::other);
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_array_begin(ec_t&) {
        if (depth == 1 && top()) {
            top()->k = jsonMember::texts;
            listOk = true;
        } else {
            scalar(jsonMember::other);
        }
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        --depth;
        if (depth == 1 && top() && top()->k == jsonMember::texts && !listOk) {
            top()->k = jsonMember::other;
            top()->list.clear();
        }
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        if (depth == 1) part.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        if (depth != 1) return true;
        part.append(s.data(), s.size());
        members.push_back({});
        members.back().key = std::move(part);
        part.clear();
        return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        if (depth == 1 || depth == 2) part.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        if (depth == 1 || depth == 2) part.append(s.data(), s.size());
        if (depth == 1 && top()) {
            top()->k = jsonMember::text;
            top()->value = std::move(part);
        } else if (depth == 2 && top() && top()->k == jsonMember::texts) {
            top()->list.push_back(std::move(part));
        }
        part.clear();
        return true;
    }
    bool on_int64(std::int64_t, sv, ec_t&) { scalar(jsonMember::other); return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { scalar(jsonMember::other); return true; }
    bool on_double(double, sv, ec_t&) { scalar(jsonMember::other); return true; }
    bool on_bool(bool, ec_t&) { scalar(jsonMember::other); return true; }
    bool on_null(ec_t&) { scalar(jsonMember::null); return true; }
};

}  // namespace

bool readObject(std::string_view text, bool& isObject, std::vector<jsonMember>& members, bool whole) {
    boost::json::parse_options o;
    o.max_depth = 10000;
    boost::json::basic_parser<memberHandler> p(o);
    boost::system::error_code ec;
    // write_some(false) reads the text as the whole document: trailing
    // content other than white space is an error.
    std::size_t used = p.write_some(!whole, text.data(), text.size(), ec);
    if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
    if (ec || !p.done()) return false;
    if (whole && used != text.size()) return false;
    isObject = p.handler().isObject;
    members = std::move(p.handler().members);
    return true;
}

struct jobReader::impl {
    boost::json::basic_parser<jobHandler> parser{parseOptions()};
    bool failed = false;
};

jobReader::jobReader() : p_(new impl) {}
jobReader::~jobReader() { delete p_; }

void jobReader::expect(std::uint64_t size) {
    // At most three bytes of print data for every four bytes of body: the
    // print data never grows past that.
    p_->parser.handler().sizeHint = static_cast<std::size_t>(size / 4 * 3 + 3);
}

void jobReader::put(const char* data, std::size_t size) {
    auto& p = p_->parser;
    if (p_->failed || p.done() || size == 0) return;
    boost::system::error_code ec;
    p.write_some(true, data, size, ec);
    if (ec) p_->failed = true;
}

job jobReader::finish() {
    auto& p = p_->parser;
    if (!p_->failed && !p.done()) {
        boost::system::error_code ec;
        p.write_some(false, nullptr, 0, ec);
        if (ec) p_->failed = true;
    }
    auto& h = p.handler();
    if (p_->failed || !p.done() || !h.topIsObject) {
        job empty;
        return empty;
    }
    job out = std::move(h.j);
    if (!out.dataOk) out.data.clear();
    if (out.hasJobId && !(h.hashed && out.dataOk)) out.sum = sha256(out.data.data(), out.data.size());
    return out;
}

job readJob(std::string_view body) {
    jobReader r;
    r.expect(body.size());
    r.put(body.data(), body.size());
    return r.finish();
}

namespace {

struct b64Table {
    signed char v[256];
    constexpr b64Table() : v{} {
        for (int c = 0; c < 256; ++c) v[c] = b64Value(static_cast<unsigned char>(c));
    }
};
constexpr b64Table b64;

#if defined(DORVEL_AVX2)
// Eight quartets a step with AVX2, where the processor and the system have
// it: each character's two nibbles are looked up in two tables whose AND is
// zero only for the 64 alphabet characters, a third table by the high
// nibble gives what to add to reach its six bits ('/' shares its nibble with
// '+' and is told apart by a compare), and two multiply-adds pack four six-
// bit values into three bytes. The step stops at the first block holding
// anything else, and while fewer than 32 bytes of output room are left (a
// step stores 32 bytes, 24 of them decoded).
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* s, std::size_t chars,
                                                       unsigned char* o, std::size_t room) {
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                           10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t done = 0;
    while (chars - done >= 32 && room >= 32) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done));
        __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        __m256i lo = _mm256_and_si256(c, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi))) break;
        __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(c, slash), hi));
        __m256i v = _mm256_add_epi8(c, roll);
        v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
        o += 24;
        room -= 24;
        done += 32;
    }
    return done;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

void base64Decoder::put(std::string_view chunk) {
    // Whole quartets of alphabet characters, the bulk of any job, are decoded
    // in bulk; everything else (line breaks, padding, errors, a quartet split
    // between pieces) goes one character at a time, and the bulk path takes
    // over again as soon as a quartet is closed.
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    while (i < n) {
        if (count_ == 0 && pad_ == 0 && !bad_ && n - i >= 4) i = bulk(p, i, n);
        if (i < n && !step(p[i++])) return;
    }
}

std::size_t base64Decoder::bulk(const unsigned char* p, std::size_t i, std::size_t n) {
    std::size_t quartets = (n - i) / 4;
    std::size_t start = out_.size();
    grow(start + quartets * 3);
    out_.resize(start + quartets * 3);
    unsigned char* o = out_.data() + start;
    const unsigned char* s = p + i;
    const unsigned char* stop = s + quartets * 4;
#if defined(DORVEL_AVX2)
    if (haveAvx2()) {
        std::size_t used = decodeAvx2(s, static_cast<std::size_t>(stop - s), o, quartets * 3);
        s += used;
        o += used / 4 * 3;
    }
#endif
#if defined(__SSE2__)
    // Four quartets a step with SSE2, which every x86-64 processor has: each
    // character is classified by range and mapped to its six bits, and the
    // step stops at the first block holding anything else.
    while (stop - s >= 16) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        auto in = [&c](char lo, char hi) {
            return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                                 _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
        };
        __m128i upper = in('A', 'Z'), lower = in('a', 'z'), digit = in('0', '9');
        __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
        if (_mm_movemask_epi8(valid) != 0xFFFF) break;
        __m128i shift = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)), _mm_and_si128(lower, _mm_set1_epi8(-71))),
            _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)),
                         _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(19)), _mm_and_si128(slash, _mm_set1_epi8(16)))));
        __m128i v = _mm_add_epi8(c, shift);
        // Pairs of six bits into twelve, pairs of twelve into twenty-four.
        v = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 6), _mm_srli_epi16(v, 8));
        v = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0x0000FFFF)), 12), _mm_srli_epi32(v, 16));
        alignas(16) std::uint32_t q[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(q), v);
        for (std::uint32_t w : q) {
            o[0] = static_cast<unsigned char>(w >> 16);
            o[1] = static_cast<unsigned char>(w >> 8);
            o[2] = static_cast<unsigned char>(w);
            o += 3;
        }
        s += 16;
    }
#endif
    // Eight quartets a step while all are clean, then one at a time.
    while (stop - s >= 32) {
        int bad = 0;
        for (int k = 0; k < 32; ++k) bad |= b64.v[s[k]];
        if (bad < 0) break;
        for (int k = 0; k < 8; ++k) {
            const unsigned char* q = s + 4 * k;
            unsigned v = (unsigned(b64.v[q[0]]) << 18) | (unsigned(b64.v[q[1]]) << 12) |
                         (unsigned(b64.v[q[2]]) << 6) | unsigned(b64.v[q[3]]);
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
            o += 3;
        }
        s += 32;
    }
    while (s < stop) {
        int a = b64.v[s[0]], b = b64.v[s[1]], c = b64.v[s[2]], d = b64.v[s[3]];
        if ((a | b | c | d) < 0) break;
        unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        s += 4;
    }
    out_.resize(static_cast<std::size_t>(o - out_.data()));
    return static_cast<std::size_t>(s - p);
}

namespace {

// Print data from this size on is worth asking the system for huge pages.
constexpr std::size_t largeBuffer = 4 * 1024 * 1024;

}  // namespace

void base64Decoder::grow(std::size_t need) {
    if (out_.capacity() >= need) return;
    // When the body's length is known (and its room in the body budget
    // taken), the print data gets its final size in one allocation: address
    // space only, whose pages become memory as the text arrives and is
    // decoded into them. Growing by doubling would copy the data and hold
    // the old and the new block at once, up to twice the job.
    if (sizeHint_ >= need) out_.reserve(sizeHint_);
    else out_.reserve(std::max(need, out_.capacity() * 2));
    if (out_.capacity() >= largeBuffer) adviseLargeBuffer(out_.data(), out_.capacity());
}

bool base64Decoder::step(unsigned char c) {
    if (c == '\r' || c == '\n') return true;
    if (bad_) return false;
    if (c == '=') {
        // Padding may only close a quartet of two or three characters.
        if (count_ < 2 || count_ + pad_ >= 4) { bad_ = true; return false; }
        ++pad_;
        if (count_ + pad_ == 4) {
            grow(out_.size() + 2);
            if (count_ == 2) out_.push_back(static_cast<unsigned char>(quad_ >> 4));
            else {
                out_.push_back(static_cast<unsigned char>(quad_ >> 10));
                out_.push_back(static_cast<unsigned char>(quad_ >> 2));
            }
            count_ = 4;  // closed: nothing may follow
        }
        return true;
    }
    signed char v = b64.v[c];
    if (v < 0 || pad_ > 0) { bad_ = true; return false; }
    quad_ = (quad_ << 6) | static_cast<unsigned>(v);
    if (++count_ == 4) {
        grow(out_.size() + 3);
        out_.push_back(static_cast<unsigned char>(quad_ >> 16));
        out_.push_back(static_cast<unsigned char>(quad_ >> 8));
        out_.push_back(static_cast<unsigned char>(quad_));
        count_ = 0;
        quad_ = 0;
    }
    return true;
}

bool base64Decoder::finish() {
    if (bad_) return false;
    if (pad_ > 0) return count_ + pad_ == 4 || count_ == 4;
    return count_ == 0;
}

bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
    base64Decoder d(out);
    d.put(text);
    return d.finish();
}

}  // namespace dorvel
