/*
 * Sends a request to the host runner as one marked line on stdout, then reads stdin line by line
 * until the runner's marked done or fail line for that same request arrives. Any other line is
 * skipped.
 */
#include "tests/realserial/guest/HostLink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace varnox::lane {

namespace {

constexpr const char* kMarker = "@@lane ";

// Reads one byte at a time so nothing past the newline is taken from stdin, and drops CR. Returns
// false on end of input or a read error.
bool ReadLine(std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

}  // namespace

bool AskHost(const std::string& request, std::string& error) {
    // The leading newline puts the marker at the start of a line; the flush makes the host see it
    // before the read blocks.
    std::printf("\n%sask %s\n", kMarker, request.c_str());
    std::fflush(stdout);
    const std::string done = std::string(kMarker) + "done " + request;
    const std::string failed = std::string(kMarker) + "fail " + request;
    std::string line;
    while (ReadLine(line)) {
        if (line == done) return true;
        // This is a prefix match, so whatever follows the marker and request becomes the reason.
        if (line.compare(0, failed.size(), failed) == 0) {
            error = line.substr(failed.size());
            return false;
        }
    }
    error = "the console closed before the host answered";
    return false;
}

}  // namespace varnox::lane
