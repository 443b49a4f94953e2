// DNS messages as multicast DNS uses them, without sockets: the query the
// helper sends and a strict reader of the answers.
//
// Anything on the LAN can send an answer, so the reader trusts nothing in a
// datagram: names are at most 255 bytes with labels of at most 63, a
// compression pointer may only point backwards, before the start of the
// run of labels that holds it (so no name can come back to a place it has
// read), and a name follows at most maxJumps of them; every count is
// checked against what is left of the datagram before anything is kept,
// and no byte is read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvel::dns {

using bytes = std::vector<unsigned char>;

namespace type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t srv = 33;
}  // namespace type

inline constexpr std::size_t maxName = 255;    // the wire form, root byte included
inline constexpr std::size_t maxLabel = 63;
inline constexpr int maxJumps = 16;            // compression pointers in one name
inline constexpr std::size_t maxRecords = 256;  // records kept from one message
inline constexpr std::size_t maxTxtStrings = 64;

// A name as its labels, each the label's bytes as they came (a DNS-SD
// instance label may hold dots, spaces and any UTF-8).
using name = std::vector<std::string>;

// The name as text for comparing: labels joined by '.', ASCII letters in
// lower case (DNS compares names without case). Dots inside a label are
// written "\." so that no two names give the same key.
std::string key(const name& n);

struct question {
    name qname;
    std::uint16_t qtype = 0;
};

struct record {
    name owner;
    std::uint16_t rtype = 0;
    std::uint32_t ttl = 0;
    // What its data says, for the types the helper reads; nothing for others.
    name target;                       // PTR: the name; SRV: the target host
    std::uint16_t port = 0;            // SRV
    std::vector<std::string> strings;  // TXT, at most maxTxtStrings
    std::array<unsigned char, 4> v4{};  // A
};

struct message {
    std::uint16_t id = 0;
    bool response = false;
    unsigned rcode = 0;
    std::vector<record> records;  // answers, authority and additional records in order
};

// The query for the questions (class IN), with the id given: at most 512
// bytes, so every responder takes it; questions that would not fit are left
// out. Empty when a name is not a valid one (a label empty or above 63
// bytes, the whole above 255).
bytes encodeQuery(std::uint16_t id, const std::vector<question>& questions);

// Reads a whole datagram as a DNS message. False for anything malformed:
// shorter than the header, a name that breaks the rules above, a record
// whose data runs past the datagram, a count of more records than the
// datagram could hold, data of an A, SRV, PTR or TXT record that does not
// fill its length exactly. Records of class other than IN are skipped;
// more than maxRecords are left out. out is complete only when it returns
// true.
bool decode(const unsigned char* data, std::size_t size, message& out);

}  // namespace dorvel::dns
