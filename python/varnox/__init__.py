"""Drive VARNOX digital I/O modules on serial ports from Python.

A thin layer over the VARNOX shared library (ctypes, no compiler needed)::

    import varnox

    with varnox.Module(1) as module:         # COM1 in slot 0
        print(module.firmware_version)       # (1, 30)
        module.output_state = 0b10001
        print(module.input_state)

Every failure raises a VarnoxError: PortNotOpenError (the port cannot be
opened or used), ModuleTimeoutError (no answer; also a TimeoutError),
ProtocolError (a wrong answer), TraceFileError.

The library is not thread-safe. This package therefore serialises every call
into it with one process-wide lock: threads may each drive their own Module
(each in its own slot) at the same time, and a call waits while another
thread's call runs (a query takes up to about 0.2 s when no module answers).

The library is looked for in the file named by VARNOX_LIBRARY, next to this
package, in the build tree of a repository checkout, and then by the system's
loader; ``varnox.library_path`` tells which file was loaded.
"""
from __future__ import annotations

from ._library import library_path
from .errors import (
    ModuleTimeoutError,
    PortNotOpenError,
    ProtocolError,
    ResultCode,
    TraceFileError,
    VarnoxError,
)
from .module import Module, version

NO_DATA = ResultCode.NO_DATA
OK = ResultCode.OK
PORTNUMBER_OUT_OF_RANGE = ResultCode.PORTNUMBER_OUT_OF_RANGE
ERROR_OPEN = ResultCode.ERROR_OPEN
ERROR_CLOSE = ResultCode.ERROR_CLOSE
ERROR_PURGE = ResultCode.ERROR_PURGE
ERROR_SEND = ResultCode.ERROR_SEND
ERROR_RECEIVE = ResultCode.ERROR_RECEIVE
ERROR_WRONG_COMMAND = ResultCode.ERROR_WRONG_COMMAND
ERROR_WRONG_ARGUMENT = ResultCode.ERROR_WRONG_ARGUMENT
ERROR_DEBUGFILE_OPEN = ResultCode.ERROR_DEBUGFILE_OPEN
ERROR_DEBUGFILE_CLOSE = ResultCode.ERROR_DEBUGFILE_CLOSE

__version__ = "1.30.0"

__all__ = [
    "Module",
    "version",
    "library_path",
    "ResultCode",
    "VarnoxError",
    "PortNotOpenError",
    "ModuleTimeoutError",
    "ProtocolError",
    "TraceFileError",
    "NO_DATA",
    "OK",
    "PORTNUMBER_OUT_OF_RANGE",
    "ERROR_OPEN",
    "ERROR_CLOSE",
    "ERROR_PURGE",
    "ERROR_SEND",
    "ERROR_RECEIVE",
    "ERROR_WRONG_COMMAND",
    "ERROR_WRONG_ARGUMENT",
    "ERROR_DEBUGFILE_OPEN",
    "ERROR_DEBUGFILE_CLOSE",
]
