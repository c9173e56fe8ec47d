"""Result codes of the VARNOX library and the exceptions that carry them."""
from __future__ import annotations

import enum
from typing import Dict, Optional, Type, Union


class ResultCode(enum.IntEnum):
    """The library's result codes, with the names of device/VARNOX.h."""

    NO_DATA = 1
    OK = 0
    PORTNUMBER_OUT_OF_RANGE = -1
    ERROR_OPEN = -3
    ERROR_CLOSE = -4
    ERROR_PURGE = -5
    ERROR_SEND = -6
    ERROR_RECEIVE = -7
    ERROR_WRONG_COMMAND = -8
    ERROR_WRONG_ARGUMENT = -9
    ERROR_DEBUGFILE_OPEN = -400
    ERROR_DEBUGFILE_CLOSE = -401


class VarnoxError(Exception):
    """A call into the library failed.

    ``code`` is the result code (a ResultCode where the library knows it),
    ``message`` its text (VARNOX_ERRORMESSAGE) and ``io_message`` the text of
    the serial-level cause (VARNOX_IO_ERRORMESSAGE), whose number is
    ``io_state`` (VARNOX_IO_STATE).
    """

    def __init__(self, code: int, message: str, io_message: str, operation: str = "", port: str = "",
                 io_state: Optional[int] = None) -> None:
        self.code: Union[ResultCode, int] = _known(code)
        self.message = message
        self.io_message = io_message
        self.io_state = io_state
        self.operation = operation
        self.port = port
        where = " ".join(part for part in (port, operation) if part)
        text = "%s (%s)" % (message, io_message) if io_message and io_message != "No error" else message
        # One argument only: TimeoutError (an OSError) would take two as
        # errno and strerror.
        super().__init__("%s: %s [%d]" % (where, text, code) if where else "%s [%d]" % (text, code))


class PortNotOpenError(VarnoxError):
    """The port cannot be opened, purged, closed or written to (-3, -4, -5, -6)."""


class ModuleTimeoutError(VarnoxError, TimeoutError):
    """No reply came from the module in time, or the line went away (-7)."""


class ProtocolError(VarnoxError):
    """The module answered, but not as expected: another reply letter (-8) or
    a value that does not parse or is out of range (-9)."""


class TraceFileError(VarnoxError):
    """The trace file cannot be opened or closed (-400, -401)."""


_CLASSES: Dict[int, Type[VarnoxError]] = {
    ResultCode.ERROR_OPEN: PortNotOpenError,
    ResultCode.ERROR_CLOSE: PortNotOpenError,
    ResultCode.ERROR_PURGE: PortNotOpenError,
    ResultCode.ERROR_SEND: PortNotOpenError,
    ResultCode.ERROR_RECEIVE: ModuleTimeoutError,
    ResultCode.ERROR_WRONG_COMMAND: ProtocolError,
    ResultCode.ERROR_WRONG_ARGUMENT: ProtocolError,
    ResultCode.ERROR_DEBUGFILE_OPEN: TraceFileError,
    ResultCode.ERROR_DEBUGFILE_CLOSE: TraceFileError,
}


def error_class(code: int) -> Type[VarnoxError]:
    """The exception class for a failing result code."""
    return _CLASSES.get(code, VarnoxError)


def _known(code: int) -> Union[ResultCode, int]:
    try:
        return ResultCode(code)
    except ValueError:
        return code

