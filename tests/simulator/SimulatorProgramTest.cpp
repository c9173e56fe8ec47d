// The VARNOX-Sim program: its help, running a command next to the module,
// line commands, wrong options, and cleaning up on every way out.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/FaultModes.h"
#include "tests/simulator/ProgramRunner.h"
#include "tests/simulator/RawClient.h"

namespace varnox::test {
namespace {

// Every wait on the program's output or exit is bounded by this, so a program that hangs shows up
// as a failure instead of a stuck test run.
constexpr int kProgramMs = 10000;

// lstat does not follow symbolic links, so a dangling link still counts as present when a test
// checks that the device directory was removed.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Puts the program path from VARNOX_SIM_PROGRAM in front, so that each case lists only its
// options.
std::vector<std::string> Program(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VARNOX_SIM_PROGRAM);
    return arguments;
}

// Starts the program reading line commands and returns its device directory
// from the export line it prints when it is ready.
std::string StartedDir(ProgramRunner& program) {
    const auto exportLine = program.ReadLine(Stream::kOut, kProgramMs);
    const std::string prefix = "export VARNOX_DEVICE_DIR=";
    // An empty result is the failure signal: every caller asserts that the directory is not empty
    // before it goes on.
    if (!exportLine || exportLine->compare(0, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "no export line; stderr: " << program.Output(Stream::kErr);
        return "";
    }
    // A missing ready line only adds an expectation failure; the directory from the export line is
    // returned all the same.
    const auto ready = program.ReadLine(Stream::kOut, kProgramMs);
    EXPECT_TRUE(ready && ready->find("VARNOX-Sim ready: COM1 is ") == 0) << ready.value_or("");
    return exportLine->substr(prefix.size());
}

TEST(SimulatorProgram, HelpNamesEveryOptionLineCommandAndFaultMode) {
    ProgramRunner program(Program({"--help"}));
    ASSERT_EQ(program.Wait(kProgramMs), 0);
    const std::string& help = program.Output(Stream::kOut);
    const char* names[] = {"--com N",       "--version HEX", "--date TEXT", "--id TEXT",
                           "--product HEX", "--counter MS",  "--loopback",  "--pace",
                           "--fault NAME",  "--log FILE",    "--quiet",     "--help",
                           "-- COMMAND",    "in N",          "out?",        "status",
                           "fault NAME",    "help",          "quit"};
    for (const char* name : names) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    // Each fault name must stand as its own word, indented by two spaces and followed by one, so a
    // name that only turns up inside other text does not count.
    for (const sim::FaultInfo& f : sim::kFaultModes) {
        EXPECT_NE(help.find(std::string("  ") + f.name + " "), std::string::npos) << f.name;
    }
    // The help must state the same limit of 255 that the option check enforces.
    EXPECT_NE(help.find("identification text, at most 255 printable characters"), std::string::npos)
        << help;
}

TEST(SimulatorProgram, RunsACommandAndPassesItsStatusOn) {
    struct Case {
        std::vector<std::string> options;
        const char* script;  // prints the device directory first
        int status;
    };
    // Each script echoes the directory first, which is how the test learns where to look
    // afterwards; the last case ends the shell with SIGTERM, so the expected status is 128 plus
    // the signal number.
    const Case cases[] = {
        {{}, "test -e \"$VARNOX_DEVICE_DIR/COM1\" || exit 9; exit 3", 3},
        {{"--com", "4"}, "test -e \"$VARNOX_DEVICE_DIR/COM4\" || exit 9", 0},
        {{"--com=12"}, "test -c \"$VARNOX_DEVICE_DIR/COM12\" || exit 9; exit 200", 200},
        {{}, "kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<std::string> arguments = c.options;
        // With --quiet the first stdout line must be the directory the script echoes, and stderr
        // must stay empty; "--" ends the simulator's own options.
        arguments.insert(
            arguments.end(),
            {"--quiet", "--", "sh", "-c", std::string("echo \"$VARNOX_DEVICE_DIR\"; ") + c.script});
        ProgramRunner program(Program(arguments));
        const auto dir = program.ReadLine(Stream::kOut, kProgramMs);
        ASSERT_TRUE(dir && !dir->empty()) << program.Output(Stream::kErr);
        EXPECT_EQ(program.Wait(kProgramMs), c.status) << program.Output(Stream::kErr);
        // The device directory must be gone whatever status the command ended with, the signal
        // case included.
        EXPECT_FALSE(Exists(*dir)) << *dir << " was left behind";
        EXPECT_EQ(program.Output(Stream::kErr), "");
    }
}

TEST(SimulatorProgram, CommandThatCannotRunFailsWith127) {
    // A command that cannot be started must end with 127 and a message naming it.
    ProgramRunner program(Program({"--quiet", "--", "/nonexistent/varnox-command"}));
    EXPECT_EQ(program.Wait(kProgramMs), 127);
    const std::string& err = program.Output(Stream::kErr);
    EXPECT_NE(err.find("VARNOX-Sim: cannot run '/nonexistent/varnox-command': "), std::string::npos)
        << err;
}

TEST(SimulatorProgram, WrongOptionsFailWithAMessage) {
    struct Case {
        std::vector<std::string> arguments;
        const char* says;  // part of what the message must tell
    };
    // Each message must start with "VARNOX-Sim: ", name the option, contain the given part, and
    // carry a hint after "; ", while stdout stays empty.
    const Case cases[] = {
        {{"--com", "0"}, "1..65535"},
        {{"--com", "x"}, "1..65535"},
        {{"--com"}, "needs a value"},
        {{"--date", "Sep 5 2017"}, "exactly 11"},
        // 256 characters and the CR would not fit into the 256 bytes a
        // client reads after the reply letter.
        {{"--id", std::string(256, 'a')}, "at most 255"},
        {{"--id", "tab\there"}, "not printable"},
        {{"--fault", "sometimes"}, "names no fault mode"},
        {{"--version", "10000"}, "0..FFFF"},
        {{"--product", "1G"}, "0..FFFFFFFF"},
        {{"--counter", "5"}, "10..3600000"},
        {{"--loopback=yes"}, "takes no value"},
        {{"--frobnicate"}, "unknown option"},
        {{"--"}, "give the command"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string>& arguments = c.arguments;
        SCOPED_TRACE(arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
        ProgramRunner program(Program(arguments));
        EXPECT_EQ(program.Wait(kProgramMs), 2);
        const std::string& err = program.Output(Stream::kErr);
        EXPECT_EQ(err.rfind("VARNOX-Sim: ", 0), 0u) << err;
        // For "--loopback=yes" only "--loopback" has to be named; with no '=' find gives npos and
        // substr keeps the whole argument.
        EXPECT_NE(err.find(arguments[0].substr(0, arguments[0].find('='))), std::string::npos)
            << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("; "), std::string::npos) << "no hint what to do: " << err;
        EXPECT_EQ(program.Output(Stream::kOut), "");
    }
}

TEST(SimulatorProgram, LineCommandsDriveTheModule) {
    ProgramRunner program(Program({"--quiet"}));
    const std::string dir = StartedDir(program);
    ASSERT_FALSE(dir.empty());
    RawClient client(dir + "/COM1");
    // The module answers only a client that has set its line the way the module expects.
    ASSERT_TRUE(client.SetModemLine());

    // "1fh" is the hexadecimal form with a trailing h; the answer shows the state in hex and in
    // decimal.
    ASSERT_TRUE(program.WriteInput("in 1fh\n"));
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "inputs 1Fh (31)");
    // Three frames in one write; setting the outputs gets no reply, so the 8 bytes are exactly the
    // reply to "i" followed by the reply to the output query.
    ASSERT_TRUE(client.Send("i\rO05\rO\r"));
    EXPECT_EQ(client.Receive(8), "I1F\rO05\r");
    ASSERT_TRUE(program.WriteInput("out?\n"));
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "outputs 05h (5)");

    ASSERT_TRUE(program.WriteInput("fault silence\n"));
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "fault mode silence");
    // Status takes four lines: the states, the fault mode, the line, and the counts, which are
    // only checked to arrive.
    ASSERT_TRUE(program.WriteInput("status\n"));
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs),
              "inputs 1Fh (31), outputs 05h (5), automatic input off");
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "fault mode silence");
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "line open");
    ASSERT_TRUE(program.ReadLine(Stream::kOut, kProgramMs));  // the counts
    // Two commands in one write are answered in the order they were sent.
    ASSERT_TRUE(program.WriteInput("fault none\nin 0x02\n"));
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "fault mode none");
    EXPECT_EQ(program.ReadLine(Stream::kOut, kProgramMs), "inputs 02h (2)");
    ASSERT_TRUE(client.Send("i\r"));
    EXPECT_EQ(client.Receive(4), "I02\r");

    // Each bad command gets its own complaint on stderr, in order ("40" is above the largest input
    // state, 31), and the program keeps running: the later quit still ends it with 0.
    ASSERT_TRUE(program.WriteInput("in 40\nfault sometimes\nfrobnicate\n"));
    for (const char* complaint :
         {"VARNOX-Sim: '40' is no input state; ", "VARNOX-Sim: 'sometimes' is no fault mode; ",
          "VARNOX-Sim: cannot do 'frobnicate'; type help"}) {
        const auto line = program.ReadLine(Stream::kErr, kProgramMs);
        EXPECT_TRUE(line && line->find(complaint) == 0) << line.value_or("(none)");
    }

    ASSERT_TRUE(program.WriteInput("quit\n"));
    EXPECT_EQ(program.Wait(kProgramMs), 0);
    EXPECT_FALSE(Exists(dir)) << dir << " was left behind";
}

TEST(SimulatorProgram, SignalsEndItAndItCleansUp) {
    // Each signal must end the program with 128 plus its number and remove the directory.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ProgramRunner program(Program({}));
        const std::string dir = StartedDir(program);
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(Exists(dir + "/COM1"));
        ASSERT_EQ(::kill(program.Pid(), signal), 0);
        EXPECT_EQ(program.Wait(kProgramMs), 128 + signal);
        EXPECT_FALSE(Exists(dir)) << dir << " was left behind";
    }
}

TEST(SimulatorProgram, KeepsRunningAfterTheEndOfPipedInput) {
    ProgramRunner program(Program({"--log", "/dev/null"}));
    const std::string dir = StartedDir(program);
    ASSERT_FALSE(dir.empty());
    // Closing standard input does not end the program: it says so on stderr and keeps serving the
    // line until a signal comes.
    program.CloseInput();
    ASSERT_TRUE(program.WaitForLine(Stream::kErr, "end of standard input", kProgramMs))
        << program.Output(Stream::kErr);
    RawClient client(dir + "/COM1");
    ASSERT_TRUE(client.SetModemLine());
    ASSERT_TRUE(client.Send("i\r"));
    EXPECT_EQ(client.Receive(4), "I00\r");
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(kProgramMs), 128 + SIGTERM);
    EXPECT_FALSE(Exists(dir));
}

}  // namespace
}  // namespace varnox::test
