"""varnox doctor: why COMn cannot be opened, in words a user can act on."""
from __future__ import annotations

import io
import json
import os

import pytest

from varnox import cli

from fakesystem import sleeper


def _prepare(case, simulator, ports):
    """Makes COM5 in the device directory `ports` what the case needs."""
    link = ports / "COM5"
    if case == "missing":
        return None
    if case == "dangling":
        link.symlink_to(ports / "ttyUSB9")
    elif case == "regular file":
        link.write_text("not a device\n")
    elif case == "no tty":
        link.symlink_to("/dev/null")
    else:
        link.symlink_to(simulator.pty)
        if case == "held":
            with open(simulator.pty, "rb") as device:
                return sleeper(device)
        if case != "answers":
            simulator.command("fault %s" % case)
    return None


@pytest.mark.parametrize("case, status, problem, advice", [
    ("answers", cli.EXIT_OK, None, None),
    ("missing", cli.EXIT_CANNOT_OPEN, "there is no {ports}/COM5", "varnox map COM5 DEVICE"),
    ("dangling", cli.EXIT_CANNOT_OPEN, "{ports}/COM5 leads to {ports}/ttyUSB9, which does not exist", "unplugged"),
    ("regular file", cli.EXIT_CANNOT_OPEN, "{ports}/COM5 is no device but a regular file", "varnox map COM5"),
    ("no tty", cli.EXIT_CANNOT_OPEN, "/dev/null is not a tty", "varnox map COM5"),
    ("held", cli.EXIT_CANNOT_OPEN, "{pty} is held by PID {pid} (sleep), which has it open", "end that program"),
    ("silence", cli.EXIT_NO_ANSWER, "COM5 opens, but no module answers", "varnox probe"),
    ("wrong-letter", cli.EXIT_WRONG_ANSWER, "COM5 opens, but what answers is no module of this kind",
     "not another device"),
])
def test_doctor_follows_com_to_its_device(start_simulator, run_varnox, tmp_path, monkeypatch,
                                          case, status, problem, advice):
    simulator = start_simulator(5)
    ports = tmp_path / "ports"
    ports.mkdir()
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(ports))
    holder = _prepare(case, simulator, ports)
    try:
        done = run_varnox("doctor", "COM5")
        as_json = run_varnox("doctor", "COM5", "--json")
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
    assert done.returncode == as_json.returncode == status, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "COM5 is %s/COM5: VARNOX_DEVICE_DIR=%s, so COMn is the file COMn there" % (ports, ports)
    report = json.loads(as_json.stdout)
    if problem is None:
        assert lines[-1] == ("the module answers: VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs, "
                             "firmware 1.30 (Sep 05 2017), product number 76801")
        assert report["verdict"] == "ok" and report["module"]["firmware_version"] == "1.30"
        return
    expected = problem.format(ports=ports, pty=simulator.pty, pid=holder.pid if holder else 0)
    assert lines[-2].startswith("problem: " + expected)
    assert lines[-1].startswith("what to do: ") and advice in lines[-1]
    assert report["problem"].startswith(expected) and report["module"] is None


@pytest.mark.parametrize("com, problem, advice", [
    (1, "ttyS0 is the console of this machine", "connect the module to another port"),
    (3, "ttyS2 has no serial port behind it", "varnox ports"),
    (4, "this machine has no {dev}/ttyS3", "varnox map COM4 DEVICE"),
    (0, "COM0 names no device", "COM1 or higher"),
])
def test_doctor_without_a_device_directory(fake_system, com, problem, advice):
    # COMn is then /dev/ttyS<n-1>; the machine's console must never be opened.
    fake_system.uart("ttyS0", 4)
    fake_system.uart("ttyS1", 4)
    fake_system.uart("ttyS2", 0)
    fake_system.console("ttyS0")
    out = io.StringIO()
    status = cli.main(["doctor", "COM%d" % com], system=fake_system.paths, environ={}, stdout=out, stderr=io.StringIO())
    lines = out.getvalue().splitlines()
    assert status == cli.EXIT_CANNOT_OPEN
    assert lines[-2].startswith("problem: " + problem.format(dev=fake_system.dev))
    assert advice in lines[-1]
    if com:
        assert lines[0].startswith("COM%d is %s/ttyS%d: VARNOX_DEVICE_DIR is not set" % (com, fake_system.dev, com - 1))
    assert fake_system.written("ttyS0") == b""


def test_map_then_use_the_name(start_simulator, run_varnox, tmp_path, monkeypatch):
    simulator = start_simulator(1)
    monkeypatch.delenv("VARNOX_DEVICE_DIR", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    done = run_varnox("map", "COM8", simulator.pty)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "export VARNOX_DEVICE_DIR=%s\n" % (tmp_path / "varnox-ports")
    monkeypatch.setenv("VARNOX_DEVICE_DIR", str(tmp_path / "varnox-ports"))
    assert run_varnox("get", "COM8", "version").stdout == "1.30\n"
    # Mapping again replaces the link; a file that is no link is left alone.
    assert run_varnox("map", "COM8", "/dev/null").returncode == 0
    assert os.readlink(tmp_path / "varnox-ports" / "COM8") == "/dev/null"
    (tmp_path / "varnox-ports" / "COM9").write_text("mine\n")
    done = run_varnox("map", "COM9", simulator.pty)
    assert done.returncode == cli.EXIT_FAILED and "no symbolic link" in done.stderr
    assert (tmp_path / "varnox-ports" / "COM9").read_text() == "mine\n"
    done = run_varnox("map", "COM9", str(tmp_path / "no-such-device"))
    assert done.returncode == cli.EXIT_FAILED and "varnox ports" in done.stderr
