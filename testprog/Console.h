// The console as the test program needs it: a key-waiting test that never
// blocks, a key read without echo or line buffering, a word read from the
// line-buffered standard input, a millisecond sleep and the program's path.
// One implementation per platform (posix/PosixConsole.cpp on Linux).
#ifndef VARNOX_TESTPROG_CONSOLE_H
#define VARNOX_TESTPROG_CONSOLE_H

#include <cstddef>
#include <string>
#include <utility>

namespace varnox::testprog::console {

// What ReadKey returns once standard input has ended.
inline constexpr int kEndOfInput = -1;

// Puts a terminal on standard input into key mode (no echo, no line
// buffering) and arranges that it is restored on every way out: Close(),
// exit(), the termination signals and Ctrl+Z (key mode returns when the
// program is continued). Ctrl+C, SIGTERM, SIGHUP and SIGPIPE request an
// interruption (see Interrupted()).
void Open();
// Restores the terminal as Open() found it. Safe to call more than once.
void Close();

// True when a key press (or the end of input) is waiting. Never blocks.
bool KeyWaiting();
// The next key press: its character code, or 0 and then, at the next call,
// the PC scan code of a key without a character. Waits for one if none is
// waiting. kEndOfInput once input has ended.
int ReadKey();

// Shows `prompt` on standard output and reads one word (like scanf "%s")
// from standard input, in line mode with echo on a terminal. The terminal is
// switched before the prompt appears, so whatever is typed after it is
// echoed and edited as a line. At most size - 1 characters are kept; the
// rest of a longer word is read and dropped, so it cannot turn into the next
// word. False when input ends (or an interruption comes) before a word.
bool ReadWord(const char* prompt, char* word, std::size_t size);

void SleepMs(unsigned milliseconds);

// The full path of the running program file; empty when unknown.
std::string ProgramPath();

// True after Ctrl+C or a termination signal. The program then ends at once
// with InterruptedExitStatus(), without its closing messages.
bool Interrupted();
int InterruptedExitStatus();

// Ends the program after an interruption: standard output flushed, the
// terminal restored and keys typed ahead discarded (so that the shell does
// not run them), then exit(), which unloads the library in order (ports
// closed, trace files ended).
[[noreturn]] void EndInterrupted();
// EndInterrupted() when an interruption has come.
void EndIfInterrupted();

// How long a library call may go on after an interruption before it is
// abandoned. A library call can wait on the line for a long time (a reply
// read) or for ever (a write to a module that stopped reading).
inline constexpr unsigned kLibraryGraceMs = 500;

// Runs body(context), a call into the library. When an interruption comes
// during it, the call gets kLibraryGraceMs to return; then it is abandoned
// and the program ends with EndInterrupted(). A call that returns after an
// interruption ends the program too, before its result is shown.
void RunLibraryCall(void (*body)(void*), void* context);

// RunLibraryCall for a callable; returns what it returns.
template <class Call>
auto LibraryCall(Call call) -> decltype(call()) {
    using Result = decltype(call());
    std::pair<Call*, Result> state{&call, Result{}};
    RunLibraryCall(
        [](void* context) {
            auto& s = *static_cast<std::pair<Call*, Result>*>(context);
            s.second = (*s.first)();
        },
        &state);
    return state.second;
}

}  // namespace varnox::testprog::console

#endif
