// The library on real Linux serial drivers: a 16550 UART (8250 driver) and a
// USB serial adapter (ftdi_sio), inside the QEMU guest that
// scripts/real-serial-test boots. Each port kind has two ports: one whose far
// end is VARNOX-Sim on the host, one whose far end echoes every byte.
//
// A pseudo-terminal has no parity and no modem lines, so this is the only
// place where even parity, the control and status lines, a setting the device
// refuses and an adapter pulled out while open are seen for real.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/VARNOX.h"
#include "serial/COMPort.h"
#include "serial/SerialLayer.h"
#include "tests/realserial/guest/GuestDevices.h"
#include "tests/realserial/guest/HostLink.h"
#include "tests/simulator/PatientLayer.h"

namespace varnox::lane {
namespace {

using Clock = std::chrono::steady_clock;

// What the host runner starts the two simulators with.
constexpr const char* kModuleId = "VNX lane module";
constexpr std::uint32_t kModuleProduct = 0x00C0FFEEu;

// The USB adapters carry these serial numbers (set by the runner), so that
// they are found as a user finds them, whatever ttyUSB number they got.
constexpr const char* kUsbSimSerial = "VNXLANE-SIM";
constexpr const char* kUsbEchoSerial = "VNXLANE-ECHO";
constexpr const char* kPortsDir = "/tmp/ports";

// A pulled adapter must fail the call within a second on an idle guest; the
// bound leaves room for a guest emulated in software on a busy host.
constexpr double kUnplugBoundSeconds = 5.0;

struct PortKind {
    const char* name;
    unsigned simCom;
    unsigned echoCom;
    bool usb;
};

// The 16550 ports use the default mapping (COM2 is /dev/ttyS1); the USB
// adapters are reached through a device directory, as on a user's machine.
constexpr PortKind kKinds[] = {
    {"Uart16550", 2, 3, false},
    {"FtdiUsb", 5, 6, true},
};

std::string DevicePath(const PortKind& kind, bool sim) {
    if (kind.usb) return UsbTtyBySerial(sim ? kUsbSimSerial : kUsbEchoSerial);
    return "/dev/ttyS" + std::to_string((sim ? kind.simCom : kind.echoCom) - 1);
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class RealPort : public ::testing::TestWithParam<PortKind> {
protected:
    void SetUp() override {
        const PortKind& kind = GetParam();
        if (kind.usb) {
            ::mkdir(kPortsDir, 0755);
            ASSERT_TRUE(LinkPort(kPortsDir, kind.simCom, DevicePath(kind, true)));
            ASSERT_TRUE(LinkPort(kPortsDir, kind.echoCom, DevicePath(kind, false)));
            ::setenv("VARNOX_DEVICE_DIR", kPortsDir, 1);
        } else {
            ::unsetenv("VARNOX_DEVICE_DIR");
        }
        simPath_ = DevicePath(kind, true);
        ASSERT_FALSE(simPath_.empty()) << "no device for the simulator's port";
    }
    void TearDown() override {
        for (std::uint16_t slot = 0; slot < 8; ++slot) VARNOX_CLOSE(slot);
        serial::InstallLayer(nullptr);
        ::unsetenv("VARNOX_DEVICE_DIR");
    }

    std::string simPath_;
};

TEST_P(RealPort, OpenSetsNineSixHundredEvenParityAndDtrOnRtsOff) {
    const PortKind& kind = GetParam();
    LineObserver observer(simPath_);
    ASSERT_TRUE(observer.ok()) << observer.error();
    ASSERT_EQ(VARNOX_OPEN(kind.simCom, 0), VARNOX_OK);

    const termios t = observer.Settings();
    EXPECT_EQ(::cfgetispeed(&t), B9600);
    EXPECT_EQ(::cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & PARENB, 0u) << "parity is not enabled";
    EXPECT_EQ(t.c_cflag & PARODD, 0u) << "odd parity instead of even";
    EXPECT_EQ(t.c_cflag & CMSPAR, 0u) << "mark or space parity instead of even";
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << "two stop bits";
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "not raw";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u) << "not raw";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output is processed";

    const int open = observer.ModemLines();
    ASSERT_NE(open, -1);
    EXPECT_NE(open & TIOCM_DTR, 0) << "DTR is off after the open";
    EXPECT_EQ(open & TIOCM_RTS, 0) << "RTS is on after the open";

    ASSERT_EQ(VARNOX_CLOSE(0), VARNOX_OK);
    const int closed = observer.ModemLines();
    EXPECT_EQ(closed & (TIOCM_DTR | TIOCM_RTS), 0) << "a line stayed up after the close";
}

TEST_P(RealPort, StatusReportsTheLevelsTheFarSidePresents) {
    const PortKind& kind = GetParam();
    LineObserver observer(simPath_);
    ASSERT_TRUE(observer.ok()) << observer.error();
    COMPort port;
    ASSERT_TRUE(port.Open(static_cast<unsigned short>(kind.simCom))) << port.ErrorMessage();
    bool cts = false, dsr = false, ri = false, dcd = false;
    ASSERT_TRUE(port.Status(cts, dsr, ri, dcd)) << port.ErrorMessage();
    EXPECT_EQ(port.ErrorState, 0);
    const int lines = observer.ModemLines();
    ASSERT_NE(lines, -1);
    EXPECT_EQ(cts, (lines & TIOCM_CTS) != 0);
    EXPECT_EQ(dsr, (lines & TIOCM_DSR) != 0);
    EXPECT_EQ(ri, (lines & TIOCM_RNG) != 0);
    EXPECT_EQ(dcd, (lines & TIOCM_CAR) != 0);
    std::printf("  %s presents:%s%s%s%s\n", kind.name, cts ? " CTS" : "", dsr ? " DSR" : "",
                ri ? " RI" : "", dcd ? " DCD" : "");
}

TEST_P(RealPort, ControlDrivesDtrAndRtsInAllFourCombinations) {
    const PortKind& kind = GetParam();
    LineObserver observer(simPath_);
    ASSERT_TRUE(observer.ok()) << observer.error();
    COMPort port;
    ASSERT_TRUE(port.Open(static_cast<unsigned short>(kind.simCom))) << port.ErrorMessage();
    // In the 16550's loopback mode DSR follows DTR and CTS follows RTS, which
    // shows the levels reached the UART. The USB adapter has no such mode;
    // there the driver's own view of the lines is what can be checked.
    const bool loop = !kind.usb;
    if (loop) {
        ASSERT_TRUE(observer.SetLoopback(true));
    }
    for (const bool dtr : {false, true}) {
        for (const bool rts : {false, true}) {
            SCOPED_TRACE(std::string("DTR ") + (dtr ? "on" : "off") + ", RTS " +
                         (rts ? "on" : "off"));
            ASSERT_TRUE(port.Control(dtr, rts)) << port.ErrorMessage();
            const int lines = observer.ModemLines();
            EXPECT_EQ((lines & TIOCM_DTR) != 0, dtr);
            EXPECT_EQ((lines & TIOCM_RTS) != 0, rts);
            if (loop) {
                bool cts = false, dsr = false, ri = false, dcd = false;
                ASSERT_TRUE(port.Status(cts, dsr, ri, dcd)) << port.ErrorMessage();
                EXPECT_EQ(dsr, dtr);
                EXPECT_EQ(cts, rts);
            }
        }
    }
    if (loop) {
        EXPECT_TRUE(observer.SetLoopback(false));
    }
}

TEST_P(RealPort, EveryDeviceFunctionAnswersThroughTheDriver) {
    const PortKind& kind = GetParam();
    // The subject is the driver, not the 200 ms reply time-out: a guest
    // emulated in software may take longer on a busy host.
    test::PatientLayer patient;
    serial::InstallLayer(&patient);
    ASSERT_EQ(VARNOX_OPEN(kind.simCom, 1), VARNOX_OK);

    std::uint16_t version = 0;
    EXPECT_EQ(VARNOX_FW_VER(&version, 1), VARNOX_OK);
    EXPECT_EQ(version, VARNOX_VERSION_WORD);
    char date[13] = {};
    EXPECT_EQ(VARNOX_FW_DATE(date, 1), VARNOX_OK);
    EXPECT_STREQ(date, "Sep 05 2017\r");
    char id[257] = {};
    EXPECT_EQ(VARNOX_PROD_ID(id, 1), VARNOX_OK);
    EXPECT_EQ(std::string(id), std::string(kModuleId) + "\r");
    std::uint32_t product = 0;
    EXPECT_EQ(VARNOX_PROD_NO(&product, 1), VARNOX_OK);
    EXPECT_EQ(product, kModuleProduct);

    // The simulator runs with its inputs following the outputs.
    for (const std::uint16_t value : {0x15, 0x0A, 0x1F, 0x00}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(VARNOX_SETOUTPUT(value, 1), VARNOX_OK);
        std::uint16_t state = VARNOX_NO_VALUE;
        EXPECT_EQ(VARNOX_GETOUTPUT(&state, 1), VARNOX_OK);
        EXPECT_EQ(state, value);
        EXPECT_EQ(VARNOX_GETINPUT(&state, 1), VARNOX_OK);
        EXPECT_EQ(state, value);
    }

    // Last: the module keeps sending reports from now on.
    ASSERT_EQ(VARNOX_AUTOINPUT(1), VARNOX_OK);
    ASSERT_EQ(VARNOX_SETOUTPUT(0x11, 1), VARNOX_OK);
    std::uint16_t report = VARNOX_NO_VALUE;
    std::int32_t result = VARNOX_NO_DATA;
    const auto start = Clock::now();
    while ((result = VARNOX_CHECKINPUT(&report, 1)) == VARNOX_NO_DATA && SecondsSince(start) < 20) {
        ::usleep(10000);
    }
    EXPECT_EQ(result, VARNOX_OK);
    EXPECT_EQ(report, 0x11);
    EXPECT_EQ(VARNOX_PURGE(1), VARNOX_OK);
    EXPECT_EQ(VARNOX_CLOSE(1), VARNOX_OK);
}

TEST_P(RealPort, EveryByteValuePassesUnchanged) {
    const PortKind& kind = GetParam();
    COMPort port;
    ASSERT_TRUE(port.Open(static_cast<unsigned short>(kind.echoCom))) << port.ErrorMessage();
    std::vector<char> sent(256);
    for (int i = 0; i < 256; ++i) sent[static_cast<std::size_t>(i)] = static_cast<char>(i);
    ASSERT_TRUE(port.Write(sent.data(), static_cast<unsigned>(sent.size()))) << port.ErrorMessage();

    // Short reads are time-outs between bytes, which a loaded host may cause;
    // only the bytes matter here.
    std::vector<char> got;
    const auto start = Clock::now();
    while (got.size() < sent.size() && SecondsSince(start) < 60) {
        char buffer[257];
        unsigned long count = sent.size() - got.size();
        ASSERT_TRUE(port.Read(buffer, count)) << port.ErrorMessage();
        got.insert(got.end(), buffer, buffer + count);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(got[i]), i) << "byte " << i;
    }
}

TEST_P(RealPort, ASpeedTheDeviceCannotDoFailsTheLineSetting) {
    const PortKind& kind = GetParam();
    serial::SerialLayer& layer = serial::PlatformLayer();
    const std::string name = "\\\\.\\COM" + std::to_string(kind.simCom);
    const serial::HandleType h = layer.Open(name.c_str());
    ASSERT_NE(h, serial::kInvalidHandle) << std::strerror(errno);
    serial::LineSettings settings;
    ASSERT_TRUE(layer.GetState(h, settings));
    // Above what either device can do (the 16550 here at most 115200, the
    // adapter 3000000): the driver takes the call and keeps another speed.
    settings.baudRate = 4000000;
    errno = 0;
    EXPECT_FALSE(layer.SetState(h, settings));
    EXPECT_EQ(errno, EINVAL);
    serial::LineSettings kept;
    if (layer.GetState(h, kept)) {
        std::printf("  %s: asked for 4000000 baud, the driver set %u\n", kind.name, kept.baudRate);
    }
    settings.baudRate = 9600;
    settings.parity = serial::Parity::kEven;
    EXPECT_TRUE(layer.SetState(h, settings)) << std::strerror(errno);
    EXPECT_TRUE(layer.Close(h));
}

// Runs a program with `input` on its standard input; returns its exit
// status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& input) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    if (!input.empty() && ::write(pipeFds[1], input.data(), input.size()) < 0) {
        std::perror("writing to the program");
    }
    ::close(pipeFds[1]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* TestProgram() {
    const char* path = ::getenv("VARNOX_TEST_PROGRAM");
    return path != nullptr ? path : "/opt/varnox/bin/VARNOX-Test";
}

TEST_P(RealPort, ASecondOpenOfAHeldPortLeavesTheLinesAsTheyWere) {
    const PortKind& kind = GetParam();
    LineObserver observer(simPath_);
    ASSERT_TRUE(observer.ok()) << observer.error();
    ASSERT_EQ(VARNOX_OPEN(kind.simCom, 0), VARNOX_OK);
    const int before = observer.ModemLines();
    ASSERT_NE(before, -1);
    ASSERT_EQ(before & TIOCM_RTS, 0);

    // Root may open a tty marked exclusive, and any open() raises DTR and
    // RTS: a held port must be refused before it is opened, in this process
    // and in another.
    EXPECT_EQ(VARNOX_OPEN(kind.simCom, 1), VARNOX_ERROR_OPEN);
    EXPECT_EQ(observer.ModemLines() & (TIOCM_DTR | TIOCM_RTS), before & (TIOCM_DTR | TIOCM_RTS));
    EXPECT_NE(RunProgram({TestProgram(), std::to_string(kind.simCom)}, "\x1b"), 0);
    EXPECT_EQ(observer.ModemLines() & (TIOCM_DTR | TIOCM_RTS), before & (TIOCM_DTR | TIOCM_RTS));
    EXPECT_EQ(VARNOX_CLOSE(0), VARNOX_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealPort, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<PortKind>& kind) {
                             return std::string(kind.param.name);
                         });

TEST(TestProgramOnARealPort, RunsOnCom2WithTheDefaultMappingAndEndsWithEsc) {
    ::unsetenv("VARNOX_DEVICE_DIR");
    // Firmware version, date, identification, product number, input, then
    // Esc. The host checks the frames the module received. Not automatic
    // input: the module keeps it on after the port is closed, and its reports
    // would then come between the replies of the checks that follow.
    EXPECT_EQ(RunProgram({TestProgram(), "2"}, "VDPNi\x1b"), 0);
}

// ---------------------------------------------------------------------------
// The USB adapter pulled out while the port is open. The host runner does the
// unplugging (QEMU's device_del) and plugging back (device_add) on request.
class PulledAdapter : public ::testing::Test {
protected:
    static constexpr unsigned kCom = 5;

    void SetUp() override {
        ::mkdir(kPortsDir, 0755);
        device_ = WaitForUsbTty(kUsbSimSerial, "", 30);
        ASSERT_FALSE(device_.empty()) << "the adapter is not plugged in";
        ASSERT_TRUE(LinkPort(kPortsDir, kCom, device_));
        ::setenv("VARNOX_DEVICE_DIR", kPortsDir, 1);
    }
    void TearDown() override {
        for (std::uint16_t slot = 0; slot < 8; ++slot) VARNOX_CLOSE(slot);
        serial::InstallLayer(nullptr);
        // Leave the adapter plugged in for whatever runs next.
        if (UsbTtyBySerial(kUsbSimSerial).empty()) Ask("replug usb-sim");
        ::unsetenv("VARNOX_DEVICE_DIR");
    }
    static void Ask(const std::string& request) {
        std::string error;
        ASSERT_TRUE(AskHost(request, error)) << request << ": " << error;
    }
    // Plugs the adapter back in, waits for it, points COM5 at it.
    void Replug(const std::string& notThis) {
        Ask("replug usb-sim");
        device_ = WaitForUsbTty(kUsbSimSerial, notThis, 30);
        ASSERT_FALSE(device_.empty()) << "the adapter did not come back";
        std::printf("  the adapter is back as %s\n", device_.c_str());
        ASSERT_TRUE(LinkPort(kPortsDir, kCom, device_));
    }
    void ExpectAnswers(std::uint16_t slot) {
        test::PatientLayer patient;
        serial::InstallLayer(&patient);
        std::uint16_t version = 0;
        EXPECT_EQ(VARNOX_FW_VER(&version, slot), VARNOX_OK);
        EXPECT_EQ(version, VARNOX_VERSION_WORD);
        serial::InstallLayer(nullptr);
    }

    std::string device_;
};

TEST_F(PulledAdapter, WhileIdleTheNextCallFailsAndTheClosedPortOpensAgain) {
    ASSERT_EQ(VARNOX_OPEN(kCom, 0), VARNOX_OK);
    ExpectAnswers(0);
    Ask("unplug usb-sim");
    std::uint16_t state = VARNOX_NO_VALUE;
    // The poll for a report must not take the pulled adapter for a quiet line.
    EXPECT_EQ(VARNOX_CHECKINPUT(&state, 0), VARNOX_ERROR_RECEIVE);
    const auto start = Clock::now();
    const std::int32_t result = VARNOX_GETINPUT(&state, 0);
    const double seconds = SecondsSince(start);
    std::printf("  a call on the pulled adapter failed after %.3f s with %d\n", seconds, result);
    EXPECT_NE(result, VARNOX_OK);
    EXPECT_LT(seconds, kUnplugBoundSeconds);
    EXPECT_EQ(VARNOX_CLOSE(0), VARNOX_OK);

    Replug("");
    ASSERT_EQ(VARNOX_OPEN(kCom, 0), VARNOX_OK);
    ExpectAnswers(0);
}

TEST_F(PulledAdapter, DuringALongReadTheReadFails) {
    COMPort port;
    ASSERT_TRUE(port.Open(kCom)) << port.ErrorMessage();
    ASSERT_TRUE(port.SetCommTimeout());
    // Nothing comes: the read would wait 100 ms a byte plus 100 ms, here
    // 400 s, unless the lost device ends it.
    std::promise<void> reading;
    auto read = std::async(std::launch::async, [&port, &reading] {
        char buffer[4001];
        unsigned long count = 4000;
        reading.set_value();
        const bool ok = port.Read(buffer, count);
        return std::make_pair(ok, Clock::now());
    });
    // Let the read get to its wait; had it not, the pull would still have to
    // fail it, only not in the middle of a wait.
    reading.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the read ended before the adapter was pulled";
    Ask("unplug usb-sim");
    const auto unplugged = Clock::now();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the read still waits a minute after the adapter was pulled";
    const auto [ok, ended] = read.get();
    const double seconds = std::max(0.0, std::chrono::duration<double>(ended - unplugged).count());
    std::printf("  the long read failed %.3f s after the adapter was gone\n", seconds);
    EXPECT_FALSE(ok) << "the read on a pulled adapter succeeded";
    EXPECT_LT(seconds, kUnplugBoundSeconds);
    EXPECT_TRUE(port.Close()) << port.ErrorMessage();
}

TEST_F(PulledAdapter, BackUnderAnotherNameWhileStillHeld) {
    ASSERT_EQ(VARNOX_OPEN(kCom, 0), VARNOX_OK);
    const std::string old = device_;
    Ask("unplug usb-sim");
    // Not closed: the old name stays taken while the library holds it, so the
    // kernel gives the adapter a new one.
    Replug(old);
    EXPECT_NE(device_, old) << "the adapter came back under the name still held";

    // What the user does: close the stale port, and open COM5 again through
    // a name that follows the adapter (here the link, re-pointed by serial
    // number as udev's /dev/serial/by-id does).
    std::uint16_t state = VARNOX_NO_VALUE;
    EXPECT_NE(VARNOX_GETINPUT(&state, 0), VARNOX_OK);
    EXPECT_EQ(VARNOX_CLOSE(0), VARNOX_OK);
    ASSERT_EQ(VARNOX_OPEN(kCom, 0), VARNOX_OK);
    ExpectAnswers(0);
}

}  // namespace
}  // namespace varnox::lane
