// COMPort's read-ahead, reads and writes against the fake layer.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/COMPort.h"
#include "tests/support/FakeSerialLayer.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

using Messages = std::vector<std::string>;

// Each test starts on port 1 already opened, with the call log emptied so Calls() and Ops() hold
// only what the test itself causes. The trace is attached only after Open, so Open's own entry
// never shows.
class ReadWriteTest : public ::testing::Test {
protected:
    // Members are built in declaration order: fake_, then scoped_ from it, then trace_, and port_
    // last, so Open runs after the others exist. Destruction runs the other way, so port_ goes
    // before the fake.
    ReadWriteTest() : scoped_(fake_) {
        EXPECT_TRUE(port_.Open(1));
        port_.DebugStream = trace_.Stream();
        fake_.ClearCalls();
    }
    // Destroying port_ closes it, and Close writes a trace entry; with the stream cleared here,
    // that entry goes nowhere.
    ~ReadWriteTest() override { port_.DebugStream = nullptr; }

    // Puts `bytes` into the read-ahead the way the library does: by a poll.
    void Hold(const std::string& bytes) {
        fake_.QueueRead(bytes);
        // With an empty read-ahead, DataAvailable pulls everything queued into it in one read of
        // up to 4096 bytes, so the count check holds only for shorter inputs. ClearCalls then
        // drops the poll's three calls.
        ASSERT_TRUE(port_.DataAvailable());
        ASSERT_EQ(port_.BufferedCount, bytes.size());
        fake_.ClearCalls();
    }

    // Copies exactly BufferedCount bytes, so NULs inside the held bytes survive and whatever lies
    // past the count is ignored.
    std::string Held() const { return std::string(port_.ReceiveBuffer, port_.BufferedCount); }

    FakeSerialLayer fake_;
    ScopedLayer scoped_;
    TraceCapture trace_;
    COMPort port_;
};

TEST_F(ReadWriteTest, PollFetchesEverythingWithoutWaiting) {
    fake_.QueueRead("I07\r");
    // Presetting ErrorState to 9 shows that a poll which fetches bytes resets it to 0.
    port_.ErrorState = 9;
    EXPECT_TRUE(port_.DataAvailable());
    EXPECT_EQ(Held(), "I07\r");
    EXPECT_EQ(port_.ErrorState, 0);
    // No-wait set, one read of the whole buffer, waiting set back.
    ASSERT_EQ(fake_.Ops(), (std::vector<Op>{Op::kSetTimeouts, Op::kRead, Op::kSetTimeouts}));
    EXPECT_EQ(fake_.Calls()[0].timeouts.readInterval, serial::Timeouts::kNoWait);
    // The read asks for the read-ahead's full 4096 bytes, not the 4 queued; 100 is the waiting
    // interval Open sets.
    EXPECT_EQ(fake_.Calls()[1].count, 4096u);
    EXPECT_EQ(fake_.Calls()[2].timeouts.readInterval, 100u);
}

// With bytes already held, DataAvailable answers from the read-ahead alone: no timeout change, no
// read, and ErrorState keeps its 8 because this path does not reset it.
TEST_F(ReadWriteTest, PollWithBytesHeldTouchesNothing) {
    Hold("ab");
    port_.ErrorState = 8;
    EXPECT_TRUE(port_.DataAvailable());
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_EQ(port_.ErrorState, 8);
}

// Nothing arriving is not an error: the poll returns false, clears ErrorState and writes no trace,
// and its last call puts back the 100 interval for later waiting reads.
TEST_F(ReadWriteTest, EmptyPollClearsErrorStateAndKeepsTheWaitingSet) {
    port_.ErrorState = 7;
    EXPECT_FALSE(port_.DataAvailable());
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_EQ(fake_.Calls().back().op, Op::kSetTimeouts);
    EXPECT_EQ(fake_.Calls().back().timeouts.readInterval, 100u);
    EXPECT_TRUE(trace_.Messages().empty());
}

// Bytes are queued but the next read fails, so nothing reaches the read-ahead; 7 is the state
// whose text is "Error reading data from the port".
TEST_F(ReadWriteTest, FailedPollTracesAndHoldsNothing) {
    fake_.QueueRead("zz");
    fake_.FailNext(Op::kRead);
    port_.ErrorState = 0;
    EXPECT_FALSE(port_.DataAvailable());
    EXPECT_EQ(port_.BufferedCount, 0u);
    EXPECT_EQ(port_.ErrorState, 7);
    EXPECT_EQ(trace_.Messages(), Messages{"COMPort::DataAvailable: Cannot read the port"});
}

// The five held bytes come out one per call with no device traffic. Once the read-ahead is empty,
// Read asks the device for exactly 1 byte rather than refilling the 4096-byte buffer.
TEST_F(ReadWriteTest, ReadCharServesHeldBytesThenTheDevice) {
    Hold("12345");
    for (char expected : std::string("12345")) {
        char c = 0;
        ASSERT_TRUE(port_.Read(c));
        EXPECT_EQ(c, expected);
    }
    EXPECT_TRUE(fake_.Calls().empty());
    fake_.QueueRead("6");
    char c = 0;
    ASSERT_TRUE(port_.Read(c));
    EXPECT_EQ(c, '6');
    ASSERT_EQ(fake_.Ops(), std::vector<Op>{Op::kRead});
    EXPECT_EQ(fake_.Calls()[0].count, 1u);
}

// An empty device (a read that returns 0 bytes) and a failing read both leave out unchanged, set 7
// and empty the read-ahead; only the trace text tells them apart.
TEST_F(ReadWriteTest, ReadCharFailures) {
    struct {
        bool deviceFails;
        const char* message;
    } const cases[] = {
        {false, "COMPort::Read-char: Less than 1 byte read from the port"},
        {true, "COMPort::Read-char: Cannot read the port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.deviceFails) fake_.FailNext(Op::kRead);
        char out = 'q';
        EXPECT_FALSE(port_.Read(out));
        EXPECT_EQ(out, 'q');
        EXPECT_EQ(port_.ErrorState, 7);
        EXPECT_EQ(port_.BufferedCount, 0u);
        EXPECT_EQ(trace_.Messages().back(), c.message);
    }
}

// Expected outcome of Read(buffer, count), where count goes in as wanted and comes back as the
// number delivered.
struct ArrayCase {
    const char* name;
    std::string held;    // in the read-ahead before the call
    std::string device;  // queued at the device
    unsigned long wanted;
    std::string delivered;
    // Bytes never asked of the device stay queued there and are not checked here.
    std::string heldAfter;
    std::vector<std::uint32_t> deviceReads;  // sizes asked of the device
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArrayCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadArray : public ReadWriteTest, public ::testing::WithParamInterface<ArrayCase> {};

// Held bytes go out first, and the device is asked only for wanted minus held. In MoreThanHeld,
// 'a' is held and 3 are wanted, so one read of 2 brings 'bc', delivering 'abc' while 'def' stays
// queued.
TEST_P(ReadArray, ServesHeldBytesFirstAndReadsOnlyWhatIsStillWanted) {
    const ArrayCase& c = GetParam();
    if (!c.held.empty()) Hold(c.held);
    fake_.QueueRead(c.device);
    char buffer[16];
    // The '#' fill gives the terminator check meaning; every case delivers at most 15 bytes, so
    // buffer[count] stays inside the 16.
    std::memset(buffer, '#', sizeof buffer);
    unsigned long count = c.wanted;

    ASSERT_TRUE(port_.Read(buffer, count));
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_EQ(count, c.delivered.size());
    EXPECT_EQ(std::string(buffer, count), c.delivered);
    // Read stores a NUL after the delivered bytes, so a caller's buffer needs room for count plus
    // one.
    EXPECT_EQ(buffer[count], '\0');
    EXPECT_EQ(Held(), c.heldAfter);
    std::vector<std::uint32_t> reads;
    // After Hold's ClearCalls the array read causes only device reads, so collecting every call's
    // count lists the sizes asked.
    for (const Call& call : fake_.Calls()) reads.push_back(call.count);
    EXPECT_EQ(reads, c.deviceReads);
}

// ZeroWanted reads nothing even with bytes queued, and ExactlyHeld never touches 'xyz'.
// NothingComes and MoreThanHeldShortDevice show that a short device read still succeeds, with
// count cut to what came.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArray,
    ::testing::Values(ArrayCase{"ZeroWanted", "", "abc", 0, "", "", {}},
                      ArrayCase{"ZeroWantedWithHeld", "ab", "", 0, "", "ab", {}},
                      ArrayCase{"FewerThanHeld", "abcde", "", 3, "abc", "de", {}},
                      ArrayCase{"ExactlyHeld", "abc", "xyz", 3, "abc", "", {}},
                      ArrayCase{"MoreThanHeld", "a", "bcdef", 3, "abc", "", {2}},
                      ArrayCase{"MoreThanHeldShortDevice", "a", "b", 3, "ab", "", {2}},
                      ArrayCase{"NothingHeld", "", "abcdef", 4, "abcd", "", {4}},
                      ArrayCase{"NothingComes", "", "", 3, "", "", {3}},
                      ArrayCase{"NulAndHighBytes",
                                "",
                                std::string("\0\xff\r\n", 4),
                                4,
                                std::string("\0\xff\r\n", 4),
                                "",
                                {4}}),
    [](const ::testing::TestParamInfo<ArrayCase>& param) { return param.param.name; });

// A failed device read delivers nothing, not even the bytes held before it:
// the first part of a reply lost in its middle is no answer.
TEST_F(ReadWriteTest, FailedReadArrayDeliversNothing) {
    // deviceRead is wanted minus held: with 8 bytes held and 9 wanted, the device is asked for 1.
    const struct {
        const char* name;
        std::string held;
        unsigned long wanted;
        std::uint32_t deviceRead;  // bytes asked of the device
    } cases[] = {
        {"nothing held", "", 3, 3},
        {"one byte held", "1", 3, 2},
        {"all but one held", "N1234567", 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each earlier case ends with the read-ahead empty, so Hold starts from a clean buffer.
        if (!c.held.empty()) Hold(c.held);
        // Counting entries before the call lets the check below demand exactly one new entry.
        const std::size_t traced = trace_.Messages().size();
        fake_.ClearCalls();
        fake_.FailNext(Op::kRead);
        // 'unset' shows the held bytes are not copied into the buffer either; the failure discards
        // them and returns count 0.
        char buffer[16] = "unset";
        unsigned long count = c.wanted;
        EXPECT_FALSE(port_.Read(buffer, count));
        EXPECT_EQ(count, 0u);
        EXPECT_STREQ(buffer, "unset");
        EXPECT_EQ(port_.ErrorState, 7);
        EXPECT_EQ(port_.BufferedCount, 0u);
        ASSERT_EQ(fake_.Ops(), std::vector<Op>{Op::kRead});
        EXPECT_EQ(fake_.Calls()[0].count, c.deviceRead);
        const Messages messages = trace_.Messages();
        EXPECT_EQ(messages.size(), traced + 1);
        EXPECT_EQ(messages.back(), "COMPort::Read-array: Cannot read the port");
    }
}

// A null buffer zeroes count and sets 7 but leaves the held 'ab' in place, and a null write sets
// 8; neither reaches the device.
TEST_F(ReadWriteTest, NullBuffersAreRefusedWithoutTouchingTheDevice) {
    Hold("ab");
    unsigned long count = 1;
    EXPECT_FALSE(port_.Read(nullptr, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(port_.ErrorState, 7);
    EXPECT_EQ(Held(), "ab");  // nothing taken
    EXPECT_FALSE(port_.Write(nullptr, 3));
    EXPECT_EQ(port_.ErrorState, 8);
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_EQ(trace_.Messages(), (Messages{"COMPort::Read-array: No buffer given",
                                           "COMPort::Write-array: No data given"}));
}

// Asking for 8192 is cut to the read-ahead's 4096: one device read of 4096 delivers that many, the
// terminator lands at index 4096, and the other 904 queued bytes stay at the device.
TEST_F(ReadWriteTest, ReadArrayAboveTheBufferIsServedAsAFullBuffer) {
    static char buffer[8193];
    fake_.QueueRead(std::string(5000, 'z'));
    unsigned long count = 8192;
    ASSERT_TRUE(port_.Read(buffer, count));
    EXPECT_EQ(count, 4096u);
    EXPECT_EQ(fake_.Calls().back().count, 4096u);
    EXPECT_EQ(buffer[4096], '\0');
    EXPECT_EQ(port_.BufferedCount, 0u);
}

TEST_F(ReadWriteTest, WritesSendAndReportFailures) {
    EXPECT_TRUE(port_.Write('i'));
    EXPECT_TRUE(port_.Write("1F", 2));
    // An empty array write succeeds and sends nothing, so the device has seen exactly 'i1F'.
    EXPECT_TRUE(port_.Write("", 0));
    EXPECT_EQ(fake_.Written(), "i1F");
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_TRUE(trace_.Messages().empty());

    // A refused write sets 8 and a short one sets 9 ("Wrong data amount written to the port"); the
    // short-write trace gives both counts, e.g. 3 of 5.
    struct {
        const char* name;
        bool fail;
        std::uint32_t shortCount;
        bool array;
        std::int32_t errorState;
        const char* message;
    } const cases[] = {
        {"char fails", true, 0, false, 8, "COMPort::Write-char: Cannot write the port"},
        {"char short", false, 0, false, 9,
         "COMPort::Write-char: 0 bytes instead of 1 written to the port"},
        {"array fails", true, 0, true, 8, "COMPort::Write-array: Cannot write the port"},
        {"array short", false, 3, true, 9,
         "COMPort::Write-array: 3 bytes instead of 5 written to the port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fail)
            fake_.FailNext(Op::kWrite);
        else
            fake_.ShortWriteNext(c.shortCount);
        // The condition picks the char or the array overload of Write.
        EXPECT_FALSE(c.array ? port_.Write("hello", 5) : port_.Write('x'));
        EXPECT_EQ(port_.ErrorState, c.errorState);
        EXPECT_EQ(trace_.Messages().back(), c.message);
    }
}

// Writing neither consumes nor clears held bytes, so bytes read before a command stay available
// after it.
TEST_F(ReadWriteTest, WritesLeaveTheReadAheadAlone) {
    Hold("keep");
    EXPECT_TRUE(port_.Write('x'));
    EXPECT_TRUE(port_.Write("yz", 2));
    EXPECT_EQ(Held(), "keep");
}

// On a closed object the poll tries its no-wait timeout set, its read and its restoring timeout
// set, and each one fails and traces. The char read then fails with 7 and the write with 8; the
// close entry comes first because the stream was attached before Close.
TEST_F(ReadWriteTest, ClosedObjectFailsEveryDeviceAccess) {
    ASSERT_TRUE(port_.Close());
    fake_.ClearCalls();
    EXPECT_FALSE(port_.DataAvailable());
    char c;
    EXPECT_FALSE(port_.Read(c));
    EXPECT_EQ(port_.ErrorState, 7);
    EXPECT_FALSE(port_.Write('x'));
    EXPECT_EQ(port_.ErrorState, 8);
    EXPECT_EQ(trace_.Messages(), (Messages{"COMPort::Close: Port has been closed",
                                           "COMPort::ResetCommTimeout: Cannot set the port timing",
                                           "COMPort::DataAvailable: Cannot read the port",
                                           "COMPort::SetCommTimeout: Cannot set the port timing",
                                           "COMPort::Read-char: Cannot read the port",
                                           "COMPort::Write-char: Cannot write the port"}));
}

}  // namespace
}  // namespace varnox::test
