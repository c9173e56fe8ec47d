// VARNOX-Test ending in unusual ways: standard input closed or empty, the
// terminal hanging up, Ctrl+C at the output-state prompt or while the
// library waits on the line. Each way out must
// end the program promptly, release the port and finish the trace file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/VARNOX.h"
#include "simulator/DeviceDirectory.h"
#include "simulator/SimulatorCore.h"
#include "tests/fault/ChildProgram.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

const char kEndNormal[] = "Communication port closed\nProgram finished\n";
const char kHint[] = "Press '?' for help\n";
// How long to wait for what takes milliseconds on an idle machine: only a
// failing test waits this long.
constexpr int kPatienceMs = 20000;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

class ProgramEndings : public ::testing::Test {
protected:
    ProgramEndings() { ResetLibrary(); }
    ~ProgramEndings() override { ResetLibrary(); }

    void SetUp() override {
        core_ = std::make_unique<sim::SimulatorCore>();
        core_->Start();
        ports_ = std::make_unique<sim::DeviceDirectory>(1, core_->SlavePath());
    }

    RunSetup Setup(const std::vector<std::string>& arguments) const {
        RunSetup setup;
        setup.argv = {VARNOX_TEST_PROGRAM};
        setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
        setup.workingDirectory = dir_.Path();
        setup.environment["VARNOX_DEVICE_DIR"] = ports_->Path();
        return setup;
    }

    std::vector<std::string> TraceMessagesOfRun() const {
        return TraceMessages(ReadFile(dir_.File("Debug.txt")));
    }

    // The trace ends as the library's unload ends it, with the port closed.
    void ExpectCompleteTrace() const {
        const std::vector<std::string> messages = TraceMessagesOfRun();
        ASSERT_FALSE(messages.empty()) << "no trace written";
        EXPECT_EQ(messages.back(), "File closed by VARNOX_CloseDebugFile");
        EXPECT_TRUE(Contains(messages, "COMPort::Close: Port has been closed"));
    }

    // The program let go of the device: not held exclusively any more, and
    // this process can open it at once.
    void ExpectPortReleased() const {
        const int fd = ::open(core_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        int exclusive = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "the device is still held exclusively";
        ::close(fd);
        const ScopedDeviceDir deviceDir(ports_->Path());
        EXPECT_EQ(VARNOX_OPEN(1, 0), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(0);
        EXPECT_EQ(VARNOX_CLOSE(0), VARNOX_OK);
    }

    TempDir dir_;
    std::unique_ptr<sim::SimulatorCore> core_;
    std::unique_ptr<sim::DeviceDirectory> ports_;
};

TEST_F(ProgramEndings, StandardInputClosedOrEmptyEndsNormally) {
    struct Case {
        const char* name;
        Streams streams;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"closed", Streams::kInputClosed, {"1"}},
        {"closed, traced", Streams::kInputClosed, {"1", "-D"}},
        {"at its end", Streams::kInputAtEnd, {"1"}},
        {"at its end, traced", Streams::kInputAtEnd, {"1", "-D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir_.File("Debug.txt").c_str());
        const std::uint64_t framesBefore = core_->Status().framesReceived;
        const ChildResult run = RunWithStreams(Setup(c.arguments), c.streams, 15000);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(EndsWith(run.output, kEndNormal)) << run.output;
        // No input means no key: nothing may reach the module.
        EXPECT_EQ(core_->Status().framesReceived, framesBefore);
        // The start-up wait is 500 ms; the rest is quick and never spins.
        EXPECT_LT(run.elapsedMs, 10000);
        EXPECT_LT(run.cpuSeconds, 1.0);
        if (c.arguments.size() > 1) ExpectCompleteTrace();
        ExpectPortReleased();
    }
}

// Without a standard output the messages must go nowhere, not to the
// module: the device would otherwise take the free descriptor 1.
TEST(ProgramWithoutOutput, MessagesNeverReachTheDevice) {
    for (const char* traced : {"", "-D"}) {
        SCOPED_TRACE(std::string("switches '") + traced + "'");
        TempDir dir;
        PseudoTerminal module(1);
        RunSetup setup;
        setup.argv = {VARNOX_TEST_PROGRAM, "1"};
        if (traced[0] != '\0') setup.argv.push_back(traced);
        setup.workingDirectory = dir.Path();
        setup.environment["VARNOX_DEVICE_DIR"] = module.DeviceDir();
        const ChildResult run = RunWithStreams(setup, Streams::kOutputClosed, 15000);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(module.ReadFromMaster(4096, 200), "");
        if (traced[0] != '\0') {
            // Nor into the trace file, the other candidate for descriptor 1.
            const std::string trace = ReadFile(dir.File("Debug.txt"));
            ASSERT_FALSE(TraceLines(trace).empty());
            EXPECT_EQ(TraceLines(trace)[0], "Debugging output file for PortNumber=0") << trace;
            const std::vector<std::string> messages = TraceMessages(trace);
            for (const std::string& message : messages) {
                EXPECT_EQ(message.find("<malformed"), std::string::npos) << trace;
            }
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), "File closed by VARNOX_CloseDebugFile");
        }
    }
}

TEST_F(ProgramEndings, TerminalGoingAwayEndsTheProgram) {
    for (const bool closeTerminal : {false, true}) {
        SCOPED_TRACE(closeTerminal ? "terminal closed" : "hang-up signal");
        ::unlink(dir_.File("Debug.txt").c_str());
        TerminalRun run(Setup({"1", "-D"}));
        ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs)) << run.Output();
        if (closeTerminal) {
            run.CloseMaster();
        } else {
            run.Signal(SIGHUP);
        }
        EXPECT_EQ(run.Wait(10000), 128 + SIGHUP);
        if (!closeTerminal) {
            EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
            EXPECT_EQ(run.Output().find(kEndNormal), std::string::npos);
        }
        ExpectCompleteTrace();
        ExpectPortReleased();
    }
}

TEST_F(ProgramEndings, CtrlCAtTheOutputPromptEndsWith130) {
    // With nothing typed yet, and with a number half typed: neither may be
    // taken as an output state. Ctrl+C sent the moment the prompt shows hits
    // the program between the prompt and its wait for the line; it must end
    // the wait all the same.
    struct Case {
        const char* typed;
        bool awaitLineMode;
    };
    const Case cases[] = {{"", true}, {"2", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed '") + c.typed + "'" + (c.awaitLineMode ? "" : ", at once"));
        ::unlink(dir_.File("Debug.txt").c_str());
        const std::uint64_t framesBefore = core_->Status().framesReceived;
        TerminalRun run(Setup({"1", "-D"}));
        ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs)) << run.Output();
        run.Send("O");
        ASSERT_TRUE(run.WaitFor("Enter new output state: ", kPatienceMs)) << run.Output();
        if (c.awaitLineMode) {
            const auto start = Clock::now();
            while ((run.Mode().c_lflag & ICANON) == 0 && MsSince(start) < kPatienceMs)
                ::usleep(1000);
            ASSERT_NE(run.Mode().c_lflag & ICANON, 0u) << "the prompt reads in line mode";
        }
        run.Send(c.typed);
        if (c.typed[0] != '\0') {
            ASSERT_TRUE(run.WaitFor(c.typed, kPatienceMs));  // echoed
        }
        run.Send("\x03");
        EXPECT_EQ(run.Wait(10000), 130);
        EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
        EXPECT_EQ(run.Output().find(kEndNormal), std::string::npos);
        EXPECT_EQ(core_->Status().framesReceived, framesBefore);
        ExpectCompleteTrace();
        ExpectPortReleased();
    }
}

// VARNOX-Test on COM1 with `module` as that port, working in `dir`.
RunSetup OnModule(const PseudoTerminal& module, const TempDir& dir, const char* switches) {
    RunSetup setup;
    setup.argv = {VARNOX_TEST_PROGRAM, "1", switches};
    setup.workingDirectory = dir.Path();
    setup.environment["VARNOX_DEVICE_DIR"] = module.DeviceDir();
    return setup;
}

// What /proc shows of the system call `pid` is in: its number and arguments.
std::string SystemCallOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line;
}

// True once `pid` waits in poll() on one descriptor without a time-out: the
// library's wait for a write to drain (the program's own waits always poll
// its signal pipe as well).
bool WaitsForWriteForEver(pid_t pid) {
    std::istringstream in(SystemCallOf(pid));
    std::string number, fds, count, timeout;
    in >> number >> fds >> count >> timeout;
    // The time-out -1 is an int: the kernel shows its 32 bits.
    return number == std::to_string(SYS_poll) && count == "0x1" && timeout == "0xffffffff";
}

// Ctrl+C and SIGTERM end the program soon whatever the library waits for: a
// write to a module that stopped reading (no write time-out, by design), or
// a product identification that stops after its letter (the whole 256-byte
// read time). The terminal comes back as it was, no result is printed, and
// the port and the trace are still closed in order.
TEST(InterruptedLibraryWait, EndsSoonAndClosesInOrder) {
    enum class Wait { kStalledWrite, kLetterOnlyReply };
    struct Case {
        const char* name;
        Wait wait;
        int signal;
    };
    const Case cases[] = {
        {"stalled write, Ctrl+C", Wait::kStalledWrite, SIGINT},
        {"stalled write, SIGTERM", Wait::kStalledWrite, SIGTERM},
        {"letter-only reply, Ctrl+C", Wait::kLetterOnlyReply, SIGINT},
        {"letter-only reply, SIGTERM", Wait::kLetterOnlyReply, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PseudoTerminal module(1);
        TerminalRun run(OnModule(module, dir, "-D"));
        ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs)) << run.Output();

        // Held open until the end: the stalled write's queue stays full.
        int slave = -1;
        if (c.wait == Wait::kStalledWrite) {
            // Fill the line towards the module until the system takes no
            // more; the module never reads it. The kernel still moves some
            // of it on behind the scenes, so the line is topped up and
            // output states are set until one of them finds it full for good.
            slave = module.OpenSlave();
            ASSERT_GE(slave, 0);
            const std::string block(256, 'x');
            const auto start = Clock::now();
            while (!WaitsForWriteForEver(run.Pid()) && MsSince(start) < kPatienceMs) {
                while (::write(slave, block.data(), block.size()) > 0) {
                }
                ASSERT_EQ(errno, EAGAIN);
                run.Send("O1\n");
                ::usleep(20000);
            }
            ASSERT_TRUE(WaitsForWriteForEver(run.Pid()))
                << "the write never started waiting: " << run.Output()
                << "\nsystem call: " << SystemCallOf(run.Pid());
        } else {
            run.Send("p");
            ASSERT_EQ(module.ReadFromMaster(2, kPatienceMs), "P\r");
            ASSERT_TRUE(module.WriteFromMaster("P"));
        }
        const auto start = Clock::now();
        if (c.signal == SIGINT) {
            run.Send("\x03");
        } else {
            run.Signal(SIGTERM);
        }
        // Half a second of grace for the call; the rest is room for a busy
        // machine. Without the grace the program waits 25 s or for ever.
        EXPECT_EQ(run.Wait(10000), 130) << run.Output();
        EXPECT_LT(MsSince(start), 10000);
        EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()))
            << std::hex << "lflag " << run.Mode().c_lflag << " (was " << run.InitialMode().c_lflag
            << "), iflag " << run.Mode().c_iflag << " (was " << run.InitialMode().c_iflag << ")";
        EXPECT_EQ(run.Output().find("Product identification"), std::string::npos);
        const std::vector<std::string> messages = TraceMessages(ReadFile(dir.File("Debug.txt")));
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(Contains(messages, "COMPort::Close: Port has been closed"));
        EXPECT_EQ(messages.back(), "File closed by VARNOX_CloseDebugFile");
        // Released: anyone can take the device's lock at once.
        const int fd = module.OpenSlave();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        if (slave >= 0) ::close(slave);
    }
}

// Keys typed while the program cannot read them (here: it is stopped) and
// still unread when SIGTERM ends it would reach the shell as a command line.
TEST(InterruptedProgram, DiscardsKeysTypedAhead) {
    TempDir dir;
    PseudoTerminal module(1);
    TerminalRun run(OnModule(module, dir, "-q"));
    ASSERT_TRUE(run.WaitFor("Port purged\n", kPatienceMs)) << run.Output();
    // The shell's view of the terminal: a descriptor that outlives the program.
    const int terminal = ::open(run.TerminalPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    run.Signal(SIGSTOP);
    run.Send("echo typed ahead\n");
    run.Signal(SIGTERM);
    run.Signal(SIGCONT);
    EXPECT_EQ(run.Wait(10000), 130);
    int unread = -1;
    ASSERT_EQ(::ioctl(terminal, FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 0);
    ::close(terminal);
}

}  // namespace
}  // namespace varnox::test
