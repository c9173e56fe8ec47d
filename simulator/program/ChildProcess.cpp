/*
 * Starts a command with fork and execvpe, and uses a close-on-exec pipe to tell a failed exec
 * apart from a started command. On success exec closes the child's write end and the parent reads
 * end of file. On failure the child writes its errno into the pipe and exits with 127. After
 * construction the owner polls Reap(), which never blocks, keeps the first exit or signal status
 * and tracks stop and continue reports. TakeStop() consumes the stop flag, and Signal() reaches
 * the process only until its status has been collected.
 */
#include "simulator/program/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnox::sim {

namespace {

// The pointers borrow the strings' buffers, so `words` must outlive the result. The trailing null
// ends the list, as execvpe requires.
std::vector<char*> Pointers(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (const std::string& w : words) pointers.push_back(const_cast<char*>(w.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::vector<std::string>& environment) {
    // Everything the child needs is prepared here: after fork() in a
    // process with threads, the child may only make async-signal-safe calls.
    std::vector<char*> argv = Pointers(command);
    std::vector<char*> envp = Pointers(environment);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("VARNOX-Sim: cannot create a pipe for the command: ") +
                                 std::strerror(errno) + "; the system may be out of descriptors");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(std::string("VARNOX-Sim: cannot start a process: ") +
                                 std::strerror(error) + "; the system may be out of processes");
    }
    if (pid_ == 0) {
        // The program ignores SIGPIPE and an ignored signal stays ignored
        // across exec; the command gets the defaults.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // Only a full errno from the child counts as a failure. A read of 0 bytes (end of file) means
    // exec succeeded and closed the write end.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int ignored;
        // The failed child is reaped before throwing, so it does not stay behind as a zombie.
        while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("VARNOX-Sim: cannot run '" + command[0] + "': " +
                                 std::strerror(error) + "; check the command name and PATH");
    }
}

std::optional<int> ChildProcess::Reap() {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 when nothing changed, which ends the loop. Once status_ is
    // set, no further waitpid is made. Example: a child killed by SIGTERM (15) gives 143.
    while (!status_ && ::waitpid(pid_, &raw, WNOHANG | WUNTRACED | WCONTINUED) == pid_) {
        if (WIFEXITED(raw)) {
            status_ = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            status_ = 128 + WTERMSIG(raw);
        } else if (WIFSTOPPED(raw)) {
            stopped_ = true;
        } else if (WIFCONTINUED(raw)) {
            stopped_ = false;
        }
    }
    return status_;
}

bool ChildProcess::TakeStop() {
    const bool stopped = stopped_;
    stopped_ = false;
    return stopped;
}

void ChildProcess::Signal(int number) const {
    // Once the status has been collected, the pid may belong to another process, so nothing is
    // sent.
    if (!status_) ::kill(pid_, number);
}

}  // namespace varnox::sim
