// Fuzzes the Telnet framing of network ports. For any byte stream:
// decoding it in pieces (cut where the input's first bytes say) gives the
// same data and the same commands as decoding it whole, never more data than
// bytes; and any data escaped for sending decodes back to itself with no
// command in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "serial/net/TelnetCodec.h"

namespace varnox::fuzz {
namespace {

namespace net = serial::net;

constexpr const char* kTarget = "fuzz_telnet_stream";

struct Recorder : net::TelnetHandler {
    std::string events;
    void OnNegotiation(unsigned char verb, unsigned char option) override {
        events += 'N';
        events += static_cast<char>(verb);
        events += static_cast<char>(option);
    }
    void OnSubnegotiation(const unsigned char* body, std::size_t length) override {
        if (length > net::TelnetDecoder::kMaxSubnegotiation) {
            Fail(kTarget, "a subnegotiation of %zu bytes, above the limit", length);
        }
        events += 'S';
        events += std::to_string(length);
        events.append(reinterpret_cast<const char*>(body), length);
    }
};

std::vector<unsigned char> Decode(const std::uint8_t* data, std::size_t size,
                                  const std::vector<std::size_t>& cuts, std::string& events) {
    net::TelnetDecoder decoder;
    Recorder recorder;
    std::vector<unsigned char> out(size);
    std::size_t produced = 0;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut < at || cut > size) continue;
        produced += decoder.Feed(data + at, cut - at, out.data() + produced, recorder);
        at = cut;
    }
    produced += decoder.Feed(data + at, size - at, out.data() + produced, recorder);
    if (produced > size) Fail(kTarget, "%zu data bytes out of %zu bytes", produced, size);
    out.resize(produced);
    events = recorder.events;
    return out;
}

}  // namespace
}  // namespace varnox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnox::fuzz;
    if (size < 2) return 0;
    // The first two bytes choose the cuts: every step-th position from the
    // offset.
    const std::size_t step = 1 + data[0] % 16;
    const std::size_t offset = data[1] % 16;
    data += 2;
    size -= 2;
    std::vector<std::size_t> cuts;
    for (std::size_t at = offset; at < size; at += step) cuts.push_back(at);

    std::string wholeEvents;
    std::string piecesEvents;
    const auto whole = Decode(data, size, {}, wholeEvents);
    const auto pieces = Decode(data, size, cuts, piecesEvents);
    if (whole != pieces || wholeEvents != piecesEvents) {
        Fail(kTarget, "decoding in pieces (every %zu bytes from %zu) differs from decoding whole",
             step, offset);
    }

    std::vector<unsigned char> escaped(size * 2);
    escaped.resize(varnox::serial::net::EscapeData(data, size, escaped.data()));
    std::string events;
    const auto back = Decode(escaped.data(), escaped.size(), cuts, events);
    if (!events.empty() || back != std::vector<unsigned char>(data, data + size)) {
        Fail(kTarget, "escaped data does not decode back to itself (%zu bytes)", size);
    }
    return 0;
}
