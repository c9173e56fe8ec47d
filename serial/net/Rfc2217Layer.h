// A serial port on another machine, reached over TCP with the Telnet
// COM-PORT-OPTION (RFC 2217), as served by ser2net and similar servers.
//
// It is one more implementation of the platform seam: COMPort and everything
// above it see a port like any other. The device directory chooses it: an
// entry COMn that is a symbolic link to "rfc2217://HOST:PORT".
//
// How it maps the port's operations:
// - Open: TCP connect and Telnet negotiation (BINARY both ways, SGA,
//   COM-PORT-OPTION) within kOpenBoundMs; a server that does not agree to
//   COM-PORT-OPTION in that time fails the open, and so does one that
//   closes the connection right after (ser2net does when another client
//   has the port). A second open of the same target in this process fails
//   with EBUSY.
// - The line setting: SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE
//   and SET-CONTROL (flow control). The server answers with the values it
//   applied; one other than asked, or none within kAnswerBoundMs, fails the
//   setting, as a device that refuses it does.
// - DTR and RTS: SET-CONTROL. Some servers never answer these (ser2net
//   serving a pseudo-terminal drops them). An answer not come within
//   kControlBoundMs is taken as a port without modem lines: accepted with no
//   effect, and later changes on that connection are not waited for.
// - Modem status: the last NOTIFY-MODEMSTATE (asked for with
//   SET-MODEMSTATE-MASK at open); none received means the status cannot be
//   read, as on a pseudo-terminal.
// - Purge: PURGE-DATA of both of the server's queues, and the bytes received
//   here and not yet read.
// - Reads keep the time-outs' meaning exactly (total and between bytes, or
//   no wait at all), on the monotonic clock. Bytes received before the
//   connection ended are still delivered; a read that needs more fails, as
//   do writes: never a timed-out success on a lost connection.
#ifndef VARNOX_SERIAL_NET_RFC2217LAYER_H
#define VARNOX_SERIAL_NET_RFC2217LAYER_H

#include <cstddef>

#include "serial/SerialLayer.h"

namespace varnox::serial::net {

inline constexpr int kOpenBoundMs = 5000;
inline constexpr int kAnswerBoundMs = 3000;
inline constexpr int kControlBoundMs = 500;
// A peer that takes no byte for this long is treated as gone.
inline constexpr int kSendStallMs = 10000;
inline constexpr std::size_t kMaxNetworkPorts = 16;
inline constexpr std::size_t kMaxUrl = 300;

// Splits "rfc2217://HOST:PORT" (HOST a name, an IPv4 literal or an IPv6
// literal in brackets; an optional "/" at the end). False for anything else.
bool ParseUrl(const char* url, char* host, std::size_t hostSize, char* port, std::size_t portSize);

// True for the handles this layer hands out (never those of a device layer:
// they are all below kInvalidHandle).
inline bool IsNetworkHandle(HandleType h) {
    return h < kInvalidHandle;
}

class Rfc2217Layer : public SerialLayer {
public:
    // `name` is "\\.\COMn"; opens the target its device-directory link names.
    HandleType Open(const char* name) override;
    // Opens "rfc2217://HOST:PORT" directly.
    HandleType OpenUrl(const char* url);
    bool GetState(HandleType h, LineSettings& settings) override;
    bool SetState(HandleType h, const LineSettings& settings) override;
    bool SetTimeouts(HandleType h, const Timeouts& timeouts) override;
    bool Purge(HandleType h) override;
    bool EscapeFunction(HandleType h, Escape what) override;
    bool ModemStatus(HandleType h, std::uint32_t& bits) override;
    bool Read(HandleType h, void* buffer, std::uint32_t wanted, std::uint32_t& got) override;
    bool Write(HandleType h, const void* data, std::uint32_t count,
               std::uint32_t& written) override;
    bool Close(HandleType h) override;
};

// The one instance the platform's layer hands network ports to.
Rfc2217Layer& NetworkLayer();

}  // namespace varnox::serial::net

#endif
