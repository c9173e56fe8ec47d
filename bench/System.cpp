/*
 * Carries out the benchmark's system requests, each throwing runtime_error with errno's text when
 * the kernel refuses. Pinning and scheduling list a process's threads in /proc and set each one,
 * so a module thread running inside a simulator is covered too. BindOverConsole's bind mount stays
 * in this process and its children when EnterPrivateMounts ran first. SyscallCounter counts
 * raw_syscalls:sys_enter tracepoint events only between Start and Stop.
 */
#include "bench/System.h"

#include <linux/perf_event.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/Measure.h"

namespace varnox::bench {

namespace {

constexpr const char* kTracing = "/sys/kernel/tracing";
constexpr unsigned kConsoleMajor = 4;

// Reads errno at once, so it must be built before any other call can change it.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

long TracepointId() {
    const std::string idFile = std::string(kTracing) + "/events/raw_syscalls/sys_enter/id";
    // The mount is tried only when the id file cannot be read; a tracefs already mounted is left
    // alone.
    if (::access(idFile.c_str(), R_OK) != 0 &&
        ::mount("tracefs", kTracing, "tracefs", 0, nullptr) != 0) {
        throw SystemError(std::string("cannot mount tracefs on ") + kTracing);
    }
    std::ifstream in(idFile);
    long id = -1;
    if (!(in >> id)) throw std::runtime_error("cannot read " + idFile);
    return id;
}

// The threads of a process (a simulator runs its module in a thread).
std::vector<pid_t> Threads(pid_t pid) {
    // 0 is resolved to this process's id because /proc has no entry 0 and the scheduling calls
    // would take 0 as the calling thread alone.
    if (pid == 0) pid = ::getpid();
    std::vector<pid_t> threads;
    DIR* dir = ::opendir(Format("/proc/%d/task", pid).c_str());
    if (dir == nullptr) return {pid};
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
    return threads;
}

}  // namespace

void PinTo(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    for (const pid_t thread : Threads(pid)) {
        if (::sched_setaffinity(thread, sizeof set, &set) != 0) {
            throw SystemError(Format("cannot pin process %d to CPU %d", pid, cpu));
        }
    }
}

void SetRealtime(pid_t pid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    for (const pid_t thread : Threads(pid)) {
        // A positive priority selects SCHED_FIFO; 0 selects SCHED_OTHER, which accepts only
        // priority 0.
        if (::sched_setscheduler(thread, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param) != 0) {
            throw SystemError(Format("cannot set the scheduling of process %d", pid));
        }
    }
}

void EnterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) throw SystemError("cannot enter a mount namespace");
    // Making every mount recursively private keeps later mounts from propagating back into the
    // parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw SystemError("cannot make the mounts private");
    }
}

std::string BindOverConsole(const std::string& slavePath) {
    // From the top down: the low consoles are the ones a machine uses.
    for (int n = 63; n >= 8; --n) {
        const std::string name = Format("/dev/tty%d", n);
        struct stat st {};
        // A name qualifies only as a character device with major number kConsoleMajor that also
        // has a sysfs entry; when /dev/tty63 qualifies, it is the one bound and returned.
        if (::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
            major(st.st_rdev) != kConsoleMajor ||
            ::access(Format("/sys/class/tty/tty%d", n).c_str(), F_OK) != 0) {
            continue;
        }
        if (::mount(slavePath.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw SystemError("cannot bind " + slavePath + " over " + name);
        }
        return name;
    }
    throw std::runtime_error("no virtual console name /dev/tty8../dev/tty63 to bind over");
}

SyscallCounter::SyscallCounter(pid_t pid) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<__u64>(TracepointId());
    // Created disabled, so nothing counts before Start; a cpu of -1 follows the process on every
    // CPU.
    attr.disabled = 1;
    fd_ =
        static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) throw SystemError(Format("cannot count the system calls of process %d", pid));
}

SyscallCounter::~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
}

// Resets before enabling, so Stop reports only the calls made since this Start.
void SyscallCounter::Start() {
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

std::uint64_t SyscallCounter::Stop() {
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    std::uint64_t count = 0;
    // A failed or short read reports zero calls.
    if (::read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
    return count;
}

}  // namespace varnox::bench
