"""varnox.Module against VARNOX-Sim: values, reports, failures, slots, threads."""
from __future__ import annotations

import os
import threading
import time
from pathlib import Path

import pytest

import varnox
import varnox.module

IDENTITY = ("--version", "0203", "--date", "Jan 02 2020", "--id", "Bench module 7", "--product", "ABCDEF01")


def test_every_value_is_read_as_the_module_sends_it(start_simulator, monkeypatch):
    simulator = start_simulator(4, *IDENTITY)
    monkeypatch.setenv("VARNOX_DEVICE_DIR", simulator.device_dir)
    simulator.command("in 1fh")
    with varnox.Module(4, slot=2) as module:
        assert (module.com, module.slot) == (4, 2)
        assert module.firmware_version == (2, 3)
        # The module closes both texts with a CR, which the properties drop.
        assert module.firmware_date == "Jan 02 2020"
        assert module.product_id == "Bench module 7"
        assert module.product_number == 0xABCDEF01
        assert module.input_state == 31
        module.output_state = 0b10001
        assert module.output_state == 17
        assert simulator.output_state() == 17
        module.purge()
    assert module.closed


def test_output_state_out_of_range_is_refused_before_anything_is_sent(simulator):
    with varnox.Module(1) as module:
        module.output_state = 9
        for wrong in (32, -1, 1.0, True):
            with pytest.raises(ValueError):
                module.output_state = wrong
        assert module.output_state == 9


def test_library_version():
    assert varnox.version() == (1, 30)
    assert Path(varnox.library_path).is_file()


def test_report_stream(simulator):
    with varnox.Module(1) as module:
        assert module.poll() is None
        module.auto_input()
        # A query answered means the module has taken the frame before it.
        assert module.input_state == 0
        for state in (5, 7, 30):
            simulator.command("in %d" % state)
        received = []
        for state in module.reports(timeout=30):
            received.append(state)
            if len(received) == 3:
                break
        assert received == [5, 7, 30]
        assert module.poll() is None


def test_report_stream_ends_after_the_quiet_time(simulator):
    with varnox.Module(1) as module:
        module.auto_input()
        assert module.input_state == 0
        simulator.command("in 3")
        started = time.monotonic()
        received = list(module.reports(timeout=0.5))
        # The report came before the quiet time began; the stream then ends
        # no sooner than half a second after it.
        assert received == [3]
        assert time.monotonic() - started >= 0.5


@pytest.mark.parametrize("fault, error_class, code, io_message", [
    ("silence", varnox.ModuleTimeoutError, varnox.ERROR_RECEIVE, "Error reading data from the port"),
    ("wrong-letter", varnox.ProtocolError, varnox.ERROR_WRONG_COMMAND, "No error"),
    ("close-line", varnox.ModuleTimeoutError, varnox.ERROR_RECEIVE, "Error reading data from the port"),
])
def test_faults_raise_the_error_a_script_handles(simulator, fault, error_class, code, io_message):
    with varnox.Module(1) as module:
        simulator.command("fault %s" % fault)
        with pytest.raises(error_class) as caught:
            module.input_state
    error = caught.value
    assert isinstance(error, varnox.VarnoxError)
    assert error.code == code and isinstance(error.code, varnox.ResultCode)
    assert error.message == {varnox.ERROR_RECEIVE: "Error receiving command",
                             varnox.ERROR_WRONG_COMMAND: "Wrong command received"}[code]
    assert error.io_message == io_message
    assert "COM1" in str(error) and error.message in str(error)


def test_no_answer_is_a_timeout_error(simulator):
    with varnox.Module(1) as module:
        simulator.command("fault silence")
        with pytest.raises(TimeoutError):
            module.firmware_version
        simulator.command("fault none")
        assert module.firmware_version == (1, 30)


def test_a_missing_port_cannot_be_opened(tmp_path, monkeypatch):
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(tmp_path))
    with pytest.raises(varnox.PortNotOpenError) as caught:
        varnox.Module(9)
    assert caught.value.code == varnox.ERROR_OPEN
    assert (caught.value.message, caught.value.io_message) == ("Error opening the port", "Cannot open the port")
    # The slot was not taken.
    with pytest.raises(varnox.PortNotOpenError):
        varnox.Module(9)


def test_a_port_taken_by_another_slot_is_refused(simulator):
    with varnox.Module(1, slot=0):
        with pytest.raises(varnox.PortNotOpenError) as caught:
            varnox.Module(1, slot=1)
        assert caught.value.code == varnox.ERROR_OPEN


def test_slots(simulator, start_simulator, monkeypatch):
    with pytest.raises(ValueError):
        varnox.Module(1, slot=8)
    first = varnox.Module(1, slot=3)
    try:
        with pytest.raises(ValueError, match="slot 3"):
            varnox.Module(2, slot=3)
    finally:
        first.close()
    first.close()  # a second close does nothing
    with pytest.raises(ValueError, match="closed"):
        first.input_state
    with varnox.Module(1, slot=3) as again:
        assert again.input_state == 0


def test_trace_file_records_the_opening(simulator, tmp_path):
    trace = tmp_path / "trace.txt"
    with varnox.Module(1, slot=5, trace=trace) as module:
        module.input_state
    text = trace.read_text()
    assert text.startswith("Debugging output file for PortNumber=5\n")
    assert "File opened by VARNOX_OpenDebugFile" in text
    assert text.rstrip().endswith("File closed by VARNOX_CloseDebugFile")


def test_a_failed_open_still_ends_its_trace(tmp_path, monkeypatch):
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(tmp_path))
    trace = tmp_path / "trace.txt"
    with pytest.raises(varnox.PortNotOpenError):
        varnox.Module(3, trace=trace)
    assert trace.read_text().rstrip().endswith("File closed by VARNOX_CloseDebugFile")
    with pytest.raises(varnox.TraceFileError) as caught:
        varnox.Module(3, trace=tmp_path / "no-such-directory" / "trace.txt")
    assert caught.value.code == varnox.ERROR_DEBUGFILE_OPEN


def test_device_dir_opens_without_touching_the_environment(start_simulator, monkeypatch, tmp_path):
    simulator = start_simulator(6)
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(tmp_path))
    with varnox.Module(6, device_dir=simulator.device_dir) as module:
        assert module.firmware_version == (1, 30)
    assert os.environ["VARNOX_DEVICE_DIR"] == str(tmp_path)


class WatchedLibrary:
    """The real library, with a record of which thread called it when, and
    of every call that began while another one was still running."""

    def __init__(self, real):
        self._real = real
        self._guard = threading.Lock()
        self._running = 0
        self.overlaps = 0
        self.callers = []

    def __getattr__(self, name):
        function = getattr(self._real, name)

        def call(*arguments):
            with self._guard:
                self._running += 1
                self.overlaps += self._running > 1
                self.callers.append(threading.get_ident())
            try:
                return function(*arguments)
            finally:
                with self._guard:
                    self._running -= 1

        return call


def test_two_modules_in_two_threads(start_simulator, monkeypatch, tmp_path):
    # The library shares its reply buffer between slots and takes no lock:
    # calls from two threads must never run at the same time.
    first = start_simulator(1, "--loopback")
    second = start_simulator(2, "--loopback")
    ports = tmp_path / "ports"
    ports.mkdir()
    (ports / "COM1").symlink_to(first.link)
    (ports / "COM2").symlink_to(second.link)
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(ports))
    watched = WatchedLibrary(varnox.module.lib)
    monkeypatch.setattr(varnox.module, "lib", watched)
    failures = []
    start = threading.Barrier(2)

    def drive(com, slot, values):
        try:
            with varnox.Module(com, slot) as module:
                start.wait(60)
                for value in values:
                    module.output_state = value
                    seen = (module.output_state, module.input_state, module.firmware_version)
                    if seen != (value, value, (1, 30)):
                        failures.append((com, value, seen))
        except Exception as error:  # reported below, with its thread
            failures.append((com, error))

    threads = [threading.Thread(target=drive, args=(1, 0, [v % 16 for v in range(100)])),
               threading.Thread(target=drive, args=(2, 7, [16 + v % 16 for v in range(100)]))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert watched.overlaps == 0
    # The threads did take turns, so the calls had every chance to overlap.
    switches = sum(1 for a, b in zip(watched.callers, watched.callers[1:]) if a != b)
    assert switches >= 2
