// Asking a printer for its name and state over SNMP (UDP port 161,
// community "public"), never touching its print port.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "snmp.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

// A request id no other device can guess: from 1 to 2^31 - 1, each drawn
// afresh from the operating system's random source. Throws when that source
// fails.
std::int32_t newRequestId();

// Which datagrams a query to one printer takes for the printer's answer.
// Anything on the network can send a datagram that claims to come from the
// printer's port 161, so one is taken only when all of these hold: it came
// from the printer's address and port 161, it reads as a GetResponse, its
// request id is that of a request this query sent, and its varbinds name
// exactly the objects that request asked for, in the same order. Anything
// else is not an answer, and the query goes on waiting for one.
class answerCheck {
public:
    explicit answerCheck(boost::asio::ip::udp::endpoint printer) : printer_(std::move(printer)) {}

    // Notes a request sent: its id and the objects it asks for. A query
    // sends a few (maxRequests at most are kept; the oldest is forgotten
    // first).
    void sent(std::int32_t requestId, std::vector<std::string> oids);

    // Whether the datagram of n bytes at data, from from, is the answer to
    // one of the requests sent; out holds it when it is.
    bool accept(const boost::asio::ip::udp::endpoint& from, const unsigned char* data, std::size_t n,
                snmp::response& out) const;

    static constexpr std::size_t maxRequests = 16;

private:
    struct request {
        std::int32_t id;
        std::vector<std::string> oids;
    };
    boost::asio::ip::udp::endpoint printer_;
    std::vector<request> sent_;
};

// Asks the printer at host (a literal IPv4 address, or its ::ffff: form) for
// the status objects: SNMPv2c first, SNMPv1 when v2c brings no answer, each
// sent once more when the first goes unanswered, all within limit. A v1
// printer that lacks an object (noSuchName) is asked again without it. done
// runs on ioc, once, never inside this call: the status, or nothing when no
// answer came in time (or host is not an IPv4 address). Each query has a
// UDP socket of its own on a port the system picks, and each request a
// fresh newRequestId; only what answerCheck accepts counts as the answer.
void askStatus(boost::asio::io_context& ioc, const std::string& host, std::chrono::milliseconds limit,
               std::function<void(std::optional<snmp::printerStatus>)> done);

// Asks every one of the printers, at most 16 queries in flight, each within
// limit. each runs on ioc as each query ends, with its host and status; done
// runs on ioc once, after the last each (at once for no hosts). Returns at
// once.
void askAll(boost::asio::io_context& ioc, const std::vector<std::string>& hosts, std::chrono::milliseconds limit,
            std::function<void(const std::string& host, const std::optional<snmp::printerStatus>& status)> each,
            std::function<void()> done);

}  // namespace dorvel
