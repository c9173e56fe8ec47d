// The POSIX serial layer, driven through the SerialLayer interface over real
// pseudo-terminals.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/SerialLayer.h"
#include "serial/posix/PosixSerialLayer.h"
#include "tests/support/Elapsed.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TraceText.h"
#include "tests/support/posix/OpenWatch.h"

namespace {

using varnox::serial::Escape;
using varnox::serial::HandleType;
using varnox::serial::kInvalidHandle;
using varnox::serial::kMaxDevices;
using varnox::serial::LineSettings;
using varnox::serial::Parity;
using varnox::serial::PlatformLayer;
using varnox::serial::SerialLayer;
using varnox::serial::StopBits;
using varnox::serial::Timeouts;
using varnox::test::Clock;
using varnox::test::MsSince;
using varnox::test::OpenWatch;
using varnox::test::PseudoTerminal;
using varnox::test::ReadFile;
using varnox::test::TempDir;
// The fields run interval, per-byte time, total constant. A one-byte read therefore has a total
// limit of 100 * 1 + 100 = 200 ms.
constexpr Timeouts kWaitSet{100, 100, 100, 0, 0};
// The first field set to kNoWait makes a read return at once with whatever is queued, as
// NoWaitReadReturnsWhatIsThere checks.
constexpr Timeouts kNoWaitSet{Timeouts::kNoWait, 0, 0, 0, 0};
// With every field zero there is no limit at all: a read waits until the requested count has
// arrived.
constexpr Timeouts kForeverSet{0, 0, 0, 0, 0};

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// All 256 byte values in ascending order, NUL included. std::string keeps embedded NULs when built
// with push_back.
std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Device name resolution, no devices involved.

struct NameCase {
    // The Windows-style device name, or null.
    const char* name;
    // The device-directory value, where null means the variable is unset.
    const char* dir;
    const char* expected;  // nullptr: the name must be refused
};

// With no directory, or an empty one, COMn maps to /dev/ttyS(n-1): COM1 gives ttyS0 and COM65535
// gives ttyS65534, so COM0 is refused there. With a directory the name is appended as is, without
// doubling a trailing slash, and COM0 is allowed. Numbers above 65535 are refused either way;
// COM4294967297 would wrap to 1 in 32 bits. Also refused are leading zeros, missing digits, stray
// characters, signs, lower case, other prefixes and a null name, each with ENOENT.
TEST(PosixDeviceName, MapsWindowsNamesToDevices) {
    const NameCase cases[] = {
        {"\\\\.\\COM1", nullptr, "/dev/ttyS0"},
        {"\\\\.\\COM10", nullptr, "/dev/ttyS9"},
        {"\\\\.\\COM65535", nullptr, "/dev/ttyS65534"},
        {"\\\\.\\COM3", "", "/dev/ttyS2"},
        {"\\\\.\\COM3", "/run/ports", "/run/ports/COM3"},
        {"\\\\.\\COM12", "/run/ports/", "/run/ports/COM12"},
        {"\\\\.\\COM65535", "/d", "/d/COM65535"},
        {"\\\\.\\COM0", nullptr, nullptr},
        {"\\\\.\\COM0", "/run/ports", "/run/ports/COM0"},
        {"\\\\.\\COM65536", nullptr, nullptr},
        {"\\\\.\\COM99999", "/run/ports", nullptr},
        {"\\\\.\\COM100000", nullptr, nullptr},
        {"\\\\.\\COM4294967297", nullptr, nullptr},
        {"\\\\.\\COM01", "/run/ports", nullptr},
        {"\\\\.\\COM", nullptr, nullptr},
        {"\\\\.\\COM1 ", nullptr, nullptr},
        {"\\\\.\\COM1x", nullptr, nullptr},
        {"\\\\.\\COM-1", nullptr, nullptr},
        {"\\\\.\\COM+1", nullptr, nullptr},
        {"\\\\.\\com1", nullptr, nullptr},
        {"\\\\.\\LPT1", nullptr, nullptr},
        {"\\\\?\\COM1", nullptr, nullptr},
        {"\\.\\COM1", nullptr, nullptr},
        {"COM1", "/run/ports", nullptr},
        {" \\\\.\\COM1", nullptr, nullptr},
        {"/dev/ttyS0", nullptr, nullptr},
        {"", nullptr, nullptr},
        {nullptr, "/run/ports", nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string("name ") + (c.name ? c.name : "(null)") + " dir " +
                     (c.dir ? c.dir : "(null)"));
        char path[PATH_MAX];
        // errno is cleared so that the ENOENT check can only see a value set by this call.
        errno = 0;
        const bool ok = varnox::serial::ResolveDevicePath(c.name, c.dir, path, sizeof path);
        if (c.expected != nullptr) {
            ASSERT_TRUE(ok);
            EXPECT_STREQ(path, c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

// Every buffer size from 0 to one past the path's length is tried. Only a size of exactly length
// plus one, room for the terminating NUL, may succeed; smaller sizes fail with ENAMETOOLONG. The
// sentinel '#' bytes from index size onward must stay untouched, so not even a failed call writes
// past the size it was given, and size 0 writes nothing at all.
TEST(PosixDeviceName, NeverWritesPastTheBuffer) {
    // "/dev/ttyS65534" and "/p/COM65535" are 14 and 11 characters long.
    const struct {
        const char* dir;
        std::size_t length;
    } cases[] = {{nullptr, 14}, {"/p", 11}};
    for (const auto& c : cases) {
        for (std::size_t size = 0; size <= c.length + 1; ++size) {
            SCOPED_TRACE("size " + std::to_string(size));
            char buffer[32];
            std::memset(buffer, '#', sizeof buffer);
            errno = 0;
            const bool ok =
                varnox::serial::ResolveDevicePath("\\\\.\\COM65535", c.dir, buffer, size);
            // For example, with no directory the 14-character "/dev/ttyS65534" needs 15 bytes, so
            // size 14 fails and size 15 succeeds.
            EXPECT_EQ(ok, size == c.length + 1);
            if (!ok) {
                EXPECT_EQ(errno, ENAMETOOLONG);
            }
            for (std::size_t i = size; i < sizeof buffer; ++i) {
                ASSERT_EQ(buffer[i], '#') << "byte " << i;
            }
        }
    }
}

// The directory value is 2 * PATH_MAX + 1 characters long, so the resolved path cannot fit. Open
// must refuse with ENAMETOOLONG before it reaches the pty.
TEST(PosixDeviceName, OpenRefusesATooLongDirectory) {
    PseudoTerminal pty;
    const std::string longDir(2 * PATH_MAX, 'd');
    ASSERT_EQ(::setenv(varnox::serial::kDeviceDirVariable, ("/" + longDir).c_str(), 1), 0);
    errno = 0;
    EXPECT_EQ(PlatformLayer().Open(pty.DeviceName().c_str()), kInvalidHandle);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// ---------------------------------------------------------------------------
// Pure checks of the helpers the layer uses on devices.

TEST(PosixLineSettingTaken, ComparesWhatTheLayerManages) {
    // The requested setting: raw mode, 9600 baud, even parity, CLOCAL and CREAD.
    termios asked{};
    ::cfmakeraw(&asked);
    ::cfsetispeed(&asked, B9600);
    ::cfsetospeed(&asked, B9600);
    asked.c_cflag |= PARENB | CLOCAL | CREAD;

    const struct {
        const char* what;
        std::function<void(termios&)> change;
        bool takenOnTty;
        bool takenOnPty;
    } cases[] = {
        {"nothing", [](termios&) {}, true, true},
        {"output speed", [](termios& t) { ::cfsetospeed(&t, B19200); }, false, false},
        {"input speed", [](termios& t) { ::cfsetispeed(&t, B19200); }, false, false},
        {"character size",
         [](termios& t) { t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7; }, false,
         true},
        {"parity dropped", [](termios& t) { t.c_cflag &= ~static_cast<tcflag_t>(PARENB); }, false,
         true},
        {"odd parity", [](termios& t) { t.c_cflag |= PARODD; }, false, true},
        {"stick parity", [](termios& t) { t.c_cflag |= CMSPAR; }, false, true},
        {"stop bits", [](termios& t) { t.c_cflag |= CSTOPB; }, false, false},
        {"hardware flow", [](termios& t) { t.c_cflag |= CRTSCTS; }, false, false},
        {"xon output", [](termios& t) { t.c_iflag |= IXON; }, false, false},
        {"xon input", [](termios& t) { t.c_iflag |= IXOFF; }, false, false},
        {"echo", [](termios& t) { t.c_lflag |= ECHO; }, true, true},
        {"hang-up on close", [](termios& t) { t.c_cflag |= HUPCL; }, true, true},
        {"interrupt character", [](termios& t) { t.c_cc[VINTR] = 1; }, true, true},
    };
    // Each case derives the setting a device reported back from the request and asks whether the
    // request was taken. The third argument says the device is a pty. Speed, stop bits and
    // flow-control flags must always match. Character size and parity may differ only on a pty,
    // which cannot keep them. Flags the layer does not manage, such as ECHO, HUPCL and control
    // characters, never count against the request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        termios got = asked;
        c.change(got);
        EXPECT_EQ(varnox::serial::LineSettingTaken(asked, got, false), c.takenOnTty);
        EXPECT_EQ(varnox::serial::LineSettingTaken(asked, got, true), c.takenOnPty);
    }
}

// IsPseudoTerminal must accept both the slave and the master, and refuse /dev/null, a regular file
// and the invalid descriptor -1.
TEST(PosixPseudoTerminalCheck, RecognisesBothSidesOfAPty) {
    PseudoTerminal pty;
    char file[] = "/tmp/varnox-plain-XXXXXX";
    const int plain = ::mkstemp(file);
    ASSERT_GE(plain, 0);
    ::unlink(file);
    const int slave = pty.OpenSlave();
    ASSERT_GE(slave, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);

    EXPECT_TRUE(varnox::serial::IsPseudoTerminal(slave));
    // The master, opened through /dev/ptmx, has no parity and no modem lines
    // either.
    EXPECT_TRUE(varnox::serial::IsPseudoTerminal(pty.MasterFd()));
    EXPECT_FALSE(varnox::serial::IsPseudoTerminal(null));
    EXPECT_FALSE(varnox::serial::IsPseudoTerminal(plain));
    EXPECT_FALSE(varnox::serial::IsPseudoTerminal(-1));
    ::close(null);
    ::close(slave);
    ::close(plain);
}

// The name is "LCK.." followed by the path with a leading "/dev/" dropped and every remaining '/'
// turned into '_'. A path outside /dev loses only its first '/': /srv/ports/tty1 gives
// LCK..srv_ports_tty1. A buffer of exactly the name's length plus its NUL succeeds, and one byte
// less fails with ENAMETOOLONG.
TEST(PosixLockFileName, FollowsTheUucpConvention) {
    const struct {
        const char* device;
        const char* name;
    } cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"}, {"/dev/ttyS0", "LCK..ttyS0"},
        {"/dev/pts/3", "LCK..pts_3"},     {"/dev/serial/by-id/usb-x", "LCK..serial_by-id_usb-x"},
        {"/dev/ptmx", "LCK..ptmx"},       {"/srv/ports/tty1", "LCK..srv_ports_tty1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        char name[64];
        ASSERT_TRUE(varnox::serial::LockFileName(c.device, name, sizeof name));
        EXPECT_STREQ(name, c.name);
        // Exactly as long as it must be, and not a byte shorter.
        const std::size_t size = std::strlen(c.name) + 1;
        EXPECT_TRUE(varnox::serial::LockFileName(c.device, name, size));
        errno = 0;
        EXPECT_FALSE(varnox::serial::LockFileName(c.device, name, size - 1));
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
}

// ---------------------------------------------------------------------------
// The layer over a pseudo-terminal.

LineSettings ProtocolSettings(const LineSettings& from) {
    // The copy keeps every field of `from` that is not set here, including the native termios
    // bytes. Only the 9600 8E1, no-flow-control fields are replaced.
    LineSettings s = from;
    s.baudRate = 9600;
    s.dataBits = 8;
    s.parity = Parity::kEven;
    s.stopBits = StopBits::kOne;
    s.ctsOutFlow = false;
    s.xonXoffOut = false;
    s.xonXoffIn = false;
    return s;
}

// Each test gets its own pty and the platform layer. A test that closes the handle itself must set
// it back to kInvalidHandle, or TearDown would close it a second time.
class PosixLayerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle != kInvalidHandle) {
            layer.Close(handle);
        }
    }

    // Opens the pty's device and applies 9600 8E1, raw.
    void OpenConfigured() {
        // A failed ASSERT in this void helper ends only the helper, not the test that called it.
        handle = layer.Open(pty.DeviceName().c_str());
        ASSERT_NE(handle, kInvalidHandle) << std::strerror(errno);
        LineSettings current;
        ASSERT_TRUE(layer.GetState(handle, current)) << std::strerror(errno);
        ASSERT_TRUE(layer.SetState(handle, ProtocolSettings(current))) << std::strerror(errno);
    }

    void UseTimeouts(const Timeouts& t) { ASSERT_TRUE(layer.SetTimeouts(handle, t)); }

    // Collects `count` bytes through the layer, allowing `limitMs` in all.
    std::string ReadThroughLayer(std::size_t count, int limitMs) {
        // A single Read may return fewer bytes than asked when its time-outs end it, so the loop
        // keeps reading until `count` bytes have arrived, a read fails, or `limitMs` has passed.
        std::string received;
        const auto start = Clock::now();
        while (received.size() < count && MsSince(start) < limitMs) {
            char buffer[512];
            std::uint32_t got = 0;
            // Each request is clipped to both the 512-byte buffer and the bytes still missing, so
            // the loop never reads past `count`.
            const auto want =
                static_cast<std::uint32_t>(std::min(sizeof buffer, count - received.size()));
            if (!layer.Read(handle, buffer, want, got)) {
                break;
            }
            received.append(buffer, got);
        }
        return received;
    }

    SerialLayer& layer = PlatformLayer();
    PseudoTerminal pty;
    HandleType handle = kInvalidHandle;
};

// Only the second pty's master writes 'B'. Reading 'B' through the second handle shows that the
// open resolved the name through the directory variable in force at that moment, not a path
// remembered from the first open.
TEST_F(PosixLayerTest, OpensTheDeviceNamedByTheDirectoryAtEachOpen) {
    OpenConfigured();
    // A second pty named COM1 in another directory: the next open must
    // follow the variable to it.
    PseudoTerminal other;
    const HandleType second = layer.Open(other.DeviceName().c_str());
    ASSERT_NE(second, kInvalidHandle) << std::strerror(errno);
    LineSettings s;
    ASSERT_TRUE(layer.GetState(second, s));
    ASSERT_TRUE(layer.SetState(second, ProtocolSettings(s)));
    ASSERT_TRUE(layer.SetTimeouts(second, kWaitSet));
    ASSERT_TRUE(other.WriteFromMaster("B"));
    ASSERT_TRUE(pty.WriteFromMaster("A"));
    char c = 0;
    std::uint32_t got = 0;
    EXPECT_TRUE(layer.Read(second, &c, 1, got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(c, 'B');
    EXPECT_TRUE(layer.Close(second));
}

TEST_F(PosixLayerTest, OpenFailsForAMissingDeviceOrANonTerminal) {
    errno = 0;
    // No COM2 exists in the pty's directory, so name resolution fails with ENOENT.
    EXPECT_EQ(layer.Open("\\\\.\\COM2"), kInvalidHandle);
    EXPECT_EQ(errno, ENOENT);

    const std::string file = pty.DeviceDir() + "/plain";
    const std::string link = pty.DeviceDir() + "/COM3";
    // A regular file reached through the symlink COM3 is refused with ENOTTY.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(layer.Open("\\\\.\\COM3"), kInvalidHandle);
    EXPECT_EQ(errno, ENOTTY);
    ::unlink(link.c_str());
    ::unlink(file.c_str());

    // A character device that is no terminal is opened, seen to be none and
    // closed again.
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(layer.Open("\\\\.\\COM3"), kInvalidHandle);
    EXPECT_EQ(errno, ENOTTY);
    ::unlink(link.c_str());
}

// Only a character device is ever opened: anything else is refused on what
// stat() says, so opening it cannot have side effects (a FIFO's writer
// waiting in open() would be let through, for one).
TEST_F(PosixLayerTest, LooksAtThePathBeforeOpeningIt) {
    // Every case puts a different non-character file behind the COM3 link. OpenWatch counts opens
    // of the target, and zero opens shows the refusal came from stat() alone, still with ENOTTY.
    const std::string target = pty.DeviceDir() + "/target";
    const std::string link = pty.DeviceDir() + "/COM3";
    const struct {
        const char* what;
        std::function<bool()> make;
    } cases[] = {
        {"regular file",
         [&] {
             const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"FIFO", [&] { return ::mkfifo(target.c_str(), 0600) == 0; }},
        {"directory", [&] { return ::mkdir(target.c_str(), 0700) == 0; }},
        {"socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // snprintf keeps the socket path within sun_path.
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.c_str());
             const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address) == 0;
             if (fd >= 0) ::close(fd);
             return bound;
         }},
    };
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make()) << std::strerror(errno);
        OpenWatch watch(target);
        ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(layer.Open("\\\\.\\COM3"), kInvalidHandle);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(watch.Opens(), 0) << "the layer opened it";
        // unlink fails on the directory case, so rmdir removes it instead.
        if (::unlink(target.c_str()) != 0) ::rmdir(target.c_str());
    }
    ::unlink(link.c_str());
}

TEST_F(PosixLayerTest, AppliesTheProtocolSettingRaw) {
    // Start from a device left in a state far from ours, so that every flag
    // checked below must have been changed by the layer.
    {
        const int fd = pty.OpenSlave();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        termios dirty{};
        ASSERT_EQ(::tcgetattr(fd, &dirty), 0);
        // Echo, canonical input, CR and NL translation, software flow control and input parity
        // checking are all turned on. Each must end up off after the layer configures the device.
        dirty.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | INPCK | IGNPAR |
                         PARMRK | BRKINT;
        dirty.c_oflag |= OPOST | ONLCR;
        dirty.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
        dirty.c_cflag |= CSTOPB | CRTSCTS;
        // CLOCAL and CREAD are cleared here so that finding them set afterwards proves the layer
        // set them.
        dirty.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
        dirty.c_cc[VMIN] = 0;
        dirty.c_cc[VTIME] = 5;
        ::cfsetispeed(&dirty, B2400);
        ::cfsetospeed(&dirty, B2400);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &dirty), 0) << std::strerror(errno);
        ::close(fd);
    }
    OpenConfigured();
    termios t{};
    ASSERT_TRUE(pty.SlaveSettings(t)) << std::strerror(errno);

    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // VMIN 1 and VTIME 0 must replace the 0 and 5 written above.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    const struct {
        const char* name;
        tcflag_t flags;
        tcflag_t bit;
    } mustBeOff[] = {
        {"CSTOPB", t.c_cflag, CSTOPB}, {"CRTSCTS", t.c_cflag, CRTSCTS},
        {"ICANON", t.c_lflag, ICANON}, {"ECHO", t.c_lflag, ECHO},
        {"ECHONL", t.c_lflag, ECHONL}, {"ISIG", t.c_lflag, ISIG},
        {"IEXTEN", t.c_lflag, IEXTEN}, {"OPOST", t.c_oflag, OPOST},
        {"ICRNL", t.c_iflag, ICRNL},   {"INLCR", t.c_iflag, INLCR},
        {"IGNCR", t.c_iflag, IGNCR},   {"ISTRIP", t.c_iflag, ISTRIP},
        {"IXON", t.c_iflag, IXON},     {"IXOFF", t.c_iflag, IXOFF},
        {"IXANY", t.c_iflag, IXANY},   {"INPCK", t.c_iflag, INPCK},
        {"IGNPAR", t.c_iflag, IGNPAR}, {"PARMRK", t.c_iflag, PARMRK},
        {"BRKINT", t.c_iflag, BRKINT}, {"IGNBRK", t.c_iflag, IGNBRK},
    };
    for (const auto& f : mustBeOff) {
        EXPECT_EQ(f.flags & f.bit, 0u) << f.name;
    }

    // Parity is left unchecked here because a pty reports none, whatever was requested.
    LineSettings back;
    ASSERT_TRUE(layer.GetState(handle, back));
    EXPECT_EQ(back.baudRate, 9600u);
    EXPECT_EQ(back.dataBits, 8);
    EXPECT_EQ(back.stopBits, StopBits::kOne);
    EXPECT_FALSE(back.ctsOutFlow);
    EXPECT_FALSE(back.xonXoffOut);
    EXPECT_FALSE(back.xonXoffIn);
}

// HUPCL is flipped only in the native termios bytes carried in LineSettings. No managed field
// covers it, so SetState must pass it through to the device unchanged.
TEST_F(PosixLayerTest, KeepsNativeSettingsItDoesNotManage) {
    OpenConfigured();
    LineSettings s;
    ASSERT_TRUE(layer.GetState(handle, s));
    termios native{};
    // The native field is raw storage, so it is copied into a termios struct to be edited and
    // copied back the same way.
    std::memcpy(&native, s.native, sizeof native);
    native.c_cflag ^= HUPCL;
    const tcflag_t wantedHupcl = native.c_cflag & HUPCL;
    std::memcpy(s.native, &native, sizeof native);
    ASSERT_TRUE(layer.SetState(handle, s)) << std::strerror(errno);

    termios t{};
    ASSERT_TRUE(pty.SlaveSettings(t));
    EXPECT_EQ(t.c_cflag & HUPCL, wantedHupcl);
}

TEST_F(PosixLayerTest, AppliesAndReportsLineSettings) {
    OpenConfigured();
    struct Case {
        std::uint32_t baud;
        speed_t code;
        std::uint8_t dataBits;
        Parity parity;
        StopBits stopBits;
        bool cts;
        bool xonOut;
        bool xonIn;
    };
    // The cases vary speed, data bits, parity, stop bits and each flow-control flag, and the last
    // one returns to plain 9600 8N1.
    const Case cases[] = {
        {115200, B115200, 7, Parity::kOdd, StopBits::kTwo, true, true, true},
        {19200, B19200, 8, Parity::kMark, StopBits::kOne, false, true, false},
        {1200, B1200, 5, Parity::kSpace, StopBits::kTwo, false, false, true},
        {9600, B9600, 8, Parity::kNone, StopBits::kOne, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("baud " + std::to_string(c.baud));
        LineSettings s;
        ASSERT_TRUE(layer.GetState(handle, s));
        s.baudRate = c.baud;
        s.dataBits = c.dataBits;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        s.ctsOutFlow = c.cts;
        s.xonXoffOut = c.xonOut;
        s.xonXoffIn = c.xonIn;
        // The second pass asks for what is already in place: a pty must not
        // refuse it over the parity or character size it cannot keep.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(layer.SetState(handle, s))
                << "pass " << pass << ": " << std::strerror(errno);
        }

        termios t{};
        ASSERT_TRUE(pty.SlaveSettings(t));
        // The slave's own termios is read back, so the check sees what reached the device and not
        // what the layer remembers.
        EXPECT_EQ(::cfgetospeed(&t), c.code);
        EXPECT_EQ(::cfgetispeed(&t), c.code);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == StopBits::kTwo);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonOut);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonIn);
        // A pty keeps neither parity nor a character size other than 8.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

        LineSettings back;
        ASSERT_TRUE(layer.GetState(handle, back));
        EXPECT_EQ(back.baudRate, c.baud);
        EXPECT_EQ(back.stopBits, c.stopBits);
        EXPECT_EQ(back.ctsOutFlow, c.cts);
        EXPECT_EQ(back.xonXoffOut, c.xonOut);
        EXPECT_EQ(back.xonXoffIn, c.xonIn);
        EXPECT_EQ(back.parity, Parity::kNone);
        EXPECT_EQ(back.dataBits, 8);
    }
}

// Each bad field is sent together with valid changes, 19200 baud and two stop bits. SetState must
// fail with EINVAL and the device must keep 9600 baud with one stop bit, so nothing is applied in
// part. 12345 and 9601 are not standard speeds.
TEST_F(PosixLayerTest, RefusesSettingsItCannotApplyAndChangesNothing) {
    OpenConfigured();
    const struct {
        const char* what;
        std::function<void(LineSettings&)> change;
    } cases[] = {
        {"baud 0", [](LineSettings& s) { s.baudRate = 0; }},
        {"baud 12345", [](LineSettings& s) { s.baudRate = 12345; }},
        {"baud 9601", [](LineSettings& s) { s.baudRate = 9601; }},
        {"4 data bits", [](LineSettings& s) { s.dataBits = 4; }},
        {"9 data bits", [](LineSettings& s) { s.dataBits = 9; }},
        {"1.5 stop bits", [](LineSettings& s) { s.stopBits = StopBits::kOneAndHalf; }},
        {"DSR flow control", [](LineSettings& s) { s.dsrOutFlow = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineSettings s;
        ASSERT_TRUE(layer.GetState(handle, s));
        // A valid change alongside the bad one must not be applied either.
        s.baudRate = 19200;
        s.stopBits = StopBits::kTwo;
        c.change(s);
        errno = 0;
        EXPECT_FALSE(layer.SetState(handle, s));
        EXPECT_EQ(errno, EINVAL);

        termios t{};
        ASSERT_TRUE(pty.SlaveSettings(t));
        EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    }
}

// Applying the protocol setting a second time, after a close and a fresh open, must still succeed
// on a pty.
TEST_F(PosixLayerTest, SameSettingAppliesAgainAfterReopen) {
    // Even parity on a pty: a repeated request whose only difference from
    // the current setting is the parity would be refused with EINVAL.
    OpenConfigured();
    LineSettings s;
    ASSERT_TRUE(layer.GetState(handle, s));
    EXPECT_TRUE(layer.SetState(handle, ProtocolSettings(s))) << std::strerror(errno);
    ASSERT_TRUE(layer.Close(handle));
    handle = kInvalidHandle;

    OpenConfigured();
    ASSERT_TRUE(layer.GetState(handle, s));
    EXPECT_TRUE(layer.SetState(handle, ProtocolSettings(s))) << std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Exclusive use.

TEST_F(PosixLayerTest, ASecondOpenFailsUntilClose) {
    OpenConfigured();
    errno = 0;
    EXPECT_EQ(layer.Open(pty.DeviceName().c_str()), kInvalidHandle);
    // Inside this process, a second open of the held device fails with EBUSY.
    EXPECT_EQ(errno, EBUSY);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A forked child gets EBUSY too. _exit skips the child's atexit handlers and static
    // destructors, and its exit status carries the result.
    if (child == 0) {
        const HandleType h = PlatformLayer().Open(pty.DeviceName().c_str());
        ::_exit(h == kInvalidHandle && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child process could open the held device";

    ASSERT_TRUE(layer.Close(handle));
    // Once closed, the device opens again at once.
    handle = layer.Open(pty.DeviceName().c_str());
    EXPECT_NE(handle, kInvalidHandle) << std::strerror(errno);
}

// A pty slave keeps TIOCEXCL for as long as its master is open, beyond the
// life of the process that set it; the layer therefore never sets it there.
TEST_F(PosixLayerTest, SetsNoExclusiveFlagOnAPseudoTerminal) {
    OpenConfigured();
    const int held = pty.OpenSlave();
    ASSERT_GE(held, 0) << std::strerror(errno);
    int exclusive = -1;
    // TIOCGEXCL reads back 0 on another descriptor of the slave.
    ASSERT_EQ(::ioctl(held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    // The flock keeps every other opener of the layer out all the same.
    EXPECT_NE(::flock(held, LOCK_EX | LOCK_NB), 0);
    ::close(held);
}

// Runs `body` in a child process that has dropped root for user and group
// 65534; returns its exit status (or -1).
int AsNobody(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(PosixLayerTest, KilledHolderLeavesThePtyOpenableForEveryone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir locks;
    // A private lock directory keeps the test's lock files apart from the system's.
    ASSERT_TRUE(varnox::serial::SetLockDirectory(locks.Path().c_str()));
    // Everyone may use the pty and find it; only its holder keeps others out.
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(pty.DeviceDir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locks.Path().c_str(), 0755), 0);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The holder opens the device, reports the result through the pipe and then blocks in pause().
    // SIGKILL ends it later, so no close or unload code runs and its lock file stays behind.
    if (holder == 0) {
        const HandleType h = PlatformLayer().Open(pty.DeviceName().c_str());
        const char opened = h != kInvalidHandle ? '1' : '0';
        (void)!::write(ready[1], &opened, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_EQ(opened, '1');

    // A user who is not root opens the pty: directly, and through the layer
    // (which finds the dead holder's lock file and may not remove it).
    const std::string slave = pty.SlavePath();
    const std::string name = pty.DeviceName();
    // Exit codes: 1 means the direct open of the slave got EBUSY, 2 means any other open error, 3
    // means the layer refused the device, 4 means the layer's close failed.
    EXPECT_EQ(AsNobody([&] {
                  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                  if (fd < 0) return errno == EBUSY ? 1 : 2;
                  ::close(fd);
                  SerialLayer& own = PlatformLayer();
                  const HandleType h = own.Open(name.c_str());
                  if (h == kInvalidHandle) return 3;
                  return own.Close(h) ? 0 : 4;
              }),
              0)
        << "1: the slave is still exclusive (EBUSY), 3: the layer refused it";
    // The default lock directory is restored so later tests use it again.
    varnox::serial::SetLockDirectory(nullptr);
}

// A device this process already holds is refused before it is opened again:
// opening a tty raises DTR and RTS, also when the flock then refuses it.
TEST_F(PosixLayerTest, ASecondOpenOfAHeldDeviceNeverReachesIt) {
    // Three names lead to the one held device: COM1 itself, COM2 as a link to COM1, and COM3 as a
    // link to the slave path. Each must fail with EBUSY while the slave records no new open.
    OpenConfigured();
    // Other names of the same device: a second link, and the slave's own path.
    const std::string second = pty.DeviceDir() + "/COM2";
    const std::string direct = pty.DeviceDir() + "/COM3";
    ASSERT_EQ(::symlink((pty.DeviceDir() + "/COM1").c_str(), second.c_str()), 0);
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), direct.c_str()), 0);
    OpenWatch watch(pty.SlavePath());
    ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
    for (const char* name : {"\\\\.\\COM1", "\\\\.\\COM2", "\\\\.\\COM3"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(layer.Open(name), kInvalidHandle);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(watch.Opens(), 0) << "the held device was opened again";
    }
    ::unlink(second.c_str());
    ::unlink(direct.c_str());
}

// UUCP-style lock files, in a private lock directory.
class PosixLockFileTest : public PosixLayerTest {
protected:
    // The expected lock-file path is built the way LockFileName builds it: the slave path without
    // "/dev/", then '/' turned into '_'.
    PosixLockFileTest() {
        EXPECT_TRUE(varnox::serial::SetLockDirectory(locks.Path().c_str()));
        const std::string slave = pty.SlavePath();
        lockFile = locks.Path() + "/LCK.." + slave.substr(std::strlen("/dev/"));
        // The replacement starts after the lock directory and its slash, so only the device part
        // loses its slashes.
        std::replace(lockFile.begin() + static_cast<long>(locks.Path().size()) + 1, lockFile.end(),
                     '/', '_');
    }
    // Every live child is killed and reaped, and the default lock directory is restored, before
    // the next test.
    ~PosixLockFileTest() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        varnox::serial::SetLockDirectory(nullptr);
    }

public:
    // This is the form the layer writes: the process id right-aligned in ten columns, then a
    // newline.
    static std::string LockText(pid_t pid) {
        char text[32];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return text;
    }

protected:
    void WriteLock(const std::string& content) {
        std::FILE* f = std::fopen(lockFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    bool LockExists() const { return ::access(lockFile.c_str(), F_OK) == 0; }
    // A process that lives until the test ends.
    pid_t LiveProcess() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child sleeps in pause() until the destructor kills it, so its id stays live for
            // the whole test.
            for (;;) ::pause();
        }
        children.push_back(pid);
        return pid;
    }
    // The id of a process that has ended.
    static pid_t GoneProcess() {
        const pid_t pid = ::fork();
        // The child is reaped before its id is returned, so no process with that id is running at
        // that moment.
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    TempDir locks;
    std::string lockFile;
    std::vector<pid_t> children;
};

TEST_F(PosixLockFileTest, TakesItsLockFileAndRemovesItOnClose) {
    EXPECT_FALSE(LockExists());
    OpenConfigured();
    // The layer writes its own process id into the lock file.
    EXPECT_EQ(ReadFile(lockFile), LockText(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
    // The mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing else was left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locks.Path()),
                            std::filesystem::directory_iterator()),
              1);
    ASSERT_TRUE(layer.Close(handle));
    handle = kInvalidHandle;
    // Close removes the lock file.
    EXPECT_FALSE(LockExists());
}

// Another descriptor holds the flock, so the layer's open fails with EBUSY. It must leave no lock
// file behind, whether it never created one or removed it again.
TEST_F(PosixLockFileTest, AFailedOpenLeavesNoLockFile) {
    // Another open of the device holds the flock, without a lock file.
    const int other = pty.OpenSlave();
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(layer.Open(pty.DeviceName().c_str()), kInvalidHandle);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(LockExists());
    ::close(other);
}

struct ExistingLock {
    const char* name;
    // The lock file's content, given a live process and a gone one.
    std::function<std::string(pid_t live, pid_t gone)> content;
    // Whether the open must succeed despite the lock file found.
    bool opens;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const ExistingLock& c, std::ostream* os) {
    *os << c.name;
}

class PosixExistingLock : public PosixLockFileTest,
                          public ::testing::WithParamInterface<ExistingLock> {};

// The lock file is written before the open. In a taken-over case the layer rewrites it with its
// own id and removes it on close. In a refused case the open fails with EBUSY, the slave records
// no open, and the file keeps its exact content.
TEST_P(PosixExistingLock, IsHonouredOrTakenOver) {
    const ExistingLock& c = GetParam();
    const std::string content = c.content(LiveProcess(), GoneProcess());
    WriteLock(content);
    OpenWatch watch(pty.SlavePath());
    ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
    errno = 0;
    handle = layer.Open(pty.DeviceName().c_str());
    if (c.opens) {
        ASSERT_NE(handle, kInvalidHandle) << std::strerror(errno);
        EXPECT_EQ(ReadFile(lockFile), LockText(::getpid()));
        ASSERT_TRUE(layer.Close(handle));
        handle = kInvalidHandle;
        EXPECT_FALSE(LockExists());
    } else {
        EXPECT_EQ(handle, kInvalidHandle);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(watch.Opens(), 0) << "a device locked by another process was opened";
        EXPECT_EQ(ReadFile(lockFile), content);
    }
}

// The process id as the raw bytes of a native int, the binary lock-file form.
std::string Binary(pid_t pid) {
    const int value = static_cast<int>(pid);
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A live id keeps the device closed, whether it is padded, unpadded or binary. An id whose process
// is gone, this process's own id, unreadable text and an empty file all count as stale and are
// taken over.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixExistingLock,
    ::testing::Values(
        ExistingLock{"LiveOtherProcess",
                     [](pid_t live, pid_t) { return PosixLockFileTest::LockText(live); }, false},
        ExistingLock{"LiveWithoutPadding",
                     [](pid_t live, pid_t) { return std::to_string(live) + "\n"; }, false},
        ExistingLock{"LiveBinaryForm", [](pid_t live, pid_t) { return Binary(live); }, false},
        ExistingLock{"ProcessGone",
                     [](pid_t, pid_t gone) { return PosixLockFileTest::LockText(gone); }, true},
        ExistingLock{"OwnProcess",
                     [](pid_t, pid_t) { return PosixLockFileTest::LockText(::getpid()); }, true},
        ExistingLock{"Garbage", [](pid_t, pid_t) { return std::string("garbage\n"); }, true},
        ExistingLock{"Empty", [](pid_t, pid_t) { return std::string(); }, true}),
    [](const ::testing::TestParamInfo<ExistingLock>& param) { return param.param.name; });

// Without a usable lock directory the device opens without a lock file of
// its own; a live lock found there still keeps it closed.
TEST_F(PosixLockFileTest, GoesOnWithoutAUsableLockDirectory) {
    const std::string missing = locks.Path() + "/missing";
    const std::string file = locks.Path() + "/file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // The lock directory is either missing or a regular file, and in both cases open and close
    // still succeed.
    for (const std::string& directory : {missing, file}) {
        SCOPED_TRACE(directory);
        ASSERT_TRUE(varnox::serial::SetLockDirectory(directory.c_str()));
        handle = layer.Open(pty.DeviceName().c_str());
        ASSERT_NE(handle, kInvalidHandle) << std::strerror(errno);
        ASSERT_TRUE(layer.Close(handle));
        handle = kInvalidHandle;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // A directory the user may not write: as root no directory is that.
    ASSERT_TRUE(varnox::serial::SetLockDirectory(locks.Path().c_str()));
    // As root every directory is writable, so user 65534 is used to meet a lock directory it may
    // not write.
    ASSERT_EQ(::chmod(locks.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(pty.DeviceDir().c_str(), 0755), 0);
    const std::string name = pty.DeviceName();
    const std::string lock = lockFile;
    // Exit codes: 1 means the open failed, 2 means a lock file appeared anyway, 3 means the close
    // failed.
    EXPECT_EQ(AsNobody([&] {
                  SerialLayer& own = PlatformLayer();
                  const HandleType h = own.Open(name.c_str());
                  if (h == kInvalidHandle) return 1;
                  if (::access(lock.c_str(), F_OK) == 0) return 2;
                  return own.Close(h) ? 0 : 3;
              }),
              0);
    // A live lock written by root must still make the unprivileged open fail with EBUSY.
    WriteLock(LockText(LiveProcess()));
    EXPECT_EQ(AsNobody([&] {
                  const HandleType h = PlatformLayer().Open(name.c_str());
                  return h == kInvalidHandle && errno == EBUSY ? 0 : 1;
              }),
              0)
        << "a live lock in a directory the user cannot write was ignored";
}

// ---------------------------------------------------------------------------
// A child made by fork() inherits the devices, but they stay the parent's.

TEST_F(PosixLockFileTest, AForkedChildOnlyDropsItsCopyOfTheDevice) {
    // The handle is configured and given time-outs before the fork, so the child inherits a fully
    // set-up device.
    OpenConfigured();
    UseTimeouts(kWaitSet);
    const std::string lock = lockFile;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every use of the inherited device fails: its lines, its setting,
        // its data are the parent's. Closing it only drops this copy.
        int failures = 0;
        // A call counts as refused only if it returns false with EBADF. A success, or a failure
        // with any other errno, counts as a failure.
        const auto refused = [&failures](bool done) {
            if (done || errno != EBADF) ++failures;
        };
        LineSettings s;
        std::uint32_t bits = 0;
        std::uint32_t count = 0;
        char c = 0;
        refused(layer.EscapeFunction(handle, Escape::kClearDtr));
        refused(layer.EscapeFunction(handle, Escape::kClearRts));
        refused(layer.GetState(handle, s));
        refused(layer.SetState(handle, s));
        refused(layer.SetTimeouts(handle, kNoWaitSet));
        refused(layer.Purge(handle));
        refused(layer.ModemStatus(handle, bits));
        refused(layer.Read(handle, &c, 1, count));
        refused(layer.Write(handle, "x", 1, count));
        // Nor can the child open the device its parent holds.
        if (layer.Open(pty.DeviceName().c_str()) != kInvalidHandle || errno != EBUSY) ++failures;
        // Close in the child succeeds, but it drops only the child's own copy of the device.
        if (!layer.Close(handle)) ++failures;
        // The lock file must still name the parent, the test process.
        if (ReadFile(lock) != LockText(::getppid())) ++failures;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";

    // The parent's device is untouched: its lock, its exclusive use, its data.
    EXPECT_EQ(ReadFile(lockFile), LockText(::getpid()));
    // The flock on the slave is still held, so the parent keeps exclusive use after the child has
    // gone.
    const int other = pty.OpenSlave();
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ASSERT_TRUE(pty.WriteFromMaster("Q"));
    char c = 0;
    std::uint32_t got = 0;
    EXPECT_TRUE(layer.Read(handle, &c, 1, got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(c, 'Q');
    std::uint32_t written = 0;
    EXPECT_TRUE(layer.Write(handle, "R", 1, written));
    EXPECT_EQ(pty.ReadFromMaster(1, 1000), "R");
}

// More failed opens of the missing COM9 are run than there are records. If a failed open kept its
// record, the table would already be full and the opens below would fail.
TEST(PosixLayerTable, OpenFailsWhenEveryRecordIsInUse) {
    SerialLayer& layer = PlatformLayer();
    std::vector<std::unique_ptr<PseudoTerminal>> ptys;
    std::vector<HandleType> handles;

    // Failed opens must give their record back.
    ptys.push_back(std::make_unique<PseudoTerminal>());
    for (std::size_t i = 0; i < kMaxDevices + 10; ++i) {
        ASSERT_EQ(layer.Open("\\\\.\\COM9"), kInvalidHandle);
    }
    // Each record gets a distinct pty, kMaxDevices in all.
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        if (i > 0) {
            ptys.push_back(std::make_unique<PseudoTerminal>());
        }
        const HandleType h = layer.Open(ptys.back()->DeviceName().c_str());
        ASSERT_NE(h, kInvalidHandle) << "device " << i << ": " << std::strerror(errno);
        handles.push_back(h);
    }
    {
        PseudoTerminal extra;
        errno = 0;
        EXPECT_EQ(layer.Open(extra.DeviceName().c_str()), kInvalidHandle);
        // With the table full, the next open fails with EMFILE.
        EXPECT_EQ(errno, EMFILE);

        // Closing any one handle frees its record for the extra pty.
        ASSERT_TRUE(layer.Close(handles[7]));
        handles[7] = layer.Open(extra.DeviceName().c_str());
        EXPECT_NE(handles[7], kInvalidHandle) << std::strerror(errno);
        if (handles[7] != kInvalidHandle) {
            EXPECT_TRUE(layer.Close(handles[7]));
            handles[7] = kInvalidHandle;
        }
    }
    for (HandleType h : handles) {
        if (h != kInvalidHandle) {
            EXPECT_TRUE(layer.Close(h));
        }
    }
    while (!ptys.empty()) {
        ptys.pop_back();  // newest first, so the variable is restored in order
    }
}

// ---------------------------------------------------------------------------
// Reading under time-out sets.

TEST_F(PosixLayerTest, ReadOfNothingEndsAtTheTotalTimeOut) {
    OpenConfigured();
    UseTimeouts(kWaitSet);
    char c = 0;
    std::uint32_t got = 77;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, &c, 1, got));
    const long long ms = MsSince(start);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 150);  // 100 * 1 + 100
    EXPECT_LT(ms, 5000);
}

// The byte is already queued, and three are asked for. The read returns it and ends about one 100
// ms interval later, long before the 20 s total.
TEST_F(PosixLayerTest, ReadEndsOneIntervalAfterTheLastByte) {
    OpenConfigured();
    // The interval the library uses, a total far beyond it.
    UseTimeouts(Timeouts{100, 0, 20000, 0, 0});
    ASSERT_TRUE(pty.WriteFromMaster("A"));
    char buffer[3] = {};
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, buffer, 3, got));
    const long long ms = MsSince(start);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 'A');
    EXPECT_GE(ms, 80);
    EXPECT_LT(ms, 10000);
}

TEST_F(PosixLayerTest, EachByteExtendsTheInterval) {
    OpenConfigured();
    // An interval no scheduling delay of the writer comes near, a total far
    // beyond it: the read must end by the interval after the last byte.
    UseTimeouts(Timeouts{2000, 0, 30000, 0, 0});
    std::thread writer([this] {
        for (int i = 0; i < 5; ++i) {
            pty.WriteFromMaster(std::string(1, static_cast<char>('0' + i)));
            // No sleep follows the last byte, so the quiet interval starts right at the final
            // write.
            if (i < 4) SleepMs(400);
        }
    });
    char buffer[10] = {};
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, buffer, sizeof buffer, got));
    const long long ms = MsSince(start);
    writer.join();
    EXPECT_EQ(std::string(buffer, got), "01234");
    // The last byte comes after at least 1600 ms, then 2000 ms of quiet; an
    // interval counted from the first byte would end at about 2000 ms.
    EXPECT_GE(ms, 3500);
    EXPECT_LT(ms, 20000);
}

// With interval 0 only the 600 ms total applies. It counts from the start of the call, and bytes
// arriving every 50 ms do not reset it, so the read ends near 600 ms with some of the 40 bytes
// still to come.
TEST_F(PosixLayerTest, TotalTimeOutHoldsWhileBytesKeepComing) {
    OpenConfigured();
    UseTimeouts(Timeouts{0, 0, 600, 0, 0});
    std::thread writer([this] {
        for (int i = 0; i < 40; ++i) {
            pty.WriteFromMaster("x");
            SleepMs(50);
        }
    });
    char buffer[100] = {};
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, buffer, sizeof buffer, got));
    const long long ms = MsSince(start);
    writer.join();
    EXPECT_GE(got, 1u);
    EXPECT_LT(got, 40u);  // the bytes keep coming for 2 s
    EXPECT_GE(ms, 550);
    EXPECT_LT(ms, 1900);
}

TEST_F(PosixLayerTest, ReadEndsWhenTheWantedBytesCame) {
    OpenConfigured();
    UseTimeouts(Timeouts{1000, 0, 5000, 0, 0});
    ASSERT_TRUE(pty.WriteFromMaster("ABCDEFGHIJ"));
    char buffer[10] = {};
    std::uint32_t got = 0;
    const auto start = Clock::now();
    // Getting the four requested bytes ends the read at once, well inside both the interval and
    // the total.
    EXPECT_TRUE(layer.Read(handle, buffer, 4, got));
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(std::string(buffer, got), "ABCD");
    // The six bytes not asked for above stayed queued and arrive in order.
    EXPECT_TRUE(layer.Read(handle, buffer, 6, got));
    EXPECT_EQ(std::string(buffer, got), "EFGHIJ");
}

// Without limits the read waits past the first byte until the second one arrives, about 400 ms
// after the start.
TEST_F(PosixLayerTest, ReadWithoutLimitsWaitsForTheWantedBytes) {
    OpenConfigured();
    UseTimeouts(kForeverSet);
    std::thread writer([this] {
        SleepMs(300);
        pty.WriteFromMaster("Q");
        SleepMs(100);
        pty.WriteFromMaster("R");
    });
    char buffer[2] = {};
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, buffer, 2, got));
    const long long ms = MsSince(start);
    writer.join();
    EXPECT_EQ(std::string(buffer, got), "QR");
    EXPECT_GE(ms, 350);
}

// A request for zero bytes returns at once, even with no limits set, and sets `got` from 5 to 0.
TEST_F(PosixLayerTest, ReadOfZeroBytesReturnsAtOnce) {
    OpenConfigured();
    UseTimeouts(kForeverSet);
    char c = 0;
    std::uint32_t got = 5;
    const auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, &c, 0, got));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(MsSince(start), 500);
}

// Without data the no-wait read returns at once with 0. Once "xyz" is sent, repeated reads, each
// returning at once, collect all three bytes within a second.
TEST_F(PosixLayerTest, NoWaitReadReturnsWhatIsThere) {
    OpenConfigured();
    UseTimeouts(kNoWaitSet);
    char buffer[8] = {};
    std::uint32_t got = 9;
    auto start = Clock::now();
    EXPECT_TRUE(layer.Read(handle, buffer, sizeof buffer, got));
    EXPECT_LT(MsSince(start), 1000);  // any wait would be for ever here
    EXPECT_EQ(got, 0u);

    ASSERT_TRUE(pty.WriteFromMaster("xyz"));
    std::string received;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (received.size() < 3 && Clock::now() < deadline) {
        start = Clock::now();
        ASSERT_TRUE(layer.Read(handle, buffer, sizeof buffer, got));
        EXPECT_LT(MsSince(start), 1000);
        received.append(buffer, got);
    }
    EXPECT_EQ(received, "xyz");
}

// A handler that does nothing. It only makes a blocking call return EINTR.
extern "C" void IgnoreSignal(int) {}

// SIGUSR1 reaches the reading thread every 30 ms. The read must neither end early at an EINTR nor
// start its full wait again after each one. A restarted wait would never end, since a signal comes
// every 30 ms and the shortest limit is the 100 ms interval. Instead it ends near its 200 ms total
// with no bytes.
TEST_F(PosixLayerTest, SignalsDoNotShortenOrStretchTheWait) {
    OpenConfigured();
    UseTimeouts(kWaitSet);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t reader = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(reader, SIGUSR1);
            SleepMs(30);
        }
    });
    char c = 0;
    std::uint32_t got = 0;
    const auto start = Clock::now();
    const bool ok = layer.Read(handle, &c, 1, got);
    const long long ms = MsSince(start);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(ok) << std::strerror(errno);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 5000);
}

// ---------------------------------------------------------------------------
// Data in both directions.

TEST_F(PosixLayerTest, EveryByteValuePassesUnchangedBothWays) {
    OpenConfigured();
    UseTimeouts(Timeouts{500, 0, 3000, 0, 0});
    // All 256 values, then the ones a cooked tty is most eager to touch.
    const std::string bytes = AllByteValues() + std::string("\r\n\n\r\0\xff\x11\x13\x03\x04", 10);

    ASSERT_TRUE(pty.WriteFromMaster(bytes));
    EXPECT_EQ(ReadThroughLayer(bytes.size(), 5000), bytes);

    std::uint32_t written = 0;
    ASSERT_TRUE(
        layer.Write(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written));
    EXPECT_EQ(written, bytes.size());
    // One byte more than was sent is asked for, so anything a cooked tty added would show up as an
    // extra byte.
    EXPECT_EQ(pty.ReadFromMaster(bytes.size() + 1, 1000), bytes);
}

// The 256 KiB exceed what the pty buffers, so Write must block until the reader, which starts 100
// ms late, has drained the queue. It reports every byte written.
TEST_F(PosixLayerTest, WriteWaitsForRoomUntilEveryByteIsTaken) {
    OpenConfigured();
    // Far more than a pty buffers: the layer must wait for the queue to drain.
    std::string big(256 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern differs from byte to byte, so a chunk dropped or delivered out of order
        // would show.
        big[i] = static_cast<char>((i * 7) ^ (i >> 8));
    }
    std::string received;
    std::thread reader([&] {
        SleepMs(100);
        received = pty.ReadFromMaster(big.size(), 10000);
    });
    std::uint32_t written = 0;
    const bool ok =
        layer.Write(handle, big.data(), static_cast<std::uint32_t>(big.size()), written);
    reader.join();
    EXPECT_TRUE(ok) << std::strerror(errno);
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(received == big) << "received " << received.size() << " bytes";

    // A zero-length write succeeds and sets `written` from 3 to 0.
    written = 3;
    EXPECT_TRUE(layer.Write(handle, big.data(), 0, written));
    EXPECT_EQ(written, 0u);
}

TEST_F(PosixLayerTest, PurgeDiscardsWaitingInput) {
    OpenConfigured();
    UseTimeouts(kNoWaitSet);
    ASSERT_TRUE(pty.WriteFromMaster("stale"));
    // The sleep lets "stale" reach the slave's input queue before the purge, so the purge has
    // something to discard.
    SleepMs(100);
    EXPECT_TRUE(layer.Purge(handle));
    char buffer[8];
    std::uint32_t got = 0;
    EXPECT_TRUE(layer.Read(handle, buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
}

// ---------------------------------------------------------------------------
// A device that goes away.

TEST_F(PosixLayerTest, ReadAndWriteFailOnceTheFarSideIsGone) {
    const struct {
        const char* name;
        Timeouts set;
    } sets[] = {{"no wait", kNoWaitSet}, {"100/100/100", kWaitSet}, {"no limit", kForeverSet}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.name);
        PseudoTerminal vanishing;
        const HandleType h = layer.Open(vanishing.DeviceName().c_str());
        ASSERT_NE(h, kInvalidHandle) << std::strerror(errno);
        LineSettings ls;
        ASSERT_TRUE(layer.GetState(h, ls));
        ASSERT_TRUE(layer.SetState(h, ProtocolSettings(ls)));
        ASSERT_TRUE(layer.SetTimeouts(h, s.set));
        vanishing.CloseMaster();

        for (int attempt = 0; attempt < 2; ++attempt) {
            char buffer[4];
            std::uint32_t got = 9;
            errno = 0;
            const auto start = Clock::now();
            EXPECT_FALSE(layer.Read(h, buffer, sizeof buffer, got));
            EXPECT_LT(MsSince(start), 1000);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(errno, EIO);
        }
        std::uint32_t written = 9;
        EXPECT_FALSE(layer.Write(h, "x", 1, written));
        EXPECT_EQ(written, 0u);
        EXPECT_TRUE(layer.Close(h));
    }
}

// The read contract: a failed read reports no bytes. Bytes that came in the
// same call before the hang-up are the first part of something cut short.
TEST_F(PosixLayerTest, HangUpInTheMiddleOfAReadFailsIt) {
    // "ab" arrives first, then the master closes after 200 ms while the ten-byte request is still
    // unfilled. The read must fail with EIO and report no bytes rather than deliver "ab". The next
    // read on the same handle fails as well.
    const struct {
        const char* name;
        Timeouts set;
    } sets[] = {{"total only", Timeouts{0, 0, 30000, 0, 0}},
                {"interval and total", Timeouts{20000, 100, 30000, 0, 0}},
                {"no limit", kForeverSet}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.name);
        PseudoTerminal vanishing;
        const HandleType h = layer.Open(vanishing.DeviceName().c_str());
        ASSERT_NE(h, kInvalidHandle) << std::strerror(errno);
        LineSettings ls;
        ASSERT_TRUE(layer.GetState(h, ls));
        ASSERT_TRUE(layer.SetState(h, ProtocolSettings(ls)));
        ASSERT_TRUE(layer.SetTimeouts(h, s.set));
        std::thread vanisher([&vanishing] {
            vanishing.WriteFromMaster("ab");
            SleepMs(200);
            vanishing.CloseMaster();
        });
        char buffer[10] = {};
        std::uint32_t got = 9;
        errno = 0;
        const auto start = Clock::now();
        const bool read = layer.Read(h, buffer, sizeof buffer, got);
        vanisher.join();
        EXPECT_FALSE(read) << "delivered " << std::string(buffer, got);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(errno, EIO);
        EXPECT_LT(MsSince(start), 15000);  // ended by the loss, not a time-out

        EXPECT_FALSE(layer.Read(h, buffer, sizeof buffer, got));
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(layer.Close(h));
    }
}

// ---------------------------------------------------------------------------
// Modem lines: a pty has none.

TEST_F(PosixLayerTest, DrivingLinesOnAPtyHasNoEffectAndSucceeds) {
    // A pty has no modem lines, yet raising or lowering RTS and DTR reports success.
    OpenConfigured();
    for (Escape e : {Escape::kSetRts, Escape::kClearRts, Escape::kSetDtr, Escape::kClearDtr}) {
        EXPECT_TRUE(layer.EscapeFunction(handle, e))
            << "escape " << static_cast<int>(e) << ": " << std::strerror(errno);
    }
}

// /dev/ptmx is a tty that refuses the modem ioctls and is no pty slave: it
// opens, takes the protocol's setting (it has no parity either), drives its
// lines to no effect and closes, as often as wanted.
TEST_F(PosixLayerTest, TtyWithoutModemLinesOpensAndCloses) {
    // Each open of /dev/ptmx makes a new master, so the link opens again in every round without
    // EBUSY. ModemStatus is expected to fail on it.
    const std::string link = pty.DeviceDir() + "/COM6";
    ASSERT_EQ(::symlink("/dev/ptmx", link.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const HandleType h = layer.Open("\\\\.\\COM6");
        ASSERT_NE(h, kInvalidHandle) << std::strerror(errno);
        LineSettings s;
        EXPECT_TRUE(layer.GetState(h, s)) << std::strerror(errno);
        EXPECT_TRUE(layer.SetState(h, ProtocolSettings(s))) << std::strerror(errno);
        for (Escape e :
             {Escape::kClearRts, Escape::kSetDtr, Escape::kClearRts, Escape::kClearDtr}) {
            EXPECT_TRUE(layer.EscapeFunction(h, e))
                << "escape " << static_cast<int>(e) << ": " << std::strerror(errno);
        }
        std::uint32_t bits = 0;
        EXPECT_FALSE(layer.ModemStatus(h, bits));
        EXPECT_TRUE(layer.Close(h)) << std::strerror(errno);
    }
    ::unlink(link.c_str());
}

// Reading the status lines fails with ENOTTY and clears `bits` from 0xFFFF to 0.
TEST_F(PosixLayerTest, ReadingStatusLinesOnAPtyFails) {
    OpenConfigured();
    std::uint32_t bits = 0xFFFF;
    errno = 0;
    EXPECT_FALSE(layer.ModemStatus(handle, bits));
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(errno, ENOTTY);
}

// ---------------------------------------------------------------------------
// Handles that name no open device.

TEST_F(PosixLayerTest, EveryOperationRefusesAHandleThatNamesNoDevice) {
    OpenConfigured();
    const HandleType live = handle;

    PseudoTerminal other;
    // Opening and then closing the pty yields a handle that once named a device and no longer
    // does.
    const HandleType stale = layer.Open(other.DeviceName().c_str());
    ASSERT_NE(stale, kInvalidHandle);
    ASSERT_TRUE(layer.Close(stale));

    const struct {
        const char* what;
        HandleType h;
    } handles[] = {
        {"kInvalidHandle", kInvalidHandle},
        {"zero", 0},
        {"small integer", 3},
        {"last index", static_cast<HandleType>(kMaxDevices - 1)},
        {"negative", -2},
        {"largest", INTPTR_MAX},
        {"closed", stale},
        {"live index, other generation", live + static_cast<HandleType>(kMaxDevices)},
        {"live index, earlier generation", live - static_cast<HandleType>(kMaxDevices)},
    };
    for (const auto& c : handles) {
        SCOPED_TRACE(c.what);
        LineSettings s;
        std::uint32_t bits = 0;
        std::uint32_t count = 1;
        char buffer[4];
        const struct {
            const char* op;
            std::function<bool()> call;
            bool zeroesCount;
        } ops[] = {
            {"GetState", [&] { return layer.GetState(c.h, s); }, false},
            {"SetState", [&] { return layer.SetState(c.h, s); }, false},
            {"SetTimeouts", [&] { return layer.SetTimeouts(c.h, kWaitSet); }, false},
            {"Purge", [&] { return layer.Purge(c.h); }, false},
            {"EscapeFunction", [&] { return layer.EscapeFunction(c.h, Escape::kSetDtr); }, false},
            {"ModemStatus", [&] { return layer.ModemStatus(c.h, bits); }, false},
            {"Read", [&] { return layer.Read(c.h, buffer, sizeof buffer, count); }, true},
            {"Read nothing", [&] { return layer.Read(c.h, buffer, 0, count); }, true},
            {"Write", [&] { return layer.Write(c.h, "x", 1, count); }, true},
            {"Close", [&] { return layer.Close(c.h); }, false},
        };
        for (const auto& op : ops) {
            SCOPED_TRACE(op.op);
            errno = 0;
            // The count is set back to 1 before each call, so the zero check sees this call's own
            // write.
            count = 1;
            EXPECT_FALSE(op.call());
            EXPECT_EQ(errno, EBADF);
            if (op.zeroesCount) {
                EXPECT_EQ(count, 0u);
            }
        }
    }
    // None of that touched the device that is open.
    LineSettings s;
    // The live device still answers after all those refusals, so none of them closed or altered
    // it.
    EXPECT_TRUE(layer.GetState(live, s)) << std::strerror(errno);
}

}  // namespace
