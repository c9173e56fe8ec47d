/*
 * Splits a received Telnet byte stream into serial data and commands, and doubles 0xFF bytes for
 * sending. TelnetDecoder::Feed runs a byte-at-a-time state machine. Its state, pending verb and
 * subnegotiation body persist between calls, so a command cut at any byte finishes on a later
 * Feed. Negotiations and subnegotiation bodies go to the handler as soon as they complete. Reset
 * drops a half-received command and returns to plain data, and EscapeData produces the doubled
 * form the decoder undoes.
 */
#include "serial/net/TelnetCodec.h"

namespace varnox::serial::net {

std::size_t TelnetDecoder::Feed(const unsigned char* in, std::size_t length, unsigned char* data,
                                TelnetHandler& handler) {
    // Each input byte yields at most one data byte, so out never passes i + 1 and `data` needs
    // only `length` bytes.
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = in[i];
        switch (state_) {
            case State::kData:
                if (b == kIac) {
                    state_ = State::kAfterIac;
                } else {
                    data[out++] = b;
                }
                break;
            case State::kAfterIac:
                if (b == kIac) {
                    data[out++] = kIac;
                    state_ = State::kData;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    state_ = State::kOption;
                } else if (b == kSb) {
                    subLength_ = 0;
                    state_ = State::kSub;
                } else {
                    // NOP, GA, a stray SE and the like carry nothing for a
                    // serial line.
                    state_ = State::kData;
                }
                break;
            case State::kOption:
                // The verb may have arrived in an earlier Feed call, which is why it is kept in
                // verb_.
                handler.OnNegotiation(verb_, b);
                state_ = State::kData;
                break;
            case State::kSub:
                if (b == kIac) {
                    state_ = State::kSubAfterIac;
                } else if (subLength_ < kMaxSubnegotiation) {
                    sub_[subLength_++] = b;
                }
                break;
            case State::kSubAfterIac:
                if (b == kSe) {
                    // sub_ is reused by the next subnegotiation, so the body is only valid during
                    // this call.
                    handler.OnSubnegotiation(sub_, subLength_);
                    state_ = State::kData;
                } else {
                    // IAC IAC is a 0xFF in the body; any other command inside
                    // a subnegotiation is malformed and skipped.
                    if (b == kIac && subLength_ < kMaxSubnegotiation) {
                        sub_[subLength_++] = kIac;
                    }
                    state_ = State::kSub;
                }
                break;
        }
    }
    return out;
}

void TelnetDecoder::Reset() {
    state_ = State::kData;
    subLength_ = 0;
}

std::size_t EscapeData(const unsigned char* in, std::size_t length, unsigned char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // For example, input {0x41, 0xFF} gives {0x41, 0xFF, 0xFF} and returns 3.
        out[n++] = in[i];
        if (in[i] == kIac) {
            out[n++] = kIac;
        }
    }
    return n;
}

}  // namespace varnox::serial::net
