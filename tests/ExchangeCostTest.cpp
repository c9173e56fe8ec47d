// What an exchange costs in system calls, counted, never timed: the module
// functions through the POSIX layer on a pseudo-terminal, the test playing
// the module on the master side. The kernel counts the read() and write()
// calls of each thread (/proc/self/task/TID/io), so the module's own calls
// in its thread do not mix in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "device/VARNOX.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/PseudoTerminal.h"

namespace varnox::test {
namespace {

constexpr unsigned kCom = 7;
constexpr std::uint16_t kSlot = 2;

struct Calls {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

std::string TaskFile(pid_t thread, const char* name) {
    return "/proc/self/task/" + std::to_string(thread) + "/" + name;
}

// False when the kernel keeps no such count. One read() takes the counts as
// they were before that read().
bool CountCalls(pid_t thread, Calls& calls) {
    const int fd = ::open(TaskFile(thread, "io").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* reads = std::strstr(text, "syscr:");
    const char* writes = std::strstr(text, "syscw:");
    if (reads == nullptr || writes == nullptr) return false;
    calls.reads = std::strtoull(reads + 6, nullptr, 10);
    calls.writes = std::strtoull(writes + 6, nullptr, 10);
    return true;
}

// The read() and write() calls `body` makes in this thread: the counts
// around it, less the one read() of taking the first count.
template <class Body>
Calls CallsOf(Body body) {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    Calls before;
    Calls after;
    const bool counted = CountCalls(self, before);
    body();
    if (!counted || !CountCalls(self, after)) {
        ADD_FAILURE() << "the read and write counts of this thread cannot be read";
        return Calls{};
    }
    return Calls{after.reads - before.reads - 1, after.writes - before.writes};
}

// The scheduler state of a thread: 'R' running, 'S' asleep in a wait.
char ThreadState(pid_t thread) {
    std::ifstream in(TaskFile(thread, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');  // the name may hold blanks
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

pid_t ThisThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class ExchangeCostTest : public ::testing::Test {
protected:
    ExchangeCostTest() : pty_(kCom) { ResetLibrary(); }
    ~ExchangeCostTest() override { ResetLibrary(); }
    void SetUp() override {
        Calls probe;
        if (!CountCalls(ThisThread(), probe)) {
            GTEST_SKIP() << "this kernel keeps no per-thread read and write counts";
        }
        ASSERT_EQ(VARNOX_OPEN(kCom, kSlot), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(kSlot);
    }

    // Waits (generously: the machine may be busy) until the slave's input
    // holds `count` bytes, without taking them.
    bool WaitUntilWaiting(std::size_t count) {
        const int slave = pty_.OpenSlave();
        if (slave < 0) return false;
        int queued = -1;
        for (int i = 0; i < 10000; ++i) {
            if (::ioctl(slave, FIONREAD, &queued) != 0 || queued >= static_cast<int>(count)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(slave);
        return queued == static_cast<int>(count);
    }

    PseudoTerminal pty_;
};

struct Query {
    const char* name;
    std::string command;
    std::string reply;
    std::string value;
};

void PrintTo(const Query& q, std::ostream* os) {
    *os << q.name;
}

const Query kQueries[] = {
    {"GetInput", "i\r", "I07\r", "7"},
    {"ProdId", "P\r", "P" + std::string(255, 'x') + "\r", std::string(255, 'x') + "\r"},
};

std::int32_t RunQuery(const Query& q, std::string& value) {
    if (q.command == "i\r") {
        std::uint16_t state = 0xFFFF;
        const std::int32_t result = VARNOX_GETINPUT(&state, kSlot);
        value = std::to_string(state);
        return result;
    }
    char text[257] = {};
    const std::int32_t result = VARNOX_PROD_ID(text, kSlot);
    value = text;
    return result;
}

class ExchangeCalls : public ExchangeCostTest, public ::testing::WithParamInterface<Query> {};

// The frame is two writes (letter and CR) and two reads (reply letter, then
// the rest). The answer comes only once the caller sleeps in its wait: a
// read tried right after the command went out would find nothing and be a
// third read.
TEST_P(ExchangeCalls, WaitsForTheAnswerBeforeItReads) {
    const Query& q = GetParam();
    const pid_t caller = ThisThread();
    bool answered = false;
    std::thread module([&] {
        if (pty_.ReadFromMaster(q.command.size(), 10000) != q.command) return;
        for (int i = 0; i < 10000 && ThreadState(caller) != 'S'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        answered = pty_.WriteFromMaster(q.reply);
    });
    std::int32_t result = 0;
    std::string value;
    const Calls calls = CallsOf([&] { result = RunQuery(q, value); });
    module.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(result, VARNOX_OK);
    EXPECT_EQ(value, q.value);
    EXPECT_EQ(calls.writes, 2u);
    EXPECT_EQ(calls.reads, 2u);
}

// An answer that is already waiting when the command goes out (the module
// answered early, or sent it on its own) is still taken, with the same
// reads.
TEST_P(ExchangeCalls, TakesAnAnswerAlreadyWaiting) {
    const Query& q = GetParam();
    ASSERT_TRUE(pty_.WriteFromMaster(q.reply));
    ASSERT_TRUE(WaitUntilWaiting(q.reply.size()));
    std::int32_t result = 0;
    std::string value;
    const Calls calls = CallsOf([&] { result = RunQuery(q, value); });
    EXPECT_EQ(result, VARNOX_OK);
    EXPECT_EQ(value, q.value);
    EXPECT_EQ(calls.writes, 2u);
    EXPECT_EQ(calls.reads, 2u);
    EXPECT_EQ(pty_.ReadFromMaster(q.command.size(), 10000), q.command);
}

INSTANTIATE_TEST_SUITE_P(EachQuery, ExchangeCalls, ::testing::ValuesIn(kQueries),
                         [](const ::testing::TestParamInfo<Query>& param) {
                             return std::string(param.param.name);
                         });

// The idle loop polls a hundred times a second: an empty poll is one read
// and nothing else, also right after a command went out.
TEST_F(ExchangeCostTest, AnEmptyPollIsOneRead) {
    ASSERT_EQ(VARNOX_AUTOINPUT(kSlot), VARNOX_OK);
    for (int i = 0; i < 2; ++i) {
        std::uint16_t state = 0xFFFF;
        std::int32_t result = 0;
        const Calls calls = CallsOf([&] { result = VARNOX_CHECKINPUT(&state, kSlot); });
        EXPECT_EQ(result, VARNOX_NO_DATA);
        EXPECT_EQ(calls.reads, 1u) << "poll " << i;
        EXPECT_EQ(calls.writes, 0u) << "poll " << i;
    }
}

// A report that came on its own is collected from what the empty-poll read
// fetched: one read for the whole report.
TEST_F(ExchangeCostTest, AWaitingReportIsOneRead) {
    ASSERT_TRUE(pty_.WriteFromMaster("I15\r"));
    ASSERT_TRUE(WaitUntilWaiting(4));
    std::uint16_t state = 0xFFFF;
    std::int32_t result = 0;
    const Calls calls = CallsOf([&] { result = VARNOX_CHECKINPUT(&state, kSlot); });
    EXPECT_EQ(result, VARNOX_OK);
    EXPECT_EQ(state, 0x15);
    EXPECT_EQ(calls.reads, 1u);
}

}  // namespace
}  // namespace varnox::test
