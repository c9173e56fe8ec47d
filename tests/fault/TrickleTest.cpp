// A module that trickles one byte every 80 ms, inside the 100 ms the port
// allows between two bytes (with room for a writer that wakes a little late
// on a busy machine). A counted read of n bytes must keep
// extending with every byte and end either when n bytes came or at its
// total time-out of 100 * n + 100 ms after it began, whichever is first.
//
// The writer notes when each byte really went out, and the reading thread
// how long it waited on a run queue. A run in which the machine delayed the
// writer so much that two bytes lay close to 100 ms apart, or a byte lay
// close to the total deadline, or kept the reader from running long enough
// to see a byte that came after the deadline, proves nothing either way and
// is repeated; a clean run that ends wrongly fails at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "serial/COMPort.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/PseudoTerminal.h"

namespace varnox::test {
namespace {

constexpr unsigned kCom = 6;
constexpr long long kTrickleMs = 80;
constexpr unsigned long kWanted = 5;
constexpr long long kTotalMs = 100 * kWanted + 100;
// Write times closer than this to a limit cannot tell the outcome.
constexpr long long kGapLimitMs = 95;
constexpr long long kDeadlineMarginMs = 20;
// A reader kept from running longer than this may have seen a byte that came
// after the deadline, or missed a pause.
constexpr double kReaderDelayLimitMs = 30.0;
// Enough for a clean run even when most runs are spoilt by a busy machine;
// the first clean run ends the test.
constexpr int kAttempts = 20;

// Writes one byte every kTrickleMs, the first `delayMs` after `start`, on
// until a byte beyond the total deadline went out, whenever the read ends:
// the outcome is judged on the whole schedule. Notes each write's time
// after `start`.
class Trickle {
public:
    Trickle(PseudoTerminal& pty, Clock::time_point start, long long delayMs)
        : thread_([this, &pty, start, delayMs] {
              for (long long at = delayMs, i = 0; at < kTotalMs + 2 * kTrickleMs;
                   at += kTrickleMs, ++i) {
                  std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
                  const char byte = static_cast<char>('a' + i % 26);
                  if (!pty.WriteFromMaster(&byte, 1)) break;
                  times_.push_back(MsSince(start));
              }
          }) {}
    ~Trickle() { Finish(); }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    // Waits for the last byte; the write times are stable afterwards.
    const std::vector<long long>& Finish() {
        if (thread_.joinable()) thread_.join();
        return times_;
    }

private:
    std::vector<long long> times_;
    std::thread thread_;
};

struct Outcome {
    bool conclusive = false;
    unsigned long expectedCount = 0;
    long long expectedEndMs = 0;  // when the read should have ended
};

// What a correct read makes of the bytes written at `times` (ms after the
// read began).
Outcome Predict(const std::vector<long long>& times) {
    Outcome outcome;
    std::size_t before = 0;  // bytes written before the total deadline
    while (before < times.size() && times[before] < kTotalMs) ++before;
    const std::size_t taken = before < kWanted ? before : kWanted;
    for (std::size_t i = 1; i < taken; ++i) {
        if (times[i] - times[i - 1] > kGapLimitMs) return outcome;
    }
    if (taken == kWanted) {
        if (times[kWanted - 1] > kTotalMs - kDeadlineMarginMs) return outcome;
        outcome.expectedEndMs = times[kWanted - 1];
    } else {
        // The total ends the read only if no pause after the last byte did
        // first, and no byte came just around the deadline.
        if (taken > 0 && kTotalMs - times[taken - 1] > kGapLimitMs) return outcome;
        if (taken > 0 && times[taken - 1] > kTotalMs - kDeadlineMarginMs) return outcome;
        if (before < times.size() && times[before] < kTotalMs + kDeadlineMarginMs) return outcome;
        outcome.expectedEndMs = kTotalMs;
    }
    outcome.conclusive = true;
    outcome.expectedCount = taken;
    return outcome;
}

class TrickledRead : public ::testing::TestWithParam<long long> {};

TEST_P(TrickledRead, KeepsExtendingAndEndsAtCountOrTotalTimeout) {
    const long long delayMs = GetParam();
    PseudoTerminal pty(kCom);
    COMPort port;
    ASSERT_TRUE(port.Open(kCom)) << port.ErrorMessage();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_TRUE(port.Purge());
        char buffer[kWanted + 1];
        std::memset(buffer, 0, sizeof buffer);
        unsigned long count = kWanted;
        const double waitedBefore = ThreadRunQueueWaitMs();
        const auto start = Clock::now();
        Trickle trickle(pty, start, delayMs);
        const bool read = port.Read(buffer, count);
        const long long elapsed = MsSince(start);
        const double readerDelayMs = ThreadRunQueueWaitMs() - waitedBefore;
        const std::vector<long long>& times = trickle.Finish();
        ASSERT_TRUE(read) << port.ErrorMessage();

        const Outcome outcome = Predict(times);
        if (!outcome.conclusive) continue;
        // Unknown (no scheduler statistics) counts as a reader on time.
        if (waitedBefore >= 0 && readerDelayMs > kReaderDelayLimitMs) continue;
        // The read kept going while bytes came every 80 ms...
        EXPECT_EQ(count, outcome.expectedCount);
        EXPECT_EQ(std::strlen(buffer), count);
        EXPECT_EQ(std::string(buffer, count), std::string("abcde").substr(0, count));
        // ...and ended when the count or the total time was reached, not
        // before. Ending later shows in the count when bytes kept coming;
        // a read that has its count must not wait on for the total.
        EXPECT_GE(elapsed, outcome.expectedEndMs - 5);
        if (outcome.expectedCount == kWanted) {
            EXPECT_LT(elapsed, kTotalMs)
                << "the read had its " << kWanted << " bytes, yet waited for the total time-out";
        }
        EXPECT_LT(elapsed, outcome.expectedEndMs + 2000) << "the read did not end";
        return;
    }
    GTEST_SKIP() << "the machine was too busy to keep an 80 ms pace in " << kAttempts
                 << " attempts; run the test again on a quieter machine";
}

// 0: five bytes come in 320 ms, well before the 600 ms total; the read
// ends with the fifth. 480: bytes at 480 and 560 ms, the next would come
// at 640; the total ends the read at 600 ms with two, although bytes keep
// coming closer together than the 100 ms a pause may last. The deadline
// lies 40 ms from the bytes on either side of it.
std::string TrickleName(const ::testing::TestParamInfo<long long>& param) {
    return param.param == 0 ? "EndsWhenTheCountIsReached" : "EndsAtTheTotalTimeout";
}

INSTANTIATE_TEST_SUITE_P(Fault, TrickledRead, ::testing::Values(0LL, 480LL), TrickleName);

}  // namespace
}  // namespace varnox::test
