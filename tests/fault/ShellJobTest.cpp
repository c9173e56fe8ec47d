// VARNOX-Test as a job of an interactive shell, started as a user starts the
// demonstration (under VARNOX-Sim, both in one process group): Ctrl+Z and fg
// over and over. When the whole group stops, the shell takes the terminal
// back while the program is still putting it in order; the program must then
// neither stop a second time nor keep its key mode from the shell.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/LibraryFixture.h"
#include "tests/support/ProgramRun.h"

namespace varnox::test {
namespace {

constexpr int kRounds = 25;

TEST(ShellJob, CtrlZAndFgKeepTheProgramAnswering) {
    TempDir dir;
    RunSetup setup;
    setup.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    setup.workingDirectory = dir.Path();
    setup.environment["PS1"] = "shell> ";
    setup.environment["TERM"] = "dumb";
    TerminalRun shell(setup);
    ASSERT_TRUE(shell.WaitFor("shell> ", 10000)) << shell.Output();
    shell.Send(std::string(VARNOX_SIM_PROGRAM) + " --quiet -- " + VARNOX_TEST_PROGRAM + " 1 -q\n");
    ASSERT_TRUE(shell.WaitFor("Port purged\n", 10000)) << shell.Output();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        shell.Send("\x1a");  // Ctrl+Z
        ASSERT_TRUE(shell.WaitFor("Stopped", 10000)) << shell.Output();
        ASSERT_TRUE(shell.WaitFor("shell> ", 10000)) << shell.Output();
        shell.Send("fg\n");
        ASSERT_TRUE(shell.WaitFor("VARNOX-Test", 10000)) << shell.Output();  // fg names the job
        shell.Send("v");
        ASSERT_TRUE(shell.WaitFor("Firmware version: ", 10000)) << shell.Output();
    }
    shell.Send("\x1b");
    ASSERT_TRUE(shell.WaitFor("shell> ", 10000)) << shell.Output();
    shell.Send("echo status $?\n");
    EXPECT_TRUE(shell.WaitFor("status 0", 10000)) << shell.Output();
    shell.Send("exit\n");
    EXPECT_EQ(shell.Wait(10000), 0);
}

}  // namespace
}  // namespace varnox::test
