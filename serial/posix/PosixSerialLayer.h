// Internals of the POSIX serial layer that its tests reach directly. The
// layer itself is only used through PlatformLayer().
#ifndef VARNOX_SERIAL_POSIX_POSIXSERIALLAYER_H
#define VARNOX_SERIAL_POSIX_POSIXSERIALLAYER_H

#include <cstddef>

struct termios;

namespace varnox::serial {

// How many devices the layer can hold open at once. The device records live
// in a static table so that opening a port never allocates; Open fails with
// EMFILE when every record is in use.
inline constexpr std::size_t kMaxDevices = 64;

// Names the directory that holds the devices COM1, COM2, ... (usually
// symbolic links to ttys). Read at every Open with secure_getenv, so a
// set-user-ID or set-group-ID program ignores it and uses /dev/ttyS<n-1>.
inline constexpr const char* kDeviceDirVariable = "VARNOX_DEVICE_DIR";

// Where UUCP-style lock files (LCK..<name>) are taken when no other directory
// was set with SetLockDirectory.
inline constexpr const char* kDefaultLockDirectory = "/run/lock";

// Maps the Windows-form name "\\.\COMn" (n = 0..65535, no leading zeros) to a
// device path: "<deviceDir>/COMn" when deviceDir is neither null nor empty,
// otherwise "/dev/ttyS<n-1>", where COM0 names no device. Writes at most
// `size` bytes including the terminating NUL. Fails with ENOENT for a name
// of any other form and ENAMETOOLONG when the path does not fit.
bool ResolveDevicePath(const char* name, const char* deviceDir, char* path, std::size_t size);

// True for a pseudo-terminal, either side, recognised by its device number:
// a Unix98 slave (/dev/pts/N) or master (/dev/ptmx), or a legacy BSD pty.
bool IsPseudoTerminal(int fd);

// The name of the UUCP-style lock file of the device at `devicePath` (the
// path with every symbolic link resolved): "LCK.." and the path without its
// leading "/dev/" (or without its leading "/" outside /dev), each further "/"
// written as "_". /dev/ttyUSB0 gives LCK..ttyUSB0, /dev/pts/3 LCK..pts_3.
// False (ENAMETOOLONG) when it does not fit `size` bytes with its NUL.
bool LockFileName(const char* devicePath, char* name, std::size_t size);

// The lock directory Open uses from now on; nullptr restores
// kDefaultLockDirectory. For tests: the shared library does not export it.
// The text is copied; false (ENAMETOOLONG) when it is too long to keep.
bool SetLockDirectory(const char* directory);

// Whether the device took the parts of `asked` that the layer manages: speed,
// character size, parity, stop bits, hardware and software flow control. A
// pseudo-terminal has no parity and always uses 8 data bits, so those two
// are not compared for it.
bool LineSettingTaken(const termios& asked, const termios& got, bool pseudoTerminal);

}  // namespace varnox::serial

#endif
