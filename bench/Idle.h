// VARNOX-Test left idle with its port open, beside two bare loops doing the
// same work a pass (one empty read of a line, one look at the keyboard, one
// 10 ms sleep): CPU in a steady-state window, and system calls per pass
// counted in a window of their own.
#ifndef VARNOX_BENCH_IDLE_H
#define VARNOX_BENCH_IDLE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnox::bench {

struct IdleProgram {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string readyText;  // written once its loop runs
    std::string endText;    // written when its input ended it normally
};

struct IdleFigures {
    bool ran = false;
    std::string problem;
    double cpuNs = 0;            // on a CPU in the CPU window (/proc/PID/schedstat)
    double windowNs = 0;         // the CPU window
    double passes = 0;           // loop passes in the CPU window (read() calls, /proc/PID/io)
    double syscallsPerPass = 0;  // in the counting window
};

// Starts the programs together, lets them settle for `settleSeconds`, takes
// the CPU window of `cpuSeconds` (no counters attached), then a counting
// window of `countSeconds`, then ends their input and reaps them.
std::vector<IdleFigures> RunIdle(const std::vector<IdleProgram>& programs, double settleSeconds,
                                 double cpuSeconds, double countSeconds);

// This program's own child mode: the bare loop, on the line at `linePath`.
// Writes "ready" and, at the end of its input, "finished".
int RunBareLoop(const std::string& linePath);

}  // namespace varnox::bench

#endif
