/*
 * Builds DNS query datagrams and parses DNS or mDNS replies. encodeQuery writes a 12-byte header
 * and packs in the questions that fit within 512 bytes. decode checks counts and lengths before
 * each read, follows compression pointers only backwards, fills in A, PTR, SRV and TXT data, and
 * keeps at most maxRecords records, all of class IN. key turns a name into lower-case dotted text,
 * so names that differ only in ASCII case give the same key.
 */
#include "dnsmsg.hpp"

namespace dorvel::dns {

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t maxQuery = 512;
constexpr std::uint16_t classIn = 1;
// The smallest question (root name, type, class) and record (root name,
// type, class, TTL, data length).
constexpr std::size_t minQuestion = 5;
// A record's 11 bytes are the root 1, type 2, class 2, TTL 4 and data length 2.
constexpr std::size_t minRecord = 11;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put16(bytes& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// The whole size is checked before any byte is written, so out is left unchanged when a label is
// empty or too long or the name is too long. printer.local takes 1+8+6 = 15 bytes.
bool encodeName(const name& n, bytes& out) {
    std::size_t size = 1;
    for (const auto& l : n) {
        if (l.empty() || l.size() > maxLabel) return false;
        size += 1 + l.size();
    }
    if (size > maxName) return false;
    for (const auto& l : n) {
        out.push_back(static_cast<unsigned char>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return true;
}

// Reads the name at pos. end is where the name's first run of labels ends
// (the byte after its root or first pointer): where the reader goes on.
bool readName(const unsigned char* data, std::size_t size, std::size_t pos, name& out, std::size_t& end) {
    out.clear();
    std::size_t wire = 1;  // the root byte
    std::size_t runStart = pos;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= size) return false;
        unsigned char len = data[pos];
        // Top bits 11 mark a 14-bit pointer: C0 0C points to offset 12, the first name after the
        // header.
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= size) return false;
            std::size_t target = std::size_t(len & 0x3F) << 8 | data[pos + 1];
            // Only backwards, before this run of labels: every jump lands
            // earlier than the one before, so no name reads a byte twice.
            if (target >= runStart || ++jumps > maxJumps) return false;
            if (!jumped) end = pos + 2;
            jumped = true;
            // runStart moves to the target, so the next jump must land before it. Offsets strictly
            // fall, and no loop can form.
            pos = runStart = target;
            continue;
        }
        if (len & 0xC0) return false;  // the extended label types, never used
        if (len == 0) {
            if (!jumped) end = pos + 1;
            return true;
        }
        if (len > maxLabel || pos + 1 + len > size) return false;
        // wire counts the name as if it were uncompressed, so a name stitched together from
        // pointers is held to maxName as well.
        wire += 1 + len;
        if (wire > maxName) return false;
        out.emplace_back(reinterpret_cast<const char*>(data + pos + 1), len);
        pos += 1 + len;
    }
}

}  // namespace

// {"My.Printer", "local"} gives my\.printer.local, so a dot inside a label stays distinct from the
// separators.
std::string key(const name& n) {
    std::string k;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (i) k += '.';
        for (char c : n[i]) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '.' || c == '\\') k += '\\';
            k += c;
        }
    }
    return k;
}

bytes encodeQuery(std::uint16_t id, const std::vector<question>& questions) {
    bytes out;
    put16(out, id);
    put16(out, 0);  // a standard query
    put16(out, 0);  // the count, set below
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::uint16_t count = 0;
    for (const auto& q : questions) {
        bytes one;
        // One name that cannot be encoded empties the whole query. A question that is too big to
        // fit is only skipped, and later, smaller ones may still go in.
        if (!encodeName(q.qname, one)) return {};
        put16(one, q.qtype);
        put16(one, classIn);
        if (out.size() + one.size() > maxQuery) continue;
        out.insert(out.end(), one.begin(), one.end());
        ++count;
    }
    out[4] = static_cast<unsigned char>(count >> 8);
    out[5] = static_cast<unsigned char>(count);
    return out;
}

// out is assigned only at the end, so a refused datagram leaves it unchanged.
bool decode(const unsigned char* data, std::size_t size, message& out) {
    if (size < headerSize) return false;
    message m;
    m.id = u16(data);
    m.response = (data[2] & 0x80) != 0;
    m.rcode = data[3] & 0x0F;
    std::size_t qd = u16(data + 4);
    std::size_t rr = std::size_t(u16(data + 6)) + u16(data + 8) + u16(data + 10);
    // Counts the datagram cannot hold are refused before anything is read.
    if (qd * minQuestion + rr * minRecord > size - headerSize) return false;
    std::size_t pos = headerSize;
    name n;
    for (std::size_t i = 0; i < qd; ++i) {
        std::size_t next = 0;
        if (!readName(data, size, pos, n, next) || next + 4 > size) return false;
        pos = next + 4;
    }
    for (std::size_t i = 0; i < rr; ++i) {
        record r;
        std::size_t next = 0;
        if (!readName(data, size, pos, r.owner, next) || next + 10 > size) return false;
        r.rtype = u16(data + next);
        // The top bit of the class is mDNS's cache-flush bit.
        std::uint16_t cls = u16(data + next + 2) & 0x7FFF;
        r.ttl = u32(data + next + 4);
        std::size_t rdlen = u16(data + next + 8);
        std::size_t rd = next + 10;
        // Written as a subtraction so that a large rdlen cannot overflow. pos then moves past the
        // data whatever the type, so unknown types are skipped.
        if (rdlen > size - rd) return false;
        std::size_t rdEnd = rd + rdlen;
        pos = rdEnd;
        switch (r.rtype) {
            case type::a:
                if (rdlen != 4) return false;
                for (int k = 0; k < 4; ++k) r.v4[k] = data[rd + k];
                break;
            case type::ptr: {
                std::size_t e = 0;
                // The name is read with the bound cut to rdEnd and must end exactly there, so it
                // cannot run into the next record.
                if (!readName(data, rdEnd, rd, r.target, e) || e != rdEnd) return false;
                break;
            }
            case type::srv: {
                if (rdlen < 7) return false;
                r.port = u16(data + rd + 4);
                std::size_t e = 0;
                if (!readName(data, rdEnd, rd + 6, r.target, e) || e != rdEnd) return false;
                break;
            }
            case type::txt: {
                std::size_t p = rd;
                while (p < rdEnd) {
                    std::size_t len = data[p];
                    if (len > rdEnd - p - 1) return false;
                    if (r.strings.size() < maxTxtStrings)
                        r.strings.emplace_back(reinterpret_cast<const char*>(data + p + 1), len);
                    p += 1 + len;
                }
                break;
            }
            default:
                break;
        }
        // A record of another class is still parsed and checked, so a malformed one refuses the
        // whole message. Records past maxRecords are dropped while reading goes on.
        if (cls != classIn) continue;
        if (m.records.size() < maxRecords) m.records.push_back(std::move(r));
    }
    out = std::move(m);
    return true;
}

}  // namespace dorvel::dns
