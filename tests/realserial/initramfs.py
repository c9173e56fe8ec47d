"""Writes the guest's initramfs: a gzipped cpio archive in the kernel's "newc"
format, built in memory.

Writing the archive here rather than with cpio(1) lets it hold the one device
node the kernel needs before init runs (/dev/console) without root: cpio can
only copy a node that exists, and making one takes mknod as root.
"""

import gzip
import os
import stat
import subprocess

_TRAILER = "TRAILER!!!"


class Archive:
    def __init__(self):
        self._entries = []  # (name, mode, data, rdev_major, rdev_minor)
        self._names = set()

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i])
            if path not in self._names:
                self._add(path, stat.S_IFDIR | 0o755, b"")

    def file(self, name, data, mode=0o644):
        self.directory(os.path.dirname(name.strip("/")) or ".")
        self._add(name.strip("/"), stat.S_IFREG | mode, data)

    def copy(self, source, name=None, mode=None):
        """Copies a host file, following symbolic links, keeping its mode."""
        with open(source, "rb") as f:
            data = f.read()
        self.file(name or source, data, mode if mode is not None else os.stat(source).st_mode & 0o777)

    def symlink(self, name, target):
        self.directory(os.path.dirname(name.strip("/")) or ".")
        self._add(name.strip("/"), stat.S_IFLNK | 0o777, target.encode())

    def char_device(self, name, major, minor, mode=0o600):
        self.directory(os.path.dirname(name.strip("/")) or ".")
        self._add(name.strip("/"), stat.S_IFCHR | mode, b"", major, minor)

    def _add(self, name, mode, data, major=0, minor=0):
        if name in (".", ""):
            return
        if name in self._names:
            raise ValueError("initramfs: %s added twice" % name)
        self._names.add(name)
        self._entries.append((name, mode, data, major, minor))

    def write(self, path):
        out = bytearray()
        for inode, (name, mode, data, major, minor) in enumerate(self._entries, start=1):
            out += _header(inode, name, mode, data, major, minor)
        out += _header(0, _TRAILER, 0, b"", 0, 0)
        with gzip.open(path, "wb", compresslevel=6) as f:
            f.write(bytes(out))


def _pad4(length):
    return (4 - length % 4) % 4


def _header(inode, name, mode, data, major, minor):
    encoded = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(encoded), 0]
    head = b"070701" + b"".join(b"%08X" % v for v in fields)
    head += encoded + b"\0" * _pad4(len(head) + len(encoded))
    return head + data + b"\0" * _pad4(len(data))


def shared_libraries(programs):
    """The host's shared libraries the programs load, as real paths and the
    names the loader looks for, from ldd."""
    found = {}
    for program in programs:
        result = subprocess.run(["ldd", program], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("ldd %s failed: %s" % (program, result.stderr.strip()))
        for line in result.stdout.splitlines():
            words = line.split()
            if "=>" in words:
                name, path = words[0], words[2]
                if path.startswith("/"):
                    found[name] = path
            elif words and words[0].startswith("/"):
                found[os.path.basename(words[0])] = words[0]  # the loader itself
    return found
