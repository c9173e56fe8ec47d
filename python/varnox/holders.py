"""Who holds a serial device now: a live UUCP lock file in the lock
directory (the convention the library and other serial programs share), or
a process that has the device open."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Set

from .system import SystemPaths, read_text


@dataclass(frozen=True)
class Holder:
    pid: int
    program: str
    how: str  # "lock file" or "open"

    def __str__(self) -> str:
        return "PID %d (%s)" % (self.pid, self.program)

    def describe(self) -> str:
        return "%s, %s" % (self, "by its lock file" if self.how == "lock file" else "which has it open")


def lock_file_name(device: str) -> str:
    """LCK..<name> for a device path with its links resolved, as the library
    names it: /dev/ttyUSB0 gives LCK..ttyUSB0, /dev/pts/3 gives LCK..pts_3."""
    rest = device[len("/dev/"):] if device.startswith("/dev/") else device.lstrip("/")
    return "LCK.." + rest.replace("/", "_")


def _program(system: SystemPaths, pid: int) -> str:
    return read_text(system.proc_path(str(pid), "comm")) or "?"


def _alive(system: SystemPaths, pid: int) -> bool:
    return pid > 0 and os.path.isdir(system.proc_path(str(pid)))


def lock_holder(system: SystemPaths, device: str) -> Optional[Holder]:
    """The live process named by the device's lock file, if there is one."""
    path = os.path.join(system.lock, lock_file_name(os.path.realpath(device)))
    try:
        with open(path, "rb") as lock:
            content = lock.read(64)
    except OSError:
        return None
    # Text locks hold the PID in ten characters; some old programs wrote it
    # as a binary int, which no text PID can be mistaken for.
    try:
        pid = int(content.decode("ascii").strip())
    except (UnicodeDecodeError, ValueError):
        pid = int.from_bytes(content[:4], "little") if len(content) == 4 else 0
    return Holder(pid, _program(system, pid), "lock file") if _alive(system, pid) else None


def _pty_index(system: SystemPaths, pid: str, fd: str) -> Optional[str]:
    for line in read_lines(system.proc_path(pid, "fdinfo", fd)):
        if line.startswith("tty-index:"):
            return line.split(":", 1)[1].strip()
    return None


def read_lines(path: str) -> List[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            return text.read().splitlines()
    except OSError:
        return []


def open_holders(system: SystemPaths, device: str) -> List[Holder]:
    """Processes that have the device open, as far as /proc lets us see
    (all of them for root, our own otherwise). For a pseudo-terminal the
    process that holds its master is its far side, not a user of the port."""
    target = os.path.realpath(device)
    pty_index = target[len("/dev/pts/"):] if target.startswith("/dev/pts/") else None
    users: Dict[int, str] = {}
    far_side: Set[int] = set()
    try:
        pids = [entry for entry in os.listdir(system.proc) if entry.isdigit()]
    except OSError:
        return []
    for pid in pids:
        fd_dir = system.proc_path(pid, "fd")
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                opened = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if opened == target:
                users[int(pid)] = fd
            elif pty_index is not None and os.path.basename(opened) == "ptmx" and _pty_index(system, pid, fd) == pty_index:
                far_side.add(int(pid))
    return [Holder(pid, _program(system, pid), "open") for pid in sorted(users) if pid not in far_side]


def holders(system: SystemPaths, device: str) -> List[Holder]:
    """Everyone who holds the device, the lock file's owner first."""
    found: List[Holder] = []
    locked = lock_holder(system, device)
    if locked is not None:
        found.append(locked)
    found.extend(h for h in open_holders(system, device) if locked is None or h.pid != locked.pid)
    return found
