/*
 * Starts and supervises the benchmark's child processes from the driving side: a responder on a
 * pseudo-terminal's master, clients that answer request lines over pipes, a process that only
 * spins on one CPU, and the simulator program. Each constructor spawns its child through Spawn
 * with descriptors rearranged. Each destructor asks or signals the child to end, then reaps it
 * with a bounded wait and closes its descriptors. Clients speak a line protocol: one "ready" line
 * at start, then one answer line per request line. Any protocol failure goes through Fail, which
 * clears ready_ so later requests return false at once.
 */
#include "bench/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "bench/Measure.h"
#include "bench/Spawn.h"
#include "bench/System.h"

namespace varnox::bench {

namespace {
// Python starts in well under a second; a busy machine gets ample slack.
constexpr int kStartTimeoutMs = 20000;
constexpr int kRequestTimeoutMs = 60000;
}  // namespace

// readlink adds no terminator, so one byte is held back and the string is built from the returned
// length n.
std::string SelfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program's own path in /proc/self/exe");
    return std::string(path, static_cast<std::size_t>(n));
}

// Opens a pseudo-terminal master and moves it to a descriptor of 10 or above. It then spawns this
// program in responder mode, with the master dup2'ed onto descriptor 3 and the slave's path as an
// argument. Were the master itself 3, that dup2 would do nothing and leave close-on-exec set, so
// the responder would start without it. Throws if the pseudo-terminal or the spawn fails.
Line::Line(const std::string& answering) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") +
                                 std::strerror(errno));
    }
    // Well away from 3, where the responder receives it.
    master_ = ::fcntl(master, F_DUPFD_CLOEXEC, 10);
    ::close(master);
    slavePath_ = name;
    SpawnSetup setup;
    setup.argv = {SelfPath(), "--responder", answering, slavePath_};
    setup.passed = master_;
    pid_ = Spawn(setup);
}

// SIGTERM first; Reap sends SIGKILL if the responder has not ended within 2 s. The master is
// closed only after the child is gone.
Line::~Line() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        Reap(pid_, 2000);
    }
    if (master_ >= 0) ::close(master_);
}

// The down pipe feeds the child's stdin. The up pipe collects both its stdout and stderr, so
// whatever a failing client prints ends up in Problem(). A spawn failure is caught into problem_
// instead of thrown, leaving pid_ at -1 and ready_ false.
ClientProcess::ClientProcess(std::string name, const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& environment)
    : name_(std::move(name)) {
    int down[2];
    int up[2];
    MakePipe(down);
    MakePipe(up);
    SpawnSetup setup;
    setup.argv = argv;
    setup.environment = environment;
    setup.input = down[0];
    setup.output = up[1];
    setup.error = up[1];
    try {
        pid_ = Spawn(setup);
    } catch (const std::exception& e) {
        problem_ = e.what();
    }
    ::close(down[0]);
    ::close(up[1]);
    // The parent keeps only its own ends. The child's ends were closed above, so a read sees end
    // of file once the child exits instead of waiting out the timeout.
    toClient_ = down[1];
    fromClient_ = up[0];
    if (pid_ < 0) return;
    std::string line;
    if (!ReadLine(line, kStartTimeoutMs)) {
        Fail("it did not start within " + std::to_string(kStartTimeoutMs / 1000) + " s");
        return;
    }
    // The first line must begin with "ready". A line "fail REASON" makes REASON the problem;
    // anything else is quoted as it stands.
    if (line.compare(0, 5, "ready") != 0) {
        Fail(line.compare(0, 5, "fail ") == 0 ? line.substr(5) : "it said: " + line);
        return;
    }
    // "ready X" is 7 characters, so the greeting is "X"; a bare "ready" gives an empty greeting.
    greeting_ = line.size() > 6 ? line.substr(6) : std::string();
    ready_ = true;
}

// "quit" goes only to a client still ready, but closing toClient_ gives its stdin end of file
// either way. fromClient_ is closed only after the reap, so a child still writing as it exits does
// not meet a closed pipe.
ClientProcess::~ClientProcess() {
    if (toClient_ >= 0) {
        if (ready_) {
            const char quit[] = "quit\n";
            [[maybe_unused]] const ssize_t ignored = ::write(toClient_, quit, sizeof quit - 1);
        }
        ::close(toClient_);
    }
    if (pid_ > 0) Reap(pid_, 5000);
    if (fromClient_ >= 0) ::close(fromClient_);
}

// Gathers what the client has left to say: buffered bytes plus up to 300 ms more output. Trailing
// newlines and spaces are trimmed, and at most 300 characters are appended after the reason.
void ClientProcess::Fail(const std::string& why) {
    ready_ = false;
    std::string rest = pending_ + ReadAll(fromClient_, 300);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
    problem_ = why;
    if (!rest.empty()) problem_ += " (it also said: " + rest.substr(0, 300) + ")";
}

// Hands out one line, newline removed, from pending_, reading more only when no full line is
// buffered. The deadline is fixed once, so several partial reads share a single timeout. Returns
// false on timeout, poll error, end of file or read error; a partial line stays in pending_.
bool ClientProcess::ReadLine(std::string& line, int timeoutMs) {
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out.
        const std::int64_t left = (deadline - NowNs()) / 1000000;
        if (left <= 0) return false;
        pollfd p{fromClient_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::read(fromClient_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Sends one line and needs a whole write of it. The answer must begin with "ok " and is returned
// with that prefix, which callers strip.
bool ClientProcess::Request(const std::string& line, std::string& answer) {
    if (!ready_) return false;
    const std::string request = line + "\n";
    if (::write(toClient_, request.data(), request.size()) !=
        static_cast<ssize_t>(request.size())) {
        Fail("it stopped taking requests");
        return false;
    }
    if (!ReadLine(answer, kRequestTimeoutMs)) {
        Fail("no answer to \"" + line + "\" within " + std::to_string(kRequestTimeoutMs / 1000) +
             " s");
        return false;
    }
    if (answer.compare(0, 3, "ok ") != 0) {
        Fail(answer.compare(0, 5, "fail ") == 0 ? answer.substr(5) : "it said: " + answer);
        return false;
    }
    return true;
}

// Expects "ok CPU S1 ... Sn": the first number is the CPU time, the rest are samples, and their
// count must equal count. For count 3, "ok 120000 5 6 7" gives cpuNs 120000 and samples {5, 6, 7}.
bool ClientProcess::Run(const std::string& mode, int count, Block& block) {
    std::string answer;
    if (!Request("run " + mode + " " + std::to_string(count), answer)) return false;
    std::istringstream numbers(answer.substr(3));
    block.samples.clear();
    if (!(numbers >> block.cpuNs)) {
        Fail("it answered without its CPU time: " + answer.substr(0, 100));
        return false;
    }
    double ns = 0;
    while (numbers >> ns) block.samples.push_back(ns);
    if (static_cast<int>(block.samples.size()) != count) {
        Fail(Format("it timed %zu operations instead of %d", block.samples.size(), count));
        return false;
    }
    return true;
}

// Only the "ok " prefix is checked; the rest of the answer is dropped.
bool ClientProcess::Count(const std::string& mode, int count) {
    std::string answer;
    return Request("count " + mode + " " + std::to_string(count), answer);
}

// The child is stopped right after the spawn, then pinned and raised to real-time while stopped.
// It therefore spins only once Spin(true) continues it.
Spinner::Spinner(int cpu) {
    SpawnSetup setup;
    setup.argv = {SelfPath(), "--spin"};
    pid_ = Spawn(setup);
    ::kill(pid_, SIGSTOP);
    PinTo(pid_, cpu);
    // Real-time, lowest priority: nothing else of the kernel's gets this CPU
    // while it spins, so a pseudo-terminal's work runs on the client's CPU.
    SetRealtime(pid_, 1);
}

// Killed outright: a process that only spins has nothing to finish.
Spinner::~Spinner() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap(pid_, 2000);
    }
}

// on_ holds the last state sent, so a repeated call sends no signal.
void Spinner::Spin(bool on) {
    if (on == on_) return;
    ::kill(pid_, on ? SIGCONT : SIGSTOP);
    on_ = on;
}

// Runs the program with piped stdin and stdout. Its output is read until it contains " -> "
// followed later by ';', and the text between them is taken as the slave path.
SimulatorProcess::SimulatorProcess(const std::string& program) {
    int input[2];
    int output[2];
    MakePipe(input);
    MakePipe(output);
    SpawnSetup setup;
    setup.argv = {program, "--com", "1", "--quiet"};
    setup.input = input[0];
    setup.output = output[1];
    pid_ = Spawn(setup);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    // "VARNOX-Sim ready: COM1 is DIR/COM1 -> SLAVE; ..."
    std::string said;
    // 20 s in ns. The 200 ms poll lets the loop recheck the deadline, and end of file ends the
    // wait early.
    const std::int64_t deadline = NowNs() + 20000000000LL;
    std::size_t arrow = std::string::npos;
    while (NowNs() < deadline) {
        pollfd p{output[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
        arrow = said.find(" -> ");
        if (arrow != std::string::npos && said.find(';', arrow) != std::string::npos) break;
    }
    output_ = output[0];  // kept open: a closed pipe would end it with SIGPIPE
    // Checked again because the loop also ends on the deadline or on end of file.
    if (arrow == std::string::npos || said.find(';', arrow) == std::string::npos) {
        throw std::runtime_error("VARNOX-Sim did not say where its line is; it said: " + said);
    }
    // Skips the 4 characters of " -> " and stops before ';': "C -> /dev/pts/7; x" gives
    // "/dev/pts/7".
    slavePath_ = said.substr(arrow + 4, said.find(';', arrow) - arrow - 4);
}

// SIGTERM first; Reap sends SIGKILL if the child has not ended within 5 s.
SimulatorProcess::~SimulatorProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        Reap(pid_, 5000);
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
}

}  // namespace varnox::bench
