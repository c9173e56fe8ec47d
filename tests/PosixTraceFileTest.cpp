// Trace files on POSIX systems: what may be a trace (regular files and
// character devices; a FIFO neither blocks the library nor is opened), and
// that a trace is not inherited by programs the process executes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "device/PortTable.h"
#include "device/VARNOX.h"
#include "tests/support/Elapsed.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/TraceText.h"
#include "tests/support/posix/OpenWatch.h"

namespace varnox::test {
namespace {

using PosixTraceFileTest = LibraryTest;

// A trace is written by every call of its slot, so it must never block: only
// a regular file or a character device is taken; anything else gives -400
// at once and is not even opened.
TEST_F(PosixTraceFileTest, OnlyRegularFilesAndCharacterDevicesAreTaken) {
    const std::string path = dir_.File("trace");
    const struct {
        const char* what;
        std::function<bool()> make;  // creates `path`
    } refused[] = {
        {"FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address) == 0;
             if (fd >= 0) ::close(fd);
             return bound;
         }},
        {"directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make()) << std::strerror(errno);
        OpenWatch watch(path);
        ASSERT_TRUE(watch.Watching()) << std::strerror(errno);
        const auto start = Clock::now();
        EXPECT_EQ(VARNOX_OPENDEBUGFILE(path.c_str(), 2), VARNOX_ERROR_DEBUGFILE_OPEN);
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_EQ(VARNOX_STATE(2), VARNOX_ERROR_DEBUGFILE_OPEN);
        EXPECT_EQ(device::PortTable(2).DebugStream, nullptr);
        EXPECT_EQ(watch.Opens(), 0) << "it was opened";
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }

    // The same through a symbolic link.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string link = dir_.File("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(VARNOX_OPENDEBUGFILE(link.c_str(), 2), VARNOX_ERROR_DEBUGFILE_OPEN);

    const std::string regular = dir_.File("regular.txt");
    for (const std::string& taken : {regular, std::string("/dev/null"), std::string("/dev/full")}) {
        SCOPED_TRACE(taken);
        if (::access(taken.c_str(), F_OK) != 0 && taken != regular) continue;
        EXPECT_EQ(VARNOX_OPENDEBUGFILE(taken.c_str(), 2), VARNOX_OK);
        EXPECT_NE(device::PortTable(2).DebugStream, nullptr);
        VARNOX_CLOSEDEBUGFILE(2);
    }
}

// A FIFO taken as a trace used to stop the library for good once its
// reader left 64 KiB unread; now it is refused while a reader is there too.
TEST_F(PosixTraceFileTest, AFifoWithAReaderIsRefusedToo) {
    const std::string path = dir_.File("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(VARNOX_OPENDEBUGFILE(path.c_str(), 5), VARNOX_ERROR_DEBUGFILE_OPEN);
    EXPECT_EQ(device::PortTable(5).DebugStream, nullptr);
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the library wrote into the FIFO";
    ::close(reader);
}

// The trace's descriptor is close-on-exec: a program the application starts
// does not hold the trace open.
TEST_F(PosixTraceFileTest, TheTraceIsNotInheritedByExecutedPrograms) {
    const std::string file = dir_.File("trace.txt");
    ASSERT_EQ(VARNOX_OPENDEBUGFILE(file.c_str(), 4), VARNOX_OK);
    const int fd = ::fileno(device::PortTable(4).DebugStream);
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);

    // A shell started the ordinary way looks for the descriptor.
    const std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the started program had the trace open as fd " << fd;
    ASSERT_EQ(VARNOX_CLOSEDEBUGFILE(4), VARNOX_OK);
}

}  // namespace
}  // namespace varnox::test
