"""Why COMn cannot be opened, in words a user can act on."""
from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, Optional

from . import access, holders, ports
from .devicedir import resolve, temporary_com
from .errors import ModuleTimeoutError, PortNotOpenError, ProtocolError
from .identify import ModuleInfo, identify, open_settled
from .system import SystemPaths

# Verdicts, from good to bad; the command turns them into exit statuses.
OK = "ok"
CANNOT_OPEN = "cannot open"
NO_ANSWER = "no answer"
WRONG_ANSWER = "wrong answer"

# What a failed open's serial ErrorState means for the user.
_OPEN_STAGES = {
    2: "the device cannot be opened (taken by another program of this library, or gone)",
    3: "it does not behave as a serial port: its line settings cannot be read (is it a tty?)",
    4: "the driver refuses the line setting 9600 baud, 8 data bits, even parity, 1 stop bit",
    5: "the driver refuses the read time-outs",
    6: "the driver cannot discard pending input and output",
    10: "the control lines DTR and RTS cannot be set",
}


@dataclass
class Diagnosis:
    com: int
    path: Optional[str]
    reason: str
    findings: List[str] = field(default_factory=list)
    verdict: str = OK
    problem: Optional[str] = None
    advice: Optional[str] = None
    module: Optional[ModuleInfo] = None

    def fail(self, verdict: str, problem: str, advice: str) -> "Diagnosis":
        self.verdict, self.problem, self.advice = verdict, problem, advice
        return self

    def as_json(self) -> Dict[str, object]:
        return {"com": "COM%d" % self.com, "path": self.path, "why": self.reason, "findings": self.findings,
                "verdict": self.verdict, "problem": self.problem, "advice": self.advice,
                "module": self.module.as_json() if self.module else None}


def diagnose(com: int, environ: Mapping[str, str], system: SystemPaths) -> Diagnosis:
    where = resolve(com, environ, system.dev)
    result = Diagnosis(com, where.path, where.reason)
    if where.path is None:
        return result.fail(CANNOT_OPEN, "COM0 names no device",
                           "use COM1 or higher, or map COM0 with: varnox map COM0 DEVICE")
    path = where.path
    name = "COM%d" % com
    if os.path.islink(path):
        result.findings.append("%s links to %s" % (path, os.path.realpath(path)))
    if not os.path.exists(path):
        if os.path.lexists(path):
            return result.fail(CANNOT_OPEN, "%s leads to %s, which does not exist" % (path, os.path.realpath(path)),
                               "the adapter is unplugged or came back under another name: find it with "
                               "varnox ports, then varnox map %s DEVICE" % name)
        if environ.get("VARNOX_DEVICE_DIR"):
            return result.fail(CANNOT_OPEN, "there is no %s" % path,
                               "find the port with varnox ports, then: varnox map %s DEVICE" % name)
        return result.fail(CANNOT_OPEN, "this machine has no %s" % path,
                           "for a USB adapter find it with varnox ports, then: varnox map %s DEVICE" % name)
    mode = os.stat(path).st_mode
    if not stat.S_ISCHR(mode):
        return result.fail(CANNOT_OPEN, "%s is no device but a %s" % (os.path.realpath(path), _kind(mode)),
                           "point %s at the serial device (varnox ports lists them): varnox map %s DEVICE" % (name, name))
    kind = ports.character_device_kind(system, path)
    if kind == "other":
        return result.fail(CANNOT_OPEN, "%s is not a tty" % os.path.realpath(path),
                           "point %s at a serial port (varnox ports lists them): varnox map %s DEVICE" % (name, name))
    tty = ports.tty_name(system, path)
    if tty is not None:
        result.findings.append("it is the tty %s%s" % (tty, _driver_text(system, tty)))
        if tty in ports.console_names(system):
            return result.fail(CANNOT_OPEN, "%s is the console of this machine" % tty,
                               "kernel messages (and perhaps a login) use that line: connect the module "
                               "to another port and map %s to it" % name)
        if not ports.has_hardware(system, tty):
            return result.fail(CANNOT_OPEN, "%s has no serial port behind it (the kernel keeps such names "
                                            "for ports that may exist)" % tty,
                               "find the real ports with varnox ports, then: varnox map %s DEVICE" % name)
    verdict = access.check(path)
    if not verdict.allowed:
        return result.fail(CANNOT_OPEN, verdict.problem or "no permission", verdict.advice or "")
    found = holders.holders(system, path)
    if found:
        return result.fail(CANNOT_OPEN, "%s is held by %s" % (
            os.path.realpath(path), "; ".join(h.describe() for h in found)),
            "end that program, or wait until it is done with the port")
    try:
        # Through a device directory of its own, so that exactly the file
        # found above is opened, whatever this process's environment says.
        with temporary_com(path, com) as directory, open_settled(com, device_dir=directory) as module:
            result.findings.append("%s opens" % name)
            result.module = identify(module)
    except PortNotOpenError as error:
        return result.fail(CANNOT_OPEN, "the library cannot open it: %s (%s)" % (error.message, error.io_message),
                           _OPEN_STAGES.get(error.io_state if error.io_state is not None else -1, "try again; if it persists, trace the opening "
                                                            "with varnox.Module(%d, trace=FILE) and read the trace" % com))
    except ModuleTimeoutError:
        return result.fail(NO_ANSWER, "%s opens, but no module answers" % name,
                           "check that the module has power, the cable and that this is its port "
                           "(varnox probe asks every free port)")
    except ProtocolError as error:
        return result.fail(WRONG_ANSWER, "%s opens, but what answers is no module of this kind (%s)" % (name, error.message),
                           "check that the module is connected here and not another device")
    result.findings.append("the module answers: %s" % result.module.summary())
    return result


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "directory"
    if stat.S_ISREG(mode):
        return "regular file"
    if stat.S_ISFIFO(mode):
        return "named pipe"
    if stat.S_ISSOCK(mode):
        return "socket"
    return "block device" if stat.S_ISBLK(mode) else "file of another kind"


def _driver_text(system: SystemPaths, tty: str) -> str:
    port = ports.describe(system, tty)
    return " (driver %s)" % port.driver if port.driver else ""

