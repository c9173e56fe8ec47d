// The module functions through the POSIX layer on a real pseudo-terminal,
// the test playing the module on the master side: null output pointers, a
// module that hangs up in the middle of its reply, and a tty without modem
// lines.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "device/PortTable.h"
#include "device/VARNOX.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

constexpr unsigned kCom = 6;
constexpr std::uint16_t kSlot = 3;

class PtyDeviceTest : public ::testing::Test {
protected:
    PtyDeviceTest() : pty_(kCom) { ResetLibrary(); }
    ~PtyDeviceTest() override { ResetLibrary(); }
    void SetUp() override {
        ASSERT_EQ(VARNOX_OPEN(kCom, kSlot), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(kSlot);
    }

    PseudoTerminal pty_;
};

// What a call hands back, as text, and whether it stayed untouched.
struct Result {
    std::int32_t code;
    std::string value;
    bool untouched;
};

enum class Fn { kGetInput, kGetOutput, kFwVer, kProdNo, kFwDate, kProdId, kCheckInput };

Result Call(Fn fn, bool nullOutput) {
    constexpr std::uint16_t kSentinel16 = 0xBEEF;
    constexpr std::uint32_t kSentinel32 = 0xDEADBEEF;
    std::uint16_t v16 = kSentinel16;
    std::uint32_t v32 = kSentinel32;
    char text[300];
    std::memset(text, '#', sizeof text);
    text[sizeof text - 1] = '\0';
    const std::string untouchedText = text;
    std::uint16_t* p16 = nullOutput ? nullptr : &v16;
    std::uint32_t* p32 = nullOutput ? nullptr : &v32;
    char* pText = nullOutput ? nullptr : text;
    std::int32_t code = 0;
    switch (fn) {
        case Fn::kGetInput: code = VARNOX_GETINPUT(p16, kSlot); break;
        case Fn::kGetOutput: code = VARNOX_GETOUTPUT(p16, kSlot); break;
        case Fn::kFwVer: code = VARNOX_FW_VER(p16, kSlot); break;
        case Fn::kProdNo: code = VARNOX_PROD_NO(p32, kSlot); break;
        case Fn::kFwDate: code = VARNOX_FW_DATE(pText, kSlot); break;
        case Fn::kProdId: code = VARNOX_PROD_ID(pText, kSlot); break;
        case Fn::kCheckInput: code = VARNOX_CHECKINPUT(p16, kSlot); break;
    }
    switch (fn) {
        case Fn::kProdNo: return {code, std::to_string(v32), v32 == kSentinel32};
        case Fn::kFwDate:
        case Fn::kProdId: return {code, text, text == untouchedText};
        default: return {code, std::to_string(v16), v16 == kSentinel16};
    }
}

// The command a query sends; CHECKINPUT sends none.
std::string Command(Fn fn) {
    switch (fn) {
        case Fn::kGetInput: return "i\r";
        case Fn::kGetOutput: return "O\r";
        case Fn::kFwVer: return "V\r";
        case Fn::kProdNo: return "N\r";
        case Fn::kFwDate: return "D\r";
        case Fn::kProdId: return "P\r";
        case Fn::kCheckInput: return "";
    }
    return "";
}

struct FnCase {
    const char* name;
    Fn fn;
    std::string reply;  // a complete answer
    std::string value;  // what it gives
    std::string cut;    // the same answer cut short by a hang-up
};

void PrintTo(const FnCase& c, std::ostream* os) {
    *os << c.name;
}

const FnCase kFunctions[] = {
    {"GetInput", Fn::kGetInput, "I05\r", "5", "I1"},
    {"GetOutput", Fn::kGetOutput, "O1A\r", "26", "O1"},
    {"FwVer", Fn::kFwVer, "V011E\r", "286", "V01"},
    {"ProdNo", Fn::kProdNo, "N00ABCDEF\r", "11259375", "N12"},
    {"FwDate", Fn::kFwDate, "DSep 05 2017\r", "Sep 05 2017\r", "DSep 0"},
    {"ProdId", Fn::kProdId, "PI/O module\r", "I/O module\r", "PI/O mo"},
    {"CheckInput", Fn::kCheckInput, "I03\r", "3", "I1"},
};

std::string CaseName(const ::testing::TestParamInfo<FnCase>& param) {
    return param.param.name;
}

// Waits until the slave's input queue holds `count` bytes: 0 once the
// library has read what was sent (a hang-up flushes what is still queued, so
// the part of the answer must be taken first).
bool WaitUntilQueued(const PseudoTerminal& pty, int count) {
    const int slave = pty.OpenSlave();
    if (slave < 0) return false;
    bool reached = false;
    for (int i = 0; i < 2000 && !reached; ++i) {
        int queued = -1;
        reached = ::ioctl(slave, FIONREAD, &queued) == 0 && queued == count;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(slave);
    return reached;
}

// Waits until the library has read what was just sent, while it waits for
// more: the bytes show in the slave's input queue and leave it again. The
// library may take them before they can be seen there; then 20 ms are
// allowed for that, well within the 100 ms it waits for a next byte.
void WaitUntilTaken(const PseudoTerminal& pty) {
    const int slave = pty.OpenSlave();
    if (slave < 0) return;
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    for (;;) {
        int queued = -1;
        if (::ioctl(slave, FIONREAD, &queued) != 0) break;
        if (queued > 0) {
            seen = true;
        } else if (seen ||
                   std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::close(slave);
}

class PtyNullOutput : public PtyDeviceTest, public ::testing::WithParamInterface<FnCase> {};

// The answer is already waiting: a null pointer is refused before anything
// is sent or read, so no call crashes after the module has answered.
TEST_P(PtyNullOutput, IsRefusedBeforeAnythingGoesOnTheLine) {
    const FnCase& c = GetParam();
    ASSERT_TRUE(pty_.WriteFromMaster(c.reply));
    ASSERT_TRUE(WaitUntilQueued(pty_, static_cast<int>(c.reply.size())));
    const Result refused = Call(c.fn, true);
    EXPECT_EQ(refused.code, VARNOX_ERROR_WRONG_ARGUMENT);
    EXPECT_EQ(VARNOX_STATE(kSlot), VARNOX_ERROR_WRONG_ARGUMENT);
    EXPECT_EQ(pty_.ReadFromMaster(1, 100), "") << "a command went out";
    EXPECT_EQ(device::PortTable(kSlot).BufferedCount, 0u) << "the answer was read";

    // The answer is still there for a call that can take it.
    const Result taken = Call(c.fn, false);
    EXPECT_EQ(taken.code, VARNOX_OK);
    EXPECT_EQ(taken.value, c.value);
    EXPECT_EQ(pty_.ReadFromMaster(Command(c.fn).size() + 1, 200), Command(c.fn));
}

INSTANTIATE_TEST_SUITE_P(EachFunction, PtyNullOutput, ::testing::ValuesIn(kFunctions), CaseName);

class PtyHangUpMidReply : public PtyDeviceTest, public ::testing::WithParamInterface<FnCase> {};

// The module sends the first part of its answer and hangs up while the
// library waits for the rest: the call fails with its receive code, never
// with a value made of that part.
TEST_P(PtyHangUpMidReply, FailsWithTheReceiveCode) {
    const FnCase& c = GetParam();
    if (c.fn == Fn::kCheckInput) {
        // The report part is there before the poll.
        ASSERT_TRUE(pty_.WriteFromMaster(c.cut));
        ASSERT_TRUE(WaitUntilQueued(pty_, static_cast<int>(c.cut.size())));
    }
    std::thread module([this, &c] {
        const std::string command = Command(c.fn);
        if (pty_.ReadFromMaster(command.size(), 2000) != command) return;
        if (c.fn != Fn::kCheckInput) pty_.WriteFromMaster(c.cut);
        WaitUntilTaken(pty_);
        pty_.CloseMaster();
    });
    const auto start = std::chrono::steady_clock::now();
    const Result result = Call(c.fn, false);
    module.join();
    EXPECT_EQ(result.code, VARNOX_ERROR_RECEIVE) << "value " << result.value;
    EXPECT_TRUE(result.untouched) << result.value;
    EXPECT_EQ(VARNOX_STATE(kSlot), VARNOX_ERROR_RECEIVE);
    EXPECT_EQ(VARNOX_IO_STATE(kSlot), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(VARNOX_CLOSE(kSlot), VARNOX_OK);
}

INSTANTIATE_TEST_SUITE_P(EachFunction, PtyHangUpMidReply, ::testing::ValuesIn(kFunctions),
                         CaseName);

// A tty that refuses the modem ioctls and is no pty slave: /dev/ptmx. It
// opens and closes like any port, as often as wanted; before, the open
// failed after the device was held and every close then failed too.
TEST(PtyWithoutModemLines, OpensAndClosesLikeAnyPort) {
    ResetLibrary();
    PseudoTerminal dir(kCom);
    const std::string link = dir.DeviceDir() + "/COM" + std::to_string(kCom + 1);
    ASSERT_EQ(::symlink("/dev/ptmx", link.c_str()), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(VARNOX_OPEN(kCom + 1, kSlot), VARNOX_OK);
        EXPECT_EQ(VARNOX_IO_STATE(kSlot), 0) << VARNOX_IO_ERRORMESSAGE(kSlot);
        EXPECT_EQ(VARNOX_SETOUTPUT(5, kSlot), VARNOX_OK);
        EXPECT_EQ(VARNOX_CLOSE(kSlot), VARNOX_OK);
        EXPECT_EQ(VARNOX_IO_STATE(kSlot), 0) << VARNOX_IO_ERRORMESSAGE(kSlot);
    }
    EXPECT_EQ(VARNOX_CLOSE(kSlot), VARNOX_ERROR_CLOSE);
    EXPECT_EQ(VARNOX_IO_STATE(kSlot), 1);
    ::unlink(link.c_str());
    ResetLibrary();
}

}  // namespace
}  // namespace varnox::test
