// The network port's system calls on POSIX: BSD sockets and poll().
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "serial/net/NetworkSystem.h"
#include "serial/posix/PosixSerialLayer.h"

namespace varnox::serial::net {

namespace {

constexpr char kScheme[] = "rfc2217://";

// Rounds up so a wait never ends before the deadline: with 1.5 ms left, (1500000 + 999999) /
// 1000000 gives 2 ms. A passed deadline gives 0, which makes poll() return at once.
int RemainingMs(std::int64_t deadline) {
    const std::int64_t left = deadline - NowNs();
    if (left <= 0) return 0;
    const std::int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One address, within the time left. The socket, or -1 with errno.
int ConnectOne(const addrinfo& a, std::int64_t deadline) {
    // Non-blocking, so connect() returns EINPROGRESS and the wait can be bounded by poll(). The
    // socket stays non-blocking afterwards, which is why Receive and SendAll handle EAGAIN.
    const int s =
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (s < 0) return -1;
    if (::connect(s, a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            const int saved = errno;
            ::close(s);
            errno = saved;
            return -1;
        }
        // Writability means the connect finished, either way; SO_ERROR then tells success from
        // failure.
        pollfd p{s, POLLOUT, 0};
        int r;
        do {
            // The time left is recomputed after each EINTR, so retries never stretch past the
            // deadline.
            r = ::poll(&p, 1, RemainingMs(deadline));
        } while (r < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (r == 0) {
            error = ETIMEDOUT;
        } else if (r < 0) {
            error = errno;
        } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::close(s);
            errno = error;
            return -1;
        }
    }
    // Frames are a few bytes each: send them at once rather than gather.
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

}  // namespace

Socket Connect(const char* host, const char* port, int timeoutMs) {
    // One deadline is shared by every address tried: with 3000 ms and a first address failing
    // after 2800 ms, the next gets 200 ms. Name resolution itself is not bounded by it.
    const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int r = ::getaddrinfo(host, port, &hints, &list);
    if (r != 0) {
        // getaddrinfo reports EAI_* codes rather than errno; only EAI_SYSTEM leaves errno
        // meaningful, and every other failure becomes EHOSTUNREACH.
        errno = r == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return kNoSocket;
    }
    int s = -1;
    int error = EHOSTUNREACH;
    // Addresses are tried in order until one connects. `error` keeps the last failure's errno, or
    // EHOSTUNREACH when none was tried.
    for (const addrinfo* a = list; a != nullptr && s < 0; a = a->ai_next) {
        if (RemainingMs(deadline) == 0) {
            error = ETIMEDOUT;
            break;
        }
        s = ConnectOne(*a, deadline);
        if (s < 0) error = errno;
    }
    ::freeaddrinfo(list);
    if (s < 0) {
        errno = error;
        return kNoSocket;
    }
    return s;
}

int WaitReadable(Socket s, int timeoutMs) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        // A restarted poll() after EINTR waits the full timeoutMs again.
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

long Receive(Socket s, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // A result of 0 is the peer's orderly close, -1 means nothing to read yet, and -2 is any
        // other error.
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

bool SendAll(Socket s, const unsigned char* data, std::size_t length, int stallMs) {
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(static_cast<int>(s), data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // stallMs bounds each wait for buffer space, not the whole transfer; any progress starts a
        // fresh wait.
        pollfd p{static_cast<int>(s), POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, stallMs);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return false;
        if (r == 0) {
            // poll() leaves errno unchanged on a time-out, so it is set here.
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

void CloseSocket(Socket s) {
    if (s >= 0) ::close(static_cast<int>(s));
}

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool NetworkTarget(const char* name, char* url, std::size_t size) {
    // Only a device directory can name a network port; secure_getenv for the
    // same reason as the serial layer's.
    const char* directory = ::secure_getenv(kDeviceDirVariable);
    if (directory == nullptr || directory[0] == '\0' || size == 0) return false;
    char path[PATH_MAX];
    const int saved = errno;
    if (!ResolveDevicePath(name, directory, path, sizeof path)) {
        errno = saved;
        return false;
    }
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = saved;
        return false;
    }
    // readlink() writes no terminator; reading at most size - 1 bytes leaves room for the one
    // added below.
    const ssize_t n = ::readlink(path, url, size - 1);
    // A target that fills the buffer may have been cut: not used.
    if (n < 0 || static_cast<std::size_t>(n) >= size - 1 ||
        static_cast<std::size_t>(n) < sizeof kScheme - 1 ||
        std::strncmp(url, kScheme, sizeof kScheme - 1) != 0) {
        errno = saved;
        return false;
    }
    url[n] = '\0';
    return true;
}

}  // namespace varnox::serial::net
