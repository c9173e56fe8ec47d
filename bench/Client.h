// The benchmark's clients, each a process of its own that this program runs
// itself as: a raw termios client (the floor), the library, libserialport.
// (pySerial is bench/pyserial_client.py, speaking the same protocol.)
//
// Requests, one a line on standard input:
//   run MODE N     N timed operations; answers "ok CPU T1 ... TN": the
//                  process's CPU time over them and each one's time, in ns
//   count MODE N   N operations untimed (the caller counts system calls from
//                  outside); answers "ok CPU"
//   quit
// A failure answers "fail WHAT HAPPENED" and the client ends.
//
// Modes (L a line index, S a slot):
//   raw:    floor:L     write "i\r", poll, read the 4-byte reply
//           frame:L     the frame rules' minimum: write 'i', write CR, poll,
//                       read 1, read 3
//           prodid:L    the same for 'P' and its 256-byte reply text
//           rr8         frame over lines 0..7 in turn
//           empty:L     one non-blocking read() of an empty line (timed in
//                       batches of kBatch; each sample is ns per call)
//   varnox: getinput:S, prodid:S, rr8 (slots 0..7 in turn),
//           checkinput:S (empty, in batches), rawempty:S (a read() of the
//           same line through a second descriptor, in batches)
//   sp:     trip        sp_blocking_write "i\r", sp_blocking_read 4
#ifndef VARNOX_BENCH_CLIENT_H
#define VARNOX_BENCH_CLIENT_H

#include <string>
#include <vector>

namespace varnox::bench {

inline constexpr int kBatch = 100;

// `kind` is raw, varnox or sp; `lines` the slave paths (for varnox slot n is
// COM n+1 in VARNOX_DEVICE_DIR and lines[n] its slave). Returns the exit status.
int RunClient(const std::string& kind, const std::vector<std::string>& lines);

}  // namespace varnox::bench

#endif
