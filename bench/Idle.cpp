/*
 * Measures programs left idle. RunIdle starts each IdleProgram through Spawn as an IdleChild, with
 * standard input on one pipe and output and errors on another. It collects output until every
 * child has shown its ready text or 20 s pass. After a settling sleep it reads /proc snapshots of
 * CPU time and read() counts around a CPU window, then attaches a SyscallCounter to each child for
 * a separate counting window. Finish closes each input, drains and reaps the child, and records
 * either ran or a problem. RunBareLoop is the loop such a child can run.
 */
#include "bench/Idle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "bench/Measure.h"
#include "bench/Spawn.h"
#include "bench/System.h"

namespace varnox::bench {

namespace {

// read() calls so far (/proc/PID/io syscr); -1 when unknown.
double ReadCalls(pid_t pid) {
    // The file is read as word and number pairs until "syscr:". It returns -1 when the file cannot
    // be read or has no such entry.
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        if (name == "syscr:") return value;
    }
    return -1;
}

// Nanoseconds on a CPU so far; -1 when unknown.
double CpuNs(pid_t pid) {
    // The first schedstat field is the task's time on a CPU in nanoseconds.
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (!(in >> ns)) return -1;
    return ns;
}

void SleepSeconds(double seconds) {
    const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
    // The loop is there because nanosleep can end early on a signal, so each pass sleeps only what
    // the monotonic clock says is left. Example: 1.5 s left gives a pause of 1 s and 500000000 ns.
    for (std::int64_t now = NowNs(); now < end; now = NowNs()) {
        const std::int64_t left = end - now;
        const timespec pause{static_cast<time_t>(left / 1000000000),
                             static_cast<long>(left % 1000000000)};
        ::nanosleep(&pause, nullptr);
    }
}

class IdleChild {
public:
    // program_ is a reference, so the IdleProgram must outlive this child, as RunIdle's argument
    // does.
    explicit IdleChild(const IdleProgram& program) : program_(program) {
        int input[2];
        int output[2];
        MakePipe(input);
        MakePipe(output);
        SpawnSetup setup;
        setup.argv = program.argv;
        setup.environment = program.environment;
        setup.input = input[0];
        setup.output = output[1];
        // Errors share the output pipe, so a failing program's messages appear in the problem
        // text.
        setup.error = output[1];
        try {
            pid_ = Spawn(setup);
        } catch (const std::exception& e) {
            // A failed start is recorded instead of thrown; pid_ stays -1, which RunIdle treats as
            // not ready and Finish skips.
            figures_.problem = e.what();
        }
        ::close(input[0]);
        ::close(output[1]);
        // The child's ends are closed here so that closing input_ later gives the child end of
        // input, and end of file on output_ comes from the child alone.
        input_ = input[1];
        output_ = output[0];
    }
    ~IdleChild() {
        // Closing input first lets a program that stops at end of input exit before it is reaped.
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) Reap(pid_, 1000);
        if (output_ >= 0) ::close(output_);
    }
    IdleChild(const IdleChild&) = delete;
    IdleChild& operator=(const IdleChild&) = delete;

    pid_t Pid() const { return pid_; }
    bool Ready() const { return said_.find(program_.readyText) != std::string::npos; }
    void Collect(int timeoutMs) {
        pollfd p{output_, POLLIN, 0};
        // Each call does one bounded wait and at most one read, so a RunIdle sweep costs about
        // timeoutMs per child that is not ready.
        if (::poll(&p, 1, timeoutMs) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0) said_.append(buffer, static_cast<std::size_t>(n));
    }
    IdleFigures& Figures() { return figures_; }
    void Finish(bool measured) {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ <= 0) return;
        // Output is drained before reaping so the closing text, endText included, reaches said_.
        said_ += ReadAll(output_, 5000);
        const int status = Reap(pid_, 5000);
        pid_ = -1;
        if (!measured) {
            // Only the first 300 characters of the output go into the message.
            figures_.problem = Format("%s did not get ready (status %d); it said: %s",
                                      program_.name.c_str(), status, said_.substr(0, 300).c_str());
        } else if (status != 0 || said_.find(program_.endText) == std::string::npos) {
            figures_.problem = Format(
                "%s did not end normally at the end of its input (status "
                "%d); it said: %s",
                program_.name.c_str(), status, said_.substr(0, 300).c_str());
        } else {
            figures_.ran = true;
        }
    }

private:
    const IdleProgram& program_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string said_;
    IdleFigures figures_;
};

}  // namespace

std::vector<IdleFigures> RunIdle(const std::vector<IdleProgram>& programs, double settleSeconds,
                                 double cpuSeconds, double countSeconds) {
    std::vector<std::unique_ptr<IdleChild>> children;
    for (const IdleProgram& program : programs) {
        children.push_back(std::make_unique<IdleChild>(program));
    }
    // VARNOX-Test opens the port, waits 500 ms and purges before its loop.
    const std::int64_t readyDeadline = NowNs() + 20000000000LL;
    bool ready = false;
    // Each sweep gives every child that is not ready one 20 ms Collect. A child without a pid
    // keeps ready false, so no window is measured.
    while (!ready && NowNs() < readyDeadline) {
        ready = true;
        for (auto& child : children) {
            if (child->Pid() <= 0) {
                ready = false;
                break;
            }
            if (!child->Ready()) {
                child->Collect(20);
                ready = ready && child->Ready();
            }
        }
        // With no programs ready stays true, and the windows run over nothing.
        if (children.empty()) break;
    }
    bool measured = false;
    if (ready) {
        SleepSeconds(settleSeconds);  // start-up is no part of the figures
        std::vector<double> cpu;
        std::vector<double> reads;
        for (auto& child : children) {
            cpu.push_back(CpuNs(child->Pid()));
            reads.push_back(ReadCalls(child->Pid()));
        }
        const std::int64_t start = NowNs();
        SleepSeconds(cpuSeconds);
        const double window = static_cast<double>(NowNs() - start);
        for (std::size_t i = 0; i < children.size(); ++i) {
            IdleFigures& f = children[i]->Figures();
            // CPU and passes are differences between snapshots taken just before and just after
            // the window, so the settling time is left out.
            f.cpuNs = CpuNs(children[i]->Pid()) - cpu[i];
            f.windowNs = window;
            f.passes = ReadCalls(children[i]->Pid()) - reads[i];
        }
        // The counting window: counters attached, CPU not taken.
        std::vector<std::unique_ptr<SyscallCounter>> counters;
        for (std::size_t i = 0; i < children.size(); ++i) {
            counters.push_back(std::make_unique<SyscallCounter>(children[i]->Pid()));
            // The read() count is taken after the counter is built and just before it starts, so
            // attaching is outside the window.
            reads[i] = ReadCalls(children[i]->Pid());
            counters.back()->Start();
        }
        SleepSeconds(countSeconds);
        for (std::size_t i = 0; i < children.size(); ++i) {
            const double calls = static_cast<double>(counters[i]->Stop());
            const double passes = ReadCalls(children[i]->Pid()) - reads[i];
            // Example: 300 counted calls over 100 passes gives 3 per pass; no passes gives 0
            // instead of dividing by zero.
            children[i]->Figures().syscallsPerPass = passes > 0 ? calls / passes : 0;
        }
        measured = true;
    }
    std::vector<IdleFigures> figures;
    for (auto& child : children) {
        // Every child is finished, ready or not, and measured decides which problem is reported.
        child->Finish(measured);
        figures.push_back(child->Figures());
    }
    return figures;
}

int RunBareLoop(const std::string& linePath) {
    const int line = ::open(linePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line < 0) {
        std::printf("bare loop: cannot open %s: %s\n", linePath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    // The flush matters because standard output is a pipe to the parent, which waits for this
    // text.
    std::fflush(stdout);
    char buffer[4096];
    for (;;) {
        // One non-blocking read of the line per pass; on an empty line it fails with EAGAIN, and
        // the result is ignored.
        [[maybe_unused]] const ssize_t none = ::read(line, buffer, sizeof buffer);
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A zero-timeout poll checks standard input. When it is readable, a read of 0 or less ends
        // the loop, while any other input is consumed and ignored.
        if (::poll(&p, 1, 0) > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        const timespec pause{0, 10000000};
        ::nanosleep(&pause, nullptr);
    }
    std::printf("finished\n");
    return 0;
}

}  // namespace varnox::bench
