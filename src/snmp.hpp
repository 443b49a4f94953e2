// The printer's name and state over SNMP, without sockets: the GetRequest
// the helper sends, a strict reader of the agent's GetResponse, and what its
// values say about the printer.
//
// Only what the helper asks for is covered: SNMPv1 and SNMPv2c, a Get of a
// few scalar objects, and the answer to it. The reader trusts nothing in a
// datagram: every length is checked against what is left of the datagram
// and of the element around it before a byte is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvel::snmp {

using bytes = std::vector<unsigned char>;

// ---- the objects asked for -------------------------------------------------

inline constexpr std::string_view sysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view sysName = "1.3.6.1.2.1.1.5.0";
inline constexpr std::string_view hrDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";
inline constexpr std::string_view hrDeviceStatus = "1.3.6.1.2.1.25.3.2.1.5.1";
inline constexpr std::string_view hrPrinterStatus = "1.3.6.1.2.1.25.3.5.1.1.1";
inline constexpr std::string_view hrPrinterDetectedErrorState = "1.3.6.1.2.1.25.3.5.1.2.1";
inline constexpr std::string_view prtGeneralPrinterName = "1.3.6.1.2.1.43.5.1.1.16.1";

// All of them, in the order they are asked for.
inline const std::vector<std::string> statusObjects = {
    std::string(sysDescr),        std::string(sysName),
    std::string(hrDeviceDescr),   std::string(hrDeviceStatus),
    std::string(hrPrinterStatus), std::string(hrPrinterDetectedErrorState),
    std::string(prtGeneralPrinterName),
};

// ---- BER pieces ------------------------------------------------------------

// The identifier octets the helper writes and reads (all one byte long).
namespace tag {
inline constexpr unsigned char integer = 0x02;
inline constexpr unsigned char octets = 0x04;
inline constexpr unsigned char null = 0x05;
inline constexpr unsigned char oid = 0x06;
inline constexpr unsigned char sequence = 0x30;
inline constexpr unsigned char counter32 = 0x41;
inline constexpr unsigned char gauge32 = 0x42;
inline constexpr unsigned char timeTicks = 0x43;
inline constexpr unsigned char noSuchObject = 0x80;
inline constexpr unsigned char noSuchInstance = 0x81;
inline constexpr unsigned char endOfMibView = 0x82;
inline constexpr unsigned char getRequest = 0xA0;
inline constexpr unsigned char getResponse = 0xA2;
}  // namespace tag

// One element: the tag, the length in definite form (short form below 128,
// otherwise 0x81-0x84 and the fewest big-endian bytes), then the content.
bytes element(unsigned char t, const bytes& content);

// The content of an INTEGER: two's complement in the fewest bytes.
bytes integerContent(std::int64_t v);

// The content of an OBJECT IDENTIFIER from its dotted text ("1.3.6.1"): the
// first two arcs combined (40 * first + second), each sub-identifier in
// base 128. False (out untouched) for text that is not an OID the reader
// would give back: no arcs or one, an empty arc, a sign, a leading zero, a
// first arc above 2, a second above 39 under a first of 0 or 1, or a
// sub-identifier above 2^32 - 1.
bool oidContent(std::string_view dotted, bytes& out);

// The dotted text of an OBJECT IDENTIFIER's content. False (out untouched)
// when it is empty, ends inside a sub-identifier, starts one with the
// padding byte 0x80, or has one above 2^32 - 1.
bool oidText(const unsigned char* data, std::size_t size, std::string& out);

// ---- the request -----------------------------------------------------------

// A GetRequest message for the objects in oids (version 0: SNMPv1, 1:
// SNMPv2c), each with a NULL value. Empty for another version or when an
// OID's text is not valid.
bytes encodeGet(int version, std::int32_t requestId, std::string_view community,
                const std::vector<std::string>& oids);

// ---- the answer ------------------------------------------------------------

struct varbind {
    std::string oid;  // dotted
    enum class kind { integer, octets, null, noSuchObject, noSuchInstance, endOfMibView, other } k = kind::other;
    std::int64_t number = 0;  // integer: INTEGER, Counter32, Gauge32, TimeTicks
    std::string text;         // octets: the first 1,024 bytes of the OCTET STRING
};

struct response {
    int version = 0;  // 0: SNMPv1, 1: SNMPv2c
    std::int32_t requestId = 0;
    int errorStatus = 0;
    int errorIndex = 0;
    std::vector<varbind> binds;
};

// The most varbinds an answer may hold, and how much of an OCTET STRING
// value is kept.
inline constexpr std::size_t maxBinds = 64;
inline constexpr std::size_t maxText = 1024;

// Reads a whole datagram as a GetResponse message of SNMPv1 or SNMPv2c.
// False for anything else, malformed or not: an indefinite length, a long
// form of more than 4 bytes, any length beyond what is left, an INTEGER of
// no byte or of more than 8, a request id, error status or error index out
// of range, an OID with a sub-identifier above 2^32 - 1, constructed values
// nested too deep, more than maxBinds varbinds, bytes after the message or
// left over inside an element. out is complete only when it returns true.
bool decodeResponse(const unsigned char* data, std::size_t size, response& out);

// ---- what it says ----------------------------------------------------------

// Empty texts and lists stand for "unknown".
struct printerStatus {
    std::string name;                   // at most 120 code points of valid UTF-8
    std::string state;                  // "down", "other", "unknown", "idle", "printing", "warmup"
    std::vector<std::string> problems;  // in the order of the error-state bits
};

inline constexpr std::size_t maxNameLength = 120;

// The printer's name, state and problems from the varbinds of an answer to
// a Get of statusObjects. A varbind of the wrong type or an exception
// counts as unknown; when an object comes more than once the first counts.
printerStatus interpret(const std::vector<varbind>& binds);

// The name as interpret keeps it, and the one cleaning for any printer name
// that came from outside: bytes that are not UTF-8 dropped, characters that
// printableChar (common.hpp) refuses dropped (controls, NEL, line and
// paragraph separators, bidirectional controls, zero-width and invisible
// characters), spaces trimmed, cut to maxNameLength code points.
std::string cleanName(std::string_view text);

// The problems named by the hrPrinterDetectedErrorState bits in state.
std::vector<std::string> problemsOf(std::string_view state);

// oids without the object at the 1-based index that an SNMPv1 noSuchName
// (error status 2) answer names; oids unchanged when the index is out of
// range.
std::vector<std::string> withoutObject(const std::vector<std::string>& oids, int errorIndex);

}  // namespace dorvel::snmp
