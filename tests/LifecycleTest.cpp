// The shared library as an application sees it, in a child process of its
// own: load, open a pseudo-terminal as COMn, purge, close, reopen, report
// every slot, and the unload sequence at normal exit and at dlclose.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "serial/posix/PosixSerialLayer.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TraceText.h"
#include "tests/support/posix/OpenWatch.h"

namespace varnox::test {
namespace {

using Lines = std::vector<std::string>;

struct ChildResult {
    int status = -1;
    std::string output;
};

ChildResult RunChild(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& arg : args) command += "'" + arg + "' ";
    ChildResult result;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[256];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Entries common to both ways of unloading, for the slot whose port was open.
Lines PortSlotTrace(const std::string& device) {
    Lines lines = {"Debugging output file for PortNumber=0"};
    const std::vector<std::string> messages = {
        "File opened by VARNOX_OpenDebugFile",
        "COMPort::Open: Port " + device + " has been opened",
        std::string("COMPort::Close: Port has been closed"),
        "COMPort::Open: Port " + device + " has been opened",
        // unload: the table is torn down, then the detach handling runs
        std::string("COMPort::Close: Port has been closed"),
        std::string("Exiting the DLL, fdwReason=0"),
        std::string("COMPort::Close: Port handle is invalid"),
        std::string("File closed by VARNOX_CloseDebugFile"),
    };
    for (const std::string& message : messages) {
        lines.insert(lines.end(), {"", "<time>", message});
    }
    return lines;
}

const Lines kIdleSlotTrace = {"Debugging output file for PortNumber=1", "", "<time>",
                              "File opened by VARNOX_OpenDebugFile",    "", "<time>",
                              "COMPort::Close: Port handle is invalid", "", "<time>",
                              "Exiting the DLL, fdwReason=0",           "", "<time>",
                              "COMPort::Close: Port handle is invalid", "", "<time>",
                              "File closed by VARNOX_CloseDebugFile"};

const char kSlotReport[] =
    "0 0 No error|0 No error\n"
    "1 0 No error|1 Port has not been opened yet\n"
    "2 0 No error|1 Port has not been opened yet\n"
    "3 0 No error|1 Port has not been opened yet\n"
    "4 0 No error|1 Port has not been opened yet\n"
    "5 0 No error|1 Port has not been opened yet\n"
    "6 0 No error|1 Port has not been opened yet\n"
    "7 0 No error|1 Port has not been opened yet\n";

class LifecycleTest : public ::testing::TestWithParam<bool> {};

TEST_P(LifecycleTest, TracesTheSessionAndTheUnload) {
    const bool viaDlopen = GetParam();
    TempDir dir;
    PseudoTerminal pty(7);
    const std::string trace0 = dir.File("slot0.txt");
    const std::string trace1 = dir.File("slot1.txt");
    std::vector<std::string> args = {
        viaDlopen ? VARNOX_LIFECYCLE_CHILD_DLOPEN : VARNOX_LIFECYCLE_CHILD, trace0, trace1, "7"};
    if (viaDlopen) args.push_back(VARNOX_SHARED_LIBRARY);

    const ChildResult child = RunChild(args);

    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(child.output, kSlotReport);
    EXPECT_EQ(TraceLines(ReadFile(trace0)), PortSlotTrace(pty.DeviceName()));
    EXPECT_EQ(TraceLines(ReadFile(trace1)), kIdleSlotTrace);
    // The port was really released: it can be opened again at once.
    const ChildResult again = RunChild(args);
    EXPECT_EQ(again.status, 0) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Unload, LifecycleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Dlclose" : "ProcessExit";
                         });

// A child made by fork() that ends with exit() runs the library's unload
// handling too. It must leave the parent's port alone (lines, exclusive use,
// lock file) and write nothing into the parent's trace: neither the trace
// text the parent had buffered at the fork nor its own unload entries.
TEST(LifecycleFork, ChildExitLeavesTheParentsPortAndTraceAlone) {
    TempDir dir;
    PseudoTerminal pty(7);
    const std::string trace = dir.File("trace.txt");
    char lockName[256];
    ASSERT_TRUE(serial::LockFileName(pty.SlavePath().c_str(), lockName, sizeof lockName));
    const std::string lock = std::string(serial::kDefaultLockDirectory) + "/" + lockName;
    const bool locking = ::access(serial::kDefaultLockDirectory, W_OK) == 0;

    const ChildResult child = RunChild({VARNOX_LIFECYCLE_FORK, trace, "7", lock});

    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(child.output, std::string("lock ") + (locking ? "kept" : "gone") + "\npurge 0\n");
    Lines expected = {"Debugging output file for PortNumber=0"};
    for (const std::string& message :
         {std::string("File opened by VARNOX_OpenDebugFile"),
          "COMPort::Open: Port " + pty.DeviceName() + " has been opened",
          // the parent's own unload, once
          std::string("COMPort::Close: Port has been closed"),
          std::string("Exiting the DLL, fdwReason=0"),
          std::string("COMPort::Close: Port handle is invalid"),
          std::string("File closed by VARNOX_CloseDebugFile")}) {
        expected.insert(expected.end(), {"", "<time>", message});
    }
    EXPECT_EQ(TraceLines(ReadFile(trace)), expected);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the parent's unload left its lock file";
}

// A set-user-ID program ignores VARNOX_DEVICE_DIR: otherwise any user could
// make it open a device only root may open. Here the directory names a
// root-only pty as COM4000; without it COM4000 is /dev/ttyS3999, which does
// not exist.
TEST(LifecycleSetuid, ProgramIgnoresTheUsersDeviceDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID program";
    if (::access("/dev/ttyS3999", F_OK) == 0) GTEST_SKIP() << "/dev/ttyS3999 exists here";
    PseudoTerminal pty(4000);  // and VARNOX_DEVICE_DIR names its directory
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0600), 0);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string program = dir.File("SetuidOpen");
    std::filesystem::copy_file(VARNOX_LIFECYCLE_SETUID, program);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    OpenWatch watch(pty.SlavePath());
    ASSERT_TRUE(watch.Watching());

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        ::execl(program.c_str(), program.c_str(), "4000", static_cast<char*>(nullptr));
        ::_exit(101);
    }
    ::close(out[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output;
    if (output.rfind("euid 0 ", 0) != 0) {
        GTEST_SKIP() << "set-user-ID is not honoured here: " << output;
    }
    EXPECT_EQ(output, "euid 0 ruid 65534 open -3 io 2\n");
    EXPECT_EQ(watch.Opens(), 0) << "the root-only device was opened";
}

}  // namespace
}  // namespace varnox::test
