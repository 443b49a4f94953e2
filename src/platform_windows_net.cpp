// The Windows layer: what a print connection asks of the TCP stack.

// SIO_TCP_INFO and TCP_INFO_v0 are declared for Windows 10 1703 (RS2) on;
// the call is an ioctl code, so older systems only refuse it at run time.
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "platform.hpp"

namespace dorvel {

std::optional<std::uint64_t> unacknowledgedBytes(std::uintptr_t nativeSocket) {
    // SIO_TCP_INFO (Windows 10 1703 and later) counts only what was sent:
    // bytes still queued behind a closed window are not in BytesInFlight.
    // Where the call is refused (Windows before 1703, or an emulation that
    // lacks it) the caller keeps to what it did before it could ask.
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(static_cast<SOCKET>(nativeSocket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &got, nullptr, nullptr) != 0 ||
        got < sizeof info)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.BytesInFlight);
}

}  // namespace dorvel
