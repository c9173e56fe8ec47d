/*
 * Gives the guest's checks direct kernel access to the ports beside the library. LineObserver
 * keeps its own descriptor on a port to read the modem lines and termios settings and to switch
 * the UART's loopback. UsbTtyBySerial scans the ttyUSB entries in sysfs for a matching serial
 * number, and WaitForUsbTty repeats that scan every 50 ms until a fresh node exists. LinkPort
 * points a COMn link at a device.
 */
#include "tests/realserial/guest/GuestDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

// The kernel's loopback bit for TIOCMBIS/TIOCMBIC; glibc's headers leave it
// out.
#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000
#endif

namespace varnox::lane {

LineObserver::LineObserver(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the port from
    // becoming the process's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) error_ = path + ": " + std::strerror(errno);
}

LineObserver::~LineObserver() {
    if (fd_ >= 0) ::close(fd_);
}

int LineObserver::ModemLines() const {
    int lines = 0;
    return ::ioctl(fd_, TIOCMGET, &lines) == 0 ? lines : -1;
}

termios LineObserver::Settings() const {
    // Zero-initialised, so a failed tcgetattr yields no speed and no flags rather than garbage.
    termios t{};
    ::tcgetattr(fd_, &t);
    return t;
}

bool LineObserver::SetLoopback(bool on) const {
    int bit = TIOCM_LOOP;
    return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

std::string UsbTtyBySerial(const std::string& serial) {
    DIR* dir = ::opendir("/sys/class/tty");
    if (dir == nullptr) return "";
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Keeps only names that begin with ttyUSB; shorter names compare unequal.
        if (name.compare(0, 6, "ttyUSB") != 0) continue;
        // device -> the adapter's serial port; above it the USB interface,
        // and above that the USB device, which carries the serial number.
        std::ifstream in("/sys/class/tty/" + name + "/device/../../serial");
        std::string text;
        // getline drops the newline, so the match is exact; the first matching tty wins.
        if (std::getline(in, text) && text == serial) {
            found = "/dev/" + name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::string WaitForUsbTty(const std::string& serial, const std::string& notThis, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::string now = UsbTtyBySerial(serial);
        // The node appears a moment after sysfs names it.
        if (!now.empty() && now != notThis && ::access(now.c_str(), F_OK) == 0) return now;
        // The deadline is checked after a scan, so seconds of 0 still makes one attempt.
        if (std::chrono::steady_clock::now() >= end) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool LinkPort(const std::string& directory, unsigned com, const std::string& device) {
    const std::string link = directory + "/COM" + std::to_string(com);
    ::unlink(link.c_str());
    return ::symlink(device.c_str(), link.c_str()) == 0;
}

}  // namespace varnox::lane
