"""A machine made of files: a sysfs tree laid out as the kernel lays it out,
a /dev with the port nodes (pseudo-terminals stand in for adapters), and a
lock directory. /proc stays the real one."""
from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from varnox.system import SystemPaths


def sleeper(stdin) -> subprocess.Popen:
    """A "sleep" process, returned once it runs under that name: Popen may
    return while the child still has the name of the Python that forked it."""
    child = subprocess.Popen(["sleep", "300"], stdin=stdin)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/comm" % child.pid) as comm:
                if comm.read().strip() == "sleep":
                    return child
        except OSError:
            pass
        time.sleep(0.01)
    child.kill()
    child.wait()
    raise RuntimeError("sleep did not start within 30 s")


def _link(link: Path, target: Path) -> None:
    link.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(os.path.relpath(target, link.parent), link)


def _write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text + "\n")


class FakeSystem:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.sys = root / "sys"
        self.dev = root / "dev"
        self.lock = root / "lock"
        for directory in (self.sys / "class" / "tty", self.dev, self.lock):
            directory.mkdir(parents=True)
        self.paths = SystemPaths(sys=str(self.sys), dev=str(self.dev), proc="/proc", lock=str(self.lock))
        self.masters: Dict[str, int] = {}
        self._fds: List[int] = []
        self._children: List[subprocess.Popen] = []

    # -- device nodes ----------------------------------------------------------

    def pty(self) -> Tuple[int, str]:
        """A new pseudo-terminal: its master, and the path of its slave. This
        process keeps both open, as the far side of a line does."""
        master, slave = os.openpty()
        os.set_blocking(master, False)
        self._fds += [master, slave]
        return master, os.ttyname(slave)

    def node(self, name: str, target: Optional[str] = None) -> str:
        """dev/NAME, leading to a new pseudo-terminal (or to target); returns
        the device number sysfs shows for it."""
        if target is None:
            self.masters[name], target = self.pty()
        os.symlink(target, self.dev / name)
        rdev = os.stat(target).st_rdev
        return "%d:%d" % (os.major(rdev), os.minor(rdev))

    def by_id(self, name: str, stable: str) -> None:
        _link(self.dev / "serial" / "by-id" / stable, self.dev / name)

    def written(self, name: str) -> bytes:
        """What has been sent to a port's line so far."""
        try:
            return os.read(self.masters[name], 4096)
        except BlockingIOError:
            return b""

    def hold(self, name: str) -> subprocess.Popen:
        """Another program that has the port open."""
        with open(self.dev / name, "rb") as device:
            return self._sleeper(device)

    def idle_process(self) -> subprocess.Popen:
        return self._sleeper(subprocess.DEVNULL)

    def _sleeper(self, stdin) -> subprocess.Popen:
        child = sleeper(stdin)
        self._children.append(child)
        return child

    # -- sysfs -----------------------------------------------------------------

    def _driver(self, bus: str, name: str) -> Path:
        path = self.sys / "bus" / bus / "drivers" / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def _tty(self, device_dir: Path, name: str, number: str, attributes: Dict[str, str]) -> None:
        tty = device_dir / "tty" / name
        _write(tty / "dev", number)
        for attribute, value in attributes.items():
            _write(tty / attribute, value)
        _link(tty / "device", device_dir)
        _link(self.sys / "class" / "tty" / name, tty)

    def usb_serial(self, name: str, vendor: str, product: str, serial: Optional[str], driver: str,
                   kernel_name: str = "1-2", manufacturer: str = "FTDI", product_name: str = "FT232R USB UART",
                   acm: bool = False) -> None:
        """A USB adapter: usb-serial drivers put a port device under the
        interface, cdc_acm puts the tty on the interface itself."""
        usb = self.sys / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / kernel_name
        for attribute, value in (("idVendor", vendor), ("idProduct", product), ("manufacturer", manufacturer),
                                 ("product", product_name)) + ((("serial", serial),) if serial else ()):
            _write(usb / attribute, value)
        interface = usb / (kernel_name + ":1.0")
        interface.mkdir(parents=True)
        _link(interface / "driver", self._driver("usb", driver))
        device_dir = interface
        if not acm:
            device_dir = interface / name
            device_dir.mkdir()
            _link(device_dir / "driver", self._driver("usb-serial", driver))
        self._tty(device_dir, name, self.node(name), {})

    def uart(self, name: str, uart_type: int, glue: bool = True, driver: str = "serial") -> None:
        """An on-board port; newer kernels put serial-base "ctrl" and "port"
        devices between the tty and the UART's own device."""
        controller = self.sys / "devices" / "pnp0" / ("00:0%s" % name[-1])
        controller.mkdir(parents=True)
        _link(controller / "driver", self._driver("pnp", driver))
        device_dir = controller
        if glue:
            device_dir = controller / (controller.name + ":0") / (controller.name + ":0.0")
            device_dir.mkdir(parents=True)
            _link(device_dir / "driver", self._driver("serial-base", "port"))
        self._tty(device_dir, name, self.node(name), {"type": str(uart_type)})

    def virtual_console(self, name: str) -> None:
        tty = self.sys / "devices" / "virtual" / "tty" / name
        _write(tty / "dev", "4:%s" % name[3:])
        _link(self.sys / "class" / "tty" / name, tty)

    def console(self, *names: str) -> None:
        _write(self.sys / "devices" / "virtual" / "tty" / "console" / "active", " ".join(names))
        _link(self.sys / "class" / "tty" / "console", self.sys / "devices" / "virtual" / "tty" / "console")

    def lock_file(self, name: str, content: bytes) -> None:
        target = os.path.realpath(self.dev / name)
        (self.lock / ("LCK.." + target[len("/dev/"):].replace("/", "_"))).write_bytes(content)

    def close(self) -> None:
        for child in self._children:
            child.kill()
            child.wait()
        for fd in self._fds:
            os.close(fd)
