// Trace files on POSIX systems. A trace is appended to by every call of the
// slot, so it must never block: a FIFO (or a socket, a directory) would stop
// the library once its reader falls behind, and is refused before it is
// opened. Regular files and character devices (/dev/null, /dev/full, a
// terminal) are taken. The descriptor is close-on-exec, so programs the
// application starts do not keep the trace open.
#include "device/TraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnox::device {
namespace {

bool Acceptable(mode_t mode) {
    return S_ISREG(mode) || S_ISCHR(mode);
}

}  // namespace

std::FILE* OpenTraceFile(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    struct stat named {};
    if (::stat(name, &named) == 0 && !Acceptable(named.st_mode)) {
        errno = S_ISDIR(named.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // Non-blocking only for the open itself, in case the name was replaced
    // by a FIFO in between: that open must not wait for a writer. What was
    // opened is checked again below.
    const int fd =
        ::open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &opened) != 0 || !Acceptable(opened.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = Acceptable(opened.st_mode) ? error : EINVAL;
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "a+");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

}  // namespace varnox::device
