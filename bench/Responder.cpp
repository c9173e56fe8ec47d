#include "bench/Responder.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "bench/Measure.h"

namespace varnox::bench {

namespace {

constexpr int kMaster = 3;

std::string ReplyTo(const std::string& frame) {
    if (frame == "i\r") return "I15\r";
    if (frame == "O\r") return "O03\r";
    if (frame == "P\r") return "P" + std::string(255, 'x') + "\r";
    return std::string();
}

bool WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(kMaster, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void SleepUntil(std::int64_t ns) {
    const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace

int RunResponder(Answering answering, const std::string& slavePath) {
    // Held, never read: the line stays up while clients come and go.
    const int keeper = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0) return 1;
    termios t{};
    if (::tcgetattr(kMaster, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(kMaster, TCSANOW, &t);
    }
    // Wake-ups on time for the paced line (the default slack is 50 us).
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::string frame;
    bool ahead = false;
    // When the line has carried the last byte received (paced).
    std::int64_t received = 0;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(kMaster, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::int64_t now = answering == Answering::kPaced ? NowNs() : 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (answering == Answering::kPaced) {
                received = (received > now ? received : now) + static_cast<std::int64_t>(kByteNs);
            }
            frame += buffer[i];
            if (buffer[i] != '\r') continue;
            const std::string reply = ReplyTo(frame);
            frame.clear();
            if (reply.empty()) continue;
            if (answering == Answering::kPaced) {
                // The module answers once the CR is in; each reply byte
                // reaches the far side one byte time after the one before.
                for (std::size_t k = 0; k < reply.size(); ++k) {
                    SleepUntil(received + static_cast<std::int64_t>(kByteNs * (k + 1)));
                    if (!WriteAll(&reply[k], 1)) return 0;
                }
                continue;
            }
            if (!WriteAll(reply.data(), reply.size())) return 0;
            if (answering == Answering::kAhead && !ahead) {
                ahead = true;
                for (int k = 0; k < kAheadReplies && ahead; ++k) {
                    ahead = WriteAll(reply.data(), reply.size());
                }
            }
        }
    }
    ::close(keeper);
    return 0;
}

}  // namespace varnox::bench
