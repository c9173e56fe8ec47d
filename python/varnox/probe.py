"""Looking for modules on the machine's serial ports."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, Optional

from . import access, holders, ports
from .devicedir import temporary_com
from .errors import ModuleTimeoutError, PortNotOpenError, ProtocolError
from .identify import ModuleInfo, identify, open_settled
from .ports import SerialPort
from .system import SystemPaths

FOUND = "module"
NO_ANSWER = "no answer"
WRONG_ANSWER = "wrong answer"
CANNOT_OPEN = "cannot open"
SKIPPED = "skipped"


@dataclass
class ProbeResult:
    port: SerialPort
    outcome: str
    detail: str = ""
    module: Optional[ModuleInfo] = None

    def as_json(self) -> Dict[str, object]:
        found: Dict[str, object] = {"device": self.port.device, "by_id": self.port.by_id, "outcome": self.outcome,
                 "detail": self.detail}
        if self.module is not None:
            found["module"] = self.module.as_json()
        return found


def port_for(system: SystemPaths, device: str) -> SerialPort:
    """What sysfs knows of a device named on the command line."""
    name = ports.tty_name(system, device)
    if name is None:
        return SerialPort(name=os.path.basename(device), device=device, by_id=ports.by_id_name(system, device))
    port = ports.describe(system, name)
    port.device = device
    return port


def why_not(system: SystemPaths, port: SerialPort) -> Optional[str]:
    """Why a port must be left alone, or None when it may be opened."""
    if port.console:
        return "the console of this machine"
    if not os.path.exists(port.device):
        return "no such device file"
    found = holders.holders(system, port.device)
    if found:
        return "held by %s" % ", ".join(str(holder) for holder in found)
    verdict = access.check(port.device)
    if not verdict.allowed:
        return "no permission: %s" % verdict.advice
    return None


def probe_one(system: SystemPaths, port: SerialPort) -> ProbeResult:
    reason = why_not(system, port)
    if reason is not None:
        return ProbeResult(port, SKIPPED, reason)
    with temporary_com(port.device) as directory:
        try:
            with open_settled(1, device_dir=directory) as module:
                return ProbeResult(port, FOUND, module=identify(module))
        except PortNotOpenError as error:
            return ProbeResult(port, CANNOT_OPEN, "%s (%s)" % (error.message, error.io_message))
        except ModuleTimeoutError:
            return ProbeResult(port, NO_ANSWER, "no module answers")
        except ProtocolError as error:
            return ProbeResult(port, WRONG_ANSWER, "something answers, but not as a module does (%s)" % error.message)


def probe(system: SystemPaths, targets: Iterable[SerialPort],
          progress: Callable[[int, int, SerialPort], None] = lambda index, total, port: None) -> List[ProbeResult]:
    targets = list(targets)
    results = []
    for index, port in enumerate(targets, 1):
        progress(index, len(targets), port)
        results.append(probe_one(system, port))
    return results
