// The module functions against the fake layer: bytes on the wire, the reply
// parsing table, the order of the tests, what is stored and what the caller
// gets, and the trace of failed exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "device/PortTable.h"
#include "device/Protocol.h"
#include "device/VARNOX.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

using Messages = std::vector<std::string>;

// One call of a query function, with its output as text ("" untouched).
struct Outcome {
    std::int32_t code;
    std::string value;
    // True when the output still holds its sentinel or its '#' fill, meaning the call wrote
    // nothing.
    bool untouched;
};

enum class Fn { kGetInput, kGetOutput, kFwVer, kProdNo, kFwDate, kProdId };

// Runs one query on the given port number with its output preset. It returns the code, the value
// as decimal or raw text, and whether the output was left alone. A real value equal to a sentinel
// would also read as untouched.
Outcome Query(Fn fn, std::uint16_t portNumber) {
    constexpr std::uint16_t kSentinel16 = 0xBEEF;
    constexpr std::uint32_t kSentinel32 = 0xDEADBEEF;
    std::uint16_t v16 = kSentinel16;
    std::uint32_t v32 = kSentinel32;
    // 300 bytes holds the longest reply text of 256 bytes plus a terminator; the '#' fill stops at
    // the final NUL.
    char text[300];
    std::memset(text, '#', sizeof text);
    text[sizeof text - 1] = '\0';
    const std::string untouchedText = text;
    std::int32_t code = 0;
    switch (fn) {
        case Fn::kGetInput: code = VARNOX_GETINPUT(&v16, portNumber); break;
        case Fn::kGetOutput: code = VARNOX_GETOUTPUT(&v16, portNumber); break;
        case Fn::kFwVer: code = VARNOX_FW_VER(&v16, portNumber); break;
        case Fn::kProdNo: code = VARNOX_PROD_NO(&v32, portNumber); break;
        case Fn::kFwDate: code = VARNOX_FW_DATE(text, portNumber); break;
        case Fn::kProdId: code = VARNOX_PROD_ID(text, portNumber); break;
    }
    switch (fn) {
        case Fn::kProdNo: return {code, std::to_string(v32), v32 == kSentinel32};
        case Fn::kFwDate:
        // Comparing the char array with the string stops at the array's first NUL, which is where
        // the delivered text ends.
        case Fn::kProdId: return {code, text, text == untouchedText};
        default: return {code, std::to_string(v16), v16 == kSentinel16};
    }
}

class DeviceTest : public LibraryTest {
protected:
    // Each test starts after VARNOX_OPEN(1, 0) has returned 0, with the call log emptied so that
    // Calls() and ReadSizes() show only the test's own traffic.
    void SetUp() override {
        ASSERT_EQ(VARNOX_OPEN(1, 0), 0);
        fake_.ClearCalls();
    }
    // Sizes of the device reads only, in order, skipping timeout changes and writes.
    std::vector<std::uint32_t> ReadSizes() const {
        std::vector<std::uint32_t> sizes;
        for (const Call& call : fake_.Calls()) {
            if (call.op == Op::kRead) sizes.push_back(call.count);
        }
        return sizes;
    }
};

// One reply case: the bytes queued at the device, the code and value expected, the bytes the call
// must send, and what must stay unread.
struct ReplyCase {
    const char* name;
    Fn fn;
    std::string reply;
    std::int32_t code;
    std::string value;  // when code is 0
    std::string sent;
    std::string left = "";  // bytes still waiting afterwards
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyParsing : public DeviceTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyParsing, GivesCodeAndValue) {
    const ReplyCase& c = GetParam();
    fake_.QueueRead(c.reply);
    // 77 is no code any call returns, so a matching VARNOX_STATE shows the call stored its own
    // code.
    device::PortState[0] = 77;
    const Outcome out = Query(c.fn, 0);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(VARNOX_STATE(0), c.code);
    if (c.code == 0) {
        EXPECT_EQ(out.value, c.value);
    } else {
        EXPECT_TRUE(out.untouched) << out.value;
    }
    EXPECT_EQ(fake_.Written(), c.sent);
    // Unread bytes may sit at the device or in port 0's read-ahead; joined, they must equal left.
    const std::string left = fake_.Pending() + std::string(device::PortTable(0).ReceiveBuffer,
                                                           device::PortTable(0).BufferedCount);
    EXPECT_EQ(left, c.left);
}

// 256 bytes is the most text FW_DATE and PROD_ID deliver; a longer reply leaves the rest unread.
const std::string k256(256, 'P');

// Numbers follow the letter in hex: 'I1F' gives 31 and 'N0012ABCD' gives 1223629. Input and output
// values above 31 give -9, as do missing digits; no reply gives -7 and a wrong letter -8. The
// input query sends lowercase 'i'. Text replies keep their CR, and a minus sign wraps in the
// unsigned type, so 'V-1' gives 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyParsing,
    ::testing::Values(
        ReplyCase{"InputMax", Fn::kGetInput, "I1F\r", 0, "31", "i\r"},
        ReplyCase{"InputSeven", Fn::kGetInput, "I07\r", 0, "7", "i\r"},
        ReplyCase{"InputLowerCase", Fn::kGetInput, "I1a\r", 0, "26", "i\r"},
        ReplyCase{"InputOneDigit", Fn::kGetInput, "I5\r", 0, "5", "i\r"},
        ReplyCase{"Input32", Fn::kGetInput, "I20\r", -9, "", "i\r"},
        ReplyCase{"InputBlanks", Fn::kGetInput, "I   ", -9, "", "i\r"},
        ReplyCase{"InputNoDigits", Fn::kGetInput, "IZZ\r", -9, "", "i\r"},
        ReplyCase{"InputLetterOnly", Fn::kGetInput, "I", -9, "", "i\r"},
        ReplyCase{"InputNothing", Fn::kGetInput, "", -7, "", "i\r"},
        ReplyCase{"InputWrongLetter", Fn::kGetInput, "O03\rI", -8, "", "i\r", "I"},
        ReplyCase{"InputExtraBytes", Fn::kGetInput, "I01\rI02\r", 0, "1", "i\r", "I02\r"},
        ReplyCase{"Output", Fn::kGetOutput, "O0A\r", 0, "10", "O\r"},
        ReplyCase{"OutputWrongLetter", Fn::kGetOutput, "I0A\r", -8, "", "O\r"},
        ReplyCase{"Version", Fn::kFwVer, "V011E\r", 0, "286", "V\r"},
        ReplyCase{"VersionMax", Fn::kFwVer, "VFFFF\r", 0, "65535", "V\r"},
        ReplyCase{"VersionTooWide", Fn::kFwVer, "V12345", -9, "", "V\r"},
        ReplyCase{"VersionNoDigits", Fn::kFwVer, "V----\r", -9, "", "V\r"},
        ReplyCase{"VersionLetterOnly", Fn::kFwVer, "V", -9, "", "V\r"},
        ReplyCase{"ProductNumber", Fn::kProdNo, "N0012ABCD\r", 0, "1223629", "N\r"},
        ReplyCase{"ProductNumberMax", Fn::kProdNo, "NFFFFFFFF\r", 0, "4294967295", "N\r"},
        ReplyCase{"ProductNumberTooWide", Fn::kProdNo, "N100000001", -9, "", "N\r"},
        ReplyCase{"ProductNumberLetterOnly", Fn::kProdNo, "N", -9, "", "N\r"},
        ReplyCase{"Date", Fn::kFwDate, "DSep 05 2017\r", 0, "Sep 05 2017\r", "D\r"},
        ReplyCase{"DateLetterOnly", Fn::kFwDate, "D", 0, "", "D\r"},
        ReplyCase{"DateWrongLetter", Fn::kFwDate, "Xabcdefghijkl", -8, "", "D\r"},
        ReplyCase{"DateStopsAtNul", Fn::kFwDate, std::string("Dab\0cd", 6), 0, "ab", "D\r"},
        ReplyCase{"Id", Fn::kProdId, "PI/O module\r", 0, "I/O module\r", "P\r"},
        ReplyCase{"IdExactly256", Fn::kProdId, "P" + k256, 0, k256, "P\r"},
        ReplyCase{"IdLonger", Fn::kProdId, "P" + k256 + "rest", 0, k256, "P\r", "rest"},
        // A sign, as sscanf's %hX and %X take it: minus negates in the
        // value's unsigned type.
        ReplyCase{"VersionMinusOne", Fn::kFwVer, "V-1\r", 0, "65535", "V\r"},
        ReplyCase{"VersionMinusFFFF", Fn::kFwVer, "V-FFFF", 0, "1", "V\r"},
        ReplyCase{"VersionMinusHexPrefix", Fn::kFwVer, "V-0x2\r", 0, "65534", "V\r"},
        ReplyCase{"VersionPlus", Fn::kFwVer, "V+11E\r", 0, "286", "V\r"},
        ReplyCase{"VersionMinusZero", Fn::kFwVer, "V-0\r", 0, "0", "V\r"},
        ReplyCase{"VersionBlankThenMinus", Fn::kFwVer, "V -1\r", 0, "65535", "V\r"},
        ReplyCase{"VersionTwoSigns", Fn::kFwVer, "V--1\r", -9, "", "V\r"},
        ReplyCase{"VersionSignThenBlank", Fn::kFwVer, "V- 1\r", -9, "", "V\r"},
        ReplyCase{"VersionSignOnly", Fn::kFwVer, "V-\r", -9, "", "V\r"},
        ReplyCase{"ProductNumberMinusOne", Fn::kProdNo, "N-1\r", 0, "4294967295", "N\r"},
        ReplyCase{"ProductNumberMinusMax", Fn::kProdNo, "N-FFFFFFFF", 0, "1", "N\r"},
        ReplyCase{"InputMinusOne", Fn::kGetInput, "I-1\r", -9, "", "i\r"},
        ReplyCase{"InputMinusZero", Fn::kGetInput, "I-0\r", 0, "0", "i\r"},
        ReplyCase{"InputPlus", Fn::kGetInput, "I+7\r", 0, "7", "i\r"},
        ReplyCase{"OutputMinusOne", Fn::kGetOutput, "O-1\r", -9, "", "O\r"}));

// The reply conversion on its own, for widths and signs a reply of its
// length cannot show.
TEST(ReplyNumber, ConvertsAsScanfHexDoes) {
    // width is the largest value the target holds. On failure value keeps its old contents.
    // Leading whitespace and an 0x prefix are skipped, leading zeros never count toward width, and
    // conversion stops at the first non-hex character, so '12zz' gives 0x12.
    const struct {
        const char* text;
        std::uint32_t width;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"1F", 0xFFFF, true, 0x1F},
        {"  \t\n1f\r", 0xFFFF, true, 0x1F},
        {"0x10", 0xFFFF, true, 0x10},
        {"0X10", 0xFFFF, true, 0x10},
        {"0xg", 0xFFFF, true, 0},  // the 0 before a prefix without digits
        {"-1", 0xFFFF, true, 0xFFFF},
        {"-1", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"-FFFF", 0xFFFF, true, 1},
        {"-FFFFFFFF", 0xFFFFFFFFu, true, 1},
        {"-0", 0xFFFF, true, 0},
        {"+FFFF", 0xFFFF, true, 0xFFFF},
        {"-0x1", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"FFFF", 0xFFFF, true, 0xFFFF},
        {"10000", 0xFFFF, false, 0},   // too wide for %hX
        {"-10000", 0xFFFF, false, 0},  // too wide, whatever the sign
        {"100000000", 0xFFFFFFFFu, false, 0},
        {"-100000000", 0xFFFFFFFFu, false, 0},
        {"00000000000000000000001", 0xFFFF, true, 1},  // zeros are not width
        {"FFFFFFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFFu, false, 0},
        {"", 0xFFFF, false, 0},
        {"-", 0xFFFF, false, 0},
        {"+-1", 0xFFFF, false, 0},
        {"- 1", 0xFFFF, false, 0},
        {"x1", 0xFFFF, false, 0},
        {"12zz", 0xFFFF, true, 0x12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" width " + std::to_string(c.width));
        std::uint32_t value = 0xA5A5A5A5u;
        EXPECT_EQ(device::ParseReplyNumber(c.text, c.width, value), c.ok);
        // 0xA5A5A5A5 marks a value the parser did not write.
        EXPECT_EQ(value, c.ok ? c.value : 0xA5A5A5A5u);
    }
}

// The reply is read as the letter (1 byte) and then the text (256). The text lands in the shared
// ReplyBuffer, terminated at index 256.
TEST_F(DeviceTest, ReplyTextEndsUpInTheSharedBuffer) {
    fake_.QueueRead("P" + k256);
    ASSERT_EQ(Query(Fn::kProdId, 0).code, 0);
    EXPECT_EQ(std::string(device::ReplyBuffer), k256);
    EXPECT_EQ(device::ReplyBuffer[256], '\0');
    EXPECT_EQ(ReadSizes(), (std::vector<std::uint32_t>{1, 256}));
}

// SETOUTPUT sends 'O', two uppercase hex digits and a CR, and waits for no reply; 26 becomes '1A'.
TEST_F(DeviceTest, SettingTheOutputSendsTwoDigitsAndReadsNothing) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0, "O00\r"}, {9, "O09\r"}, {26, "O1A\r"}, {31, "O1F\r"}};
    for (const auto& [state, wire] : cases) {
        fake_.ClearCalls();
        const std::string before = fake_.Written();
        EXPECT_EQ(VARNOX_SETOUTPUT(state, 0), 0);
        // Only the bytes past the earlier length belong to this call.
        EXPECT_EQ(fake_.Written().substr(before.size()), wire);
        EXPECT_TRUE(ReadSizes().empty());
    }
    // Values of 32 and above are refused with -9 before anything is written, and that code is
    // stored as the state.
    for (std::uint16_t bad : {32, 255, 65535}) {
        fake_.ClearCalls();
        EXPECT_EQ(VARNOX_SETOUTPUT(bad, 0), -9);
        EXPECT_EQ(VARNOX_STATE(0), -9);
        EXPECT_TRUE(fake_.Calls().empty());
    }
}

// The automatic input command goes out as uppercase 'I', unlike the lowercase 'i' of a single
// query.
TEST_F(DeviceTest, AutomaticInputSendsTheLetterAndReadsNothing) {
    EXPECT_EQ(VARNOX_AUTOINPUT(0), 0);
    EXPECT_EQ(fake_.Written(), "I\r");
    EXPECT_TRUE(ReadSizes().empty());
}

// Port numbers outside 0 to 7 give -1 from every function and VARNOX_NO_VALUE from the value
// functions. There is no device call and no output write, the queued reply stays unread, and the
// valid slots keep state 0.
TEST_F(DeviceTest, OutOfRangeSendsNothingAndStoresNothing) {
    std::uint16_t v16 = 5;
    std::uint32_t v32 = 5;
    char text[300] = "x";
    const std::vector<std::function<std::int32_t(std::uint16_t)>> calls = {
        [&](std::uint16_t p) { return VARNOX_GETINPUT(&v16, p); },
        [&](std::uint16_t p) { return VARNOX_GETOUTPUT(&v16, p); },
        [&](std::uint16_t p) { return VARNOX_CHECKINPUT(&v16, p); },
        [&](std::uint16_t p) { return VARNOX_FW_VER(&v16, p); },
        [&](std::uint16_t p) { return VARNOX_PROD_NO(&v32, p); },
        [&](std::uint16_t p) { return VARNOX_FW_DATE(text, p); },
        [&](std::uint16_t p) { return VARNOX_PROD_ID(text, p); },
        [](std::uint16_t p) { return VARNOX_AUTOINPUT(p); },
        [](std::uint16_t p) { return VARNOX_SETOUTPUT(1, p); },
    };
    fake_.QueueRead("I01\r");
    // 8 is the first number past the valid range, and 65535 the last a uint16_t holds.
    for (std::uint16_t p : {8, 65535}) {
        for (const auto& call : calls) EXPECT_EQ(call(p), -1) << p;
        EXPECT_EQ(VARNOX_RETINPUT(p), VARNOX_NO_VALUE);
        EXPECT_EQ(VARNOX_RETINPUTDATA(p), VARNOX_NO_VALUE);
        EXPECT_EQ(VARNOX_RETOUTPUT(p), VARNOX_NO_VALUE);
        EXPECT_EQ(VARNOX_STATE(p), -1);
    }
    EXPECT_TRUE(fake_.Calls().empty());
    EXPECT_EQ(v16, 5);
    EXPECT_EQ(v32, 5u);
    EXPECT_STREQ(text, "x");
    for (std::uint16_t slot = 0; slot < 8; ++slot) EXPECT_EQ(VARNOX_STATE(slot), 0);
}

// Slot 3 was never opened, but its debug file opens anyway. The query fails on its first write
// with -6 and IO state 8, and the poll fails as a read with -7 and IO state 7.
TEST_F(DeviceTest, NeverOpenedSlotFailsOnTheFirstWrite) {
    const std::string file = dir_.File("closed.txt");
    ASSERT_EQ(VARNOX_OPENDEBUGFILE(file.c_str(), 3), 0);
    const Outcome out = Query(Fn::kGetInput, 3);
    EXPECT_EQ(out.code, -6);
    EXPECT_TRUE(out.untouched);
    EXPECT_EQ(VARNOX_STATE(3), -6);
    EXPECT_EQ(VARNOX_IO_STATE(3), 8);
    // Polling a port that was never opened is a failed read, not a quiet line.
    std::uint16_t state = 9;
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 3), -7);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(VARNOX_STATE(3), -7);
    EXPECT_EQ(VARNOX_IO_STATE(3), 7);
    ASSERT_EQ(VARNOX_CLOSEDEBUGFILE(3), 0);
    const Messages messages = TraceMessages(ReadFile(file));
    // messages[0] is the file's opening entry. COMPort traces the write failure first, then
    // WriteCommand names the letter in hex and as a character.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "COMPort::Write-char: Cannot write the port");
    EXPECT_EQ(messages[2], "WriteCommand: Error sending command \\0x69='i'");
}

// A command goes out in three writes: the letter, the digits, then the CR. Failing each in turn
// gives -6 and one pair of entries each time. The short write sends 1 of its 2 digit bytes, giving
// IO state 9.
TEST_F(DeviceTest, EachWriteFailureHasItsOwnEntry) {
    const std::string file = dir_.File("write.txt");
    ASSERT_EQ(VARNOX_OPENDEBUGFILE(file.c_str(), 0), 0);
    // The three writes of 'O', "1F", CR; fail each in turn.
    for (int nth = 1; nth <= 3; ++nth) {
        fake_.FailNext(Op::kWrite, nth);
        EXPECT_EQ(VARNOX_SETOUTPUT(31, 0), -6);
        EXPECT_EQ(VARNOX_STATE(0), -6);
    }
    fake_.ShortWriteNext(1, 2);
    EXPECT_EQ(VARNOX_SETOUTPUT(31, 0), -6);
    EXPECT_EQ(VARNOX_IO_STATE(0), 9);
    ASSERT_EQ(VARNOX_CLOSEDEBUGFILE(0), 0);
    EXPECT_EQ(
        TraceMessages(ReadFile(file)),
        (Messages{
            "File opened by VARNOX_OpenDebugFile", "COMPort::Write-char: Cannot write the port",
            "WriteCommand: Error sending command \\0x4F='O'",
            "COMPort::Write-array: Cannot write the port", "WriteCommand: Error sending data 'O1F'",
            "COMPort::Write-char: Cannot write the port",
            "WriteCommand: Error sending the termination character 'O1F'",
            "COMPort::Write-array: 1 bytes instead of 2 written to the port",
            "WriteCommand: Error sending data 'O1F'", "File closed by VARNOX_CloseDebugFile"}));
}

// When no letter arrives, the trace shows '?' in its place; when the letter arrives but the text
// read fails, the trace names 'O'.
TEST_F(DeviceTest, FailedReadsAreTracedInOrder) {
    const std::string file = dir_.File("read.txt");
    ASSERT_EQ(VARNOX_OPENDEBUGFILE(file.c_str(), 0), 0);
    EXPECT_EQ(Query(Fn::kGetOutput, 0).code, -7);  // nothing comes
    fake_.QueueRead("O");
    fake_.FailNext(Op::kRead, 2);  // the letter comes, the text read fails
    EXPECT_EQ(Query(Fn::kGetOutput, 0).code, -7);
    ASSERT_EQ(VARNOX_CLOSEDEBUGFILE(0), 0);
    EXPECT_EQ(TraceMessages(ReadFile(file)),
              (Messages{"File opened by VARNOX_OpenDebugFile",
                        "COMPort::Read-char: Less than 1 byte read from the port",
                        "ReadCommand: Error receiving command \\0x3F='?'",
                        "COMPort::Read-array: Cannot read the port",
                        "ReadCommand: Error receiving data 'O'",
                        "File closed by VARNOX_CloseDebugFile"}));
}

// CHECKINPUT only polls and never writes; with nothing waiting it returns 1 and leaves state
// alone. Each call takes one queued report, so three reports need three calls.
TEST_F(DeviceTest, CheckInputCollectsReports) {
    std::uint16_t state = 99;
    fake_.ClearCalls();
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), 1);
    EXPECT_EQ(state, 99);
    EXPECT_EQ(fake_.Written(), "");

    fake_.QueueRead("I01\rI02\rI1F\r");
    for (std::uint16_t expected : {1, 2, 31}) {
        EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), 0);
        EXPECT_EQ(state, expected);
        EXPECT_EQ(VARNOX_STATE(0), 0);
    }
    // Once the reports are used up, 1 is stored as the state, with its own message.
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), 1);
    EXPECT_EQ(VARNOX_STATE(0), 1);
    EXPECT_STREQ(VARNOX_ERRORMESSAGE(0), "No data is available");
    EXPECT_EQ(fake_.Written(), "");
}

// A failed read gives -7 and IO state 7, unlike the 1 of a quiet line, and the next quiet poll
// clears the IO state again.
TEST_F(DeviceTest, CheckInputTellsADeviceThatCannotBeReadFromAQuietLine) {
    std::uint16_t state = 99;
    fake_.FailNext(Op::kRead);  // the adapter pulled out, say
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -7);
    EXPECT_EQ(VARNOX_IO_STATE(0), 7);
    EXPECT_EQ(state, 99);
    // Once the line reads again, a quiet one is no data, not the old error.
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), 1);
    EXPECT_EQ(VARNOX_IO_STATE(0), 0);
}

// Each rejected report is consumed and traced: an out-of-range number as four hex digits, a wrong
// letter by its code, text without digits as it came, and -1 in its 32-bit hex form.
TEST_F(DeviceTest, CheckInputTracesItsOwnFailures) {
    const std::string file = dir_.File("check.txt");
    ASSERT_EQ(VARNOX_OPENDEBUGFILE(file.c_str(), 0), 0);
    std::uint16_t state = 99;
    fake_.QueueRead("I20\rO03\rIZZ\rI-1\r");
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -9);
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -8);
    EXPECT_EQ(VARNOX_STATE(0), -8);
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -9);
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -9);  // -1 as %X reads it: out of range
    fake_.QueueRead("I");
    fake_.FailNext(Op::kRead, 2);  // poll fetches the letter, the text read fails
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), -7);
    EXPECT_EQ(state, 99);
    ASSERT_EQ(VARNOX_CLOSEDEBUGFILE(0), 0);
    EXPECT_EQ(
        TraceMessages(ReadFile(file)),
        (Messages{"File opened by VARNOX_OpenDebugFile",
                  "ReadCommand: Wrong argument received: 0020",
                  "ReadCommand: Wrong command received: \\0x4F='O'",
                  "ReadCommand: Wrong argument received: 'ZZ\r'",
                  "ReadCommand: Wrong argument received: FFFFFFFF",
                  "COMPort::Read-array: Cannot read the port",
                  "ReadCommand: Error receiving data 'I-1\r'",
                  "ReadCommand: Error receiving command", "File closed by VARNOX_CloseDebugFile"}));
}

// A null output pointer is refused before anything goes on the line or is
// read: the answer waiting stays for the next call.
struct NullCase {
    // call passes a null output; valid makes the same call with a real one and returns the value
    // as text.
    const char* name;
    std::function<std::int32_t()> call;
    std::function<std::int32_t(std::string&)> valid;  // the same with a pointer
    std::string waiting;
    std::string value;  // what the valid call then gets
};

void PrintTo(const NullCase& c, std::ostream* os) {
    *os << c.name;
}

class NullOutput : public DeviceTest, public ::testing::WithParamInterface<NullCase> {};

// The null check comes first: the code is stored, nothing is written or read, and the reply
// waiting at the device is still there for the valid call that follows.
TEST_P(NullOutput, IsRefusedBeforeAnythingIsSentOrRead) {
    const NullCase& c = GetParam();
    fake_.QueueRead(c.waiting);
    device::PortState[0] = 77;
    EXPECT_EQ(c.call(), VARNOX_ERROR_WRONG_ARGUMENT);
    EXPECT_EQ(VARNOX_STATE(0), VARNOX_ERROR_WRONG_ARGUMENT);
    EXPECT_STREQ(VARNOX_ERRORMESSAGE(0), "Wrong argument received");
    // gtest evaluates the streamed message only on failure, so front() is reached only when
    // Calls() is not empty.
    EXPECT_TRUE(fake_.Calls().empty()) << OpName(fake_.Calls().front().op);
    EXPECT_EQ(fake_.Pending(), c.waiting);

    std::string value;
    EXPECT_EQ(c.valid(value), VARNOX_OK);
    EXPECT_EQ(value, c.value);
}

// Runs a 16-bit query on port 0 and returns its code, with the value as decimal text.
std::int32_t With16(std::int32_t (*f)(std::uint16_t*, std::uint16_t), std::string& out) {
    std::uint16_t v = 0;
    const std::int32_t code = f(&v, 0);
    out = std::to_string(v);
    return code;
}

std::int32_t WithText(std::int32_t (*f)(char*, std::uint16_t), std::string& out) {
    // The zeroed array leaves out empty if the call writes nothing.
    char text[300] = {};
    const std::int32_t code = f(text, 0);
    out = text;
    return code;
}

// N00000012 is hex 12, so ProdNo expects 18.
INSTANTIATE_TEST_SUITE_P(
    EachFunction, NullOutput,
    ::testing::Values(
        NullCase{"GetInput", [] { return VARNOX_GETINPUT(nullptr, 0); },
                 [](std::string& v) { return With16(VARNOX_GETINPUT, v); }, "I05\r", "5"},
        NullCase{"GetOutput", [] { return VARNOX_GETOUTPUT(nullptr, 0); },
                 [](std::string& v) { return With16(VARNOX_GETOUTPUT, v); }, "O1A\r", "26"},
        NullCase{"FwVer", [] { return VARNOX_FW_VER(nullptr, 0); },
                 [](std::string& v) { return With16(VARNOX_FW_VER, v); }, "V011E\r", "286"},
        NullCase{"ProdNo", [] { return VARNOX_PROD_NO(nullptr, 0); },
                 [](std::string& v) {
                     std::uint32_t n = 0;
                     const std::int32_t code = VARNOX_PROD_NO(&n, 0);
                     v = std::to_string(n);
                     return code;
                 },
                 "N00000012\r", "18"},
        NullCase{"FwDate", [] { return VARNOX_FW_DATE(nullptr, 0); },
                 [](std::string& v) { return WithText(VARNOX_FW_DATE, v); }, "DSep 05 2017\r",
                 "Sep 05 2017\r"},
        NullCase{"ProdId", [] { return VARNOX_PROD_ID(nullptr, 0); },
                 [](std::string& v) { return WithText(VARNOX_PROD_ID, v); }, "PI/O\r", "I/O\r"},
        NullCase{"CheckInput", [] { return VARNOX_CHECKINPUT(nullptr, 0); },
                 [](std::string& v) { return With16(VARNOX_CHECKINPUT, v); }, "I03\r", "3"}),
    [](const ::testing::TestParamInfo<NullCase>& param) { return param.param.name; });

// The RET functions hand back the value itself and keep the code in VARNOX_STATE, returning
// VARNOX_NO_VALUE on failure. RETINPUTDATA with nothing waiting stores 1, RETINPUT with no reply
// -7, and RETOUTPUT given an 'I' reply -8.
TEST_F(DeviceTest, ValueFunctionsReturnTheStateOrNoValue) {
    fake_.QueueRead("I07\r");
    EXPECT_EQ(VARNOX_RETINPUT(0), 7);
    EXPECT_EQ(VARNOX_STATE(0), 0);
    fake_.QueueRead("O1C\r");
    EXPECT_EQ(VARNOX_RETOUTPUT(0), 28);
    fake_.QueueRead("I03\r");
    EXPECT_EQ(VARNOX_RETINPUTDATA(0), 3);

    EXPECT_EQ(VARNOX_RETINPUTDATA(0), VARNOX_NO_VALUE);
    EXPECT_EQ(VARNOX_STATE(0), 1);
    EXPECT_EQ(VARNOX_RETINPUT(0), VARNOX_NO_VALUE);
    EXPECT_EQ(VARNOX_STATE(0), -7);
    fake_.QueueRead("I40\r");
    EXPECT_EQ(VARNOX_RETOUTPUT(0), VARNOX_NO_VALUE);
    EXPECT_EQ(VARNOX_STATE(0), -8);
}

// Printable keeps space and '~', the ends of the printable range, and turns control characters,
// DEL and high bytes into '.', so a CR in a reply cannot split a trace line.
TEST(PrintableLetter, KeepsTraceLinesIntact) {
    EXPECT_EQ(device::Printable('O'), 'O');
    EXPECT_EQ(device::Printable(' '), ' ');
    EXPECT_EQ(device::Printable('~'), '~');
    for (char c : {'\0', '\r', '\n', '\x7f', '\x80', '\xff'}) EXPECT_EQ(device::Printable(c), '.');
}

}  // namespace
}  // namespace varnox::test
