// The Telnet framing on its own: data and commands apart, whatever the
// boundaries of the reads that bring them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "serial/net/TelnetCodec.h"

namespace varnox::serial::net {
namespace {

// Records each callback as text with decimal bytes, so the expected events compare as plain
// strings.
struct Recorder : TelnetHandler {
    std::vector<std::string> events;
    void OnNegotiation(unsigned char verb, unsigned char option) override {
        events.push_back("neg " + std::to_string(verb) + " " + std::to_string(option));
    }
    void OnSubnegotiation(const unsigned char* body, std::size_t length) override {
        std::string text = "sub";
        for (std::size_t i = 0; i < length; ++i) text += " " + std::to_string(body[i]);
        events.push_back(text);
    }
};

using Bytes = std::vector<unsigned char>;

// Feeds `stream` in two pieces split at `at`; returns data and events.
std::pair<Bytes, std::vector<std::string>> Decode(const Bytes& stream, std::size_t at) {
    TelnetDecoder decoder;
    Recorder recorder;
    // Decoded data never exceeds the input, so the stream's size is enough output room.
    Bytes data(stream.size());
    std::size_t n = decoder.Feed(stream.data(), at, data.data(), recorder);
    // The decoder keeps its state between calls. The second call writes its data right after the
    // first call's data.
    n += decoder.Feed(stream.data() + at, stream.size() - at, data.data() + n, recorder);
    data.resize(n);
    return {data, recorder.events};
}

struct Case {
    const char* name;
    Bytes stream;
    Bytes data;
    std::vector<std::string> events;
};

// Each case gives a stream, the data expected from it, and the events expected. For example, 255
// 255 inside SB ... SE becomes a single 255 in the subnegotiation body.
const Case kCases[] = {
    {"plain data", {'I', '1', 'F', '\r'}, {'I', '1', 'F', '\r'}, {}},
    {"doubled IAC is one 0xFF data byte", {'P', 255, 255, 0, '\r'}, {'P', 255, 0, '\r'}, {}},
    {"negotiation between data", {'a', 255, 253, 44, 'b'}, {'a', 'b'}, {"neg 253 44"}},
    {"modem state notification inside a reply",
     {'I', 255, 250, 44, 107, 0x30, 255, 240, '0', '5', '\r'},
     {'I', '0', '5', '\r'},
     {"sub 44 107 48"}},
    {"0xFF inside a subnegotiation",
     {255, 250, 44, 101, 0, 0, 255, 255, 255, 240, 'x'},
     {'x'},
     {"sub 44 101 0 0 255"}},
    {"NOP and a stray SE carry nothing", {'a', 255, 241, 'b', 255, 240, 'c'}, {'a', 'b', 'c'}, {}},
};

// Splits at every point from 0 to the full size, including an empty first or second piece, so
// every state the decoder can stop in gets resumed.
TEST(TelnetDecoder, SeparatesDataAndCommandsAtEverySplit) {
    for (const Case& c : kCases) {
        for (std::size_t at = 0; at <= c.stream.size(); ++at) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
            const auto [data, events] = Decode(c.stream, at);
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(events, c.events);
        }
    }
}

// Feed returns how many data bytes it wrote, which with one input byte is 0 or 1. This uses the
// modem-state case, where a subnegotiation sits inside data.
TEST(TelnetDecoder, OneByteAtATime) {
    const Case& c = kCases[3];
    TelnetDecoder decoder;
    Recorder recorder;
    Bytes data;
    for (unsigned char b : c.stream) {
        unsigned char out = 0;
        if (decoder.Feed(&b, 1, &out, recorder) == 1) data.push_back(out);
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(recorder.events, c.events);
}

// 200 body bytes inside one SB must still yield exactly one event and leave the data after SE
// intact. The split falls in the middle of the body.
TEST(TelnetDecoder, AnOverlongSubnegotiationIsCutAndTheStreamGoesOn) {
    Bytes stream = {255, 250, 44, 107};
    stream.insert(stream.end(), 200, 7);
    stream.insert(stream.end(), {255, 240, 'z'});
    const auto [data, events] = Decode(stream, stream.size() / 2);
    EXPECT_EQ(data, Bytes{'z'});
    ASSERT_EQ(events.size(), 1u);
}

// The output buffer is twice the input, enough when every byte is 0xFF. Decoding the result must
// give back the input with no events.
TEST(EscapeData, DoublesEveryIac) {
    const Bytes in = {0, 255, 'a', 255, 255};
    Bytes out(in.size() * 2);
    out.resize(EscapeData(in.data(), in.size(), out.data()));
    EXPECT_EQ(out, (Bytes{0, 255, 255, 'a', 255, 255, 255, 255}));
    const auto [back, events] = Decode(out, 3);
    EXPECT_EQ(back, in);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace varnox::serial::net
