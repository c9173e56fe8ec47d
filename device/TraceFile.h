// Opening a trace file, the one step of the trace functions that differs by
// platform.
#ifndef VARNOX_DEVICE_TRACEFILE_H
#define VARNOX_DEVICE_TRACEFILE_H

#include <cstdio>

namespace varnox::device {

// Opens `name` for appending (created when missing) as fopen's "a+" does, or
// returns null. Null and empty names are never opened. On POSIX systems only
// a regular file or a character device is accepted, checked before it is
// opened (no blocking open of a FIFO) and again on the open file, and the
// descriptor is close-on-exec.
std::FILE* OpenTraceFile(const char* name);

}  // namespace varnox::device

#endif
