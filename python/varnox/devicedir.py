"""COMn names on Linux: which file the library opens for COMn, and the device
directory links that map COMn to a serial device."""
from __future__ import annotations

import contextlib
import os
import re
import tempfile
from dataclasses import dataclass
from typing import Iterator, Mapping, Optional

from .module import DEVICE_DIR_VARIABLE

_COM = re.compile(r"^(?:com)?(\d{1,5})$", re.IGNORECASE)


def parse_com(text: str) -> int:
    """COM3, com3 or 3 gives 3."""
    match = _COM.match(text.strip())
    if not match or int(match.group(1)) > 0xFFFF:
        raise ValueError("%r is no COM port name: write COM1, COM2, ... (or just the number)" % text)
    return int(match.group(1))


@dataclass(frozen=True)
class Resolution:
    com: int
    path: Optional[str]  # None: COMn names no device
    reason: str


def resolve(com: int, environ: Mapping[str, str], dev: str = "/dev") -> Resolution:
    """The file the library opens for COMn, and why that one (dev: where the
    machine's device files are)."""
    directory = environ.get(DEVICE_DIR_VARIABLE, "")
    if directory:
        return Resolution(com, os.path.join(directory, "COM%d" % com),
                          "%s=%s, so COMn is the file COMn there" % (DEVICE_DIR_VARIABLE, directory))
    if com == 0:
        return Resolution(com, None, "%s is not set, and without it COM0 names no device" % DEVICE_DIR_VARIABLE)
    return Resolution(com, os.path.join(dev, "ttyS%d" % (com - 1)),
                      "%s is not set, so COMn is /dev/ttyS<n-1>, an on-board serial port" % DEVICE_DIR_VARIABLE)


def default_directory(environ: Mapping[str, str]) -> str:
    return environ.get(DEVICE_DIR_VARIABLE) or os.path.join(os.path.expanduser("~"), "varnox-ports")


def make_link(com: int, target: str, directory: str) -> str:
    """Makes directory/COMn a symbolic link to target (replacing an older
    link, never anything else) and returns the link's path."""
    os.makedirs(directory, exist_ok=True)
    link = os.path.join(directory, "COM%d" % com)
    if os.path.lexists(link) and not os.path.islink(link):
        raise FileExistsError("%s exists and is no symbolic link: move it away first" % link)
    # Made beside it and renamed over it, so that COMn never goes missing.
    temporary = os.path.join(directory, ".COM%d.%d" % (com, os.getpid()))
    with contextlib.suppress(FileNotFoundError):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.replace(temporary, link)
    return link


@contextlib.contextmanager
def temporary_com(device: str, com: int = 1) -> Iterator[str]:
    """A fresh device directory in which COMn leads to device; removed after."""
    with tempfile.TemporaryDirectory(prefix="varnox-probe-") as directory:
        os.symlink(os.path.abspath(device), os.path.join(directory, "COM%d" % com))
        yield directory
