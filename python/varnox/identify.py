"""Opening a module the way the test program does, and what a module tells
about itself."""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from .module import Module, PathLike, free_slot

# The test program waits this long between opening the port and purging it:
# a module that takes its power from the control lines needs it to start.
SETTLE_SECONDS = 0.5


def open_settled(com: int, device_dir: Optional[PathLike] = None) -> Module:
    """Opens COMn in a free slot, waits for the module to settle and purges."""
    module = Module(com, free_slot(), device_dir=device_dir)
    try:
        time.sleep(SETTLE_SECONDS)
        module.purge()
    except BaseException:
        module.close()
        raise
    return module


@dataclass(frozen=True)
class ModuleInfo:
    firmware_version: Tuple[int, int]
    firmware_date: str
    product_id: str
    product_number: int

    def version_text(self) -> str:
        return "%d.%02d" % self.firmware_version

    def summary(self) -> str:
        return "%s, firmware %s (%s), product number %d" % (
            self.product_id or "(no identification)", self.version_text(), self.firmware_date, self.product_number)

    def as_json(self) -> Dict[str, object]:
        return {"firmware_version": self.version_text(), "firmware_date": self.firmware_date,
                "product_id": self.product_id, "product_number": self.product_number}


def identify(module: Module) -> ModuleInfo:
    # The version first: it is the shortest question, and a port without a
    # module fails on it after one read time-out.
    version = module.firmware_version
    return ModuleInfo(version, module.firmware_date, module.product_id, module.product_number)
