"""One module on one serial port, through one slot of the library."""
from __future__ import annotations

import ctypes
import os
import time
from typing import Callable, Iterator, Optional, Set, Tuple, Union

from ._library import lib, lock
from .errors import ResultCode, error_class

PathLike = Union[str, "os.PathLike[str]"]

SLOTS = 8
DEVICE_DIR_VARIABLE = "VARNOX_DEVICE_DIR"
# How often reports() asks for a report: as often as the test program does.
REPORT_POLL_SECONDS = 0.010
# The serial ErrorState of an open that failed before the device was opened:
# there is nothing to give back then.
_CANNOT_OPEN = 2

# Slots held by open Module objects of this process. The library would refuse
# a second open of a slot, but only as "Cannot open the port", which points
# the user at the wrong thing.
_slots_in_use: Set[int] = set()


def free_slot() -> int:
    """The lowest slot no open Module of this process uses."""
    with lock:
        for slot in range(SLOTS):
            if slot not in _slots_in_use:
                return slot
    raise ValueError("all %d slots are used by open varnox.Module objects of this process" % SLOTS)


def version() -> Tuple[int, int]:
    """The library's version as (major, minor), e.g. (1, 30)."""
    with lock:
        word = int(lib.VARNOX_VERSION())
    return word >> 8, word & 0xFF


def _text(raw: Optional[bytes]) -> str:
    # The library's texts are 8-bit: latin-1 maps every byte to a character.
    return (raw or b"").decode("latin-1")


class Module:
    """A module on the serial port COM``com``, opened in port slot ``slot``.

    Opens the port at once (with ``trace``, the slot's trace file is started
    first, so that the opening is traced) and closes it in ``close()`` or at
    the end of a ``with`` block. ``device_dir`` opens COMn from that device
    directory instead of the one VARNOX_DEVICE_DIR names.

    Every failure raises a VarnoxError subclass; nothing returns a code.
    The library is not thread-safe, so every call into it takes one lock of
    this package: threads may each use their own Module (in its own slot)
    at the same time. One Module must not be shared by threads without a
    lock of the caller's.
    """

    def __init__(self, com: int, slot: int = 0, trace: Optional[PathLike] = None, *,
                 device_dir: Optional[PathLike] = None) -> None:
        if not 0 <= com <= 0xFFFF:
            raise ValueError("COM number %r out of range 0..65535" % (com,))
        if not 0 <= slot < SLOTS:
            raise ValueError("slot %r out of range 0..%d" % (slot, SLOTS - 1))
        self.com = com
        self.slot = slot
        self.trace = os.fspath(trace) if trace is not None else None
        self._open = False
        with lock:
            if slot in _slots_in_use:
                raise ValueError("slot %d is used by another open varnox.Module of this process: "
                                 "close that one or choose another slot" % slot)
            if self.trace is not None:
                self._check(lib.VARNOX_OPENDEBUGFILE(os.fsencode(self.trace), slot), "VARNOX_OpenDebugFile")
            try:
                self._check(self._open_port(device_dir), "VARNOX_Open")
            except BaseException:
                # A failed open can leave the device held (the failure came
                # after the device itself was opened): give it back, and end
                # the trace so that it tells how the open failed.
                if int(lib.VARNOX_IO_STATE(slot)) != _CANNOT_OPEN:
                    lib.VARNOX_CLOSE(slot)
                if self.trace is not None:
                    lib.VARNOX_CLOSEDEBUGFILE(slot)
                raise
            _slots_in_use.add(slot)
            self._open = True

    def _open_port(self, device_dir: Optional[PathLike]) -> int:
        if device_dir is None:
            return int(lib.VARNOX_OPEN(self.com, self.slot))
        # The library reads the variable at each open; the lock keeps every
        # other open of this process from seeing the borrowed value.
        saved = os.environ.get(DEVICE_DIR_VARIABLE)
        os.environ[DEVICE_DIR_VARIABLE] = os.fspath(device_dir)
        try:
            return int(lib.VARNOX_OPEN(self.com, self.slot))
        finally:
            if saved is None:
                del os.environ[DEVICE_DIR_VARIABLE]
            else:
                os.environ[DEVICE_DIR_VARIABLE] = saved

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<varnox.Module COM%d slot %d%s>" % (self.com, self.slot, "" if self._open else " closed")

    def __del__(self) -> None:
        # A forgotten Module must not keep its slot for the rest of the
        # process; nothing may be raised from here.
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        return not self._open

    def close(self) -> None:
        """Closes the port and ends the trace file; does nothing when closed.

        The slot is free afterwards even when closing fails (the library
        releases the device in any case); the failure is still raised.
        """
        with lock:
            if not self._open:
                return
            self._open = False
            _slots_in_use.discard(self.slot)
            code = int(lib.VARNOX_CLOSE(self.slot))
            error = self._error(code, "VARNOX_Close") if code != ResultCode.OK else None
            if self.trace is not None:
                trace_code = int(lib.VARNOX_CLOSEDEBUGFILE(self.slot))
                if error is None and trace_code != ResultCode.OK:
                    error = self._error(trace_code, "VARNOX_CloseDebugFile")
        if error is not None:
            raise error

    def purge(self) -> None:
        """Discards everything waiting in either direction."""
        self._call("VARNOX_Purge", lib.VARNOX_PURGE)

    @property
    def input_state(self) -> int:
        """The input state, 0..31, queried from the module."""
        return self._query_u16("VARNOX_GetInput", lib.VARNOX_GETINPUT)

    @property
    def output_state(self) -> int:
        """The output state, 0..31, queried from the module; setting it sends it."""
        return self._query_u16("VARNOX_GetOutput", lib.VARNOX_GETOUTPUT)

    @output_state.setter
    def output_state(self, value: int) -> None:
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 31:
            raise ValueError("output state %r out of range 0..31" % (value,))
        self._call("VARNOX_SetOutput", lib.VARNOX_SETOUTPUT, value)

    @property
    def firmware_version(self) -> Tuple[int, int]:
        """The firmware version as (major, minor), e.g. (1, 30)."""
        word = self._query_u16("VARNOX_FW_Ver", lib.VARNOX_FW_VER)
        return word >> 8, word & 0xFF

    @property
    def firmware_date(self) -> str:
        """The firmware date as the module sends it, without its closing CR."""
        return self._query_text("VARNOX_FW_Date", lib.VARNOX_FW_DATE, 13)

    @property
    def product_id(self) -> str:
        """The product identification text, without its closing CR."""
        return self._query_text("VARNOX_Prod_ID", lib.VARNOX_PROD_ID, 257)

    @property
    def product_number(self) -> int:
        """The product number."""
        value = ctypes.c_uint32()
        self._call("VARNOX_Prod_No", lib.VARNOX_PROD_NO, ctypes.byref(value))
        return int(value.value)

    def auto_input(self) -> None:
        """Asks the module to report every change of its inputs on its own."""
        self._call("VARNOX_AutoInput", lib.VARNOX_AUTOINPUT)

    def poll(self) -> Optional[int]:
        """The input state of the next waiting report, or None when none has
        arrived. Never waits for one."""
        value = ctypes.c_uint16()
        with lock:
            self._ensure_open()
            code = int(lib.VARNOX_CHECKINPUT(ctypes.byref(value), self.slot))
            if code == ResultCode.NO_DATA:
                return None
            self._check(code, "VARNOX_CheckInput")
        return int(value.value)

    def reports(self, timeout: Optional[float] = None) -> Iterator[int]:
        """The input state of each report as it arrives.

        Polls about every 10 ms, without holding the library's lock between
        polls. With ``timeout``, ends after that many seconds without a
        report; without it, runs until the caller stops iterating.
        """
        last = time.monotonic()
        while True:
            state = self.poll()
            if state is not None:
                yield state
                last = time.monotonic()
                continue
            if timeout is not None and time.monotonic() - last >= timeout:
                return
            time.sleep(REPORT_POLL_SECONDS)

    def _query_u16(self, operation: str, function: Callable[..., int]) -> int:
        value = ctypes.c_uint16()
        self._call(operation, function, ctypes.byref(value))
        return int(value.value)

    def _query_text(self, operation: str, function: Callable[..., int], size: int) -> str:
        buffer = ctypes.create_string_buffer(size)
        self._call(operation, function, buffer)
        text = _text(buffer.value)
        return text[:-1] if text.endswith("\r") else text

    def _call(self, operation: str, function: Callable[..., int], *arguments: object) -> None:
        with lock:
            self._ensure_open()
            self._check(int(function(*arguments, self.slot)), operation)

    def _ensure_open(self) -> None:
        if not self._open:
            # As Python's files do: the slot may belong to another Module by now.
            raise ValueError("I/O operation on a closed varnox.Module (COM%d, slot %d)" % (self.com, self.slot))

    def _check(self, code: int, operation: str) -> None:
        if code != ResultCode.OK:
            raise self._error(code, operation)

    def _error(self, code: int, operation: str) -> Exception:
        return error_class(code)(code, _text(lib.VARNOX_ERRORMESSAGE(self.slot)),
                                 _text(lib.VARNOX_IO_ERRORMESSAGE(self.slot)), operation, "COM%d" % self.com,
                                 int(lib.VARNOX_IO_STATE(self.slot)))


__all__ = ["Module", "version"]
