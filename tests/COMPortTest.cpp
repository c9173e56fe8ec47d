// COMPort against the scriptable fake layer: configuration, control lines,
// status, purge, close, error texts and the trace entries of every path.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/COMPort.h"
#include "tests/support/FakeSerialLayer.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

using serial::Escape;
using Messages = std::vector<std::string>;

// The port starts closed and the trace is attached from construction, so the entries Open writes
// are captured.
class COMPortTest : public ::testing::Test {
protected:
    COMPortTest() : scoped_(fake_) { port_.DebugStream = trace_.Stream(); }
    ~COMPortTest() override { port_.DebugStream = nullptr; }

    // Lists the escape kinds sent, in call order, skipping every other kind of call.
    std::vector<Escape> Escapes() const {
        std::vector<Escape> escapes;
        for (const Call& call : fake_.Calls()) {
            if (call.op == Op::kEscape) escapes.push_back(call.escape);
        }
        return escapes;
    }

    // Opens COM3 and forgets its calls, so later Ops() checks see only the step under test.
    void OpenPort() {
        ASSERT_TRUE(port_.Open(3));
        fake_.ClearCalls();
    }

    FakeSerialLayer fake_;
    ScopedLayer scoped_;
    TraceCapture trace_;
    COMPort port_;
};

// A fresh object holds no handle and reports state 1, whose text says the port was never opened.
TEST_F(COMPortTest, ConstructedClosed) {
    COMPort fresh;
    EXPECT_EQ(fresh.DebugStream, nullptr);
    EXPECT_EQ(fresh.PortHandle, serial::kInvalidHandle);
    EXPECT_EQ(fresh.ErrorState, 1);
    EXPECT_EQ(fresh.BufferedCount, 0u);
    EXPECT_STREQ(fresh.ErrorMessage(), "Port has not been opened yet");
}

// Open reads the line state, changes its own fields and writes it back. The fake returns reported
// on GetState and keeps what SetState sends in applied, so presetting fields that Open does not
// set shows they pass through unchanged.
TEST_F(COMPortTest, OpenConfiguresTheLineInOrder) {
    fake_.reported.binary = false;  // a field Open does not set must survive
    fake_.reported.native[0] = 0x5A;
    fake_.reported.native[127] = 0xA5;
    // A stale count shows that Open empties the read-ahead.
    port_.BufferedCount = 7;

    ASSERT_TRUE(port_.Open(3));

    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_EQ(port_.BufferedCount, 0u);
    EXPECT_NE(port_.PortHandle, serial::kInvalidHandle);
    // The device opens first, then state get and set, timeouts and purge, and finally RTS is
    // lowered and DTR raised.
    EXPECT_EQ(fake_.Ops(),
              (std::vector<Op>{Op::kOpen, Op::kGetState, Op::kSetState, Op::kSetTimeouts,
                               Op::kPurge, Op::kEscape, Op::kEscape}));
    // The escaped literal is the device path with two backslashes, a dot and a backslash before
    // COM3.
    EXPECT_EQ(fake_.Calls()[0].text, "\\\\.\\COM3");
    EXPECT_EQ(Escapes(), (std::vector<Escape>{Escape::kClearRts, Escape::kSetDtr}));

    // Calls()[3] is the timeout set, fourth in the order above; all three read values are 100, and
    // both write values are 0.
    const serial::Timeouts& t = fake_.Calls()[3].timeouts;
    EXPECT_EQ(t.readInterval, 100u);
    EXPECT_EQ(t.readTotalMultiplier, 100u);
    EXPECT_EQ(t.readTotalConstant, 100u);
    EXPECT_EQ(t.writeTotalMultiplier, 0u);
    EXPECT_EQ(t.writeTotalConstant, 0u);

    // applied holds a value only once SetState has reached the fake.
    ASSERT_TRUE(fake_.applied.has_value());
    const serial::LineSettings& s = *fake_.applied;
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.parity, serial::Parity::kEven);
    EXPECT_EQ(s.stopBits, serial::StopBits::kOne);
    EXPECT_TRUE(s.parityCheck);
    EXPECT_FALSE(s.ctsOutFlow);
    EXPECT_FALSE(s.dsrOutFlow);
    EXPECT_EQ(s.dtrControl, serial::LineControl::kDisable);
    EXPECT_EQ(s.rtsControl, serial::LineControl::kDisable);
    EXPECT_FALSE(s.dsrSensitivity);
    EXPECT_TRUE(s.txContinueOnXoff);
    EXPECT_FALSE(s.xonXoffOut);
    EXPECT_FALSE(s.xonXoffIn);
    EXPECT_FALSE(s.replaceParityErrors);
    EXPECT_FALSE(s.discardNul);
    EXPECT_FALSE(s.abortOnError);
    // 13 is the carriage return that ends the replies.
    EXPECT_EQ(s.eventChar, 13);
    EXPECT_FALSE(s.binary);
    EXPECT_EQ(s.native[0], 0x5A);
    EXPECT_EQ(s.native[127], 0xA5);

    EXPECT_EQ(trace_.Messages(), Messages{"COMPort::Open: Port \\\\.\\COM3 has been opened"});
}

// The number goes into the name in plain decimal with no padding, from 0 up to 65535. A second
// object can hold another name while port_ holds COM65535.
TEST_F(COMPortTest, OpenFormsTheNameForAnyNumber) {
    ASSERT_TRUE(port_.Open(65535));
    EXPECT_EQ(fake_.Calls()[0].text, "\\\\.\\COM65535");
    fake_.ClearCalls();
    COMPort other;
    ASSERT_TRUE(other.Open(0));
    EXPECT_EQ(fake_.Calls()[0].text, "\\\\.\\COM0");
}

// One failing step of Open: op fails on its nth call, and held says whether the device was already
// open when that step failed.
struct OpenFailure {
    const char* name;
    Op op;
    int nth;  // which call of op fails
    std::int32_t errorState;
    Messages trace;  // after the "has been opened" entry, when held
    bool held;
};

// The entry Open writes as soon as the device itself opens, ahead of any later step that fails.
const char kOpened[] = "COMPort::Open: Port \\\\.\\COM3 has been opened";

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class COMPortOpenFailure : public COMPortTest, public ::testing::WithParamInterface<OpenFailure> {};

// ErrorState names the failing step: 2 for the open, 3 get state, 4 set state, 5 timeouts, 6 purge
// and 10 control lines. Any step after the device open leaves the handle held.
TEST_P(COMPortOpenFailure, ReportsTheStepAndKeepsTheDevice) {
    const OpenFailure& c = GetParam();
    fake_.FailNext(c.op, c.nth);

    EXPECT_FALSE(port_.Open(3));
    EXPECT_EQ(port_.ErrorState, c.errorState);
    Messages expected = c.trace;
    // In held cases the 'has been opened' entry comes first, because the device open succeeded
    // before the step failed.
    if (c.held) expected.insert(expected.begin(), kOpened);
    EXPECT_EQ(trace_.Messages(), expected);
    EXPECT_EQ(port_.PortHandle != serial::kInvalidHandle, c.held);

    // A held device blocks the next Open until Close releases it.
    if (c.held) {
        EXPECT_FALSE(port_.Open(3));
        EXPECT_EQ(port_.ErrorState, 2);
        EXPECT_EQ(trace_.Messages().back(), "COMPort::Open: The port is already open");
        EXPECT_TRUE(port_.Close());
    }
    // With the failures cleared, the same object opens again, so a failed Open leaves nothing that
    // blocks a retry.
    fake_.ClearFailures();
    EXPECT_TRUE(port_.Open(3));
}

// The timeout, purge and control-line steps each trace twice, the helper's own entry and then
// Open's. Dtr fails the second escape, after RTS was already lowered.
INSTANTIATE_TEST_SUITE_P(
    EachStep, COMPortOpenFailure,
    ::testing::Values(
        OpenFailure{
            "Device", Op::kOpen, 1, 2, {"COMPort::Open: Cannot open the port \\\\.\\COM3"}, false},
        OpenFailure{
            "GetState", Op::kGetState, 1, 3, {"COMPort::Open: Cannot get the port state"}, true},
        OpenFailure{
            "SetState", Op::kSetState, 1, 4, {"COMPort::Open: Cannot set the port state"}, true},
        OpenFailure{"Timeouts",
                    Op::kSetTimeouts,
                    1,
                    5,
                    {"COMPort::SetCommTimeout: Cannot set the port timing",
                     "COMPort::Open: Cannot set the port timing"},
                    true},
        OpenFailure{
            "Purge",
            Op::kPurge,
            1,
            6,
            {"COMPort::Purge: Cannot purge the port", "COMPort::Open: Cannot purge the port"},
            true},
        OpenFailure{"Rts",
                    Op::kEscape,
                    1,
                    10,
                    {"COMPort::Control: Error setting the control lines of the port",
                     "COMPort::Open: Error setting the control lines of the port"},
                    true},
        OpenFailure{"Dtr",
                    Op::kEscape,
                    2,
                    10,
                    {"COMPort::Control: Error setting the control lines of the port",
                     "COMPort::Open: Error setting the control lines of the port"},
                    true}),
    [](const ::testing::TestParamInfo<OpenFailure>& param) { return param.param.name; });

// A second Open, even of another number, fails with 2 before any device call, and the held port
// keeps working.
TEST_F(COMPortTest, SecondOpenLeavesTheHeldDeviceUntouched) {
    OpenPort();
    EXPECT_FALSE(port_.Open(4));
    EXPECT_EQ(port_.ErrorState, 2);
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_TRUE(port_.Write('x'));
    EXPECT_EQ(trace_.Messages().back(), "COMPort::Open: The port is already open");
}

// Close lowers RTS, then DTR, then releases the device, and leaves ErrorState 0.
TEST_F(COMPortTest, CloseLowersRtsThenDtrAndReleases) {
    OpenPort();
    EXPECT_TRUE(port_.Close());
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_STREQ(port_.ErrorMessage(), "No error");
    EXPECT_EQ(port_.PortHandle, serial::kInvalidHandle);
    EXPECT_EQ(fake_.Ops(), (std::vector<Op>{Op::kEscape, Op::kEscape, Op::kClose}));
    EXPECT_EQ(Escapes(), (std::vector<Escape>{Escape::kClearRts, Escape::kClearDtr}));
    EXPECT_EQ(trace_.Messages().back(), "COMPort::Close: Port has been closed");
}

// Without a handle, Close fails with 1 and makes no device call.
TEST_F(COMPortTest, CloseWithoutDeviceFails) {
    EXPECT_FALSE(port_.Close());
    EXPECT_EQ(port_.ErrorState, 1);
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_EQ(trace_.Messages(), Messages{"COMPort::Close: Port handle is invalid"});
}

// Even when the release is refused, Close gives up the handle and leaves ErrorState at 0, so the
// port opens again. The failure shows only in the result and the trace.
TEST_F(COMPortTest, RefusedReleaseStillGivesUpTheHandle) {
    OpenPort();
    fake_.FailNext(Op::kClose);
    EXPECT_FALSE(port_.Close());
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_EQ(port_.PortHandle, serial::kInvalidHandle);
    EXPECT_EQ(trace_.Messages().back(), "COMPort::Close: Cannot close the port");
    EXPECT_TRUE(port_.Open(3));
}

// A device whose lines cannot be lowered is released all the same: no port
// may become impossible to close.
struct CloseFailure {
    // Which close steps fail, the escapes then expected in order, and the ErrorState and trace
    // entries that follow.
    const char* name;
    bool failRts;
    bool failDtr;
    bool failRelease;
    std::vector<Escape> escapes;  // tried, in order
    std::int32_t errorState;
    Messages trace;
};

void PrintTo(const CloseFailure& c, std::ostream* os) {
    *os << c.name;
}

class COMPortCloseFailure : public COMPortTest,
                            public ::testing::WithParamInterface<CloseFailure> {};

// Whatever fails, Close still ends with the release call and gives up the handle; a line failure
// sets 10, and the close entry still follows.
TEST_P(COMPortCloseFailure, ReleasesTheDeviceAllTheSame) {
    const CloseFailure& c = GetParam();
    OpenPort();
    if (c.failRts) fake_.FailEscape(Escape::kClearRts);
    if (c.failDtr) fake_.FailEscape(Escape::kClearDtr);
    if (c.failRelease) fake_.FailNext(Op::kClose);
    const std::size_t before = trace_.Messages().size();

    EXPECT_FALSE(port_.Close());
    EXPECT_EQ(port_.ErrorState, c.errorState);
    EXPECT_EQ(port_.PortHandle, serial::kInvalidHandle);
    EXPECT_EQ(Escapes(), c.escapes);
    EXPECT_EQ(fake_.Ops().back(), Op::kClose);
    EXPECT_FALSE(fake_.Held("\\\\.\\COM3"));
    const Messages all = trace_.Messages();
    // Only entries written by this Close are compared.
    EXPECT_EQ(Messages(all.begin() + static_cast<long>(before), all.end()), c.trace);

    // Nothing is held any more, and the device opens again.
    fake_.ClearCalls();
    // A second Close finds no handle: state 1 and no device call.
    EXPECT_FALSE(port_.Close());
    EXPECT_EQ(port_.ErrorState, 1);
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_TRUE(port_.Open(3));
}

const char kControlError[] = "COMPort::Control: Error setting the control lines of the port";

// In Rts, a failed RTS skips the DTR step but not the release. In LinesAndRelease the 10 from the
// line failure stays after the release also fails, while Release alone leaves 0.
INSTANTIATE_TEST_SUITE_P(
    EachStep, COMPortCloseFailure,
    ::testing::Values(CloseFailure{"Rts",
                                   true,
                                   false,
                                   false,
                                   {Escape::kClearRts},
                                   10,
                                   {kControlError, "COMPort::Close: Port has been closed"}},
                      CloseFailure{"Dtr",
                                   false,
                                   true,
                                   false,
                                   {Escape::kClearRts, Escape::kClearDtr},
                                   10,
                                   {kControlError, "COMPort::Close: Port has been closed"}},
                      CloseFailure{"Release",
                                   false,
                                   false,
                                   true,
                                   {Escape::kClearRts, Escape::kClearDtr},
                                   0,
                                   {"COMPort::Close: Cannot close the port"}},
                      CloseFailure{"LinesAndRelease",
                                   false,
                                   true,
                                   true,
                                   {Escape::kClearRts, Escape::kClearDtr},
                                   10,
                                   {kControlError, "COMPort::Close: Cannot close the port"}}),
    [](const ::testing::TestParamInfo<CloseFailure>& param) { return param.param.name; });

// Close leaves held bytes in place, so Read still serves them from the closed object.
TEST_F(COMPortTest, CloseLeavesTheReadAheadAlone) {
    OpenPort();
    fake_.QueueRead("abc");
    ASSERT_TRUE(port_.DataAvailable());
    ASSERT_TRUE(port_.Close());
    EXPECT_EQ(port_.BufferedCount, 3u);
    // Held bytes are still handed out on the closed object.
    char c = 0;
    EXPECT_TRUE(port_.Read(c));
    EXPECT_EQ(c, 'a');
}

// An object that goes out of scope closes itself. A never-opened one traces the invalid handle; an
// opened one traces the close and releases COM5. Attaching the stream after Open captures only the
// close entry.
TEST_F(COMPortTest, DestructionCloses) {
    TraceCapture trace;
    {
        COMPort never;
        never.DebugStream = trace.Stream();
    }
    EXPECT_EQ(trace.Messages(), Messages{"COMPort::Close: Port handle is invalid"});

    TraceCapture openTrace;
    {
        COMPort open;
        ASSERT_TRUE(open.Open(5));
        open.DebugStream = openTrace.Stream();
    }
    EXPECT_EQ(openTrace.Messages(), Messages{"COMPort::Close: Port has been closed"});
    EXPECT_FALSE(fake_.Held("\\\\.\\COM5"));
}

// Purge empties the read-ahead even when it fails for lack of a device (state 6). On an open port
// it also drops bytes still waiting at the device, here 'more'.
TEST_F(COMPortTest, PurgeEmptiesTheReadAheadEitherWay) {
    port_.BufferedCount = 5;
    EXPECT_FALSE(port_.Purge());
    EXPECT_EQ(port_.ErrorState, 6);
    EXPECT_EQ(port_.BufferedCount, 0u);
    EXPECT_EQ(trace_.Messages(), Messages{"COMPort::Purge: Cannot purge the port"});

    OpenPort();
    fake_.QueueRead("xyz");
    ASSERT_TRUE(port_.DataAvailable());
    fake_.QueueRead("more");
    EXPECT_TRUE(port_.Purge());
    EXPECT_EQ(port_.ErrorState, 0);
    EXPECT_EQ(port_.BufferedCount, 0u);
    EXPECT_TRUE(fake_.Pending().empty());
}

// The arguments given to Control and the two escapes expected, RTS first.
struct ControlCase {
    bool dtr;
    bool rts;
    Escape first;
    Escape second;
};

// Control takes DTR first among its arguments but sets RTS first on the line; each success resets
// a stale ErrorState of 7 to 0.
TEST_F(COMPortTest, ControlSetsRtsBeforeDtr) {
    OpenPort();
    const ControlCase cases[] = {
        {true, true, Escape::kSetRts, Escape::kSetDtr},
        {true, false, Escape::kClearRts, Escape::kSetDtr},
        {false, true, Escape::kSetRts, Escape::kClearDtr},
        {false, false, Escape::kClearRts, Escape::kClearDtr},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "dtr=" << c.dtr << " rts=" << c.rts);
        fake_.ClearCalls();
        port_.ErrorState = 7;
        EXPECT_TRUE(port_.Control(c.dtr, c.rts));
        EXPECT_EQ(port_.ErrorState, 0);
        EXPECT_EQ(Escapes(), (std::vector<Escape>{c.first, c.second}));
    }
}

// A failed RTS step stops Control before DTR is tried; a failed DTR step gives the same 10.
TEST_F(COMPortTest, ControlStopsWhenRtsFails) {
    OpenPort();
    fake_.FailEscape(Escape::kSetRts);
    EXPECT_FALSE(port_.Control(true, true));
    EXPECT_EQ(port_.ErrorState, 10);
    EXPECT_EQ(Escapes(), std::vector<Escape>{Escape::kSetRts});
    EXPECT_EQ(trace_.Messages().back(),
              "COMPort::Control: Error setting the control lines of the port");

    fake_.FailEscape(Escape::kSetDtr);
    EXPECT_FALSE(port_.Control(true, true));
    EXPECT_EQ(port_.ErrorState, 10);
}

// Status reads the modem bits: 0x10 is CTS, 0x20 DSR, 0x40 RI and 0x80 DCD, and the low four bits
// are ignored. Each output starts as the opposite of its expected value, so each one must be
// written.
TEST_F(COMPortTest, StatusDecodesEachLine) {
    OpenPort();
    struct {
        std::uint32_t bits;
        bool cts, dsr, ri, dcd;
    } const cases[] = {
        {0x00, false, false, false, false}, {0x10, true, false, false, false},
        {0x20, false, true, false, false},  {0x40, false, false, true, false},
        {0x80, false, false, false, true},  {0xFF, true, true, true, true},
        {0x0F, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits=" << c.bits);
        fake_.SetModemBits(c.bits);
        bool cts = !c.cts, dsr = !c.dsr, ri = !c.ri, dcd = !c.dcd;
        port_.ErrorState = 7;
        ASSERT_TRUE(port_.Status(cts, dsr, ri, dcd));
        EXPECT_EQ(port_.ErrorState, 0);
        EXPECT_EQ(cts, c.cts);
        EXPECT_EQ(dsr, c.dsr);
        EXPECT_EQ(ri, c.ri);
        EXPECT_EQ(dcd, c.dcd);
    }
}

// On a port never opened, Status fails with 11 and leaves all four outputs as they were.
TEST_F(COMPortTest, FailedStatusWritesNoOutput) {
    bool cts = true, dsr = false, ri = true, dcd = false;
    EXPECT_FALSE(port_.Status(cts, dsr, ri, dcd));
    EXPECT_EQ(port_.ErrorState, 11);
    EXPECT_TRUE(cts);
    EXPECT_FALSE(dsr);
    EXPECT_TRUE(ri);
    EXPECT_FALSE(dcd);
    EXPECT_EQ(trace_.Messages(),
              Messages{"COMPort::Status: Error reading the status lines of the port"});
}

// The timeout helpers trace a failure but leave ErrorState alone, so callers such as Open set
// their own code (5). ResetCommTimeout sets the no-wait interval with a zero read multiplier and
// constant.
TEST_F(COMPortTest, TimeoutMethodsTraceButKeepErrorState) {
    port_.ErrorState = 4;
    EXPECT_FALSE(port_.SetCommTimeout());
    EXPECT_FALSE(port_.ResetCommTimeout());
    EXPECT_EQ(port_.ErrorState, 4);
    EXPECT_EQ(trace_.Messages(),
              (Messages{"COMPort::SetCommTimeout: Cannot set the port timing",
                        "COMPort::ResetCommTimeout: Cannot set the port timing"}));

    OpenPort();
    EXPECT_TRUE(port_.ResetCommTimeout());
    const serial::Timeouts& t = fake_.Calls().back().timeouts;
    EXPECT_EQ(t.readInterval, serial::Timeouts::kNoWait);
    EXPECT_EQ(t.readTotalMultiplier, 0u);
    EXPECT_EQ(t.readTotalConstant, 0u);
}

// ErrorMessage picks one of twelve texts by ErrorState 0 to 11; every other value tried, negative
// or too large, gives 'Unknown error'.
TEST_F(COMPortTest, ErrorMessageTexts) {
    const char* const expected[] = {
        "No error",
        "Port has not been opened yet",
        "Cannot open the port",
        "Cannot get the state of the port",
        "Cannot set the state of the port",
        "Cannot set the timeouts for the port",
        "Cannot clear the port",
        "Error reading data from the port",
        "Error writing data to the port",
        "Wrong data amount written to the port",
        "Error setting the control lines of the port",
        "Error reading the status lines of the port",
    };
    for (std::int32_t value = 0; value < 12; ++value) {
        port_.ErrorState = value;
        EXPECT_STREQ(port_.ErrorMessage(), expected[value]) << value;
    }
    for (std::int32_t outside : {12, -1, 1000, INT32_MIN}) {
        port_.ErrorState = outside;
        EXPECT_STREQ(port_.ErrorMessage(), "Unknown error") << outside;
    }
}

// With a null stream, Close, Purge and WriteDebugTime write nothing; trace_ was the stream before,
// so its empty text shows that no entry reached it.
TEST_F(COMPortTest, NothingIsWrittenWithoutATrace) {
    port_.DebugStream = nullptr;
    EXPECT_FALSE(port_.Close());
    EXPECT_FALSE(port_.Purge());
    port_.WriteDebugTime();
    EXPECT_TRUE(trace_.Text().empty());
}

}  // namespace
}  // namespace varnox::test
