"""Where the machine's facts are read from: sysfs, /dev, /proc and the lock
directory. The tools take the roots as one value, so that they can be
pointed at a prepared tree."""
from __future__ import annotations

import os
from dataclasses import dataclass


@dataclass(frozen=True)
class SystemPaths:
    sys: str = "/sys"
    dev: str = "/dev"
    proc: str = "/proc"
    lock: str = "/run/lock"

    def sys_path(self, *parts: str) -> str:
        return os.path.join(self.sys, *parts)

    def dev_path(self, *parts: str) -> str:
        return os.path.join(self.dev, *parts)

    def proc_path(self, *parts: str) -> str:
        return os.path.join(self.proc, *parts)


def read_text(path: str) -> str:
    """The first line of a small file such as a sysfs attribute, or "" when
    it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as attribute:
            return attribute.readline().strip()
    except OSError:
        return ""
