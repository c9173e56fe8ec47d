/*
 * Keeps the eight COMPort slots in raw static storage whose construction and destruction are run
 * explicitly, with one flag that makes every function here do nothing before ConstructPortTable or
 * after DestroyPortTable.
 */
#include "device/PortTable.h"

#include <cstdio>
#include <new>

namespace varnox::device {

std::int32_t PortState[kSlotCount];

namespace {
alignas(COMPort) unsigned char storage[kSlotCount][sizeof(COMPort)];
bool constructed = false;
}  // namespace

COMPort& PortTable(std::uint16_t portNumber) {
    // launder is needed because the objects live in a byte array and were created there by
    // placement new.
    return *std::launder(reinterpret_cast<COMPort*>(storage[portNumber]));
}

void ConstructPortTable() {
    if (constructed) return;
    for (std::uint16_t slot = 0; slot < kSlotCount; ++slot) new (storage[slot]) COMPort();
    constructed = true;
}

void ClosePortTable() {
    if (!constructed) return;
    for (int slot = kSlotCount - 1; slot >= 0; --slot) {
        PortTable(static_cast<std::uint16_t>(slot)).Close();
    }
}

bool TraceInherited[kSlotCount];

void FlushTraces() {
    if (!constructed) return;
    for (std::uint16_t slot = 0; slot < kSlotCount; ++slot) {
        std::FILE* stream = PortTable(slot).DebugStream;
        if (stream != nullptr) std::fflush(stream);
    }
}

void MarkTracesInherited() {
    if (!constructed) return;
    for (std::uint16_t slot = 0; slot < kSlotCount; ++slot) {
        TraceInherited[slot] = PortTable(slot).DebugStream != nullptr;
    }
}

void DropInheritedTraces() {
    if (!constructed) return;
    for (std::uint16_t slot = 0; slot < kSlotCount; ++slot) {
        COMPort& port = PortTable(slot);
        if (!TraceInherited[slot] || port.DebugStream == nullptr) continue;
        std::FILE* stream = port.DebugStream;
        // The slot gives up its stream before fclose, so no trace entry can reach the closed,
        // shared file.
        port.DebugStream = nullptr;
        TraceInherited[slot] = false;
        std::fclose(stream);
    }
}

void DestroyPortTable() {
    if (!constructed) return;
    for (int slot = kSlotCount - 1; slot >= 0; --slot) {
        PortTable(static_cast<std::uint16_t>(slot)).~COMPort();
    }
    // Clearing the flag lets a later ConstructPortTable build the table again.
    constructed = false;
}

}  // namespace varnox::device
