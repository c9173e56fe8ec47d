// The network port against a scripted RFC 2217 server on loopback: the
// negotiation, the line setting and the control lines with their answers
// (and without), modem status, data with 0xFF and NUL, the read time-outs,
// purging, and a connection that is lost. Through COMPort where the caller's
// view matters, on the layer itself where the protocol does.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "serial/COMPort.h"
#include "serial/net/Rfc2217Layer.h"
#include "serial/net/TelnetCodec.h"
#include "serial/posix/PosixSerialLayer.h"
#include "tests/net/PortChecks.h"
#include "tests/net/ScriptedServer.h"
#include "tests/support/LibraryFixture.h"

namespace varnox::test {
namespace {

namespace net = serial::net;
using Bytes = std::vector<unsigned char>;

TEST(Rfc2217Url, AcceptsHostNamesAndBracketedIpv6Only) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:7001", true, "127.0.0.1", "7001"},
        {"rfc2217://[::1]:7001", true, "::1", "7001"},
        {"rfc2217://[fe80::1%eth0]:2217", true, "fe80::1%eth0", "2217"},
        {"rfc2217://bench-7.lab:65535/", true, "bench-7.lab", "65535"},
        {"rfc2217://bench-7", false, "", ""},
        {"rfc2217://:7001", false, "", ""},
        {"rfc2217://host:0", false, "", ""},
        {"rfc2217://host:65536", false, "", ""},
        {"rfc2217://host:70x", false, "", ""},
        {"rfc2217://host:7001/path", false, "", ""},
        {"rfc2217://[::1]7001", false, "", ""},
        {"rfc2217://::1:7001", false, "", ""},
        {"telnet://host:23", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char host[64] = {};
        char port[8] = {};
        EXPECT_EQ(net::ParseUrl(c.url, host, sizeof host, port, sizeof port), c.ok);
        if (c.ok) {
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(port, c.port);
        }
    }
}

// COM7 of a private device directory is a link to the server.
class NetworkPort : public ::testing::Test {
protected:
    void Start(ServerScript script = {}) {
        server_ = std::make_unique<ScriptedServer>(script);
        link_ = dir_.File("COM7");
        ASSERT_EQ(::symlink(server_->Url().c_str(), link_.c_str()), 0);
        ::setenv(serial::kDeviceDirVariable, dir_.Path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv(serial::kDeviceDirVariable); }

    // Whether the server received the command; it reads on a thread of its
    // own, so a command the layer did not wait an answer for may take a moment.
    bool SentCommand(int command, std::uint32_t value) const {
        const auto start = Clock::now();
        do {
            for (const auto& c : server_->Commands()) {
                if (c.first == command && c.second == value) return true;
            }
            ::usleep(5000);
        } while (MsSince(start) < kHangMs);
        return false;
    }

    TempDir dir_;
    std::string link_;
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(NetworkPort, OpenSetsTheLineAndTheControlLinesThroughTheServer) {
    Start();
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    EXPECT_TRUE(SentCommand(1, 9600));  // speed
    EXPECT_TRUE(SentCommand(2, 8));     // data bits
    EXPECT_TRUE(SentCommand(3, 3));     // even parity
    EXPECT_TRUE(SentCommand(4, 1));     // one stop bit
    EXPECT_TRUE(SentCommand(5, 1));     // no flow control
    EXPECT_TRUE(SentCommand(5, 8));     // DTR on
    EXPECT_TRUE(SentCommand(5, 12));    // RTS off
    EXPECT_TRUE(SentCommand(12, 3));    // both queues purged
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(SentCommand(5, 9));  // DTR off
}

TEST_F(NetworkPort, ASettingTheServerDidNotApplyFailsTheLineSetting) {
    ServerScript script;
    script.baudAnswer = 19200;
    Start(script);
    const serial::HandleType h = net::NetworkLayer().OpenUrl(server_->Url().c_str());
    ASSERT_NE(h, serial::kInvalidHandle) << std::strerror(errno);
    serial::LineSettings settings;
    ASSERT_TRUE(net::NetworkLayer().GetState(h, settings));
    settings.baudRate = 9600;
    errno = 0;
    EXPECT_FALSE(net::NetworkLayer().SetState(h, settings));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(net::NetworkLayer().Close(h));

    COMPort port;
    EXPECT_FALSE(port.Open(7));
    EXPECT_EQ(port.ErrorState, serial::kCannotSetState);
}

TEST_F(NetworkPort, UnansweredControlChangesAreAcceptedWithoutHanging) {
    ServerScript script;
    script.answerControl = false;
    Start(script);
    COMPort port;
    const auto start = Clock::now();
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    EXPECT_TRUE(port.Control(true, true));
    EXPECT_TRUE(port.Control(false, false));
    EXPECT_TRUE(port.Close());
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_TRUE(SentCommand(5, 11));  // RTS on was still sent
}

TEST_F(NetworkPort, StatusComesFromTheServersModemStateReports) {
    ServerScript script;
    script.modemState = 0x80 | 0x20 | 0x10 | 0x0F;  // DCD, DSR, CTS and delta bits
    Start(script);
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    bool cts = false, dsr = false, ri = true, dcd = false;
    ASSERT_TRUE(port.Status(cts, dsr, ri, dcd)) << port.ErrorMessage();
    EXPECT_TRUE(cts);
    EXPECT_TRUE(dsr);
    EXPECT_FALSE(ri);
    EXPECT_TRUE(dcd);
}

TEST_F(NetworkPort, WithoutModemStateReportsTheStatusCannotBeRead) {
    Start();
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    bool cts = false, dsr = false, ri = false, dcd = false;
    EXPECT_FALSE(port.Status(cts, dsr, ri, dcd));
    EXPECT_EQ(port.ErrorState, serial::kStatusLinesError);
}

TEST_F(NetworkPort, ServersThatSpeakNoRfc2217FailTheOpenWithinItsBound) {
    const struct {
        const char* name;
        ServerScript::Kind kind;
    } cases[] = {
        {"an echo", ServerScript::Kind::kEcho},
        {"an HTTP server", ServerScript::Kind::kHttp},
        {"a server that never answers", ServerScript::Kind::kSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerScript script;
        script.kind = c.kind;
        ScriptedServer server(script);
        const auto start = Clock::now();
        const serial::HandleType h = net::NetworkLayer().OpenUrl(server.Url().c_str());
        EXPECT_EQ(h, serial::kInvalidHandle);
        EXPECT_LT(MsSince(start), net::kOpenBoundMs + 5000);
        // The device was released: the table has room and no stale entry.
        if (h != serial::kInvalidHandle) net::NetworkLayer().Close(h);
    }
    // Nothing listening at all.
    int port = 0;
    { port = ScriptedServer().Port(); }
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    errno = 0;
    EXPECT_EQ(net::NetworkLayer().OpenUrl(url.c_str()), serial::kInvalidHandle);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(NetworkPort, EveryByteValuePassesBothWays) {
    Start();
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    std::string sent;
    for (int i = 0; i < 256; ++i) sent += static_cast<char>(i);
    sent += "\xff\xff\xff";
    EXPECT_EQ(EchoedBack(port, sent), sent);
    const Bytes data = server_->Data();
    EXPECT_EQ(std::string(data.begin(), data.end()), sent);
}

TEST_F(NetworkPort, CommandsSplitAcrossSegmentsLeaveTheDataWhole) {
    ServerScript script;
    script.echoData = false;
    Start(script);
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    // "A", 0xFF (doubled), a modem state report, NUL, "B", sent a byte a time.
    server_->SendRaw({'A', 255, 255, 255, 250, 44, 107, 0x10, 255, 240, 0, 'B'}, true);
    char buffer[8];
    unsigned long count = 4;
    ASSERT_TRUE(port.Read(buffer, count));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), std::string("A\xff\0B", 4));
    bool cts = false, dsr = true, ri = true, dcd = true;
    ASSERT_TRUE(port.Status(cts, dsr, ri, dcd));
    EXPECT_TRUE(cts);
    EXPECT_FALSE(dsr);
}

TEST_F(NetworkPort, ReadTimeoutsKeepTheirMeaning) {
    ServerScript script;
    script.echoData = false;
    Start(script);
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    ExpectQuietLineTimeouts(port);

    // One byte, then quiet: the 100 ms between bytes ends the read long
    // before its 20.1 s total.
    server_->SendRaw({'x'});
    char buffer[256];
    unsigned long count = 200;
    const auto start = Clock::now();
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 1u);
    EXPECT_GE(MsSince(start), 100);
    EXPECT_LT(MsSince(start), 10000);
}

TEST_F(NetworkPort, PurgeDropsWhatCameBefore) {
    ServerScript script;
    script.echoData = false;
    Start(script);
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    server_->SendRaw({'o', 'l', 'd'});
    ASSERT_TRUE(port.Purge());
    ASSERT_TRUE(port.ResetCommTimeout());
    char buffer[8];
    unsigned long count = 3;
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(NetworkPort, ALostConnectionFailsReadsAndWritesAndTheServerCanBeReachedAgain) {
    ServerScript script;
    script.echoData = false;
    Start(script);
    COMPort port;
    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    // What came before the end is still delivered; a read that needs more
    // fails instead of timing out.
    server_->SendRaw({'A', 'B'});
    server_->DropConnection();
    ASSERT_TRUE(port.SetCommTimeout());
    char buffer[8];
    unsigned long count = 2;
    ASSERT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(std::string(buffer, count), "AB");
    count = 5;
    const auto start = Clock::now();
    EXPECT_FALSE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_LT(MsSince(start), kHangMs);
    EXPECT_FALSE(port.Write("V\r", 2));
    EXPECT_TRUE(port.Close());

    ASSERT_TRUE(port.Open(7)) << port.ErrorMessage();
    EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(NetworkPort, ASecondOpenOfTheSameTargetIsRefusedLikeAHeldPort) {
    Start();
    COMPort first;
    ASSERT_TRUE(first.Open(7)) << first.ErrorMessage();
    COMPort second;
    EXPECT_FALSE(second.Open(7));
    EXPECT_EQ(second.ErrorState, serial::kCannotOpen);
    EXPECT_EQ(server_->Connections(), 1);
    ASSERT_TRUE(first.Close());
    EXPECT_TRUE(second.Open(7)) << second.ErrorMessage();
}

}  // namespace
}  // namespace varnox::test
