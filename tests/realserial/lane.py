#!/usr/bin/env python3
"""Runs the library's checks on real Linux serial drivers inside a QEMU guest.

The guest has, besides its console on ttyS0:
  ttyS1  a 16550 UART whose far end is a VARNOX-Sim (COM2 by default mapping)
  ttyS2  a 16550 UART whose far end echoes every byte
  two FTDI USB serial adapters (serial numbers VNXLANE-SIM and VNXLANE-ECHO)
         with a VARNOX-Sim and an echo at their far ends.
Each far end is a pseudo-terminal on this host: QEMU hands the guest's line
setting and bytes to it. The guest's checks ask on the console for the
adapter to be pulled out and plugged back in; this runner does that through
QEMU's machine protocol. At the end it checks what the simulators received
and prints "N passed, M failed".

Usage: lane.py --build DIR --kernel-dir DIR --work DIR [--timeout SECONDS]
"""

import argparse
import glob
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import initramfs  # noqa: E402
from qmp import Qmp, QmpError  # noqa: E402

MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
# Kept equal to the guest checks' expectations.
MODULE_ID = "VNX lane module"
MODULE_PRODUCT = "00C0FFEE"
USB_SIM = {"driver": "usb-serial", "id": "usb-sim", "chardev": "usbsim", "bus": "xhci.0",
           "port": "1", "serial": "VNXLANE-SIM"}

HERE = os.path.dirname(os.path.abspath(__file__))


def say(text):
    print(text, flush=True)


class LaneError(RuntimeError):
    pass


def kernel_files(kernel_dir):
    kernels = glob.glob(os.path.join(kernel_dir, "boot", "vmlinuz-*"))
    if len(kernels) != 1:
        raise LaneError("expected one boot/vmlinuz-* in %s, found %d" % (kernel_dir, len(kernels)))
    modules = {}
    for name in MODULES:
        found = glob.glob(os.path.join(kernel_dir, "lib", "modules", "*", "kernel", "drivers",
                                       "usb", "**", name + ".ko"), recursive=True)
        if len(found) != 1:
            raise LaneError("module %s.ko not found under %s" % (name, kernel_dir))
        modules[name] = found[0]
    return kernels[0], modules


def build_initramfs(build, modules, path):
    programs = {
        "VARNOX-Test": os.path.join(build, "testprog", "VARNOX-Test"),
        "varnox_realserial_checks": os.path.join(build, "tests", "realserial",
                                                 "varnox_realserial_checks"),
    }
    library = os.path.join(build, "device", "libVARNOX.so.1")
    for file in list(programs.values()) + [library, "/bin/busybox"]:
        if not os.path.isfile(file):
            raise LaneError("%s is missing" % file)
    archive = initramfs.Archive()
    for d in ["proc", "sys", "dev", "tmp", "run", "root"]:
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    archive.copy("/bin/busybox", "bin/busybox", 0o755)
    archive.copy(os.path.join(HERE, "guest", "init"), "init", 0o755)
    for name, module in modules.items():
        archive.copy(module, "lib/lane-modules/%s.ko" % name, 0o644)
    for name, program in programs.items():
        archive.copy(program, "opt/varnox/bin/" + name, 0o755)
    archive.copy(library, "opt/varnox/lib/libVARNOX.so.1", 0o755)
    libraries = initramfs.shared_libraries(list(programs.values()))
    for name, real in sorted(libraries.items()):
        if name == "libVARNOX.so.1":
            continue
        # Under the name the loader asks for, in the directory it looks in.
        target = real if os.path.basename(real) == name else os.path.join(os.path.dirname(real), name)
        archive.copy(real, target, 0o755)
    archive.write(path)


class Simulator:
    """A VARNOX-Sim whose pseudo-terminal becomes a guest port's far end."""

    def __init__(self, build, com, log):
        self.log = log
        if os.path.exists(log):
            os.unlink(log)
        program = os.path.join(build, "simulator", "VARNOX-Sim")
        self.process = subprocess.Popen(
            [program, "--com", str(com), "--loopback", "--id", MODULE_ID,
             "--product", MODULE_PRODUCT, "--log", log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        self.slave = None
        while self.slave is None:
            if time.monotonic() > deadline:
                raise LaneError("VARNOX-Sim did not say it was ready")
            line = self.process.stdout.readline()
            if not line:
                raise LaneError("VARNOX-Sim ended at start (status %s)" % self.process.wait())
            match = re.search(r"VARNOX-Sim ready: COM\d+ is \S+ -> (\S+?);", line)
            if match:
                self.slave = match.group(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()

    def frames(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Echo:
    """A pseudo-terminal that sends back every byte it receives."""

    def __init__(self):
        self.master, self.slave_fd = os.openpty()
        tty.setraw(self.slave_fd)
        self.slave = os.ttyname(self.slave_fd)
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                time.sleep(0.05)  # no reader on the far end at this moment
                continue
            self.count += len(data)
            os.write(self.master, data)

    def stop(self):
        self._stop = True
        self._thread.join(timeout=2)
        os.close(self.master)
        os.close(self.slave_fd)


def qemu_command(kernel, initrd, qmp_socket, sims, echoes):
    return [
        "qemu-system-x86_64", "-M", "q35", "-nodefaults", "-m", "256", "-display", "none",
        "-no-reboot", "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyS0 quiet panic=-1",
        "-chardev", "stdio,id=con,signal=off",
        "-device", "isa-serial,chardev=con,index=0",
        "-chardev", "serial,id=uartsim,path=" + sims["uart"].slave,
        "-device", "isa-serial,chardev=uartsim,index=1",
        "-chardev", "serial,id=uartecho,path=" + echoes["uart"].slave,
        # ttyS2's usual IRQ 4 is the console's: give it one of its own.
        "-device", "isa-serial,chardev=uartecho,index=2,irq=5",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", "serial,id=usbsim,path=" + sims["usb"].slave,
        "-device", ",".join("%s=%s" % (k, v) if k != "driver" else v for k, v in USB_SIM.items()),
        "-chardev", "serial,id=usbecho,path=" + echoes["usb"].slave,
        "-device", "usb-serial,id=usb-echo,chardev=usbecho,bus=xhci.0,port=2,serial=VNXLANE-ECHO",
        "-qmp", "unix:%s,server=on,wait=off" % qmp_socket,
    ]


class Results:
    def __init__(self):
        self.passed = []
        self.failed = []

    def check(self, name, ok, detail=""):
        (self.passed if ok else self.failed).append(name)
        say("%s %s%s" % ("ok    " if ok else "FAILED", name, (": " + detail) if detail and not ok else ""))


def answer_request(qmp, request):
    """Carries out a guest's request; returns None or the reason it failed."""
    try:
        if request == "unplug usb-sim":
            qmp.command("device_del", id="usb-sim")
            qmp.wait_event("DEVICE_DELETED", {"device": "usb-sim"}, timeout=120)
        elif request == "replug usb-sim":
            arguments = dict(USB_SIM)
            qmp.command("device_add", **arguments)
        else:
            return "unknown request"
    except QmpError as e:
        return str(e)
    return None


FAILED_LINE = re.compile(r"^\[  FAILED  \] (\S+?)(, where .*)? \(\d+ ms\)$")
OK_LINE = re.compile(r"^\[       OK \] (\S+) \(\d+ ms\)$")


def run_guest(command, qmp_socket, guest_log, timeout, results):
    """Boots the guest and follows its console; returns its checks' exit status."""
    exit_status = None
    started = time.monotonic()
    with open(guest_log, "w") as log:
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        qmp = None
        try:
            qmp = Qmp(qmp_socket)
            pending = b""
            while True:
                left = timeout - (time.monotonic() - started)
                if left <= 0:
                    raise LaneError("the guest did not finish within %d s (its console: %s)"
                                    % (timeout, guest_log))
                ready, _, _ = select.select([qemu.stdout], [], [], min(left, 5))
                if not ready:
                    continue
                chunk = os.read(qemu.stdout.fileno(), 65536)
                if not chunk:
                    break
                pending += chunk
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode(errors="replace").rstrip("\r")
                    log.write(line + "\n")
                    log.flush()
                    say("guest| " + line)
                    if line.startswith("@@lane ask "):
                        request = line[len("@@lane ask "):]
                        why = answer_request(qmp, request)
                        reply = ("@@lane done %s\n" % request if why is None
                                 else "@@lane fail %s: %s\n" % (request, why))
                        say("host | " + reply.strip())
                        qemu.stdin.write(reply.encode())
                        qemu.stdin.flush()
                    elif line.startswith("@@lane exit "):
                        exit_status = int(line.split()[-1])
                    elif line.startswith("@@lane fail "):
                        results.check("guest set-up (" + line[len("@@lane fail "):] + ")", False)
                    else:
                        ok = OK_LINE.match(line)
                        bad = FAILED_LINE.match(line)
                        if ok:
                            results.passed.append(ok.group(1))
                        elif bad:
                            results.failed.append(bad.group(1))
            qemu.wait(timeout=60)
        finally:
            if qmp is not None:
                qmp.close()
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    return exit_status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--kernel-dir", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=900)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    results = Results()
    sims, echoes = {}, {}
    try:
        kernel, modules = kernel_files(args.kernel_dir)
        initrd = os.path.join(args.work, "initrd.gz")
        say("==> initramfs: busybox, the USB serial drivers, the project's programs -> " + initrd)
        build_initramfs(args.build, modules, initrd)
        say("    %.1f MB" % (os.path.getsize(initrd) / 1e6))

        say("==> far ends: a simulator and an echo for each port kind")
        sims["uart"] = Simulator(args.build, 2, os.path.join(args.work, "sim-16550.log"))
        sims["usb"] = Simulator(args.build, 5, os.path.join(args.work, "sim-usb.log"))
        echoes["uart"] = Echo()
        echoes["usb"] = Echo()

        qmp_socket = os.path.join(args.work, "qmp.sock")
        if os.path.exists(qmp_socket):
            os.unlink(qmp_socket)
        command = qemu_command(kernel, initrd, qmp_socket, sims, echoes)
        say("==> boot the guest (software emulation; the checks' output follows)")
        started = time.monotonic()
        status = run_guest(command, qmp_socket, os.path.join(args.work, "guest.log"),
                           args.timeout, results)
        say("==> the guest ran for %.0f s" % (time.monotonic() - started))
        results.check("the guest's checks ran to the end", status is not None,
                      "no exit status from the guest: it crashed or hung (see %s)"
                      % os.path.join(args.work, "guest.log"))
        results.check("the guest's checks exit 0", status == 0, "exit status %s" % status)

        say("==> what the far ends received")
        for kind, sim in sorted(sims.items()):
            frames = sim.frames()
            answering = "line: 9600 baud, 8 data bits, 1 stop bit, raw; answering" in frames
            results.check("the %s simulator saw its line set to 9600 8 bits raw" % kind, answering,
                          "see " + sim.log)
            for letter in "VDPNiIO":
                results.check("the %s simulator received %s frames" % (kind, letter),
                              re.search(r"<< %s" % letter, frames) is not None, "see " + sim.log)
        for kind, echo in sorted(echoes.items()):
            results.check("the %s echo received all 256 byte values" % kind, echo.count >= 256,
                          "%d bytes" % echo.count)
    except (LaneError, QmpError, OSError) as e:
        results.check("the lane itself", False, str(e))
    finally:
        for sim in sims.values():
            sim.stop()
        for echo in echoes.values():
            echo.stop()
    for name in results.failed:
        say("failed: " + name)
    say("%d passed, %d failed" % (len(results.passed), len(results.failed)))
    return 0 if not results.failed and results.passed else 1


if __name__ == "__main__":
    sys.exit(main())
