// Printers installed in the system: the ones on real device ports (USB,
// serial, parallel, TCP/IP, WSD, shared), never virtual printers or file
// ports, and raw print jobs through the system's spooler (Windows: the print
// spooler; Linux: CUPS).
//
// Threads: the system's calls block (they talk to the spooler service), so
// they run on one worker thread of this unit, one call at a time, at most
// workerQueue calls waiting; the *Async functions are called on the bridge's
// loop and hand their outcome back to it with post.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "portask.hpp"

namespace boost::asio {
class io_context;
}

namespace dorvel::spooler {

struct installed {
    std::string name;
    bool isDefault = false;
    std::string state;                  // "idle", "printing", "paused", or empty when unknown
    std::vector<std::string> problems;  // the words SNMP's status uses where they mean the same
};

// A printer name a caller may give: 1 to maxNameBytes bytes of UTF-8, no
// control characters or other characters printableChar refuses.
inline constexpr std::size_t maxNameBytes = 256;
bool validName(std::string_view name);

// Whether a CUPS queue's device URI is a real device: usb:, serial:,
// parallel:, socket:, ipp:, ipps:, lpd:, dnssd:, smb:. Everything else
// (file:, /dev/null, cups-pdf:, ...) is not.
bool cupsDeviceAllowed(std::string_view deviceUri);

// Whether a Windows printer with these port names (one or more, separated
// by commas) and driver is on real device ports: USBnnn, COMn, LPTn, TCP/IP
// ports (IP_..., an address), WSD- ports, shared printers (\\server\name);
// never FILE:, PORTPROMPT:, nul:, a path, or a PDF/XPS/OneNote/fax port or
// driver. "CUPS:" ports are Wine's, whose spooler hands the job to a CUPS
// queue.
bool windowsPortAllowed(std::string_view printerName, std::string_view ports, std::string_view driver);

// The job's document name: the job id, or "Dorvel print job".
std::string documentName(const std::string& jobId);

// ---- what each platform gives (blocking; called on the worker) ---------------

struct listing {
    bool ok = false;
    std::string error;  // the spooler's text when !ok
    std::vector<installed> printers;
};
// The installed printers on real device ports, in the system's order.
listing listPrinters();
// One printer's state; nothing when there is no such printer on a real
// device port (error empty) or the spooler failed (error set).
std::optional<installed> findPrinter(const std::string& name, std::string& error);
// Prints the bytes as one RAW document; ok only when the spooler took all.
result printRaw(const std::string& name, const std::string& docName, const std::vector<unsigned char>& data);

// ---- asking the printer itself on its port ------------------------------------

// Where /status with "ask" goes for an installed printer.
struct askTarget {
    std::string error;            // why it cannot be asked; the rest is empty then
    std::string device;           // a device node to open (a CUPS serial: queue)
    unsigned baud = 0;            // its speed, when the queue names one
    std::string host;             // an address to ask on port 9100 (a CUPS socket:// queue)
    bool throughSpooler = false;  // the spooler's own two-way path (Windows USB, COM, LPT ports)
};
inline constexpr const char* cannotAsk = "this printer's port cannot be asked";

// What a CUPS queue's device URI gives the ask: serial:/dev/NAME (options
// after "?", of which baud=N counts) its device node; socket://A.B.C.D with
// no port or port 9100 the address; anything else (usb:, parallel:, ipp:,
// lpd:, a socket to a name or another port, ...) error cannotAsk.
askTarget cupsAskTarget(std::string_view deviceUri);

// Whether the spooler can read from these Windows ports: each one USBnnn,
// COMn or LPTn. TCP/IP, WSD, shared and Wine's CUPS: ports cannot.
bool windowsPortAskable(std::string_view ports);

// Blocking, on the worker: the printer's target; "no such printer" as
// printRaw says it; "printer busy" while the spooler has a job for it (the
// request would go between the job's bytes, and the spooler's own reading
// of the port would take the answers).
askTarget findAskTarget(const std::string& name);
// Blocking, on the worker (Windows): a RAW document holding the request
// (WritePrinter), then the answers read with ReadPrinter until they are all
// in or timeout has passed (each ReadPrinter may itself block for as long as
// the port's read time-out). Elsewhere: error cannotAsk.
portAnswer askThroughSpooler(const std::string& name, portstatus::language lang, std::chrono::milliseconds timeout);

// ---- on the bridge's loop ----------------------------------------------------------------------------------------------------------

inline constexpr std::size_t workerQueue = 64;

void listAsync(boost::asio::io_context& ioc, std::function<void(listing)> done);
void statusAsync(boost::asio::io_context& ioc, const std::string& name,
                 std::function<void(std::optional<installed>, std::string error)> done);
void printAsync(boost::asio::io_context& ioc, const std::string& name, const std::string& docName,
                std::shared_ptr<const std::vector<unsigned char>> data, std::function<void(result)> done);

void askTargetAsync(boost::asio::io_context& ioc, const std::string& name, std::function<void(askTarget)> done);
void spoolerAskAsync(boost::asio::io_context& ioc, const std::string& name, portstatus::language lang,
                     std::chrono::milliseconds timeout, std::function<void(portAnswer)> done);

// The list within a bound: done gets the printers, or none when the
// spooler failed or did not answer in time (the list then waits for nobody).
void listWithin(boost::asio::io_context& ioc, std::chrono::milliseconds bound,
                std::function<void(std::vector<installed>)> done);

// ,"installed":[{"name":...,"default":...,"state":...,"problems":[...]}]
// to put after the members of /printers' answer.
std::string installedMember(const std::vector<installed>& printers);

}  // namespace dorvel::spooler
