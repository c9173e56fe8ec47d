// The benchmark's processes as the driving process sees them: lines (a
// pseudo-terminal with a responder process on its master side), clients
// taking requests through pipes, the spinner that keeps the other CPU busy,
// and VARNOX-Sim.
#ifndef VARNOX_BENCH_PROCESSES_H
#define VARNOX_BENCH_PROCESSES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnox::bench {

// Where this program is, so that it can run itself in its child modes.
std::string SelfPath();

class Line {
public:
    // `answering` is instant, ahead or paced (see Responder.h). Throws.
    explicit Line(const std::string& answering);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    pid_t Pid() const { return pid_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string slavePath_;
};

struct Block {
    double cpuNs = 0;             // the client's CPU over the block
    std::vector<double> samples;  // ns per operation (per call for batches)
};

class ClientProcess {
public:
    // Starts `argv` and waits for its "ready" line. Never throws for a client
    // that cannot run: Ready() is false and Problem() says why.
    ClientProcess(std::string name, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    const std::string& Name() const { return name_; }
    bool Ready() const { return ready_; }
    const std::string& Problem() const { return problem_; }
    // What followed "ready" (pySerial's version).
    const std::string& Greeting() const { return greeting_; }
    pid_t Pid() const { return pid_; }

    // "run MODE N": false (and Problem() set) when the client failed.
    bool Run(const std::string& mode, int count, Block& block);
    // "count MODE N".
    bool Count(const std::string& mode, int count);

private:
    bool Request(const std::string& line, std::string& answer);
    bool ReadLine(std::string& line, int timeoutMs);
    void Fail(const std::string& why);

    std::string name_;
    pid_t pid_ = -1;
    int toClient_ = -1;
    int fromClient_ = -1;
    std::string pending_;
    bool ready_ = false;
    std::string problem_;
    std::string greeting_;
};

// A process that only spins, pinned to one CPU at real-time priority,
// stopped unless started.
class Spinner {
public:
    explicit Spinner(int cpu);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;
    void Spin(bool on);

private:
    pid_t pid_ = -1;
    bool on_ = false;
};

// VARNOX-Sim without a command, on a pseudo-terminal of its own.
class SimulatorProcess {
public:
    // Throws saying what failed.
    explicit SimulatorProcess(const std::string& program);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    const std::string& SlavePath() const { return slavePath_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string slavePath_;
};

}  // namespace varnox::bench

#endif
