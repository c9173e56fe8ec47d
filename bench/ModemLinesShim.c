/*
 * Preloaded into the libserialport client only. libserialport reads the
 * modem lines (TIOCMGET) when it opens a port and drives them when it
 * configures one, and gives up on a pseudo-terminal, which has none. Where
 * the device refuses those requests as having no modem lines, this answers
 * them as a line with every modem signal present. Every other request, and
 * every request the device takes, goes through untouched; the round trips
 * themselves make no ioctl() call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...) = 0;
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (real == 0) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const int result = real(fd, request, argument);
    if (result == 0 || (errno != ENOTTY && errno != EINVAL)) return result;
    switch (request) {
        case TIOCMGET:
            *(int*)argument = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
            return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: return 0;
        default: return result;
    }
}
