// The reader of multicast DNS answers and what the DNS-SD book makes of them.
//  - dns::decode on the input as a datagram (AddressSanitizer watches every
//    read; a compression loop would hang the target). When it takes it: at
//    most maxRecords records; every name has labels of 1 to 63 bytes and at
//    most 255 bytes in wire form, and encodes again into a query that reads
//    back; at most maxTxtStrings TXT strings a record.
//  - dnssdBook on the message: at most maxEntries questions for what is
//    missing; names and models by address only for private IPv4 addresses,
//    each already clean (cleanName leaves it as it is) and not both empty.
#include <cstddef>
#include <cstdint>

#include "dnsmsg.hpp"
#include "fuzz_util.hpp"
#include "mdns.hpp"
#include "printer.hpp"
#include "snmp.hpp"

namespace {

using namespace dorvel;

void checkName(const dns::name& n, std::string_view input) {
    std::size_t wire = 1;
    for (const auto& l : n) {
        FUZZ_CHECK(!l.empty() && l.size() <= dns::maxLabel, input);
        wire += 1 + l.size();
    }
    FUZZ_CHECK(wire <= dns::maxName, input);
    if (n.empty()) return;
    auto q = dns::encodeQuery(7, {{n, dns::type::a}});
    FUZZ_CHECK(q.size() == 12 + wire + 4, input);
    dns::message back;
    FUZZ_CHECK(dns::decode(q.data(), q.size(), back) && back.id == 7 && back.records.empty(), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    dns::message m;
    if (!dns::decode(data, size, m)) return 0;
    FUZZ_CHECK(m.records.size() <= dns::maxRecords, input);
    for (const auto& r : m.records) {
        checkName(r.owner, input);
        checkName(r.target, input);
        FUZZ_CHECK(r.strings.size() <= dns::maxTxtStrings, input);
    }
    dnssdBook book;
    book.add(m);
    book.add(m);  // the same answer twice changes nothing
    FUZZ_CHECK(book.missing().size() <= dnssdBook::maxEntries, input);
    for (const auto& [addr, n] : book.byAddress()) {
        FUZZ_CHECK(privateHost(addr), addr);
        FUZZ_CHECK(!n.name.empty() || !n.model.empty(), input);
        FUZZ_CHECK(snmp::cleanName(n.name) == n.name, n.name);
        FUZZ_CHECK(snmp::cleanName(n.model) == n.model, n.model);
    }
    return 0;
}
