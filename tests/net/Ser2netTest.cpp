// The library against a real RFC 2217 server: Debian's ser2net, started here
// on 127.0.0.1 with a configuration of its own, serving the simulated module
// (and an echo) on pseudo-terminals. COM3 of a private device directory is a
// link to rfc2217://127.0.0.1:PORT; the application code is unchanged.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "device/VARNOX.h"
#include "serial/COMPort.h"
#include "serial/posix/PosixSerialLayer.h"
#include "simulator/SimulatorCore.h"
#include "tests/net/PortChecks.h"
#include "tests/simulator/CoreFixture.h"
#include "tests/simulator/PatientLayer.h"
#include "tests/support/FakeSerialLayer.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/ProgramRun.h"

namespace varnox::test {
namespace {

// Slot number passed to every VARNOX call in these tests.
constexpr std::uint16_t kSlot = 2;

// Returns the first executable of the two paths. The empty string makes Start report that ser2net
// is missing.
std::string Ser2netProgram() {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "";
}

// A TCP port nobody listens on right now.
int FreePort() {
    // Binds port 0 to learn a port the kernel considers free, then closes the socket. Nothing
    // reserves the port until ser2net binds it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

// A pseudo-terminal whose master sends back every byte.
class EchoLine {
public:
    // The slave path goes into the ser2net configuration. The thread writes back whatever the
    // master reads. The 100 ms poll bounds how long stop_ waits to be seen, and a failed read
    // pauses 10 ms instead of spinning. A short write ends the thread.
    EchoLine() {
        char name[64];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path_ = name;
        thread_ = std::thread([this] {
            char buffer[512];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0 && ::write(master_, buffer, static_cast<std::size_t>(n)) != n) return;
                if (n <= 0) ::usleep(10000);
            }
        });
    }
    // stop_ is set before join, and the descriptors are closed only after the thread can no longer
    // use them.
    ~EchoLine() {
        stop_ = true;
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& Path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the master never sees the last close
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ser2net with its own configuration, run in the foreground.
class Ser2net {
public:
    // `config` is the path of the YAML file passed with -c.
    Ser2net(const std::string& config) : config_(config) {}
    ~Ser2net() { Stop(); }

    // True once it said it is ready.
    bool Start(std::string& error) {
        const std::string program = Ser2netProgram();
        if (program.empty()) {
            error = "ser2net is not installed (apt-get install ser2net; scripts/test does it)";
            return false;
        }
        int out[2];
        // Both ends are close-on-exec. The dup2 copies on stdout and stderr are not, so the
        // child's output reaches the parent through out[0].
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        // In the child, -n keeps ser2net in the foreground, so its pid is the one Stop signals. If
        // exec fails, _exit(127) closes the pipe and the parent reads end-of-file.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execl(program.c_str(), program.c_str(), "-n", "-r", "-u", "-c", config_.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Reads until the output contains "Ready", the pipe closes, or kHangMs passes. The text is
        // accumulated, so the word still matches when it is split across two reads.
        std::string text;
        const auto start = Clock::now();
        bool ready = false;
        while (!ready && MsSince(start) < kHangMs) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            ready = text.find("Ready") != std::string::npos;
        }
        ::close(out[0]);
        // Whatever ser2net printed goes into the error, so a configuration complaint shows in the
        // failed assertion.
        if (!ready) error = "ser2net did not get ready: " + text;
        return ready;
    }
    // Waiting after SIGTERM reaps the child. Resetting pid_ makes a second Stop, such as the
    // destructor's after an explicit Stop, do nothing, and lets Start run again.
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string config_;
    pid_t pid_ = -1;
};

// Each test gets a fresh simulator core, an echo pseudo-terminal, and a ser2net serving both of
// them. COM3 and COM4 in a private device directory point to those two network ports.
class Ser2netPort : public ::testing::Test {
protected:
    // The library is reset before the core starts. The ports are chosen and the configuration
    // written before ser2net starts. If Start fails, the fatal assertion ends SetUp and googletest
    // skips the test body.
    void SetUp() override {
        ResetLibrary();
        core_ = std::make_unique<sim::SimulatorCore>(TestOptions());
        core_->Start();
        echo_ = std::make_unique<EchoLine>();
        simPort_ = FreePort();
        echoPort_ = FreePort();
        // The temporary ofstream is destroyed at the end of the statement, so the file is flushed
        // before ser2net reads it.
        const std::string config = dir_.File("ser2net.yaml");
        std::ofstream(config) << Connection("module", simPort_, core_->SlavePath())
                              << Connection("echo", echoPort_, echo_->Path());
        server_ = std::make_unique<Ser2net>(config);
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        Link(3, simPort_);
        Link(4, echoPort_);
        ::setenv(serial::kDeviceDirVariable, dir_.Path().c_str(), 1);
    }
    // Tears down in reverse: the library's connections close first, then ser2net stops before the
    // pseudo-terminal and simulator it serves are destroyed.
    void TearDown() override {
        ResetLibrary();
        ::unsetenv(serial::kDeviceDirVariable);
        server_.reset();
        echo_.reset();
        core_.reset();
    }

    // Builds one YAML connection: a telnet(rfc2217) accepter on loopback and a serial device at
    // 9600 baud, even parity, 8 data bits and 1 stop bit. With kickolduser false, a second client
    // is turned away rather than taking the port, which AClientOnAnotherMachine relies on.
    static std::string Connection(const std::string& name, int port, const std::string& device) {
        return "connection: &" + name + "\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
               std::to_string(port) + "\n  connector: serialdev," + device +
               ",9600e81,local\n  options:\n    kickolduser: false\n";
    }
    // The symlink's target text is the URL itself, and COM<n> is named in the device directory
    // that SetUp points kDeviceDirVariable at.
    void Link(unsigned com, int port) {
        const std::string target = "rfc2217://127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(::symlink(target.c_str(), dir_.File("COM" + std::to_string(com)).c_str()), 0);
    }

    TempDir dir_;
    std::unique_ptr<sim::SimulatorCore> core_;
    std::unique_ptr<EchoLine> echo_;
    std::unique_ptr<Ser2net> server_;
    int simPort_ = 0;
    int echoPort_ = 0;
};

// Goes through the device functions and then the automatic input reports over COM3 and ser2net to
// the simulator.
TEST_F(Ser2netPort, EveryDeviceFunctionAndAReportStream) {
    // The subject is the transport, not the 200 ms reply time-out.
    PatientLayer patient;
    ScopedLayer scoped(patient);
    ASSERT_EQ(VARNOX_OPEN(3, kSlot), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(kSlot);
    std::uint16_t value = 0;
    EXPECT_EQ(VARNOX_FW_VER(&value, kSlot), VARNOX_OK);
    EXPECT_EQ(value, 0x001E);
    char date[13] = {};
    EXPECT_EQ(VARNOX_FW_DATE(date, kSlot), VARNOX_OK);
    EXPECT_STREQ(date, "Jan 31 2024\r");
    char id[257] = {};
    EXPECT_EQ(VARNOX_PROD_ID(id, kSlot), VARNOX_OK);
    EXPECT_STREQ(id, "Test module 7\r");
    std::uint32_t product = 0;
    EXPECT_EQ(VARNOX_PROD_NO(&product, kSlot), VARNOX_OK);
    EXPECT_EQ(product, 0x0000ABCDu);
    EXPECT_EQ(VARNOX_GETINPUT(&value, kSlot), VARNOX_OK);
    EXPECT_EQ(value, 0x15);
    EXPECT_EQ(VARNOX_SETOUTPUT(0x1A, kSlot), VARNOX_OK);
    EXPECT_EQ(VARNOX_GETOUTPUT(&value, kSlot), VARNOX_OK);
    EXPECT_EQ(value, 0x1A);
    EXPECT_EQ(VARNOX_PURGE(kSlot), VARNOX_OK);

    // CHECKINPUT is only polled after the simulator reports autoInput, so reports are not expected
    // before the mode switch.
    ASSERT_EQ(VARNOX_AUTOINPUT(kSlot), VARNOX_OK);
    // The command takes no reply: the module switches when the frame has
    // come through the server, a moment after the call returned.
    ASSERT_TRUE(core_->WaitUntil([](const sim::CoreStatus& s) { return s.autoInput; },
                                 std::chrono::milliseconds(kHangMs)));
    // For each input value, the simulator changes its inputs and CHECKINPUT is polled every 5 ms
    // until it returns something other than NO_DATA or kHangMs passes.
    for (const unsigned input : {3u, 0u, 31u}) {
        SCOPED_TRACE(input);
        ASSERT_TRUE(core_->SetInputs(input));
        std::uint16_t state = VARNOX_NO_VALUE;
        std::int32_t result = VARNOX_NO_DATA;
        const auto start = Clock::now();
        while ((result = VARNOX_CHECKINPUT(&state, kSlot)) == VARNOX_NO_DATA &&
               MsSince(start) < kHangMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(result, VARNOX_OK);
        EXPECT_EQ(state, input);
    }
    EXPECT_EQ(VARNOX_CLOSE(kSlot), VARNOX_OK);
}

// Sends 255 down to 0, so 0xFF, which Telnet must double, and NUL both cross ser2net and must come
// back unchanged.
TEST_F(Ser2netPort, EveryByteValueIncludingNulAndFFPassesUnchanged) {
    COMPort port;
    ASSERT_TRUE(port.Open(4)) << port.ErrorMessage();
    std::string sent;
    for (int i = 0; i < 256; ++i) sent += static_cast<char>(255 - i);
    EXPECT_EQ(EchoedBack(port, sent), sent);
}

TEST_F(Ser2netPort, ReadTimeoutsKeepTheirMeaning) {
    COMPort port;
    ASSERT_TRUE(port.Open(4)) << port.ErrorMessage();
    ExpectQuietLineTimeouts(port);
}

// Stopping ser2net under an open port must make the next call fail with a send or receive error
// within kHangMs, not hang. A restart on the same configuration must then let COM3 open again.
TEST_F(Ser2netPort, TheServerStoppedFailsTheCallsAndTheRestartedOneOpensAgain) {
    ASSERT_EQ(VARNOX_OPEN(3, kSlot), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(kSlot);
    server_->Stop();
    std::uint16_t value = VARNOX_NO_VALUE;
    const auto start = Clock::now();
    const std::int32_t result = VARNOX_GETINPUT(&value, kSlot);
    EXPECT_TRUE(result == VARNOX_ERROR_SEND || result == VARNOX_ERROR_RECEIVE) << result;
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_EQ(VARNOX_CLOSE(kSlot), VARNOX_OK);

    std::string error;
    // Start reuses the same configuration file and ports that SetUp chose.
    ASSERT_TRUE(server_->Start(error)) << error;
    PatientLayer patient;
    ScopedLayer scoped(patient);
    ASSERT_EQ(VARNOX_OPEN(3, kSlot), VARNOX_OK) << VARNOX_IO_ERRORMESSAGE(kSlot);
    EXPECT_EQ(VARNOX_GETINPUT(&value, kSlot), VARNOX_OK);
    EXPECT_EQ(value, 0x15);
}

// Another client takes the port first. Polling for its first readable byte, the server's
// negotiation, shows that ser2net has accepted that client before the library tries.
TEST_F(Ser2netPort, AClientOnAnotherMachineHoldsThePortAndTheOpenFails) {
    // ser2net takes one connection per port: a second one is told the port
    // is in use and closed, which fails the open here.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(simPort_));
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The server has taken that client once it opens the Telnet negotiation.
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kHangMs)), 1);
    const auto start = Clock::now();
    // The open must fail quickly, not wait out kHangMs.
    EXPECT_EQ(VARNOX_OPEN(3, kSlot), VARNOX_ERROR_OPEN);
    EXPECT_LT(MsSince(start), kHangMs);
    // Printed rather than checked, so the wording can be inspected without fixing it in the test.
    std::printf("  what the user reads: %s: %s\n", VARNOX_ERRORMESSAGE(kSlot),
                VARNOX_IO_ERRORMESSAGE(kSlot));
    ::close(other);
}

// Runs the external test program against COM3 with scripted keyboard input and a 60 s limit. The
// environment carries the device directory so that COM3 resolves to the symlink.
TEST_F(Ser2netPort, TheTestProgramRunsUnchangedOnANetworkPort) {
    RunSetup setup;
    setup.argv = {VARNOX_TEST_PROGRAM, "3"};
    setup.environment[serial::kDeviceDirVariable] = dir_.Path();
    const RunResult run = RunWithInput(setup, "Vi\x1b", 60000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("COM3 opened"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace varnox::test
