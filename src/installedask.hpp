// /status with "ask" for a printer installed in the system: the printer's
// own answers to the language's real-time requests, read on its port.
//
// Where the port is two-way and the helper may open it: on Linux a CUPS
// queue on a serial port (its device node, as CUPS's configuration names it)
// or a socket:// queue to a private address on port 9100 (asked as a
// network printer is); on Windows a printer on USB, COM or LPT ports,
// through the spooler (a RAW document with the request, ReadPrinter for the
// answers). Every other port answers "this printer's port cannot be asked".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "portask.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel {

// Everything (the spooler's lookup, opening the port, the answers) within
// timeout; done runs on ioc, once, never inside this call.
void askInstalledAsync(boost::asio::io_context& ioc, const std::string& name, portstatus::language lang,
                       std::chrono::milliseconds timeout, std::function<void(portAnswer)> done);

}  // namespace dorvel
