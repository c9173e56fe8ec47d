// Counts how often a file is opened, by any process, with inotify (IN_OPEN):
// the way tests see that a refused open never reached a device or a FIFO.
#ifndef VARNOX_TESTS_SUPPORT_POSIX_OPENWATCH_H
#define VARNOX_TESTS_SUPPORT_POSIX_OPENWATCH_H

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace varnox::test {

class OpenWatch {
public:
    // Watches the file `path` names (a symbolic link is followed).
    explicit OpenWatch(const std::string& path)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ >= 0 ? ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) : -1) {}
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool Watching() const { return watch_ >= 0; }

    // The opens since the watch began or since the last call (the events are
    // queued by the open call itself, so none is still on its way).
    int Opens() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return opens;
            }
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                if ((event.mask & IN_OPEN) != 0) ++opens;
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

private:
    int fd_;
    int watch_;
};

}  // namespace varnox::test

#endif
