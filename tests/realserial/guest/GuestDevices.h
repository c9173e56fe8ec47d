// What the guest's checks need from the kernel besides the library: a second
// descriptor that watches a port's line setting and modem lines, the USB
// adapter found by its serial number, and the device directory's links.
#ifndef VARNOX_TESTS_REALSERIAL_GUEST_GUESTDEVICES_H
#define VARNOX_TESTS_REALSERIAL_GUEST_GUESTDEVICES_H

#include <termios.h>

#include <string>

namespace varnox::lane {

// A descriptor of its own on a port. Open it before the library opens the
// port: every open() of a tty raises DTR and RTS, so opening it afterwards
// would change the very levels it is meant to watch.
class LineObserver {
public:
    explicit LineObserver(const std::string& path);
    ~LineObserver();
    LineObserver(const LineObserver&) = delete;
    LineObserver& operator=(const LineObserver&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // TIOCM_* bits, or -1 when the driver refuses.
    int ModemLines() const;
    termios Settings() const;
    // The UART's internal loopback: DSR and CTS then follow DTR and RTS.
    bool SetLoopback(bool on) const;

private:
    int fd_ = -1;
    std::string error_;
};

// "/dev/ttyUSBn" of the USB serial adapter whose serial number is `serial`,
// or "" when none is plugged in. This is what a stable name such as
// /dev/serial/by-id/... resolves to on a system with udev.
std::string UsbTtyBySerial(const std::string& serial);

// Waits up to `seconds` for UsbTtyBySerial(serial) to name a device other
// than `notThis`, and returns it ("" after the wait).
std::string WaitForUsbTty(const std::string& serial, const std::string& notThis, int seconds);

// Makes `directory`/COM`com` a symbolic link to `device`, replacing any.
bool LinkPort(const std::string& directory, unsigned com, const std::string& device);

}  // namespace varnox::lane

#endif
