// varnox_bench: the library side by side with a raw termios client (the
// floor), libserialport and pySerial, each a process of its own, against
// responders in processes of their own; VARNOX-Sim; VARNOX-Test left idle.
//
// The machine is shared and noisy, so no figure stands alone: each is a
// ratio to a reference measured in the same run, in interleaved blocks (one
// block per contender a round, the order rotating). Every round runs in one
// of two modes:
// - one CPU: clients, responders and VARNOX-Sim on CPU 0, the clients at
//   real-time priority above the responders, a process spinning on CPU 1 at
//   the lowest real-time priority (only during these blocks). The kernel's
//   pty work then runs on CPU 0 too, and each client runs until it waits
//   for its reply, so what each client's software costs shows. Rounds in
//   which the floor did not take that path (its median above 1.5 times the
//   run's best) are dropped and counted;
// - two CPUs: clients on CPU 0 at normal priority, responders on CPU 1, no
//   spinner: each round trip crosses CPUs.
// In both modes the responders run at real-time priority: they stand for a
// module and its line, which no other program on the machine delays.
// The goals apply to the first; the second is printed beside it. System
// calls are counted with a perf counter in blocks of their own, never while
// timing. The whole is repeated (--runs, at least 3); each goal shows every
// run, the range, and a verdict that follows the worst run.
//
// Progress goes to standard error, the table to standard output. Exit
// status: 0 every goal met in every run, 2 a goal missed, 1 the benchmark
// could not run.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Client.h"
#include "bench/Idle.h"
#include "bench/Measure.h"
#include "bench/Processes.h"
#include "bench/Report.h"
#include "bench/Responder.h"
#include "bench/System.h"

using namespace varnox::bench;

namespace {

constexpr int kClientCpu = 0;
constexpr int kOtherCpu = 1;
constexpr int kClientPriority = 50;
constexpr int kResponderPriority = 40;
constexpr int kTripsPerBlock = 100;
constexpr int kEmptyBatchesPerBlock = 40;
constexpr int kPacedPerBlock = 12;
constexpr int kSimPerBlock = 100;
constexpr int kCounted = 2000;  // operations per system call count
// A one-CPU round is kept when the floor's median is within this factor of
// the run's best one-CPU floor median.
constexpr double kSameCpuSlack = 1.5;
constexpr double kPacedWireNs = 6 * kByteNs;  // 'i', CR, then 'I', 2 digits, CR

struct Options {
    int runs = 3;
    int rounds = 100;  // instant rounds a run, half in each mode
    int pacedRounds = 8;
    double idleSeconds = 10;
    std::string python = "/usr/bin/python3";
    std::string pySerialClient = VARNOX_BENCH_PYSERIAL_CLIENT;
    std::string testProgram = VARNOX_BENCH_TEST_PROGRAM;
    std::string simulator = VARNOX_BENCH_SIMULATOR;
};

__attribute__((format(printf, 1, 2))) void Progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// One contender: a client process and the mode it runs.
struct Contender {
    std::string key;
    ClientProcess* client;
    std::string mode;
    int perBlock;
    double callsPerOperation = 1;  // kBatch for batched modes
};

// What one contender gave in one mode of one run.
struct Figures {
    std::vector<double> samples;  // ns per call
    // Per kept round (the same rounds for every contender of a group): the
    // block's median and its CPU per call. Ratios are taken round by round
    // and their median reported, so that load that comes and goes between
    // rounds cancels.
    std::vector<double> roundMedians;
    std::vector<double> roundCpu;
    double cpuNs = 0;
    double calls = 0;
    double syscalls = NAN;  // per call

    double MedianNs() const { return Median(samples); }
    double P99Ns() const { return Percentile(samples, 99); }
    double CpuPerCall() const { return calls > 0 ? cpuNs / calls : NAN; }
};

using RunFigures = std::map<std::string, Figures>;  // key "name/same" or "name/cross"

std::string Key(const std::string& name, bool same) {
    return name + (same ? "/same" : "/cross");
}

class Machine {
public:
    Machine(std::vector<pid_t> responders, std::vector<pid_t> clients)
        : responders_(std::move(responders)), clients_(std::move(clients)), spinner_(kOtherCpu) {}

    // The responders stand for a module and its line, which no other
    // program on this machine delays: real-time in both modes, below the
    // clients.
    // `spin`: the spinner runs in one-CPU mode. Not for the paced line, whose
    // blocks are long: a real-time spinner would use up the CPU time the
    // kernel allows real-time processes and stall the clients.
    void Mode(bool same, bool spin = true) {
        for (const pid_t pid : responders_) {
            PinTo(pid, same ? kClientCpu : kOtherCpu);
            SetRealtime(pid, kResponderPriority);
        }
        for (const pid_t pid : clients_) {
            PinTo(pid, kClientCpu);
            SetRealtime(pid, same ? kClientPriority : 0);
        }
        spinner_.Spin(same && spin);
    }
    void Rest() {
        spinner_.Spin(false);
        for (const pid_t pid : clients_) SetRealtime(pid, 0);
        for (const pid_t pid : responders_) SetRealtime(pid, 0);
    }

private:
    std::vector<pid_t> responders_;
    std::vector<pid_t> clients_;
    Spinner spinner_;
};

void RunBlock(const Contender& c, bool same, std::map<std::string, std::vector<Block>>& blocks) {
    Block block;
    if (!c.client->Run(c.mode, c.perBlock, block)) {
        throw std::runtime_error(c.client->Name() + " failed: " + c.client->Problem());
    }
    blocks[Key(c.key, same)].push_back(std::move(block));
}

// Runs `rounds` rounds (alternating modes unless `sameOnly`), one block per
// contender a round in rotating order. The first contender is the floor
// whose median decides whether a one-CPU round is kept. Returns the number
// of one-CPU rounds dropped.
int Interleave(Machine& machine, const std::vector<Contender>& contenders, int rounds,
               bool sameOnly, RunFigures& figures, const std::string& what, bool spin = true) {
    struct Round {
        bool same;
        std::map<std::string, std::vector<Block>> blocks;
    };
    std::vector<Round> done;
    for (int round = 0; round < rounds + 2; ++round) {
        const bool same = sameOnly || round % 2 == 0;
        machine.Mode(same, spin);
        Round r{same, {}};
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            RunBlock(contenders[(static_cast<std::size_t>(round) + i) % contenders.size()], same,
                     r.blocks);
        }
        if (round >= 2) done.push_back(std::move(r));  // the first two warm up
    }
    machine.Rest();
    Progress("      %s: %d rounds", what.c_str(), rounds);

    const std::string floorKey = contenders.front().key;
    double best = INFINITY;
    for (const Round& r : done) {
        if (r.same) best = std::min(best, Median(r.blocks.at(Key(floorKey, true))[0].samples));
    }
    int dropped = 0;
    for (const Round& r : done) {
        if (r.same && !sameOnly &&
            Median(r.blocks.at(Key(floorKey, true))[0].samples) > kSameCpuSlack * best) {
            ++dropped;
            continue;
        }
        for (const Contender& c : contenders) {
            const Block& b = r.blocks.at(Key(c.key, r.same))[0];
            Figures& f = figures[Key(c.key, r.same)];
            const double calls = static_cast<double>(b.samples.size()) * c.callsPerOperation;
            f.samples.insert(f.samples.end(), b.samples.begin(), b.samples.end());
            f.roundMedians.push_back(Median(b.samples));
            f.roundCpu.push_back(b.cpuNs / calls);
            f.cpuNs += b.cpuNs;
            f.calls += calls;
        }
    }
    return dropped;
}

// System calls per call of each contender, in both modes: a counted block
// of kCounted operations less a counted empty block (the request itself).
void CountSyscalls(Machine& machine, const std::vector<Contender>& contenders,
                   RunFigures& figures) {
    for (const bool same : {true, false}) {
        machine.Mode(same);
        for (const Contender& c : contenders) {
            SyscallCounter counter(c.client->Pid());
            const int operations = std::max(1, kCounted / static_cast<int>(c.callsPerOperation));
            counter.Start();
            bool ok = c.client->Count(c.mode, 0);
            const double empty = static_cast<double>(counter.Stop());
            counter.Start();
            ok = ok && c.client->Count(c.mode, operations);
            const double full = static_cast<double>(counter.Stop());
            if (!ok) {
                throw std::runtime_error(Format("%s, counting %s on %s: ", c.client->Name().c_str(),
                                                c.mode.c_str(), same ? "one CPU" : "two CPUs") +
                                         c.client->Problem());
            }
            // To hundredths: a call of the counter's own can fall in either block.
            figures[Key(c.key, same)].syscalls =
                std::round((full - empty) / (operations * c.callsPerOperation) * 100) / 100;
        }
    }
    machine.Rest();
}

std::string MachineLine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            break;
        }
    }
    utsname system{};
    ::uname(&system);
    return Format("%s, %ld CPUs, %s %s %s", model.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
                  system.sysname, system.release, system.machine);
}

std::string LoadLine() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A temporary directory holding COM1, COM2, ... linked to the given slaves.
class DeviceDir {
public:
    explicit DeviceDir(const std::vector<std::string>& slaves) {
        char pattern[] = "/tmp/varnox-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("cannot create a directory in /tmp");
        path_ = pattern;
        for (std::size_t i = 0; i < slaves.size(); ++i) {
            links_.push_back(Format("%s/COM%zu", path_.c_str(), i + 1));
            if (::symlink(slaves[i].c_str(), links_.back().c_str()) != 0) {
                throw std::runtime_error("cannot link " + links_.back());
            }
        }
    }
    ~DeviceDir() {
        for (const std::string& link : links_) ::unlink(link.c_str());
        ::rmdir(path_.c_str());
    }
    DeviceDir(const DeviceDir&) = delete;
    DeviceDir& operator=(const DeviceDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> links_;
};

// The per-round figures of a contender (time medians or CPU per call).
const std::vector<double>* Rounds(const RunFigures& f, const std::string& key, bool same,
                                  bool cpu) {
    const auto it = f.find(Key(key, same));
    if (it == f.end() || it->second.roundMedians.empty()) return nullptr;
    return cpu ? &it->second.roundCpu : &it->second.roundMedians;
}

// The median over the rounds of a / b; NaN when either was not measured.
double Ratio(const RunFigures& f, const std::string& a, const std::string& b, bool same, bool cpu) {
    const std::vector<double>* x = Rounds(f, a, same, cpu);
    const std::vector<double>* y = Rounds(f, b, same, cpu);
    if (x == nullptr || y == nullptr || x->size() != y->size()) return NAN;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < x->size(); ++i) ratios.push_back((*x)[i] / (*y)[i]);
    return Median(ratios);
}

// The median over the rounds of (a / b) / (c / d), CPU per call.
double RatioOfRatios(const RunFigures& f, const std::string& a, const std::string& b,
                     const std::string& c, const std::string& d, bool same) {
    const std::vector<double>* w = Rounds(f, a, same, true);
    const std::vector<double>* x = Rounds(f, b, same, true);
    const std::vector<double>* y = Rounds(f, c, same, true);
    const std::vector<double>* z = Rounds(f, d, same, true);
    if (w == nullptr || x == nullptr || y == nullptr || z == nullptr) return NAN;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < w->size(); ++i) {
        ratios.push_back(((*w)[i] / (*x)[i]) / ((*y)[i] / (*z)[i]));
    }
    return Median(ratios);
}

GoalRow Row(std::string label, std::string goal, double limit, bool strict) {
    GoalRow row;
    row.label = std::move(label);
    row.goal = std::move(goal);
    row.limit = limit;
    row.strict = strict;
    return row;
}

struct RunResult {
    RunFigures figures;
    std::vector<IdleFigures> idle;
    int dropped = 0;
    int sameRounds = 0;
    std::string load;
};

void Usage() {
    std::printf(
        "Usage: varnox_bench [--runs N] [--rounds N] [--idle-seconds S]\n"
        "Measures the library side by side with a raw client, libserialport and pySerial\n"
        "(each in a process of its own, against responder processes), VARNOX-Sim and\n"
        "VARNOX-Test left idle, in N runs (at least 3; default 3). Needs root (CPU\n"
        "placement, real-time priority, a private mount namespace, perf counters).\n"
        "Exit status: 0 every goal met in every run, 2 a goal missed, 1 it could not run.\n");
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            Usage();
            std::exit(0);
        } else if (arg == "--runs" && hasValue) {
            o.runs = std::atoi(argv[++i]);
        } else if (arg == "--rounds" && hasValue) {
            o.rounds = std::atoi(argv[++i]);
        } else if (arg == "--idle-seconds" && hasValue) {
            o.idleSeconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "varnox_bench: unknown or incomplete option %s (see --help)\n",
                         arg.c_str());
            return false;
        }
    }
    if (o.runs < 3 || o.runs > 20 || o.rounds < 4 || o.rounds > 400 || o.idleSeconds < 2 ||
        o.idleSeconds > 600) {
        std::fprintf(stderr,
                     "varnox_bench: --runs takes 3..20, --rounds 4..400, --idle-seconds 2..600\n");
        return false;
    }
    return true;
}

int Run(const Options& options) {
    if (::geteuid() != 0) {
        throw std::runtime_error(
            "the benchmark needs root: it pins processes to CPUs, raises a client to real-time "
            "priority, mounts in a private namespace and counts system calls with perf");
    }
    const std::string self = SelfPath();
    EnterPrivateMounts();
    // Beside the clients: the other CPU is the spinner's while they run.
    PinTo(0, kClientCpu);
    const std::string machine = MachineLine();

    Progress("[1/4] start the responders, VARNOX-Sim and the clients");
    std::vector<std::unique_ptr<Line>> rawLines;
    std::vector<std::unique_ptr<Line>> libraryLines;
    for (int i = 0; i < 8; ++i) {
        rawLines.push_back(std::make_unique<Line>("instant"));
        libraryLines.push_back(std::make_unique<Line>("instant"));
    }
    Line spLine("instant");
    Line pyLine("instant");
    Line pacedLine("paced");
    Line aheadLine("ahead");
    Line rawAheadLine("ahead");
    Line testLine("instant");
    Line bareLine1("instant");
    Line bareLine2("instant");
    SimulatorProcess simulator(options.simulator);
    std::vector<pid_t> responders = {spLine.Pid(),    pyLine.Pid(),       pacedLine.Pid(),
                                     aheadLine.Pid(), rawAheadLine.Pid(), simulator.Pid()};
    std::vector<std::string> rawPaths;
    std::vector<std::string> libraryPaths;
    for (int i = 0; i < 8; ++i) {
        responders.push_back(rawLines[static_cast<std::size_t>(i)]->Pid());
        responders.push_back(libraryLines[static_cast<std::size_t>(i)]->Pid());
        rawPaths.push_back(rawLines[static_cast<std::size_t>(i)]->SlavePath());
        libraryPaths.push_back(libraryLines[static_cast<std::size_t>(i)]->SlavePath());
    }
    const std::vector<std::string> auxPaths = {pacedLine.SlavePath(), aheadLine.SlavePath(),
                                               simulator.SlavePath()};
    DeviceDir libraryDir(libraryPaths);
    DeviceDir auxDir(auxPaths);
    DeviceDir testDir({testLine.SlavePath()});

    std::vector<std::string> rawArgs = {self, "--client", "raw"};
    rawArgs.insert(rawArgs.end(), rawPaths.begin(), rawPaths.end());
    ClientProcess raw("the raw client", rawArgs);
    std::vector<std::string> libraryArgs = {self, "--client", "varnox"};
    libraryArgs.insert(libraryArgs.end(), libraryPaths.begin(), libraryPaths.end());
    ClientProcess library("the library client", libraryArgs,
                          {{"VARNOX_DEVICE_DIR", libraryDir.Path()}});
    ClientProcess auxRaw("the raw client of the paced and simulated lines",
                         {self, "--client", "raw", pacedLine.SlavePath(), simulator.SlavePath(),
                          rawAheadLine.SlavePath()});
    std::vector<std::string> auxArgs = {self, "--client", "varnox"};
    auxArgs.insert(auxArgs.end(), auxPaths.begin(), auxPaths.end());
    ClientProcess auxLibrary("the library client of the paced, early and simulated lines", auxArgs,
                             {{"VARNOX_DEVICE_DIR", auxDir.Path()}});
    std::string spDevice;
    std::string spProblem;
    try {
        spDevice = BindOverConsole(spLine.SlavePath());
    } catch (const std::exception& e) {
        spProblem = e.what();
    }
    ClientProcess sp("the libserialport client", {self, "--client", "sp", spDevice},
                     {{"LD_PRELOAD", VARNOX_BENCH_MODEM_SHIM}});
    // -I: the interpreter ignores the working directory (this repository has
    // a folder named serial/ that would shadow the pySerial package) and the
    // user's site packages, so Debian's python3-serial is used.
    ClientProcess py("the pySerial client",
                     {options.python, "-I", options.pySerialClient, pyLine.SlavePath()});
    for (const ClientProcess* c : {&raw, &library, &auxRaw, &auxLibrary}) {
        if (!c->Ready()) throw std::runtime_error(c->Name() + " did not start: " + c->Problem());
    }
    const std::string spVersion = std::string("libserialport ") + VARNOX_BENCH_SERIALPORT_VERSION;
    const std::string pyVersion = "pySerial " + (py.Ready() ? py.Greeting() : std::string("?"));
    Progress("      %s: %s", spVersion.c_str(),
             sp.Ready() ? ("opened the line as " + spDevice).c_str()
                        : (spProblem.empty() ? sp.Problem() : spProblem).c_str());
    Progress("      %s: %s", pyVersion.c_str(), py.Ready() ? "ready" : py.Problem().c_str());

    std::vector<pid_t> clients = {raw.Pid(), library.Pid(), auxRaw.Pid(), auxLibrary.Pid()};
    if (sp.Ready()) clients.push_back(sp.Pid());
    if (py.Ready()) clients.push_back(py.Pid());
    Machine cpus(responders, clients);

    std::vector<Contender> instant = {
        {"floor", &raw, "floor:0", kTripsPerBlock},
        {"frame", &raw, "frame:0", kTripsPerBlock},
        {"getinput", &library, "getinput:0", kTripsPerBlock},
        {"rawprodid", &raw, "prodid:0", kTripsPerBlock},
        {"prodid", &library, "prodid:0", kTripsPerBlock},
        {"raw8", &raw, "rr8", kTripsPerBlock},
        {"getinput8", &library, "rr8", kTripsPerBlock},
    };
    if (sp.Ready()) instant.push_back({"libserialport", &sp, "trip", kTripsPerBlock});
    if (py.Ready()) instant.push_back({"pyserial", &py, "trip", kTripsPerBlock});
    const std::vector<Contender> empty = {
        {"rawempty", &library, "rawempty:0", kEmptyBatchesPerBlock, kBatch},
        {"checkinput", &library, "checkinput:0", kEmptyBatchesPerBlock, kBatch},
    };
    const std::vector<Contender> paced = {
        {"pacedfloor", &auxRaw, "floor:0", kPacedPerBlock},
        {"paced", &auxLibrary, "getinput:0", kPacedPerBlock},
    };
    const std::vector<Contender> simulated = {
        {"simfloor", &auxRaw, "floor:1", kSimPerBlock},
        {"sim", &auxLibrary, "getinput:2", kSimPerBlock},
    };
    const std::vector<Contender> early = {{"early", &auxLibrary, "getinput:1", 1},
                                          {"earlyframe", &auxRaw, "frame:2", 1}};

    IdleProgram testProgram{"VARNOX-Test",
                            {options.testProgram, "1"},
                            {{"VARNOX_DEVICE_DIR", testDir.Path()}},
                            "Port purged",
                            "Program finished"};
    IdleProgram bare1{
        "bare loop 1", {self, "--bare-loop", bareLine1.SlavePath()}, {}, "ready", "finished"};
    IdleProgram bare2{
        "bare loop 2", {self, "--bare-loop", bareLine2.SlavePath()}, {}, "ready", "finished"};

    std::vector<RunResult> results;
    for (int run = 0; run < options.runs; ++run) {
        RunResult result;
        result.load = LoadLine();
        Progress("[2/4] run %d of %d (load average %s)", run + 1, options.runs,
                 result.load.c_str());
        result.dropped = Interleave(cpus, instant, options.rounds, false, result.figures,
                                    "round trips, both modes");
        result.sameRounds = (options.rounds + 1) / 2;
        Interleave(cpus, empty, options.rounds / 2, true, result.figures, "empty polls");
        Interleave(cpus, paced, options.pacedRounds, false, result.figures,
                   "round trips on the paced line", false);
        Interleave(cpus, simulated, options.pacedRounds, false, result.figures,
                   "round trips through VARNOX-Sim");
        CountSyscalls(cpus, instant, result.figures);
        CountSyscalls(cpus, empty, result.figures);
        CountSyscalls(cpus, early, result.figures);
        Progress("      system calls counted; VARNOX-Test idle for %.0f s beside two bare loops",
                 options.idleSeconds);
        result.idle = RunIdle({testProgram, bare1, bare2}, 2, options.idleSeconds, 2);
        results.push_back(std::move(result));
    }

    Progress("[3/4] the table");
    std::vector<GoalRow> rows;
    auto perRun = [&](auto figure, bool same) {
        std::vector<double> values;
        for (const RunResult& r : results) values.push_back(figure(r.figures, same));
        return values;
    };
    auto goal = [&](std::string label, std::string text, double limit, bool strict, auto figure,
                    int decimals = 3, std::string note = "") {
        GoalRow row;
        row.label = std::move(label);
        row.goal = std::move(text);
        row.limit = limit;
        row.strict = strict;
        row.runs = perRun(figure, true);
        row.other = perRun(figure, false);
        row.decimals = decimals;
        row.note = std::move(note);
        rows.push_back(row);
    };
    auto info = [&](std::string label, auto figure, int decimals = 3, std::string note = "") {
        goal(std::move(label), "", 0, false, figure, decimals, std::move(note));
        rows.back().isGoal = false;
    };
    auto syscalls = [](std::string key) {
        return [key](const RunFigures& f, bool same) {
            const auto it = f.find(Key(key, same));
            return it == f.end() ? NAN : it->second.syscalls;
        };
    };
    auto timeRatio = [](std::string a, std::string b) {
        return [a, b](const RunFigures& f, bool same) { return Ratio(f, a, b, same, false); };
    };
    auto cpuRatio = [](std::string a, std::string b) {
        return [a, b](const RunFigures& f, bool same) { return Ratio(f, a, b, same, true); };
    };
    auto median = [](std::string key) {
        return [key](const RunFigures& f, bool same) {
            const auto it = f.find(Key(key, same));
            return it == f.end() ? NAN : it->second.MedianNs() / 1000;
        };
    };
    auto cpuUs = [](std::string key) {
        return [key](const RunFigures& f, bool same) {
            const auto it = f.find(Key(key, same));
            return it == f.end() ? NAN : it->second.CpuPerCall() / 1000;
        };
    };

    info("1 floor round trip, median us", median("floor"), 2,
         "raw C client: one write of \"i\\r\", poll, read of the 4-byte reply");
    info("1 floor CPU per exchange, us", cpuUs("floor"), 2);
    goal("1 GETINPUT system calls per exchange", "<= 5", 5, false, syscalls("getinput"), 2,
         "counted with a perf counter (raw_syscalls:sys_enter) over 2000 calls in blocks of their "
         "own; floor 3, frame minimum 5");
    goal(
        "1 GETINPUT system calls, reply already waiting", "<= 4", 4, false,
        [&](const RunFigures& f, bool same) {
            const auto it = f.find(Key("early", same));
            return it == f.end() ? NAN : it->second.syscalls;
        },
        2,
        "a responder that keeps 16 replies queued ahead, so each command finds its reply "
        "already waiting; after writing a command the library waits in poll() first (the "
        "answer cannot have come yet), so a reply that was already there costs that poll");
    info("1 raw frame minimum system calls, reply already waiting", syscalls("earlyframe"), 2,
         "the raw client on the same kind of line: it also polls before it reads");
    goal("1 GETINPUT median time x floor", "<= 1.10", 1.10, false, timeRatio("getinput", "floor"));
    goal("1 GETINPUT CPU x floor", "<= 1.30", 1.30, false, cpuRatio("getinput", "floor"));
    goal("1 GETINPUT CPU x raw frame minimum", "<= 1.05", 1.05, false,
         cpuRatio("getinput", "frame"), 3,
         "raw C client making the frame rules' minimum: write 'i', write CR, poll, read 1, "
         "read 3");
    info("1 raw frame minimum median time x floor", timeRatio("frame", "floor"));
    info("1 raw frame minimum CPU x floor", cpuRatio("frame", "floor"));
    if (sp.Ready()) {
        goal("1 GETINPUT CPU x " + spVersion, "< 1", 1, true, cpuRatio("getinput", "libserialport"),
             3,
             "sp_blocking_write of \"i\\r\" and sp_blocking_read of 4 bytes, the pty bound "
             "over " +
                 spDevice + " in a private mount namespace");
        info("1 GETINPUT median time x " + spVersion, timeRatio("getinput", "libserialport"));
        info("1 libserialport system calls per exchange", syscalls("libserialport"), 2);
    } else {
        GoalRow row = Row("1 GETINPUT CPU x " + spVersion, "< 1", 1, true);
        row.note = "not measured: " + (spProblem.empty() ? sp.Problem() : spProblem);
        rows.push_back(row);
    }
    if (py.Ready()) {
        goal("1 GETINPUT CPU x " + pyVersion, "< 1", 1, true, cpuRatio("getinput", "pyserial"), 3,
             "write(b\"i\\r\") and read(4) timed call by call inside Python, CPU from "
             "process_time_ns()");
        info("1 GETINPUT median time x " + pyVersion, timeRatio("getinput", "pyserial"));
        info("1 pySerial system calls per exchange", syscalls("pyserial"), 2);
    } else {
        GoalRow row = Row("1 GETINPUT CPU x " + pyVersion, "< 1", 1, true);
        row.note = "not measured: " + py.Problem();
        rows.push_back(row);
    }
    info("1 GETINPUT p99 time x floor p99", [](const RunFigures& f, bool same) {
        const auto a = f.find(Key("getinput", same));
        const auto b = f.find(Key("floor", same));
        return a == f.end() || b == f.end() ? NAN : a->second.P99Ns() / b->second.P99Ns();
    });
    goal("2 PROD_ID CPU x raw prescribed calls", "<= 1.05", 1.05, false,
         cpuRatio("prodid", "rawprodid"), 3,
         "reply 'P' and 256 characters in one write; raw client: write 'P', write CR, poll, "
         "read 1, read 256");
    info("2 PROD_ID median time x raw prescribed calls", timeRatio("prodid", "rawprodid"));
    goal("3 empty CHECKINPUT system calls", "<= 1", 1, false, syscalls("checkinput"), 3);
    goal("3 empty CHECKINPUT time x raw read()", "<= 1.05", 1.05, false,
         timeRatio("checkinput", "rawempty"), 3,
         "batches of 100 calls; the raw read is a non-blocking read() of the same line through a "
         "second descriptor, in the same process; both modes are one CPU here (no peer runs)");
    goal("4 paced GETINPUT time x raw, same line", "<= 1.01", 1.01, false,
         timeRatio("paced", "pacedfloor"), 3,
         "a responder that paces a 9600 baud 8E1 line both ways (11 bits a byte: the command "
         "arrives 2 byte times after it is written, each reply byte one byte time after the one "
         "before)");
    goal("4 paced GETINPUT time x wire time 6875 us", "<= 1.04", 1.04, false,
         [](const RunFigures& f, bool same) {
             const auto it = f.find(Key("paced", same));
             return it == f.end() ? NAN : it->second.MedianNs() / kPacedWireNs;
         });
    info("4 GETINPUT through VARNOX-Sim time x raw, same line", timeRatio("sim", "simfloor"), 3,
         "VARNOX-Sim in its own process, not paced");
    GoalRow idleCalls = Row("5 VARNOX-Test idle system calls per pass", "<= bare loop", 0, false);
    GoalRow idleCpu = Row("5 VARNOX-Test idle CPU x bare loops", "<= 1 + spread", 0, false);
    GoalRow idleSpread = Row("5 spread of the two bare loops", "", 0, false);
    idleSpread.isGoal = false;
    GoalRow idleBare = Row("5 bare loop CPU, % of a core", "", 0, false);
    idleBare.isGoal = false;
    idleBare.decimals = 3;
    idleCalls.decimals = 2;
    bool idleMet = true;
    bool cpuMet = true;
    std::string idleProblem;
    for (const RunResult& r : results) {
        const IdleFigures& t = r.idle[0];
        const IdleFigures& b1 = r.idle[1];
        const IdleFigures& b2 = r.idle[2];
        if (!t.ran || !b1.ran || !b2.ran) {
            idleProblem = !t.ran ? t.problem : !b1.ran ? b1.problem : b2.problem;
            idleCalls.runs.push_back(NAN);
            idleCpu.runs.push_back(NAN);
            idleSpread.runs.push_back(NAN);
            idleBare.runs.push_back(NAN);
            continue;
        }
        const double bareCalls = std::max(b1.syscallsPerPass, b2.syscallsPerPass);
        idleCalls.runs.push_back(t.syscallsPerPass);
        idleMet = idleMet && t.syscallsPerPass <= bareCalls + 0.005;
        const double p1 = b1.cpuNs / b1.passes;
        const double p2 = b2.cpuNs / b2.passes;
        const double mean = (p1 + p2) / 2;
        const double spread = std::fabs(p1 - p2) / mean;
        const double ratio = t.cpuNs / t.passes / mean;
        idleCpu.runs.push_back(ratio);
        idleSpread.runs.push_back(spread);
        idleBare.runs.push_back((b1.cpuNs + b2.cpuNs) / (b1.windowNs + b2.windowNs) * 100);
        cpuMet = cpuMet && ratio <= 1 + spread;
    }
    // These two goals depend on a second figure of the same run, so the
    // limit is applied here and the rows carry the outcome.
    idleCalls.limit = idleMet ? INFINITY : -INFINITY;
    idleCpu.limit = cpuMet ? INFINITY : -INFINITY;
    idleCalls.note =
        "system calls a pass, counted in a window of their own (perf counter), passes from "
        "read() calls (/proc/PID/io); a bare loop makes 3 (read of an empty line, poll of "
        "standard input, a 10 ms sleep)";
    idleCpu.note = Format(
        "CPU a pass (/proc/PID/schedstat) over a %.0f s window after 2 s of settling, against "
        "the mean of two bare loops run beside it; met when above it by no more than the "
        "spread between the two bare loops in that run",
        options.idleSeconds);
    if (!idleProblem.empty()) idleCpu.note += "; not measured: " + idleProblem;
    rows.push_back(idleCalls);
    rows.push_back(idleCpu);
    rows.push_back(idleSpread);
    rows.push_back(idleBare);
    goal(
        "6 eight slots round robin, cost x one slot", "<= 1.05", 1.05, false,
        [](const RunFigures& f, bool same) {
            return RatioOfRatios(f, "getinput8", "raw8", "getinput", "frame", same);
        },
        3,
        "CPU per exchange of the library over 8 slots in turn, relative to a raw client making "
        "the frame minimum over 8 lines in turn, divided by the same ratio for one slot");

    Progress("[4/4] done");
    std::printf("Machine: %s\n", machine.c_str());
    std::printf("Load average at the start of each run:");
    for (const RunResult& r : results) std::printf(" [%s]", r.load.c_str());
    std::printf("\n");
    std::printf("One-CPU rounds dropped (floor off its fast path) per run:");
    for (const RunResult& r : results) std::printf(" %d of %d", r.dropped, r.sameRounds);
    std::printf("\n\n");
    const int missed = PrintGoals(rows);

    std::printf(
        "\nEach contender in the last run (median, p99, CPU per call, system calls per "
        "call; one CPU | two CPUs):\n");
    const RunFigures& last = results.back().figures;
    for (const auto& group : {instant, empty, paced, simulated}) {
        for (const Contender& c : group) {
            std::string text = Format("  %-14s", c.key.c_str());
            for (const bool same : {true, false}) {
                const auto it = last.find(Key(c.key, same));
                if (it == last.end()) continue;
                const Figures& f = it->second;
                text += Format("  %9s %9s %9s %5.2f |", FormatNs(f.MedianNs()).c_str(),
                               FormatNs(f.P99Ns()).c_str(), FormatNs(f.CpuPerCall()).c_str(),
                               f.syscalls);
            }
            std::printf("%s\n", text.c_str());
        }
    }
    std::fflush(stdout);
    return missed == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Child modes this program runs itself in.
    if (argc == 4 && std::strcmp(argv[1], "--responder") == 0) {
        const std::string kind = argv[2];
        return RunResponder(kind == "paced"   ? Answering::kPaced
                            : kind == "ahead" ? Answering::kAhead
                                              : Answering::kInstant,
                            argv[3]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--client") == 0) {
        return RunClient(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (argc == 2 && std::strcmp(argv[1], "--spin") == 0) {
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "--bare-loop") == 0) return RunBareLoop(argv[2]);

    Options options;
    if (!ParseOptions(argc, argv, options)) return 1;
    // A client that dies must show up as a failed request, not end the run.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nFAILED: %s\n", e.what());
        std::fprintf(stderr,
                     "What to do: fix what the message names, then run scripts/bench again; "
                     "scripts/test checks the library and the simulator on their own.\n");
        return 1;
    }
}
