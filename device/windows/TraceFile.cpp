// Trace files on Windows: fopen's "a+" of the C run time, in text mode.
#include "device/TraceFile.h"

namespace varnox::device {

std::FILE* OpenTraceFile(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    return std::fopen(name, "a+");
}

}  // namespace varnox::device
