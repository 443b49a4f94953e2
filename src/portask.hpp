// Asking a network printer for its status on its print port (TCP 9100):
// one connection on the caller's io_context that sends the language's
// real-time requests, reads the answers until all are in or the time limit
// passes, and closes. The reading and the meaning of the bytes are
// portstatus.*'s; this holds the socket.
//
// An installed printer on a serial port (Linux) is asked the same way on its
// device node: the same requests, the same quiet line first, the same reader
// and limit; only the stream differs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "portstatus.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

// What came of one ask: the status, or the reason there is none: "no
// status" for an ESC/POS printer that did not answer, or a printer that
// closed the connection before it was asked; "timeout" when the time ran out
// before the request went (connecting, or a line that was never quiet); the
// connection's failure otherwise ("refused" or the system's text).
struct portAnswer {
    std::optional<snmp::printerStatus> status;
    std::string error;
};

// Connects to host:9100 and asks; everything (connect, write, answers)
// within timeout. done runs on ioc, once, never inside this call. Only
// literal IPv4 addresses (or their ::ffff: form) are dialled.
void askPortAsync(boost::asio::io_context& ioc, const std::string& host, portstatus::language lang,
                  std::chrono::milliseconds timeout, std::function<void(portAnswer)> done);

// Opens the device node path (a serial port; the path comes from the print
// system's configuration, never from a caller), sets it raw at baud (0:
// as it is) and asks as askPortAsync does. Not on Windows, whose ports are
// asked through the spooler.
void askDeviceAsync(boost::asio::io_context& ioc, const std::string& path, unsigned baud, portstatus::language lang,
                    std::chrono::milliseconds timeout, std::function<void(portAnswer)> done);

// The outcome of the answers read when the asking ended (all in, the time
// limit, or the printer closing): the status when any answer came; without
// one, ZPL's silence status or ESC/POS's "no status".
portAnswer answerOf(const portstatus::reader& r);

}  // namespace dorvel
