// Printer names from DNS-SD over multicast DNS: one-shot queries (RFC 6762,
// section 5.1) from a port the system picks, whose answers the responders
// send straight back to that port, so nothing listens on port 5353 and the
// system's own responder (if any) is not needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dnsmsg.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

// What a printer says of itself over DNS-SD: its instance name (the human
// name) and its model from the TXT record ("ty", else "product" without its
// parentheses, else "usb_MDL"). Both cleaned as every name from outside is
// (snmp::cleanName); either may be empty.
struct dnssdName {
    std::string name;
    std::string model;
    bool operator==(const dnssdName&) const = default;
};

// The printing services asked for, in the order their names count.
inline const std::vector<std::string> printingServices = {"_pdl-datastream", "_printer", "_ipp"};

// What the answers of one round said, record by record, and what they left
// out. Holds at most maxEntries instances and as many host names; what
// comes beyond is not kept.
class dnssdBook {
public:
    void add(const dns::message& m);

    // The questions for what the answers left out: SRV and TXT of every
    // instance that lacks them, A of every SRV target without an address.
    // At most maxEntries.
    std::vector<dns::question> missing() const;

    // The printers by dotted IPv4 address (private addresses only): an
    // instance's names go to every address of its SRV target. Where several
    // instances name one address, the one of the service earliest in
    // printingServices counts, and among those the first that came.
    std::map<std::string, dnssdName> byAddress() const;

    static constexpr std::size_t maxEntries = 64;

private:
    struct instance {
        dns::name full;  // "Front desk._pdl-datastream._tcp.local"
        int service = 0;  // index in printingServices
        bool hasSrv = false, hasTxt = false;
        std::string target;  // key of the SRV target
        dns::name targetName;
        std::vector<std::string> txt;
    };
    std::vector<instance> instances_;  // in the order they came
    std::map<std::string, std::vector<std::string>> hosts_;  // target key to dotted addresses
};

// The model a TXT record names, cleaned; empty when none.
std::string modelOf(const std::vector<std::string>& txt);

// Whether a decoded datagram from from is an answer to the query with the
// id asked: a response without error, with that id, from port 5353 of a
// private IPv4 address.
bool answersQuery(const std::string& fromAddress, unsigned short fromPort, const dns::message& m,
                  std::uint16_t id);

// Asks on each of the own addresses (dotted private IPv4 addresses of the
// laptop, one query socket bound to each, its multicast leaving by that
// address's interface) for the printing services, and again for what the
// answers left out, three times within limit. Only answers from port 5353
// of a private address with the query's random id count. done runs on ioc,
// once, when limit has passed (at once, from the loop, when there is no
// address): the names by address. Returns at once.
void lookNames(boost::asio::io_context& ioc, const std::vector<std::string>& ownAddresses,
               std::chrono::milliseconds limit, std::function<void(std::map<std::string, dnssdName>)> done);

}  // namespace dorvel
