"""The machine's serial ports, read from sysfs: which ttys have real
hardware behind them, their drivers, USB identities and stable names."""
from __future__ import annotations

import os
import re
import stat
from dataclasses import dataclass
from typing import List, Optional, Set, Union

from .system import SystemPaths, read_text

# Serial-core ports report their UART type here; 0 (PORT_UNKNOWN) is a
# placeholder the 8250 driver registers whether or not a UART exists.
_UNKNOWN_UART = "0"
# Drivers of this bus only glue ports to their controller (newer kernels put
# a "port" and a "ctrl" device between a ttyS and its UART): the controller's
# driver is the one a user recognises.
_GLUE_BUS = "serial-base"
# Virtual consoles and other ttys that never lead to a serial line.
_NOT_SERIAL = re.compile(r"^(tty\d*|console|ptmx|ttyprintk)$")
# Unix98 pseudo-terminal slaves and masters (their device numbers).
_PTY_MAJORS = range(136, 144)


@dataclass
class UsbDevice:
    vendor: str
    product: str
    serial: Optional[str]
    manufacturer: Optional[str]
    name: Optional[str]
    kernel_name: str  # the USB device's place in the bus tree, such as 1-1.2


@dataclass
class SerialPort:
    name: str
    device: str
    by_id: Optional[str] = None
    driver: Optional[str] = None
    usb: Optional[UsbDevice] = None
    console: bool = False


def _natural(name: str) -> List[Union[int, str]]:
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def console_names(system: SystemPaths) -> Set[str]:
    """The ttys the kernel writes its console to (such as ttyS0)."""
    return set(read_text(system.sys_path("class", "tty", "console", "active")).split())


def _device_dir(system: SystemPaths, name: str) -> Optional[str]:
    link = system.sys_path("class", "tty", name, "device")
    return os.path.realpath(link) if os.path.exists(link) else None


def has_hardware(system: SystemPaths, name: str) -> bool:
    """Whether a tty leads to a serial line: a device behind it and, for a
    serial-core port, a UART that the kernel has found."""
    if _NOT_SERIAL.match(name) or _device_dir(system, name) is None:
        return False
    uart = system.sys_path("class", "tty", name, "type")
    return not os.path.exists(uart) or read_text(uart) != _UNKNOWN_UART


def _driver(system: SystemPaths, device_dir: str) -> Optional[str]:
    top = os.path.realpath(system.sys)
    here = device_dir
    while here.startswith(top + os.sep):
        link = os.path.join(here, "driver")
        if os.path.exists(link):
            target = os.path.realpath(link)
            bus = os.path.basename(os.path.dirname(os.path.dirname(target)))
            if bus != _GLUE_BUS:
                return os.path.basename(target)
        here = os.path.dirname(here)
    return None


def _usb_device(system: SystemPaths, device_dir: str) -> Optional[UsbDevice]:
    top = os.path.realpath(system.sys)
    here = device_dir
    while here.startswith(top + os.sep):
        if os.path.isfile(os.path.join(here, "idVendor")):
            def attribute(name: str) -> Optional[str]:
                return read_text(os.path.join(here, name)) or None

            return UsbDevice(vendor=read_text(os.path.join(here, "idVendor")),
                             product=read_text(os.path.join(here, "idProduct")),
                             serial=attribute("serial"), manufacturer=attribute("manufacturer"),
                             name=attribute("product"), kernel_name=os.path.basename(here))
        here = os.path.dirname(here)
    return None


def by_id_name(system: SystemPaths, device: str) -> Optional[str]:
    """The /dev/serial/by-id link that leads to the same device, if any."""
    directory = system.dev_path("serial", "by-id")
    try:
        entries = sorted(os.listdir(directory))
    except OSError:
        return None
    target = os.path.realpath(device)
    for entry in entries:
        link = os.path.join(directory, entry)
        if os.path.realpath(link) == target:
            return link
    return None


def describe(system: SystemPaths, name: str, consoles: Optional[Set[str]] = None) -> SerialPort:
    """Everything sysfs and /dev say about one tty."""
    device_dir = _device_dir(system, name)
    device = system.dev_path(name)
    if consoles is None:
        consoles = console_names(system)
    return SerialPort(name=name, device=device, by_id=by_id_name(system, device),
                      driver=_driver(system, device_dir) if device_dir else None,
                      usb=_usb_device(system, device_dir) if device_dir else None,
                      console=name in consoles)


def list_ports(system: SystemPaths) -> List[SerialPort]:
    """Every tty with a serial line behind it, in natural order."""
    try:
        names = os.listdir(system.sys_path("class", "tty"))
    except OSError:
        return []
    consoles = console_names(system)
    return [describe(system, name, consoles)
            for name in sorted(names, key=_natural) if has_hardware(system, name)]


def tty_name(system: SystemPaths, device: str) -> Optional[str]:
    """The sysfs name of the tty a device file leads to, found by its device
    number; None when the file is no tty that sysfs lists."""
    try:
        rdev = os.stat(device).st_rdev
    except OSError:
        return None
    number = "%d:%d" % (os.major(rdev), os.minor(rdev))
    try:
        names = sorted(os.listdir(system.sys_path("class", "tty")), key=_natural)
    except OSError:
        return None
    for name in names:
        if read_text(system.sys_path("class", "tty", name, "dev")) == number:
            return name
    return None


def is_pseudo_terminal(mode_rdev: int) -> bool:
    return os.major(mode_rdev) in _PTY_MAJORS


def character_device_kind(system: SystemPaths, device: str) -> str:
    """"tty", "pty", "other" (a character device of another kind, such as
    /dev/null) or "unknown" (sysfs does not say)."""
    st = os.stat(device)
    if not stat.S_ISCHR(st.st_mode):
        return "other"
    if is_pseudo_terminal(st.st_rdev):
        return "pty"
    node = system.sys_path("dev", "char", "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
    if not os.path.exists(node):
        return "unknown"
    subsystem = os.path.basename(os.path.realpath(os.path.join(node, "subsystem")))
    return "tty" if subsystem == "tty" else "other"
