// What the benchmark asks of the system: CPU placement and real-time
// priority of its processes, a private mount namespace, a device name that
// libserialport takes for a pseudo-terminal, and system call counters.
// All of it needs root; each function says what failed when it cannot.
#ifndef VARNOX_BENCH_SYSTEM_H
#define VARNOX_BENCH_SYSTEM_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace varnox::bench {

// Pins every thread of process `pid` (0: this process) to one CPU. Throws
// saying what failed.
void PinTo(pid_t pid, int cpu);
// Every thread of process `pid` to SCHED_FIFO at `priority`, or back to
// SCHED_OTHER for 0. Throws.
void SetRealtime(pid_t pid, int priority);

// Enters a mount namespace of its own (as unshare -m), so that mounts made
// from here on stay in this process and its children. Throws.
void EnterPrivateMounts();

// Binds `slavePath` over an unused virtual console name /dev/ttyN inside the
// private namespace and returns that name: libserialport looks each device
// up in sysfs and refuses a pseudo-terminal, but takes a console name.
// Throws saying what failed.
std::string BindOverConsole(const std::string& slavePath);

// Counts the system calls a process enters (tracepoint raw_syscalls:
// sys_enter through perf_event_open), only while enabled.
class SyscallCounter {
public:
    // Throws saying what failed (tracefs, perf events).
    explicit SyscallCounter(pid_t pid);
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    void Start();
    // Stops and returns the calls counted since Start().
    std::uint64_t Stop();

private:
    int fd_ = -1;
};

}  // namespace varnox::bench

#endif
