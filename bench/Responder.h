// The module stand-in at the far end of each benchmark line: a process of
// its own on the pseudo-terminal's master side.
#ifndef VARNOX_BENCH_RESPONDER_H
#define VARNOX_BENCH_RESPONDER_H

#include <string>

namespace varnox::bench {

enum class Answering {
    kInstant,  // each reply at once, in one write
    kAhead,    // as kInstant, and one reply always sent ahead: the next
               // command finds its reply already waiting
    kPaced,    // a 9600 baud 8E1 line both ways: 11 bits a byte
};

// Answers 'i' with "I15\r", 'O' with "O03\r" and 'P' with 'P', 255
// characters and CR (the full 256 of the reply, so no reader waits for a
// time-out); other frames get no reply. The master is descriptor 3; the
// slave at `slavePath` is held open too, so the line never hangs up between
// clients. Runs until the master fails; returns the exit status.
int RunResponder(Answering answering, const std::string& slavePath);

// 11 bits at 9600 baud.
inline constexpr double kByteNs = 11.0 / 9600 * 1e9;

}  // namespace varnox::bench

#endif
