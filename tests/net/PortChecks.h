// Checks a network port shares with every other port, whatever serves it:
// the bytes come back as sent, and the read time-outs keep their meaning.
#ifndef VARNOX_TESTS_NET_PORTCHECKS_H
#define VARNOX_TESTS_NET_PORTCHECKS_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "serial/COMPort.h"

namespace varnox::test {

// Far beyond any scheduling delay; a hang is far beyond it too.
inline constexpr long long kNetHangMs = 15000;

inline long long NetMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Writes `sent` to a port whose far end echoes and returns what came back.
// Short reads are time-outs between bytes, which a loaded machine may cause;
// only the bytes matter.
inline std::string EchoedBack(COMPort& port, const std::string& sent) {
    EXPECT_TRUE(port.Write(sent.data(), static_cast<unsigned>(sent.size()))) << port.ErrorMessage();
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < sent.size() && NetMsSince(start) < kNetHangMs) {
        char buffer[4097];
        unsigned long count = sent.size() - got.size();
        if (!port.Read(buffer, count)) {
            ADD_FAILURE() << port.ErrorMessage();
            break;
        }
        got.append(buffer, count);
    }
    return got;
}

// On a line where nothing comes: the poll returns at once, a waiting read of
// 3 bytes after its total of 100 ms a byte plus 100, never earlier.
inline void ExpectQuietLineTimeouts(COMPort& port) {
    char buffer[8];
    ASSERT_TRUE(port.ResetCommTimeout());
    unsigned long count = 5;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_LT(NetMsSince(start), 1000);

    ASSERT_TRUE(port.SetCommTimeout());
    count = 3;
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_GE(NetMsSince(start), 400);
    EXPECT_LT(NetMsSince(start), kNetHangMs);
}

}  // namespace varnox::test

#endif
