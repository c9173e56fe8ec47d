// The module stand-in at the far end of each benchmark line: a process of
// its own on the pseudo-terminal's master side.
#ifndef VARNOX_BENCH_RESPONDER_H
#define VARNOX_BENCH_RESPONDER_H

#include <string>

namespace varnox::bench {

enum class Answering {
    kInstant,  // each reply at once, in one write
    kAhead,    // as kInstant, with kAheadReplies replies sent ahead at the
               // first command: a client that runs ahead of the responder
               // (at real-time priority on its CPU it does not let it run
               // while replies are waiting) still finds each reply there
    kPaced,    // a 9600 baud 8E1 line both ways: 11 bits a byte
};

// Answers 'i' with "I15\r", 'O' with "O03\r" and 'P' with 'P', 255
// characters and CR (the full 256 of the reply, so no reader waits for a
// time-out); other frames get no reply. The master is descriptor 3; the
// slave at `slavePath` is held open too, so the line never hangs up between
// clients. Runs until the master fails; returns the exit status.
int RunResponder(Answering answering, const std::string& slavePath);

inline constexpr int kAheadReplies = 16;

// 11 bits at 9600 baud.
inline constexpr double kByteNs = 11.0 / 9600 * 1e9;

}  // namespace varnox::bench

#endif
