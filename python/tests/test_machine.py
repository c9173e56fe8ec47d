"""varnox ports, probe and map --udev on a machine made of files: the sysfs
tree as the kernel lays it out, pseudo-terminals as the adapters."""
from __future__ import annotations

import io
import json
import os

import pytest

from varnox import cli, ports


def run(system, *arguments, environ=None):
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(list(arguments), system=system.paths, environ=environ or {}, stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def machine(fake_system):
    """An FTDI adapter with a serial number, a CDC-ACM device, the console on
    ttyS0, a real UART on ttyS1 and a placeholder ttyS2 without one, and a
    virtual console."""
    fake_system.usb_serial("ttyUSB0", "0403", "6001", "A10K2ZQ7", "ftdi_sio")
    fake_system.by_id("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K2ZQ7-if00-port0")
    fake_system.usb_serial("ttyACM0", "2341", "0043", None, "cdc_acm", kernel_name="1-3",
                           manufacturer="Arduino", product_name="Uno", acm=True)
    fake_system.uart("ttyS0", 4)
    fake_system.uart("ttyS1", 4, glue=False)
    fake_system.uart("ttyS2", 0)
    fake_system.virtual_console("tty1")
    fake_system.console("tty0", "ttyS0")
    return fake_system


def test_ports_lists_the_lines_with_hardware(machine):
    listed = ports.list_ports(machine.paths)
    assert [port.name for port in listed] == ["ttyACM0", "ttyS0", "ttyS1", "ttyUSB0"]
    by_name = {port.name: port for port in listed}
    usb = by_name["ttyUSB0"]
    assert (usb.driver, usb.usb.vendor, usb.usb.product, usb.usb.serial) == ("ftdi_sio", "0403", "6001", "A10K2ZQ7")
    assert usb.by_id == os.path.join(machine.dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_A10K2ZQ7-if00-port0")
    assert usb.device == os.path.join(machine.dev, "ttyUSB0")
    acm = by_name["ttyACM0"]
    assert (acm.driver, acm.usb.serial, acm.usb.kernel_name, acm.by_id) == ("cdc_acm", None, "1-3", None)
    # The UART's own driver, not the serial-base glue in between.
    assert by_name["ttyS0"].driver == by_name["ttyS1"].driver == "serial"
    assert [port.name for port in listed if port.console] == ["ttyS0"]


def test_ports_says_who_holds_a_port_and_who_may_open_it(machine):
    holder = machine.hold("ttyS1")
    locker = machine.idle_process()
    machine.lock_file("ttyACM0", b"%10d\n" % locker.pid)
    status, out, err = run(machine, "ports", "--json")
    assert status == 0 and err == ""
    found = {entry["name"]: entry for entry in map(json.loads, out.splitlines())}
    assert found["ttyS1"]["held_by"] == [{"pid": holder.pid, "program": "sleep", "how": "open"}]
    assert found["ttyACM0"]["held_by"] == [{"pid": locker.pid, "program": "sleep", "how": "lock file"}]
    assert found["ttyUSB0"]["held_by"] == [] and found["ttyUSB0"]["may_open"] is True
    assert found["ttyUSB0"]["usb"]["serial"] == "A10K2ZQ7" and found["ttyS0"]["console"] is True

    status, out, _ = run(machine, "ports")
    assert "held by PID %d (sleep), which has it open" % holder.pid in out
    assert "THE CONSOLE" in out.split(machine.paths.dev_path("ttyS0") + ":")[1].splitlines()[0]


def test_probe_finds_the_module_and_leaves_console_and_held_ports_alone(machine, start_simulator):
    simulator = start_simulator(1)
    machine.usb_serial("ttyUSB1", "0403", "6015", "DN0ABCDE", "ftdi_sio", kernel_name="1-4")
    os.unlink(machine.paths.dev_path("ttyUSB1"))
    os.symlink(simulator.pty, machine.paths.dev_path("ttyUSB1"))
    machine.hold("ttyS1")
    status, out, err = run(machine, "probe", "--json")
    assert status == 0, err
    results = {os.path.basename(entry["device"]): entry for entry in map(json.loads, out.splitlines())}
    assert results["ttyUSB1"]["outcome"] == "module"
    assert results["ttyUSB1"]["module"] == {"firmware_version": "1.30", "firmware_date": "Sep 05 2017",
                                            "product_id": "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs",
                                            "product_number": 0x12C01}
    assert results["ttyS0"] == {**results["ttyS0"], "outcome": "skipped", "detail": "the console of this machine"}
    assert results["ttyS1"]["outcome"] == "skipped" and results["ttyS1"]["detail"].startswith("held by PID")
    assert results["ttyUSB0"]["outcome"] == results["ttyACM0"]["outcome"] == "no answer"
    # Progress for each port, on standard error.
    assert err.count("probing ") == 5
    assert machine.written("ttyS0") == b"" and machine.written("ttyS1") == b""
    # The free ports without a module were asked (for the firmware version).
    assert machine.written("ttyUSB0").startswith(b"V\r")


def test_probe_without_a_module_anywhere(machine):
    status, out, err = run(machine, "probe", machine.paths.dev_path("ttyACM0"))
    assert status == cli.EXIT_NO_ANSWER
    assert out == "%s: no module answers\n" % machine.paths.dev_path("ttyACM0")
    assert "found no module" in err


@pytest.mark.parametrize("device, match, recognised", [
    ("ttyUSB0", 'ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A10K2ZQ7"', "serial number A10K2ZQ7"),
    ("ttyACM0", 'KERNELS=="1-3"', "USB socket"),
    ("ttyS1", 'KERNEL=="ttyS1"', "kernel name ttyS1"),
])
def test_udev_rules(machine, device, match, recognised):
    status, out, err = run(machine, "map", "COM3", machine.paths.dev_path(device), "--udev")
    assert status == 0, err
    rule = [line for line in out.splitlines() if not line.startswith("#")]
    assert rule == ['SUBSYSTEM=="tty", %s, SYMLINK+="varnox/COM3", ENV{ID_MM_DEVICE_IGNORE}="1"' % match]
    assert recognised in out and "export VARNOX_DEVICE_DIR=/dev/varnox" in out


def test_udev_rule_needs_a_port_the_kernel_lists(machine, tmp_path):
    _, pty = machine.pty()
    status, _, err = run(machine, "map", "COM3", pty, "--udev")
    assert status == cli.EXIT_FAILED
    assert "no udev rule can name it" in err and err.count("\n") == 1


def test_map_prefers_the_stable_name(machine, tmp_path):
    directory = tmp_path / "my ports"
    status, out, err = run(machine, "map", "COM2", machine.paths.dev_path("ttyUSB0"), "--dir", str(directory))
    assert status == 0, err
    assert out == "export VARNOX_DEVICE_DIR='%s'\n" % directory
    assert os.readlink(directory / "COM2") == os.path.join(machine.dev, "serial", "by-id",
                                                           "usb-FTDI_FT232R_USB_UART_A10K2ZQ7-if00-port0")
    # Without a stable name, the device itself, with a word on what that means.
    status, out, err = run(machine, "map", "COM2", machine.paths.dev_path("ttyACM0"), "--dir", str(directory), "--json")
    assert status == 0
    assert json.loads(out) == {"com": "COM2", "link": str(directory / "COM2"),
                               "target": machine.paths.dev_path("ttyACM0"), "device_dir": str(directory)}
    assert os.readlink(directory / "COM2") == machine.paths.dev_path("ttyACM0")
    assert "re-plug" in err
