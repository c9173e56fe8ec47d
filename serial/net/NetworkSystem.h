// What the network port needs from the operating system: a TCP connection
// with bounded waits, the monotonic clock, and where the device directory
// says that COMn is a network port. One implementation per platform.
#ifndef VARNOX_SERIAL_NET_NETWORKSYSTEM_H
#define VARNOX_SERIAL_NET_NETWORKSYSTEM_H

#include <cstddef>
#include <cstdint>

namespace varnox::serial::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A TCP connection to `host` (a name, or an IPv4 or IPv6 literal without
// brackets) and `port`, tried for every address the name has, within
// `timeoutMs` in all. kNoSocket with errno on failure (ETIMEDOUT when the
// time ran out). The socket is non-blocking and raises no SIGPIPE.
Socket Connect(const char* host, const char* port, int timeoutMs);

// 1 when bytes (or the end of the connection) can be received, 0 after
// `timeoutMs` (-1: no limit), -1 on error with errno.
int WaitReadable(Socket s, int timeoutMs);

// Bytes received (> 0), 0 when the peer closed the connection, -1 when
// nothing is there now, -2 on error with errno (a reset, say).
long Receive(Socket s, unsigned char* buffer, std::size_t size);

// Sends every byte; waits for room at most `stallMs` at a time. False with
// errno when the connection is gone or the peer took nothing for that long.
bool SendAll(Socket s, const unsigned char* data, std::size_t length, int stallMs);

void CloseSocket(Socket s);

// Monotonic clock, in nanoseconds.
std::int64_t NowNs();

// When the device directory's entry for `name` ("\\.\COMn") is a symbolic
// link whose target starts with "rfc2217://", copies the target to `url`
// (at most `size` bytes with its NUL) and returns true.
bool NetworkTarget(const char* name, char* url, std::size_t size);

}  // namespace varnox::serial::net

#endif
