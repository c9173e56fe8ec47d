// varnox_bench_network: VARNOX_GETINPUT over RFC 2217 on loopback, side by
// side with a raw TCP client doing the same exchange through the same
// ser2net, and with pySerial's rfc2217:// client. The module is VARNOX-Sim
// and the server Debian's ser2net, each a process of its own.
//
// ser2net serves one client at a time, so the contenders take turns in
// blocks (the order rotating every round); the first block of each is a
// warm-up. Each figure is the median of the per-exchange times of all kept
// blocks, with the CPU time (user + system) per exchange of the client's
// own process. Progress on standard error, the table on standard output.
// Exit status 0 when it ran, 1 when it could not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/VARNOX.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first round is a warm-up, so eleven blocks per contender are kept.
constexpr int kRounds = 12;
// These are the timed exchanges per block; each block also runs 10 untimed ones first.
constexpr int kExchanges = 200;
// The library opens this COM number, and main links COM9 in the temporary directory to the
// server's URL.
constexpr unsigned kCom = 9;

// Prints what failed and what to do on standard error, then ends the process with status 1.
[[noreturn]] void Fail(const std::string& what, const std::string& todo) {
    std::fprintf(stderr, "FAILED: %s\nWhat to do: %s\n", what.c_str(), todo.c_str());
    std::exit(1);
}

// User plus system CPU of this process in seconds, with the microsecond parts added separately.
double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child process with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    // The child sends standard output and standard error into the pipe and execs argv, searching
    // PATH; if exec fails it exits with 127.
    void Start(const std::vector<std::string>& argv) {
        int p[2];
        if (::pipe(p) != 0) Fail("pipe", "check the system's limits");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], STDOUT_FILENO);
            ::dup2(p[1], STDERR_FILENO);
            ::close(p[0]);
            ::close(p[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(p[1]);
        // The parent keeps only the read end, so end of file comes once the child side closes the
        // write end.
        out = p[0];
    }
    // Reads output until `marker` shows or `seconds` pass.
    bool WaitFor(const std::string& marker, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (text.find(marker) == std::string::npos && Clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            // The 200 ms slices let the deadline be checked while the child is silent; end of file
            // or a read error ends the wait early.
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text.find(marker) != std::string::npos;
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // Returns the exit status after a normal exit and -1 when a signal ended the child.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            Wait();
        }
        if (out >= 0) ::close(out);
        out = -1;
    }
};

// Binding port 0 lets the kernel pick a free loopback port. getsockname reads the port back, and
// the socket is closed so ser2net can bind it.
int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

struct Contender {
    const char* name;
    std::vector<double> times;  // per-exchange means of the kept blocks
    // CPU microseconds per exchange for the same kept blocks.
    std::vector<double> cpu;
};

// Sorts a copy and takes the element at size/2: the middle for eleven kept blocks, and the upper
// middle for an even count.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The library: open, warm up, time the exchanges, close.
bool LibraryBlock(double& us, double& cpuUs) {
    // Opening at the start of each block and closing at its end leaves ser2net free to serve the
    // other contenders between blocks.
    if (VARNOX_OPEN(kCom, 0) != VARNOX_OK) return false;
    std::uint16_t state = 0;
    for (int i = 0; i < 10; ++i) VARNOX_GETINPUT(&state, 0);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    bool ok = true;
    // The call comes before "&& ok", so every exchange still runs and is timed after one fails.
    for (int i = 0; i < kExchanges; ++i) ok = VARNOX_GETINPUT(&state, 0) == VARNOX_OK && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Microseconds per exchange: CPU seconds times 1e6, divided by kExchanges.
    cpuUs = (CpuSeconds() - cpu0) * 1e6 / kExchanges;
    us = seconds * 1e6 / kExchanges;
    VARNOX_CLOSE(0);
    return ok;
}

// Reads one reply "I??\r" over the connection, skipping Telnet commands.
bool RawReply(int s) {
    std::string data;
    int skip = 0;        // bytes of a 3-byte command still to drop
    bool inSub = false;  // inside IAC SB ... IAC SE
    // Set after a 255 byte (Telnet IAC); the next byte says which command follows.
    bool iac = false;
    while (data.size() < 4) {
        unsigned char buffer[64];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char b = buffer[i];
            if (skip > 0) {
                --skip;
            } else if (iac) {
                iac = false;
                // IAC IAC stands for one data byte 255 outside a subnegotiation. 250 opens a
                // subnegotiation and 240 closes it, while 251 to 254 are followed by one option
                // byte to drop.
                if (b == 255 && !inSub)
                    data += static_cast<char>(b);
                else if (b == 250)
                    inSub = true;
                else if (b == 240)
                    inSub = false;
                else if (b >= 251)
                    skip = 1;
            } else if (b == 255) {
                iac = true;
            } else if (!inSub) {
                // Bytes inside a subnegotiation are dropped, and everything else is reply data.
                data += static_cast<char>(b);
            }
        }
    }
    // The reply must be exactly four data bytes, with 'I' first and CR last.
    return data.size() == 4 && data[0] == 'I' && data[3] == '\r';
}

// A raw TCP client: the frame's two writes, then the reply.
bool RawBlock(int port, double& us, double& cpuUs) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return false;
    }
    auto exchange = [s] {
        // 'i' and CR go in two separate sends, and the reply is read before the next exchange
        // starts.
        return ::send(s, "i", 1, 0) == 1 && ::send(s, "\r", 1, 0) == 1 && RawReply(s);
    };
    bool ok = true;
    for (int i = 0; i < 10; ++i) ok = exchange() && ok;
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) ok = exchange() && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    cpuUs = (CpuSeconds() - cpu0) * 1e6 / kExchanges;
    us = seconds * 1e6 / kExchanges;
    ::close(s);
    return ok;
}

// pySerial's rfc2217:// client in its own process; it prints "US CPU_US".
bool PySerialBlock(int port, double& us, double& cpuUs) {
    // The script runs the same 10 warm-up exchanges and N timed ones as the other blocks, then
    // prints microseconds and CPU microseconds per exchange.
    const std::string script =
        "import resource,sys,time,serial\n"
        "p=serial.serial_for_url(sys.argv[1],baudrate=9600,parity='E',timeout=1)\n"
        "def x():\n"
        "  p.write(b'i');p.write(b'\\r');r=p.read(4)\n"
        "  assert r[:1]==b'I' and r[3:]==b'\\r',r\n"
        "for _ in range(10): x()\n"
        "u=resource.getrusage(resource.RUSAGE_SELF);c0=u.ru_utime+u.ru_stime;t0=time.perf_counter()"
        "\n"
        "for _ in range(int(sys.argv[2])): x()\n"
        "t=time.perf_counter()-t0;u=resource.getrusage(resource.RUSAGE_SELF)\n"
        "print(t*1e6/int(sys.argv[2]),(u.ru_utime+u.ru_stime-c0)*1e6/int(sys.argv[2]))\n"
        "p.close()\n";
    Child py;
    py.Start({"/usr/bin/python3", "-I", "-c", script,
              "rfc2217://127.0.0.1:" + std::to_string(port) + "?ign_set_control",
              std::to_string(kExchanges)});
    // Collects output until the script's output ends or 120 s pass.
    py.WaitFor("\x01 (read to the end)", 120);
    const int status = py.Wait();
    ::close(py.out);
    // The block counts only when Python exited with 0 and the collected text starts with the two
    // numbers.
    return status == 0 && std::sscanf(py.text.c_str(), "%lf %lf", &us, &cpuUs) == 2;
}

std::string Version(const std::vector<std::string>& argv) {
    Child c;
    c.Start(argv);
    c.WaitFor("\x01 (read to the end)", 10);
    c.Wait();
    ::close(c.out);
    // Takes the first line and returns the text after the last '/' before its first space, so "a/b
    // c" gives "b c".
    std::string line = c.text.substr(0, c.text.find('\n'));
    const std::size_t slash = line.rfind('/', line.find(' '));
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

}  // namespace

int main() {
    const char* sim = VARNOX_BENCH_SIMULATOR;
    if (::access("/usr/sbin/ser2net", X_OK) != 0) {
        Fail("ser2net is not installed", "apt-get install ser2net (scripts/bench does it)");
    }
    std::fprintf(stderr, "start VARNOX-Sim and ser2net\n");
    Child module;
    module.Start({sim, "--quiet", "--com", "1"});
    if (!module.WaitFor("; ", 20))
        Fail("VARNOX-Sim did not start: " + module.text, "run it by hand");
    // The simulator's output up to its first "; " holds the slave path, taken as the text after
    // "-> " up to the next ';'.
    const std::size_t arrow = module.text.find("-> ");
    const std::string slave =
        module.text.substr(arrow + 3, module.text.find(';', arrow) - arrow - 3);

    // mkdtemp replaces the XXXXXX in place, so afterwards dir holds the created directory's path.
    char dir[] = "/tmp/varnox-bench-net-XXXXXX";
    if (::mkdtemp(dir) == nullptr) Fail("mkdtemp", "check /tmp");
    const int port = FreePort();
    const std::string config = std::string(dir) + "/ser2net.yaml";
    // ser2net accepts Telnet with RFC 2217 on the chosen loopback port and drives the slave at
    // 9600 baud, even parity, 8 data bits and 1 stop bit.
    std::ofstream(config) << "connection: &module\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                          << port << "\n  connector: serialdev," << slave
                          << ",9600e81,local\n  options:\n    kickolduser: false\n";
    Child server;
    server.Start({"/usr/sbin/ser2net", "-n", "-r", "-u", "-c", config});
    // No client connects until "Ready" shows in ser2net's output.
    if (!server.WaitFor("Ready", 20))
        Fail("ser2net did not start: " + server.text, "run it by hand");
    const std::string link = std::string(dir) + "/COM" + std::to_string(kCom);
    const std::string target = "rfc2217://127.0.0.1:" + std::to_string(port);
    // VARNOX_DEVICE_DIR, set next, points the library at this directory, where COM9 is a link
    // whose target is the rfc2217 URL.
    if (::symlink(target.c_str(), link.c_str()) != 0) Fail("symlink", "check /tmp");
    ::setenv("VARNOX_DEVICE_DIR", dir, 1);

    Contender contenders[] = {
        {"raw TCP client", {}, {}}, {"VARNOX_GETINPUT", {}, {}}, {"pySerial rfc2217://", {}, {}}};
    for (int round = 0; round < kRounds; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, kRounds);
        for (int k = 0; k < 3; ++k) {
            // The order rotates each round: round 0 runs 0, 1, 2; round 1 runs 1, 2, 0; round 2
            // runs 2, 0, 1.
            const int which = (round + k) % 3;
            double us = 0, cpu = 0;
            bool ok = false;
            if (which == 0) ok = RawBlock(port, us, cpu);
            if (which == 1) ok = LibraryBlock(us, cpu);
            if (which == 2) ok = PySerialBlock(port, us, cpu);
            if (!ok) {
                // Both children are stopped before Fail ends the process.
                server.Stop();
                module.Stop();
                Fail(std::string(contenders[which].name) + " failed an exchange",
                     "run scripts/test: ctest -L net checks the network port against ser2net");
            }
            // Round 0 is the warm-up, and its figures are dropped.
            if (round > 0) {
                contenders[which].times.push_back(us);
                contenders[which].cpu.push_back(cpu);
            }
            // ser2net takes the next client once it has seen this one leave.
            ::usleep(100000);
        }
    }
    // The children are stopped before the link, configuration and directory are removed; rmdir
    // needs the directory empty.
    server.Stop();
    module.Stop();
    ::unlink(link.c_str());
    ::unlink(config.c_str());
    ::rmdir(dir);

    // Every ratio in the table is relative to the raw TCP client's medians, and the CPU ratio is 0
    // when the raw CPU median is 0.
    const double rawTime = Median(contenders[0].times);
    const double rawCpu = Median(contenders[0].cpu);
    std::printf(
        "GETINPUT over RFC 2217 on loopback through %s, module VARNOX-Sim, pySerial %s\n",
        Version({"/usr/sbin/ser2net", "-v"}).c_str(),
        Version({"/usr/bin/python3", "-I", "-c", "import serial; print(serial.VERSION)"}).c_str());
    std::printf("%d blocks of %d exchanges each (first block dropped), medians of block means\n",
                kRounds - 1, kExchanges);
    std::printf("%-22s %12s %10s %14s %10s\n", "client", "us/exchange", "x raw", "CPU us/exch.",
                "x raw");
    for (const Contender& c : contenders) {
        const double t = Median(c.times);
        const double cpu = Median(c.cpu);
        std::printf("%-22s %12.1f %10.2f %14.1f %10.2f\n", c.name, t, t / rawTime, cpu,
                    rawCpu > 0 ? cpu / rawCpu : 0.0);
    }
    return 0;
}
