// Asking a printer for its name and state over SNMP (UDP port 161,
// community "public"), never touching its print port.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "snmp.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

// Asks the printer at host (a literal IPv4 address, or its ::ffff: form) for
// the status objects: SNMPv2c first, SNMPv1 when v2c brings no answer, each
// sent once more when the first goes unanswered, all within limit. A v1
// printer that lacks an object (noSuchName) is asked again without it. done
// runs on ioc, once, never inside this call: the status, or nothing when no
// answer came in time (or host is not an IPv4 address).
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
