// Binds the library's lifecycle to the loading and unloading of an ELF shared
// object. The port table is built in a load constructor rather than as a C++
// static object, because the unload handling must still call methods on the
// slots after their ports have been closed: a static array would already be
// destroyed by then. Order at unload: close every slot (7 down to 0), run the
// detach handling (which traces, closes again and ends the trace files), and
// only then end the objects' lifetime.
//
// fork(). A child inherits the port table, its trace streams with whatever
// they have buffered, and the devices; when it calls exit() the unload
// handling runs in it too. So the trace streams are flushed before every
// fork() (a child's exit() must not write the parent's buffered text a
// second time), the child marks the streams it inherits, and its unload
// first closes those without writing to them. Its ports are closed as
// usual: the serial layer only drops a child's copy of a device the parent
// opened, leaving the lines and the exclusive use alone.
#include <pthread.h>

#include "device/LibraryEntry.h"
#include "device/PortTable.h"

namespace {

void FlushTracesBeforeFork() {
    varnox::device::FlushTraces();
}

void MarkTracesInChild() {
    varnox::device::MarkTracesInherited();
}

// Run before any ordinary static constructor, so the slots exist early.
__attribute__((constructor(101))) void LoadVarnox() {
    varnox::device::ConstructPortTable();
    varnox::device::LibraryEntry(nullptr, varnox::device::kProcessAttach, nullptr);
    // Unregistered by the C library when the object is unloaded.
    ::pthread_atfork(FlushTracesBeforeFork, nullptr, MarkTracesInChild);
}

__attribute__((destructor(101))) void UnloadVarnox() {
    varnox::device::DropInheritedTraces();
    varnox::device::ClosePortTable();
    varnox::device::LibraryEntry(nullptr, varnox::device::kProcessDetach, nullptr);
    varnox::device::DestroyPortTable();
}

}  // namespace
