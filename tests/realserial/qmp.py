"""A small client of QEMU's machine protocol (QMP) on a Unix socket: enough to
pull a device out of the running guest and plug it back in."""

import json
import socket
import time


class QmpError(RuntimeError):
    pass


class Qmp:
    def __init__(self, path, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.connect(path)
                break
            except OSError:
                self._sock.close()
                if time.monotonic() > deadline:
                    raise QmpError("QEMU's QMP socket %s did not open" % path)
                time.sleep(0.1)
        self._buffer = b""
        self._events = []
        self._read()  # the greeting
        self.command("qmp_capabilities")

    def _read(self, timeout=60.0):
        self._sock.settimeout(timeout)
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise QmpError("QEMU closed the QMP socket")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self._sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = self._read()
            if "event" in message:
                self._events.append(message)
            elif "error" in message:
                raise QmpError("%s: %s" % (name, message["error"].get("desc", message["error"])))
            elif "return" in message:
                return message["return"]

    def wait_event(self, name, match, timeout):
        """Waits for event `name` whose data contains `match`."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self._events:
                data = event.get("data", {})
                if event["event"] == name and all(data.get(k) == v for k, v in match.items()):
                    self._events.remove(event)
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise QmpError("no %s event for %s within %.0f s" % (name, match, timeout))
            try:
                self._events.append(self._read(timeout=left))
            except socket.timeout:
                pass

    def close(self):
        self._sock.close()
