// VARNOX-Test as a job of an interactive shell, started as a user starts the
// demonstration (under VARNOX-Sim, both in one process group): Ctrl+Z and fg
// over and over. When the whole group stops, the shell takes the terminal
// back while the program is still putting it in order; the program must then
// neither stop a second time nor keep its key mode from the shell.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/Elapsed.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/ProgramRun.h"

namespace varnox::test {
namespace {

constexpr int kRounds = 25;

// An interactive bash with job control on its own terminal, working in `dir`,
// its prompt "shell> ".
RunSetup InteractiveShell(const TempDir& dir) {
    RunSetup setup;
    setup.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    setup.workingDirectory = dir.Path();
    setup.environment["PS1"] = "shell> ";
    setup.environment["TERM"] = "dumb";
    return setup;
}

TEST(ShellJob, CtrlZAndFgKeepTheProgramAnswering) {
    TempDir dir;
    TerminalRun shell(InteractiveShell(dir));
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

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The state letter /proc shows for `pid` (T: stopped), '?' when unknown.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const std::size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

// The one child of `pid`, 0 when there is none (yet).
pid_t ChildOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// The simulator stops only once its command has stopped: here the command
// takes its time (until the test lets it) to stop after Ctrl+Z, and the
// shell must not see the job stopped before.
TEST(ShellJob, TheSimulatorStopsOnlyAfterItsCommand) {
    TempDir dir;
    TerminalRun shell(InteractiveShell(dir));
    ASSERT_TRUE(shell.WaitFor("shell> ", 20000)) << shell.Output();
    // A command that, on Ctrl+Z, stops only when the test lets it. One
    // process: a helper process in its group would be stopped by Ctrl+Z too.
    std::ofstream(dir.File("command.py")) << "import os, signal, time\n"
                                             "def stop(*_):\n"
                                             "    open('in-trap', 'w').close()\n"
                                             "    while not os.path.exists('go'):\n"
                                             "        time.sleep(0.05)\n"
                                             "    os.kill(os.getpid(), signal.SIGSTOP)\n"
                                             "signal.signal(signal.SIGTSTP, stop)\n"
                                             "open('ready', 'w').close()\n"
                                             "while True:\n"
                                             "    time.sleep(0.05)\n";
    shell.Send(std::string(VARNOX_SIM_PROGRAM) + " --quiet -- python3 command.py\n");
    const auto start = Clock::now();
    while (!Exists(dir.File("ready")) && MsSince(start) < 20000) ::usleep(10000);
    ASSERT_TRUE(Exists(dir.File("ready"))) << shell.Output();
    const pid_t simulator = ChildOf(shell.Pid());
    ASSERT_GT(simulator, 0);

    shell.Send("\x1a");  // Ctrl+Z
    while (!Exists(dir.File("in-trap")) && MsSince(start) < 40000) ::usleep(10000);
    ASSERT_TRUE(Exists(dir.File("in-trap"))) << shell.Output();
    EXPECT_NE(StateOf(simulator), 'T') << "stopped while its command still runs";
    EXPECT_EQ(shell.Output().find("Stopped"), std::string::npos) << shell.Output();

    std::ofstream(dir.File("go")).close();
    ASSERT_TRUE(shell.WaitFor("Stopped", 20000)) << shell.Output();
    EXPECT_EQ(StateOf(simulator), 'T');
    // Continuing the job is the other test's subject; the job's process
    // group (the simulator leads it) ends here.
    ::kill(-simulator, SIGKILL);
}

}  // namespace
}  // namespace varnox::test
