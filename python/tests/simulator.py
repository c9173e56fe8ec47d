"""VARNOX-Sim as a test peer: started with its own device directory, driven
by its line commands, each of which it acknowledges on standard output."""
from __future__ import annotations

import ctypes
import os
import select
import signal
import subprocess
import time
from pathlib import Path
from typing import List, Optional, Sequence

# Generous: a loaded machine may take seconds to start a program.
WAIT_SECONDS = 30.0

_PR_SET_PDEATHSIG = 1


def _end_with_parent() -> None:
    # From a pipe, the end of input does not end VARNOX-Sim: a test run that
    # is killed must not leave its simulators behind.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Simulator:
    def __init__(self, binary: str, com: int, log: Path, options: Sequence[str] = ()) -> None:
        self.com = com
        self.log = log
        self.process = subprocess.Popen([binary, "--com", str(com), "--log", str(log), *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        preexec_fn=_end_with_parent)
        self._pending = b""
        first = self.read_line()
        ready = self.read_line()
        if not first.startswith("export VARNOX_DEVICE_DIR=") or "ready" not in ready:
            self.stop()
            raise RuntimeError("VARNOX-Sim did not start: %r %r" % (first, ready))
        self.device_dir = first.split("=", 1)[1]
        self.link = os.path.join(self.device_dir, "COM%d" % com)
        self.pty = os.path.realpath(self.link)

    def read_line(self, timeout: float = WAIT_SECONDS) -> str:
        deadline = time.monotonic() + timeout
        assert self.process.stdout is not None
        fd = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("VARNOX-Sim said nothing for %.0f s (log: %s)" % (timeout, self.log))
            chunk = os.read(fd, 4096)
            if not chunk:
                raise EOFError("VARNOX-Sim ended (log: %s)" % self.log)
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def command(self, text: str, answer_lines: int = 1) -> List[str]:
        """Sends a line command and returns its acknowledgement, so that the
        module is known to act on it from now on."""
        assert self.process.stdin is not None
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()
        return [self.read_line() for _ in range(answer_lines)]

    def output_state(self) -> int:
        # "outputs 11h (17)"
        return int(self.command("out?")[0].rsplit("(", 1)[1].rstrip(")"))

    def stop(self) -> Optional[int]:
        if self.process.poll() is None:
            try:
                self.command("quit", answer_lines=0)
                return self.process.wait(WAIT_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                return self.process.wait()
            finally:
                for stream in (self.process.stdin, self.process.stdout):
                    if stream is not None:
                        stream.close()
        return self.process.returncode
