// Telnet framing for a serial port carried over TCP (RFC 854 with the
// COM-PORT-OPTION of RFC 2217): data bytes and commands share one stream,
// every 0xFF data byte travels doubled, and commands may be split across
// reads at any byte.
#ifndef VARNOX_SERIAL_NET_TELNETCODEC_H
#define VARNOX_SERIAL_NET_TELNETCODEC_H

#include <cstddef>
#include <cstdint>

namespace varnox::serial::net {

inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;

inline constexpr unsigned char kOptionBinary = 0;
inline constexpr unsigned char kOptionSuppressGoAhead = 3;
inline constexpr unsigned char kOptionComPort = 44;

// What the decoder finds besides data.
class TelnetHandler {
public:
    virtual ~TelnetHandler() = default;
    // WILL, WONT, DO or DONT and its option.
    virtual void OnNegotiation(unsigned char verb, unsigned char option) = 0;
    // The body between IAC SB and IAC SE, IAC IAC undoubled. A body longer
    // than kMaxSubnegotiation is cut there.
    virtual void OnSubnegotiation(const unsigned char* body, std::size_t length) = 0;
};

class TelnetDecoder {
public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    // Decodes `length` received bytes: data goes to `data` (which has room
    // for `length` bytes: data never grows), commands to `handler`. Returns
    // the number of data bytes. A command split across calls is completed
    // by the call that brings its rest.
    std::size_t Feed(const unsigned char* in, std::size_t length, unsigned char* data,
                     TelnetHandler& handler);
    // Forgets a half-received command (a new connection).
    void Reset();

private:
    enum class State : std::uint8_t { kData, kAfterIac, kOption, kSub, kSubAfterIac };
    State state_ = State::kData;
    unsigned char verb_ = 0;
    unsigned char sub_[kMaxSubnegotiation] = {};
    std::size_t subLength_ = 0;
};

// Writes `length` data bytes to `out` with every 0xFF doubled; `out` needs
// room for 2 * length. Returns the number of bytes written.
std::size_t EscapeData(const unsigned char* in, std::size_t length, unsigned char* out);

}  // namespace varnox::serial::net

#endif
