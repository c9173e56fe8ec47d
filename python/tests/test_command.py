"""The varnox command as a script runs it, against VARNOX-Sim: values, exit
statuses, one-line errors, watch, doctor and map."""
from __future__ import annotations

import json
import signal
import subprocess
import sys
import time

import pytest

from varnox import cli

from simulator import WAIT_SECONDS

SIM_ID = "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs"


@pytest.mark.parametrize("what, text, value", [
    ("input", "19", 19),
    ("output", "0", 0),
    ("version", "1.30", "1.30"),
    ("date", "Sep 05 2017", "Sep 05 2017"),
    ("id", SIM_ID, SIM_ID),
    ("number", "76801", 0x12C01),
])
def test_get(simulator, run_varnox, what, text, value):
    simulator.command("in 19")
    done = run_varnox("get", "COM1", what)
    assert (done.returncode, done.stdout, done.stderr) == (0, text + "\n", "")
    done = run_varnox("get", "com1", what, "--json")
    assert json.loads(done.stdout) == {"com": "COM1", what: value}


@pytest.mark.parametrize("value, state", [("17", 17), ("11h", 17), ("0x1Fh", 31), ("10001b", 17), ("0", 0)])
def test_set_takes_the_prompt_forms(simulator, run_varnox, value, state):
    done = run_varnox("set", "COM1", "output", value)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert simulator.output_state() == state


@pytest.mark.parametrize("value", ["32", "20h", "-1", "abc", "1FH", "12b"])
def test_set_refuses_other_values(simulator, run_varnox, value):
    simulator.command("fault silence")  # nothing must be asked for the line to be used
    done = run_varnox("set", "COM1", "output", value)
    assert done.returncode == cli.EXIT_USAGE
    assert "17, 11h or 10001b" in done.stderr or "0..31" in done.stderr


@pytest.mark.parametrize("fault, status, words", [
    ("silence", cli.EXIT_NO_ANSWER, "no module answers"),
    ("close-line", cli.EXIT_NO_ANSWER, "no module answers"),
    ("wrong-letter", cli.EXIT_WRONG_ANSWER, "the answer is not what a module sends"),
])
@pytest.mark.parametrize("command", [("get", "COM1", "input"), ("set", "COM1", "output", "3")])
def test_exit_status_tells_a_silent_module_from_a_wrong_one(simulator, run_varnox, fault, status, words, command):
    simulator.command("fault %s" % fault)
    done = run_varnox(*command)
    assert done.returncode == status
    assert done.stdout == ""
    assert done.stderr.startswith("varnox: COM1: %s" % words) and done.stderr.count("\n") == 1
    assert "varnox doctor COM1" in done.stderr


def test_a_port_that_cannot_be_opened(run_varnox, tmp_path, monkeypatch):
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(tmp_path))
    done = run_varnox("get", "COM7", "input")
    assert done.returncode == cli.EXIT_CANNOT_OPEN
    assert done.stderr == ("varnox: cannot open COM7 (%s/COM7): Error opening the port (Cannot open the port); "
                           "run: varnox doctor COM7\n" % tmp_path)


def test_wrong_command_lines(run_varnox):
    for arguments in (("get", "COMX", "input"), ("get", "COM1", "colour"), ("frobnicate",), ()):
        assert run_varnox(*arguments).returncode == cli.EXIT_USAGE


def test_module_form_runs_the_same_command(simulator):
    done = subprocess.run([sys.executable, "-m", "varnox", "get", "COM1", "version"], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "1.30\n")


def _start_watch(varnox_command, *extra):
    return subprocess.Popen([*varnox_command, "watch", "COM1", *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _wait_for_start(watch):
    # The line on standard error comes once automatic input is switched on.
    line = watch.stderr.readline()
    assert line.startswith("watching COM1"), line


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_watch_prints_each_report_until_stopped(simulator, varnox_command, stop, status):
    watch = _start_watch(varnox_command, "--json")
    try:
        _wait_for_start(watch)
        # A query through the module would need the port, which watch holds:
        # wait for the simulator to have seen automatic input switched on.
        _wait_for_automatic_input(simulator)
        reports = []
        for state in (4, 9):
            simulator.command("in %d" % state)
            reports.append(json.loads(watch.stdout.readline()))
        watch.send_signal(stop)
        assert watch.wait(WAIT_SECONDS) == status
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    assert [(r["com"], r["input"]) for r in reports] == [("COM1", 4), ("COM1", 9)]
    assert all("T" in r["time"] for r in reports)
    # The port is free again.
    assert subprocess.run([*varnox_command, "get", "COM1", "input"], capture_output=True, timeout=60).returncode == 0


def _wait_for_automatic_input(simulator):
    for _ in range(int(WAIT_SECONDS / 0.1)):
        if "automatic input on" in simulator.command("status", answer_lines=4)[0]:
            return
        time.sleep(0.1)
    raise AssertionError("automatic input was never switched on")


def test_watch_text_lines_and_a_vanishing_line(simulator, varnox_command):
    watch = _start_watch(varnox_command)
    try:
        _wait_for_start(watch)
        _wait_for_automatic_input(simulator)
        simulator.command("in 1fh")
        line = watch.stdout.readline()
        simulator.command("fault close-line")
        simulator.command("in 2")
        assert watch.wait(WAIT_SECONDS) == cli.EXIT_CANNOT_OPEN
        error = watch.stderr.read()
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    assert line.endswith(" input 31 (1Fh)\n")
    assert error.startswith("varnox: COM1: the port went away (%s cannot be read)" % simulator.pty)
    assert error.count("\n") == 1
