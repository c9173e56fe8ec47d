// The real VARNOX-Test binary against the simulated module: command line,
// start-up and shutdown messages, the key table, the prompt, and the ways
// out (Esc, end of input, Ctrl+C) on a terminal and from a script.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "simulator/DeviceDirectory.h"
#include "simulator/SimulatorCore.h"
#include "tests/support/Elapsed.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TraceText.h"

namespace varnox::test {
namespace {

// The text '?' prints; EveryKeyFromAScript expects it verbatim after the start-up lines.
const char kHelp[] =
    "Press 'z','Z' to purge the communication, 'L'/'l' to start/stop port loopback emulation\n"
    "      'o' to get output, 'O' to set output state,\n"
    "      'i' to get input state, 'I' to get input state automatically,\n"
    "      'd','D' to get firmware date, 'v','V' to get firmware version,\n"
    "      'p','P' to get product identification, 'n','N' to get product number,\n"
    "      'Esc' to stop, '?' for this help...\n";

// A start without -q opens COM1 for channel 0 and purges it; kEndNormal is what a normal exit
// prints after the loop ends, and -q keeps only "Port purged".
const char kStartNormal[] = "COM1 opened for the communication port 0\nPort purged\n";
const char kHint[] = "Press '?' for help\n";
const char kEndNormal[] = "Communication port closed\nProgram finished\n";
// How long to wait for what takes milliseconds on an idle machine: only a
// failing test waits this long, and a loaded machine never comes close.
constexpr int kPatienceMs = 20000;

// Each test runs the program against a simulated module whose input state is 7, the value every
// 'i' key is expected to print.
class TestProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::CoreOptions options;
        options.inputs = 7;
        core_ = std::make_unique<sim::SimulatorCore>(options);
        // The core is started before the device directory is built, because the directory needs
        // its slave path.
        core_->Start();
        // Only port 1 leads to the simulator, which is why FailedOpens expects COM2 to fail.
        ports_ = std::make_unique<sim::DeviceDirectory>(1, core_->SlavePath());
    }

    // The arguments are split on spaces and empty words are dropped; the appended space flushes
    // the last word, so "1 -C 2" gives the words "1", "-C" and "2" after the program path.
    RunSetup Setup(const std::string& arguments) const {
        RunSetup setup;
        setup.argv = {VARNOX_TEST_PROGRAM};
        std::string word;
        for (char c : arguments + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                setup.argv.push_back(word);
                word.clear();
            }
        }
        // Running in the test's temporary directory makes Debug.txt land where dir_.File finds it,
        // and VARNOX_DEVICE_DIR points the program at the simulated COM ports.
        setup.workingDirectory = dir_.Path();
        setup.environment["VARNOX_DEVICE_DIR"] = ports_->Path();
        return setup;
    }

    // The whole input is fed to the program's standard input, so every byte of it reaches the
    // program as a key.
    RunResult Script(const std::string& arguments, const std::string& input) {
        return RunWithInput(Setup(arguments), input, 20000);
    }

    TempDir dir_;
    std::unique_ptr<sim::SimulatorCore> core_;
    std::unique_ptr<sim::DeviceDirectory> ports_;
};

// The expected banner uses this test file's __DATE__, so it matches only when the test and the
// program were compiled on the same day.
std::string Usage() {
    return std::string("VARNOX-Test ver. 1.30, compilation date: ") + __DATE__ +
           "\nWritten by the VARNOX project developers\n\n"
           "Usage: VARNOX-Test COM-Number [Switches]\n"
           "  Switch: { -option, /option }\n"
           "    options: Q, q: quiet mode\n"
           "             D, d: debug mode, D: additional I/O debug into Debug.txt\n"
           "             C, c ChanNum: use the specified channel for the communication\n"
           "                            (allowed value: 0..7, default=0)\n";
}

// A missing port, an option first, a port that is no number, -C without a number, an option
// without - or / and an unknown option each print the usage and exit with 255, and none of them
// creates Debug.txt.
TEST_F(TestProgramTest, UsageTextAndExitCodes) {
    for (const char* arguments : {"", "-q 3", "x", "3 -C", "3 Q", "3 -X"}) {
        const RunResult run = Script(arguments, "");
        EXPECT_EQ(run.status, 255) << arguments;
        EXPECT_EQ(run.output, Usage()) << arguments;
    }
    EXPECT_FALSE(std::ifstream(dir_.File("Debug.txt")).good());
}

// With -d, the step messages are printed even though -Q is given as well.
TEST_F(TestProgramTest, NormalQuietAndDebugRuns) {
    RunResult run = Script("1", "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string(kStartNormal) + kHint + kEndNormal);

    run = Script("1 -q", "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Port purged\n");

    run = Script("1 -Q -d", "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "Checking DLL Version...\n"
              "DLL Version: 1.30\n"
              "Opening COM1 for the communication port 0...\n"
              "COM1 opened for the communication port 0\n"
              "Waiting for 500ms...\n"
              "Purging buffers of COM1 attached to the communication port 0...\n"
              "Buffers of COM1 attached to the communication port 0 were purged\n"
              "Press '?' for help\n"
              "Closing the communication port...\n"
              "Communication port closed\n"
              "Program finished\n");
}

// As the expected lines show, the high byte is the major and the low byte the minor version: 011D
// is 1.29 and is refused with exit code 254, while 011E (1.30) and 0200 (2.00) run normally.
TEST_F(TestProgramTest, LibraryVersionCheck) {
    const std::pair<const char*, const char*> cases[] = {
        {"011D", "Wrong DLL Version, expected 1.30 or later, found 1.29\n"},
        {"0005", "Wrong DLL Version, expected 1.30 or later, found 0.05\n"},
        {"011E", nullptr},
        {"0200", nullptr},
    };
    for (const auto& [version, refusal] : cases) {
        SCOPED_TRACE(version);
        RunSetup setup = Setup("1 -q");
        // The preloaded shim makes the program report the version taken from VARNOX_SHIM_VERSION.
        setup.environment["LD_PRELOAD"] = VARNOX_VERSION_SHIM;
        setup.environment["VARNOX_SHIM_VERSION"] = version;
        // The sanitizer runtime wants to be loaded first; the shim only
        // replaces one function.
        setup.environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        const RunResult run = RunWithInput(setup, "", 20000);
        if (refusal != nullptr) {
            EXPECT_EQ(run.status, 254);
            EXPECT_EQ(run.output, refusal);
        } else {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.output, "Port purged\n");
        }
    }
}

// Channel 9 lies outside 0..7; COM2 has no device in the directory, so its open fails, and both
// cases exit with 1.
TEST_F(TestProgramTest, FailedOpens) {
    RunResult run = Script("1 -C9", "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "PortNumber out of range\n");

    run = Script("2 -q", "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "Error opening the port\n");
}

// -D traces the channel set by the time it is parsed: given before -C 2 the trace is headed
// PortNumber=0, given after it PortNumber=2, and lowercase -d writes no trace file at all.
TEST_F(TestProgramTest, UpperCaseDTracesTheSlotKnownThen) {
    RunResult run = Script("1 -D -C 2", "");
    EXPECT_EQ(run.status, 0);
    std::string trace = ReadFile(dir_.File("Debug.txt"));
    EXPECT_EQ(TraceLines(trace)[0], "Debugging output file for PortNumber=0");
    EXPECT_EQ(TraceMessages(trace).back(), "File closed by VARNOX_CloseDebugFile");

    // The trace is removed between runs, so each check reads only the file written by the run
    // before it.
    std::remove(dir_.File("Debug.txt").c_str());
    run = Script("1 -C 2 -D", "");
    EXPECT_EQ(run.status, 0);
    trace = ReadFile(dir_.File("Debug.txt"));
    EXPECT_EQ(TraceLines(trace)[0], "Debugging output file for PortNumber=2");
    const std::vector<std::string> messages = TraceMessages(trace);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[1], "COMPort::Open: Port \\\\.\\COM1 has been opened");
    EXPECT_EQ(messages[messages.size() - 3], "Exiting the DLL, fdwReason=0");

    std::remove(dir_.File("Debug.txt").c_str());
    EXPECT_EQ(Script("1 -d", "").status, 0);
    EXPECT_FALSE(std::ifstream(dir_.File("Debug.txt")).good());
}

// 'O' takes "9" from the line that follows it as its word; 'X' and 'q' print nothing, "LLl" starts
// loopback twice and stops it once, and Esc ends the loop.
TEST_F(TestProgramTest, EveryKeyFromAScript) {
    const RunResult run = Script("1",
                                 "?ioVvDPpNn"
                                 "O9\n"
                                 "o"
                                 "Zz"
                                 "LLl"
                                 "Xq\x1b");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string(kStartNormal) + kHint + kHelp +
                              "Input state: 7 (07h)\n"
                              "Output state: 0 (00h)\n"
                              "Firmware version: 1-30\n"
                              "Firmware version: 1-30\n"
                              "Firmware date: Sep 05 2017\r\n"
                              "Product identification: "
                              "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs\r\n"
                              "Product identification: "
                              "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs\r\n"
                              "Product number: 76801\n"
                              "Product number: 76801\n"
                              "Enter new output state: "
                              "Output state: 9 (09h)\n"
                              "Port purged\nPort purged\n"
                              "Starting port loopback emulation\n"
                              "Starting port loopback emulation\n"
                              "Stopping port loopback emulation\n" +
                              kEndNormal);
}

// A word is read as decimal, as hexadecimal with an h suffix or as binary with a b suffix: 31, 1fh
// and 11111b are all accepted, while 32, 20h, -1 and abc are refused.
TEST_F(TestProgramTest, PromptAcceptsOnlyStatesUpTo31) {
    struct {
        const char* word;
        const char* answer;  // "" when accepted
        unsigned outputs;
    } const cases[] = {
        {"31", "", 31},
        {"1fh", "", 31},
        {"11111b", "", 31},
        {"32", "Wrong value specified\n", 0},
        {"20h", "Wrong value specified\n", 0},
        {"-1", "Wrong value specified\n", 0},
        {"abc", "Wrong value specified\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The output state goes back to 0 first.
        const RunResult run = Script("1 -q", std::string("O0\nO") + c.word + "\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, std::string("Port purged\nEnter new output state: "
                                          "Enter new output state: ") +
                                  c.answer);
        // A set-output frame gets no reply: wait for the module to take it.
        const unsigned expected = c.outputs;
        // The program prints nothing after accepting a word, so the module's own status is the
        // only proof that the value was applied.
        EXPECT_TRUE(core_->WaitUntil(
            [expected](const sim::CoreStatus& st) { return st.outputs == expected; },
            std::chrono::milliseconds(kPatienceMs)))
            << "outputs " << unsigned(core_->Status().outputs);
    }
}

// The 5 serves the first prompt; the 7 left on the line serves the prompt of the second O, as each
// following 'o' shows.
TEST_F(TestProgramTest, TwoWordsOnALineServeTwoPrompts) {
    const RunResult run = Script("1 -q", "O5 7\noO\no");
    EXPECT_EQ(run.output,
              "Port purged\nEnter new output state: Output state: 5 (05h)\n"
              "Enter new output state: Output state: 7 (07h)\n");
}

TEST_F(TestProgramTest, LongWordIsCutAndItsRestDropped) {
    const std::string longWord(79, '0');
    const RunResult run = Script("1 -q", "O" + longWord + "12\no");
    // 79 zeros are kept (the value 0); "12" is part of the cut word, not a key.
    EXPECT_EQ(run.output, "Port purged\nEnter new output state: Output state: 0 (00h)\n");
}

// End of input while the prompt waits is a normal end: exit code 0 with the usual closing lines.
TEST_F(TestProgramTest, EndOfInputAtThePromptEndsNormally) {
    const RunResult run = Script("1", "O");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              std::string(kStartNormal) + kHint + "Enter new output state: " + kEndNormal);
}

// A script's bytes are keys one by one: a pipe has no Alt key and sends no
// key sequences, so Esc ends the loop whatever follows it. A NUL byte is a
// key without a character: ignored, without taking the next key or the end
// of input with it.
TEST_F(TestProgramTest, ScriptBytesAreKeys) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    // In the last two cases nothing after Esc is read, so neither v, [A nor i produces any output.
    const Case cases[] = {
        {"NUL at the end", std::string("i\0", 2), "Port purged\nInput state: 7 (07h)\n"},
        {"NUL before a key", std::string("\0i", 2), "Port purged\nInput state: 7 (07h)\n"},
        {"Esc before a letter", "\x1bvi", "Port purged\n"},
        {"Esc before a sequence's bytes", "\x1b[Ai", "Port purged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = Script("1 -q", c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.output);
    }
}

TEST_F(TestProgramTest, TerminalKeysWithoutACharacterDoNothing) {
    TerminalRun run(Setup("1 -q"));
    ASSERT_TRUE(run.WaitFor("Port purged\n", kPatienceMs));
    // End, Down, an unknown sequence, F1, Alt+i, Ctrl+@: none is a command,
    // none ends the loop, none takes the key after it.
    run.Send(std::string("\x1b[F\x1b[B\x1b[99~\x1bOP\x1bi\0i", 18));
    ASSERT_TRUE(run.WaitFor("Input state: 7 (07h)\n", kPatienceMs)) << run.Output();
    run.Send("\x1b");
    EXPECT_EQ(run.Wait(kPatienceMs), 0);
    EXPECT_EQ(run.Output(), "Port purged\nInput state: 7 (07h)\n");
}

// On a terminal, what is typed right after O (during a query before it, or
// pasted with it) is the prompt's word, as it is in a script.
TEST_F(TestProgramTest, KeysTypedAfterOAreThePromptsWord) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {{"O5\n", "Output state: 5 (05h)\n"},
                          {"iO9\n", "Output state: 9 (09h)\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TerminalRun run(Setup("1 -q"));
        ASSERT_TRUE(run.WaitFor("Port purged\n", kPatienceMs));
        run.Send(c.typed);
        ASSERT_TRUE(run.WaitFor("Enter new output state: ", kPatienceMs)) << run.Output();
        // The 'o' shows which value was taken; with "iO9", the O is typed while the i query runs,
        // and its 9 must still become the word.
        run.Send("o");
        EXPECT_TRUE(run.WaitFor(c.shown, kPatienceMs)) << run.Output();
        run.Send("\x1b");
        EXPECT_EQ(run.Wait(kPatienceMs), 0);
        EXPECT_EQ(run.Output().find("Wrong value specified"), std::string::npos);
    }
}

// With -d, automatic input and loopback on, an input change is reported, printed and written back
// as the output state.
TEST_F(TestProgramTest, ReportsAndLoopback) {
    sim::CoreStatus status;
    // Automatic input on, loopback on; each report is printed and echoed.
    TerminalRun run(Setup("1 -d"));
    ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs));
    run.Send("IL");
    ASSERT_TRUE(run.WaitFor("Starting port loopback emulation\n", kPatienceMs));
    // The inputs change only after the module has turned automatic input on, so the change
    // produces a report.
    ASSERT_TRUE(core_->WaitUntil([](const sim::CoreStatus& s) { return s.autoInput; },
                                 std::chrono::milliseconds(kPatienceMs)));
    core_->SetInputs(26);
    ASSERT_TRUE(
        run.WaitFor("New input data available at COM1 attached to the communication "
                    "port 0\nInput state received: 26 (1Ah)\n"
                    "Setting output state: 26 (1Ah)\n",
                    kPatienceMs));
    EXPECT_TRUE(core_->WaitUntil([](const sim::CoreStatus& s) { return s.outputs == 26; },
                                 std::chrono::milliseconds(kPatienceMs)));
    run.Send("\x1b");
    EXPECT_EQ(run.Wait(kPatienceMs), 0);
}

// A module that stays silent makes each query print an error line, and the program goes on to the
// next key.
TEST_F(TestProgramTest, SilentModuleGivesErrorLines) {
    core_->SetFault(sim::FaultMode::kSilence);
    const RunResult run = Script("1 -q", "iv");
    EXPECT_EQ(run.output,
              "Port purged\n"
              "Error at VARNOX_GetInput: Error receiving command, I/O Error Message: Error "
              "reading data from the port\n"
              "Error at VARNOX_FW_Ver: Error receiving command, I/O Error Message: Error "
              "reading data from the port\n");
}

TEST_F(TestProgramTest, TerminalKeysArrowsAndEsc) {
    TerminalRun run(Setup("1"));
    ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs));
    EXPECT_EQ(run.Mode().c_lflag & (ICANON | ECHO), 0u);  // key mode while running
    run.Send("\x1b[A\x1b[D");                             // arrows never end the program
    run.Send("?");
    ASSERT_TRUE(run.WaitFor("'Esc' to stop, '?' for this help...\n", kPatienceMs));
    run.Send("O");
    ASSERT_TRUE(run.WaitFor("Enter new output state: ", kPatienceMs));
    // Line mode with echo at the prompt (switched just after it is shown).
    bool lineMode = false;
    // The switch to line mode happens just after the prompt is shown, so the mode is polled for up
    // to kPatienceMs rather than checked once.
    for (const auto start = Clock::now(); !lineMode && MsSince(start) < kPatienceMs; usleep(1000)) {
        lineMode = (run.Mode().c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
    }
    EXPECT_TRUE(lineMode);
    run.Send("12\n");
    ASSERT_TRUE(run.WaitFor("12\n", kPatienceMs));  // echoed
    run.Send("o");
    ASSERT_TRUE(run.WaitFor("Output state: 12 (0Ch)\n", kPatienceMs));
    run.Send("\x1b");
    EXPECT_EQ(run.Wait(kPatienceMs), 0);
    EXPECT_NE(run.Output().find(kEndNormal), std::string::npos);
    // After Esc, the terminal must be back in the mode it had before the program started.
    EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
}

// Ctrl+C typed at the terminal and SIGTERM both end the program at once with exit code 130 and
// without the closing message, yet the terminal mode is restored and the trace still shows the
// port closed and the file closed.
TEST_F(TestProgramTest, CtrlCEndsAtOnceAndKeepsTheTrace) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::remove(dir_.File("Debug.txt").c_str());
        TerminalRun run(Setup("1 -D"));
        ASSERT_TRUE(run.WaitFor(kHint, kPatienceMs));
        if (signal == SIGINT) {
            run.Send("\x03");  // Ctrl+C typed at the terminal
        } else {
            run.Signal(SIGTERM);
        }
        EXPECT_EQ(run.Wait(kPatienceMs), 130);
        EXPECT_EQ(run.Output().find("Communication port closed"), std::string::npos);
        EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
        const std::vector<std::string> messages = TraceMessages(ReadFile(dir_.File("Debug.txt")));
        ASSERT_GE(messages.size(), 4u);
        // The port close comes three messages before the end of the trace, and the file close is
        // the last message.
        EXPECT_EQ(messages[messages.size() - 4], "COMPort::Close: Port has been closed");
        EXPECT_EQ(messages.back(), "File closed by VARNOX_CloseDebugFile");
    }
}

TEST_F(TestProgramTest, CtrlZHandsTheTerminalBack) {
    TerminalRun run(Setup("1 -q"));
    ASSERT_TRUE(run.WaitFor("Port purged\n", kPatienceMs));
    run.Send("\x1a");  // Ctrl+Z
    // The program was not started by a shell, so nothing stops it for
    // good: the terminal goes back to line mode and key mode returns.
    run.Send("i");
    ASSERT_TRUE(run.WaitFor("Input state: 7 (07h)\n", kPatienceMs));
    EXPECT_EQ(run.Mode().c_lflag & (ICANON | ECHO), 0u);
    run.Send("\x1b");
    EXPECT_EQ(run.Wait(kPatienceMs), 0);
    EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
}

// Ctrl+D at the prompt ends the input: the program exits with code 0 and restores the terminal.
TEST_F(TestProgramTest, EndOfInputOnATerminal) {
    TerminalRun run(Setup("1 -q"));
    ASSERT_TRUE(run.WaitFor("Port purged\n", kPatienceMs));
    run.Send("O");
    ASSERT_TRUE(run.WaitFor("Enter new output state: ", kPatienceMs));
    run.Send("\x04");  // Ctrl+D at the prompt: input ends
    EXPECT_EQ(run.Wait(kPatienceMs), 0);
    EXPECT_TRUE(SameMode(run.Mode(), run.InitialMode()));
}

}  // namespace
}  // namespace varnox::test
