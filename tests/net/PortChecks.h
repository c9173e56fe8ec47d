// Checks a network port shares with every other port, whatever serves it:
// the bytes come back as sent, and the read time-outs keep their meaning.
#ifndef VARNOX_TESTS_NET_PORTCHECKS_H
#define VARNOX_TESTS_NET_PORTCHECKS_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "serial/COMPort.h"
#include "tests/support/Elapsed.h"

namespace varnox::test {

// Far beyond any scheduling delay; a hang is far beyond it too.
inline constexpr long long kHangMs = 15000;

// Writes `sent` to a port whose far end echoes and returns what came back.
// Short reads are time-outs between bytes, which a loaded machine may cause;
// only the bytes matter.
inline std::string EchoedBack(COMPort& port, const std::string& sent) {
    EXPECT_TRUE(port.Write(sent.data(), static_cast<unsigned>(sent.size()))) << port.ErrorMessage();
    std::string got;
    const auto start = Clock::now();
    while (got.size() < sent.size() && MsSince(start) < kHangMs) {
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
    auto start = Clock::now();
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_LT(MsSince(start), 1000);

    ASSERT_TRUE(port.SetCommTimeout());
    count = 3;
    start = Clock::now();
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_GE(MsSince(start), 400);
    EXPECT_LT(MsSince(start), kHangMs);
}

}  // namespace varnox::test

#endif
