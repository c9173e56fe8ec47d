// The console on POSIX terminals and pipes.
//
// On a terminal, keys are read straight from the terminal descriptor in
// non-canonical, no-echo mode, while words are read from lines the terminal
// collects in its ordinary line mode with echo. The two are kept apart as on
// a PC console: what is typed after a word stays in the line for the next
// word and is never seen as key presses.
//
// When standard input is not a terminal (a script), keys and lines come from
// the one stream in order: a word read takes the rest of its line with it,
// keys continue after that line, and the end of the stream ends both.
//
// Signals. Ctrl+C, SIGTERM, SIGHUP and SIGPIPE set a flag and write a byte
// to a pipe that every wait of the program polls together with its input
// (the key wait, the prompt, the idle sleep). A signal that arrives just
// before a wait begins thus still ends it: the byte is already there. The
// pipe is never drained, so every later wait returns at once as well.
//
// Library calls cannot poll that pipe. A call still running kLibraryGraceMs
// after the signal is waiting on the line, in poll(); a timer then jumps out
// of it with siglongjmp and the program ends through exit(), which still
// closes the ports and ends the trace files. The library holds no lock and
// allocates nothing in those waits, so leaving them this way is safe.
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "testprog/Console.h"
#include "testprog/KeyDecoder.h"

namespace varnox::testprog::console {
namespace {

// How long the rest of an escape sequence may take to arrive; a lone Esc
// byte with nothing after it for this long is the Esc key.
constexpr int kSequencePauseMs = 50;

struct Buffer {
    unsigned char data[4096];
    std::size_t start = 0;
    std::size_t end = 0;
    bool ended = false;

    std::size_t Size() const { return end - start; }
    void Consume(std::size_t n) { start += n; }
    void Compact() {
        if (start == 0) return;
        std::memmove(data, data + start, Size());
        end -= start;
        start = 0;
    }
};

const int kFd = STDIN_FILENO;
bool gTerminal = false;
bool gOpen = false;
termios gSaved{};
termios gKeyMode{};
volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gInKeyMode = 0;
int gWake[2] = {-1, -1};  // the signal pipe: read end polled, write end for handlers

// Abandoning a library call that outlives the grace after an interruption.
timer_t gGraceTimer{};
bool gHaveGraceTimer = false;
volatile sig_atomic_t gInLibraryCall = 0;
sigjmp_buf gLibraryCallExit;
sigset_t gNormalMask;  // the signal mask outside any handler, taken at Open()

Buffer gKeys;   // key bytes not yet decoded (on a stream: all input not yet taken)
Buffer gLines;  // the current line of word input
int gDecoded[4];
std::size_t gDecodedCount = 0;
bool gEndReported = false;

// The terminal belongs to our process group, or has no job control at all.
// A process in the background must leave the terminal's mode alone: the
// shell has set it for itself, and tcsetattr would stop us with SIGTTOU.
bool InForeground() {
    const pid_t foreground = tcgetpgrp(kFd);
    return foreground < 0 || foreground == getpgrp();
}

void SetMode(const termios& mode) {
    if (gTerminal && InForeground()) tcsetattr(kFd, TCSANOW, &mode);
}

void RestoreTerminal() {
    SetMode(gSaved);
}

// Keys typed but not read would otherwise go to the shell as a command line.
void DiscardTypedAhead() {
    if (gTerminal && InForeground()) tcflush(kFd, TCIFLUSH);
}

void OnSignal(int signal) {
    // Only async-signal-safe work here; the main loop ends the program.
    const int saved = errno;
    if (gSignal == 0) gSignal = signal;
    RestoreTerminal();
    DiscardTypedAhead();
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(gWake[1], &byte, 1);
    if (gInLibraryCall != 0 && gHaveGraceTimer) {
        itimerspec grace{};
        grace.it_value.tv_sec = kLibraryGraceMs / 1000;
        grace.it_value.tv_nsec = static_cast<long>(kLibraryGraceMs % 1000) * 1000000L;
        timer_settime(gGraceTimer, 0, &grace, nullptr);
    }
    errno = saved;
}

void OnGraceOver(int) {
    if (gInLibraryCall != 0) siglongjmp(gLibraryCallExit, 1);
}

// Ctrl+Z: hand the shell its terminal as it was, stop, and take key mode
// back when continued. The stop happens inside raise(), with the signal
// unblocked, so this also works where the system discards the stop (a
// process group without a shell to continue it). SIGTTOU is blocked while
// this runs: when the shell has already taken the terminal back (the whole
// process group was stopped), nothing here may stop the program a second
// time.
void OnStop(int) {
    const int saved = errno;
    RestoreTerminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    struct sigaction again {};
    sigemptyset(&again.sa_mask);
    sigaddset(&again.sa_mask, SIGTTOU);
    again.sa_handler = OnStop;
    sigaction(SIGTSTP, &again, nullptr);
    if (gInKeyMode != 0 && gSignal == 0) SetMode(gKeyMode);
    errno = saved;
}

// Continued after any stop (also one by SIGTTIN, or fg after bg): key mode
// again once the terminal is ours.
void OnContinue(int) {
    const int saved = errno;
    if (gInKeyMode != 0 && gSignal == 0) SetMode(gKeyMode);
    errno = saved;
}

void EnterKeyMode() {
    if (!gTerminal) return;
    gInKeyMode = 1;
    SetMode(gKeyMode);
}

void EnterLineMode() {
    if (!gTerminal) return;
    gInKeyMode = 0;
    SetMode(gSaved);
}

long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` (-1: none) is readable, `timeoutMs` pass (-1: no limit)
// or an interruption comes. True when `fd` became readable. The idle loop
// sleeps here a hundred times a second: one clock read and one poll().
bool WaitReadable(int fd, int timeoutMs) {
    const long long deadline = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
    int wait = timeoutMs;
    for (;;) {
        pollfd p[2] = {{gWake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = poll(p, fd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) {
            if (timeoutMs > 0) {
                const long long left = deadline - NowMs();
                if (left <= 0) return false;
                wait = static_cast<int>(left);
            }
            continue;
        }
        if (ready <= 0 || p[0].revents != 0) return false;
        return p[1].revents != 0;
    }
}

// Reads what is there into `buffer`, waiting up to timeoutMs (-1: until
// data, end of input or an interruption). False when nothing came.
bool Fill(Buffer& buffer, int timeoutMs) {
    if (buffer.ended) return false;
    buffer.Compact();
    if (buffer.end == sizeof buffer.data) return false;
    for (;;) {
        if (!WaitReadable(kFd, timeoutMs)) return false;
        const ssize_t n = read(kFd, buffer.data + buffer.end, sizeof buffer.data - buffer.end);
        if (n > 0) {
            buffer.end += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        buffer.ended = true;  // end of input, or a terminal that went away
        return false;
    }
}

// Decodes at most one key press from the bytes waiting (reading more when
// `wait` is set or a sequence is unfinished).
void DecodeOne(bool wait) {
    while (gDecodedCount == 0) {
        if (gKeys.Size() == 0 && !Fill(gKeys, wait ? -1 : 0)) return;
        DecodedKey key = gTerminal ? DecodeKey(gKeys.data + gKeys.start, gKeys.Size(), gKeys.ended)
                                   : DecodeStreamKey(gKeys.data[gKeys.start]);
        while (key.status == DecodedKey::kNeedMore) {
            const bool more = Fill(gKeys, kSequencePauseMs);
            key = DecodeKey(gKeys.data + gKeys.start, gKeys.Size(), !more);
        }
        gKeys.Consume(key.length);
        for (int i = 0; i < key.count; ++i) gDecoded[gDecodedCount++] = key.codes[i];
        if (gSignal != 0) return;
    }
}

bool Space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Makes the next line of input available in gLines; false at its end.
bool PullLine() {
    if (gTerminal) return Fill(gLines, -1);
    // On a stream the line is taken out of the key stream, so that what
    // follows the word on its line stays for the next word, not for keys.
    for (;;) {
        const unsigned char* from = gKeys.data + gKeys.start;
        const void* newline = std::memchr(from, '\n', gKeys.Size());
        if (newline != nullptr || gKeys.ended || gKeys.Size() == sizeof gKeys.data) {
            const std::size_t length =
                newline != nullptr
                    ? static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - from) +
                          1
                    : gKeys.Size();
            gLines.Compact();
            const std::size_t room = sizeof gLines.data - gLines.end;
            const std::size_t moved = length < room ? length : room;
            std::memcpy(gLines.data + gLines.end, from, moved);
            gLines.end += moved;
            gKeys.Consume(moved);
            return moved > 0;
        }
        if (!Fill(gKeys, -1) && !gKeys.ended) return false;  // interrupted
    }
}

// On a terminal, what was typed after the key that opened the prompt (during
// the query before it, or pasted with it) has already been read as key
// bytes, unechoed. It is the start of the prompt's line: shown as the
// terminal would have echoed it, up to and including a line end.
void TakeTypedAheadLine() {
    const unsigned char* from = gKeys.data + gKeys.start;
    const void* newline = std::memchr(from, '\n', gKeys.Size());
    std::size_t length =
        newline != nullptr
            ? static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - from) + 1
            : gKeys.Size();
    gLines.Compact();
    const std::size_t room = sizeof gLines.data - gLines.end;
    if (length > room) length = room;
    if (length == 0) return;
    std::memcpy(gLines.data + gLines.end, from, length);
    gLines.end += length;
    gKeys.Consume(length);
    if ((gSaved.c_lflag & ECHO) != 0) std::fwrite(from, 1, length, stdout);
}

}  // namespace

void Open() {
    if (gOpen) return;
    gOpen = true;
    // A standard descriptor the program was started without would be taken
    // by the next file opened (the trace file, the serial device): keys
    // would then be read from it and messages written to it. /dev/null in
    // its place is input that has ended and output that goes nowhere.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int stand = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (stand >= 0 && stand != fd) close(stand);  // lowest free: it is `fd`
        }
    }
    gTerminal = isatty(kFd) != 0 && tcgetattr(kFd, &gSaved) == 0;

    gTerminal = isatty(kFd) != 0 && tcgetattr(kFd, &gSaved) == 0;
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr,
                     "VARNOX-Test: cannot create a pipe (%s); Ctrl+C may need pressing twice. "
                     "The system is probably out of file descriptors.\n",
                     std::strerror(errno));
        gWake[0] = gWake[1] = -1;
    }

    sigprocmask(SIG_SETMASK, nullptr, &gNormalMask);
    struct sigaction action {};
    action.sa_handler = OnGraceOver;
    sigemptyset(&action.sa_mask);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    gHaveGraceTimer = sigaction(SIGALRM, &action, nullptr) == 0 &&
                      timer_create(CLOCK_MONOTONIC, &event, &gGraceTimer) == 0;

    action.sa_handler = OnSignal;
    // One termination handler at a time, and never stopped by SIGTTOU while
    // it puts the terminal back.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU}) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = 0;  // no SA_RESTART: a waiting read must notice at once
    // A closed output pipe ends the program like a hang-up, so the library
    // still unloads in order instead of the process dying on SIGPIPE.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
    std::atexit(RestoreTerminal);

    if (gTerminal) {
        gKeyMode = gSaved;
        gKeyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        gKeyMode.c_cc[VMIN] = 1;
        gKeyMode.c_cc[VTIME] = 0;
        struct sigaction stop {};
        sigemptyset(&stop.sa_mask);
        sigaddset(&stop.sa_mask, SIGTTOU);
        stop.sa_handler = OnStop;
        sigaction(SIGTSTP, &stop, nullptr);
        stop.sa_handler = OnContinue;
        sigaction(SIGCONT, &stop, nullptr);
        EnterKeyMode();
    }
}

void Close() {
    gInKeyMode = 0;
    RestoreTerminal();
}

bool KeyWaiting() {
    if (gDecodedCount == 0) DecodeOne(false);
    return gDecodedCount > 0 || (gKeys.ended && gKeys.Size() == 0 && !gEndReported);
}

int ReadKey() {
    if (gDecodedCount == 0) DecodeOne(true);
    if (gDecodedCount == 0) {
        gEndReported = true;
        return kEndOfInput;
    }
    const int key = gDecoded[0];
    --gDecodedCount;
    std::memmove(gDecoded, gDecoded + 1, gDecodedCount * sizeof gDecoded[0]);
    return key;
}

bool ReadWord(const char* prompt, char* word, std::size_t size) {
    EnterLineMode();
    std::fputs(prompt, stdout);
    if (gTerminal) TakeTypedAheadLine();
    std::fflush(stdout);
    std::size_t length = 0;
    bool inWord = false;
    bool done = false;
    while (!done) {
        if (gLines.Size() == 0 && !PullLine()) break;
        while (gLines.Size() > 0) {
            const unsigned char c = gLines.data[gLines.start];
            if (Space(c)) {
                if (inWord) {
                    done = true;  // the blank after the word stays for the next read
                    break;
                }
                gLines.Consume(1);
                continue;
            }
            inWord = true;
            if (length + 1 < size) word[length++] = static_cast<char>(c);
            gLines.Consume(1);
        }
        if (gSignal != 0) break;
    }
    if (size > 0) word[length] = '\0';
    // Input that ends at the prompt ends the program's input as a whole.
    if (!inWord && gLines.Size() == 0) gKeys.ended = true;
    if (gSignal == 0) EnterKeyMode();
    return inWord && gSignal == 0;
}

void SleepMs(unsigned milliseconds) {
    WaitReadable(-1, static_cast<int>(milliseconds));
}

std::string ProgramPath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<std::size_t>(n));
}

bool Interrupted() {
    return gSignal != 0;
}

int InterruptedExitStatus() {
    // Ctrl+C and SIGTERM end the program as an interrupted console program
    // ends; a terminal that hangs up or a closed output pipe gives the usual
    // 128 + signal.
    return gSignal == SIGHUP || gSignal == SIGPIPE ? 128 + gSignal : 130;
}

void EndInterrupted() {
    if (gHaveGraceTimer) {
        const itimerspec off{};
        timer_settime(gGraceTimer, 0, &off, nullptr);
    }
    std::fflush(stdout);
    gInKeyMode = 0;
    RestoreTerminal();
    DiscardTypedAhead();
    std::exit(InterruptedExitStatus());
}

void EndIfInterrupted() {
    if (gSignal != 0) EndInterrupted();
}

void RunLibraryCall(void (*body)(void*), void* context) {
    // The signal mask is not saved with the jump point: that would cost a
    // system call on every poll of the idle loop. The jump comes out of a
    // signal handler, whose mask is replaced by the normal one on the way out.
    if (sigsetjmp(gLibraryCallExit, 0) != 0) {
        gInLibraryCall = 0;
        sigprocmask(SIG_SETMASK, &gNormalMask, nullptr);
        EndInterrupted();
    }
    gInLibraryCall = 1;
    // A signal that came just before the flag was set armed no timer; the
    // call must not start waiting then.
    if (gSignal == 0) body(context);
    gInLibraryCall = 0;
    EndIfInterrupted();
}

}  // namespace varnox::testprog::console
