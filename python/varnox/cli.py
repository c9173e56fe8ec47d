"""The varnox command: find the module's port, name it, script it."""
from __future__ import annotations

import argparse
import datetime
import json
import os
import shlex
import signal
import stat
import sys
from typing import Callable, Dict, List, Mapping, Optional, Sequence, TextIO

from . import __version__, access, doctor, holders, ports, probe, udev
from .devicedir import default_directory, make_link, parse_com, resolve
from .errors import ModuleTimeoutError, PortNotOpenError, ProtocolError, VarnoxError
from .identify import open_settled
from .module import Module, version
from .system import SystemPaths
from .values import parse_state

# Exit statuses: scripts tell these apart.
EXIT_OK = 0
EXIT_FAILED = 1        # anything else that went wrong (a link not made, no module found by probe...)
EXIT_USAGE = 2         # a wrong command line
EXIT_CANNOT_OPEN = 3   # the port cannot be opened or used
EXIT_NO_ANSWER = 4     # the port opens, but no module answers
EXIT_WRONG_ANSWER = 5  # something answers, but not as a module does

_VERDICT_STATUS = {doctor.OK: EXIT_OK, doctor.CANNOT_OPEN: EXIT_CANNOT_OPEN,
                   doctor.NO_ANSWER: EXIT_NO_ANSWER, doctor.WRONG_ANSWER: EXIT_WRONG_ANSWER}


GET_WHAT = ("input", "output", "version", "date", "id", "number")


class Failure(Exception):
    """A failure the user gets as one line: what failed, and what to do."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


class _Signalled(Exception):
    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


class Output:
    """Text or one JSON object a line, on standard output."""

    def __init__(self, as_json: bool, stream: TextIO) -> None:
        self.as_json = as_json
        self.stream = stream

    def emit(self, obj: Dict[str, object], text: Optional[str]) -> None:
        if self.as_json:
            self.stream.write(json.dumps(obj, ensure_ascii=False) + "\n")
        elif text is not None:
            self.stream.write(text + "\n")
        self.stream.flush()


class Context:
    def __init__(self, arguments: argparse.Namespace, system: SystemPaths, environ: Mapping[str, str],
                 stdout: TextIO, stderr: TextIO) -> None:
        self.arguments = arguments
        self.system = system
        self.environ = environ
        self.out = Output(bool(getattr(arguments, "json", False)), stdout)
        self.stderr = stderr

    def note(self, text: str) -> None:
        self.stderr.write(text + "\n")
        self.stderr.flush()


def _com_argument(text: str) -> int:
    try:
        return parse_com(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _state_argument(text: str) -> int:
    try:
        return parse_state(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="varnox", description="Find, name and script VARNOX digital I/O modules on serial ports.",
        epilog="Exit status: 0 success, 1 other failure, 2 wrong command line, 3 the port cannot be "
               "opened, 4 no module answers, 5 a wrong answer; 128+N after signal N (watch).")
    parser.add_argument("--json", action="store_true", help="one JSON object per line on standard output")
    parser.add_argument("--version", action="version",
                        version="varnox %s, library %d.%02d" % ((__version__,) + version()))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    json_option = argparse.ArgumentParser(add_help=False)
    json_option.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                             help="one JSON object per line on standard output")

    commands.add_parser("ports", parents=[json_option], help="list the serial ports that could lead to a module",
                        description="Lists every serial port of the machine (USB adapters, and on-board "
                                    "ports with a UART), with its stable name, driver, USB identity, who "
                                    "holds it and whether you may open it.")
    command = commands.add_parser("probe", parents=[json_option], help="ask each free port for a module",
                                  description="Opens each free port (or each DEVICE) and asks for a module's "
                                              "identity. Never touches a held port or the console.")
    command.add_argument("devices", nargs="*", metavar="DEVICE", help="devices to ask (default: every port)")
    command = commands.add_parser("map", parents=[json_option], help="make COMn lead to a device",
                                  description="Links COMn in a device directory to DEVICE (by its "
                                              "/dev/serial/by-id name when it has one) and prints the export "
                                              "line for VARNOX_DEVICE_DIR.")
    command.add_argument("com", type=_com_argument, metavar="COMn")
    command.add_argument("device", metavar="DEVICE")
    command.add_argument("--dir", help="the device directory (default: $VARNOX_DEVICE_DIR, else ~/varnox-ports)")
    command.add_argument("--udev", action="store_true",
                         help="print a udev rule for a stable /dev/varnox/COMn name instead")
    command = commands.add_parser("doctor", parents=[json_option], help="say why COMn cannot be opened",
                                  description="Follows COMn to its device and says what stands in the way, "
                                              "or what the module answers.")
    command.add_argument("com", type=_com_argument, metavar="COMn")
    command = commands.add_parser("get", parents=[json_option], help="read a value from the module")
    command.add_argument("com", type=_com_argument, metavar="COMn")
    command.add_argument("what", choices=GET_WHAT)
    command = commands.add_parser("set", parents=[json_option], help="set the output state",
                                  description="Sets the output state to VALUE (17, 11h or 10001b) and reads "
                                              "it back.")
    command.add_argument("com", type=_com_argument, metavar="COMn")
    command.add_argument("what", choices=("output",))
    command.add_argument("value", type=_state_argument, metavar="VALUE")
    command = commands.add_parser("watch", parents=[json_option], help="print each input report until Ctrl+C",
                                  description="Switches automatic input on and prints every input report "
                                              "with its time until Ctrl+C.")
    command.add_argument("com", type=_com_argument, metavar="COMn")
    return parser


# -- ports -------------------------------------------------------------------

def _port_json(port: ports.SerialPort, found: List[holders.Holder],
               verdict: Optional[access.Access]) -> Dict[str, object]:
    usb: Optional[Dict[str, Optional[str]]] = None
    if port.usb is not None:
        usb = {"vendor": port.usb.vendor, "product": port.usb.product, "serial": port.usb.serial,
               "manufacturer": port.usb.manufacturer, "name": port.usb.name}
    return {"device": port.device, "name": port.name, "by_id": port.by_id, "driver": port.driver, "usb": usb,
            "console": port.console, "held_by": [{"pid": h.pid, "program": h.program, "how": h.how} for h in found],
            "may_open": verdict.allowed if verdict else False,
            "access_problem": None if verdict is None or verdict.allowed else verdict.advice}


def _port_text(port: ports.SerialPort, found: List[holders.Holder], verdict: Optional[access.Access]) -> str:
    head = [port.driver and "driver %s" % port.driver]
    if port.usb is not None:
        label = " ".join(part for part in (port.usb.manufacturer, port.usb.name) if part)
        head.append("USB %s:%s%s" % (port.usb.vendor, port.usb.product, " " + label if label else ""))
        head.append(port.usb.serial and "serial number %s" % port.usb.serial)
    if port.console:
        head.append("THE CONSOLE of this machine")
    lines = ["%s: %s" % (port.device, ", ".join(part for part in head if part) or "serial port")]
    if port.by_id:
        lines.append("    stable name %s" % port.by_id)
    if found:
        lines.append("    held by %s" % "; ".join(h.describe() for h in found))
    if verdict is None:
        lines.append("    no device file")
    elif verdict.allowed:
        lines.append("    you may open it" if not found else "    you may open it once it is free")
    else:
        lines.append("    you may not open it: %s" % verdict.advice)
    return "\n".join(lines)


def run_ports(ctx: Context) -> int:
    found_ports = ports.list_ports(ctx.system)
    for port in found_ports:
        found = holders.holders(ctx.system, port.device) if os.path.exists(port.device) else []
        verdict = access.check(port.device) if os.path.exists(port.device) else None
        ctx.out.emit(_port_json(port, found, verdict), _port_text(port, found, verdict))
    if not found_ports:
        ctx.note("varnox: no serial ports found: plug the adapter in, then look at the end of dmesg "
                 "for the name the kernel gave it")
    return EXIT_OK


# -- probe -------------------------------------------------------------------

def run_probe(ctx: Context) -> int:
    devices: Sequence[str] = ctx.arguments.devices
    targets = ([probe.port_for(ctx.system, device) for device in devices] if devices
               else ports.list_ports(ctx.system))
    if not targets:
        raise Failure(EXIT_FAILED, "probe: no serial ports found: plug the adapter in, or name the devices to ask")

    def progress(index: int, total: int, port: ports.SerialPort) -> None:
        ctx.note("probing %s (%d of %d)..." % (port.device, index, total))

    results = probe.probe(ctx.system, targets, progress)
    for result in results:
        if result.module is not None:
            text = "%s: %s" % (result.port.device, result.module.summary())
        elif result.outcome == probe.SKIPPED:
            text = "%s: not asked: %s" % (result.port.device, result.detail)
        else:
            text = "%s: %s" % (result.port.device, result.detail)
        ctx.out.emit(result.as_json(), text)
    if any(result.module is not None for result in results):
        return EXIT_OK
    ctx.note("varnox: probe found no module: check the module's power and cable, then run varnox ports")
    return EXIT_NO_ANSWER


# -- map ---------------------------------------------------------------------

def run_map(ctx: Context) -> int:
    com, device = ctx.arguments.com, ctx.arguments.device
    try:
        mode = os.stat(device).st_mode
    except OSError as error:
        raise Failure(EXIT_FAILED, "map COM%d: %s: %s; varnox ports lists the serial ports"
                      % (com, device, error.strerror)) from None
    if not stat.S_ISCHR(mode):
        raise Failure(EXIT_FAILED, "map COM%d: %s is no device; varnox ports lists the serial ports" % (com, device))
    if ctx.arguments.udev:
        port = probe.port_for(ctx.system, device)
        if ports.tty_name(ctx.system, device) is None:
            raise Failure(EXIT_FAILED, "map COM%d --udev: %s is no serial port the kernel lists (a pseudo-terminal?), "
                                       "so no udev rule can name it; map it without --udev" % (com, device))
        text = udev.rule(com, port)
        ctx.out.emit({"com": "COM%d" % com, "device": device, "rule": text, "device_dir": udev.LINK_DIRECTORY},
                     text.rstrip("\n"))
        return EXIT_OK
    stable = ports.by_id_name(ctx.system, device)
    target = stable or os.path.abspath(device)
    directory = os.path.abspath(os.path.expanduser(ctx.arguments.dir or default_directory(ctx.environ)))
    try:
        link = make_link(com, target, directory)
    except OSError as error:
        raise Failure(EXIT_FAILED, "map COM%d: cannot make the link in %s: %s; choose another directory with --dir"
                      % (com, directory, error)) from None
    ctx.note("COM%d: %s -> %s%s" % (com, link, target, "" if stable else
                                     " (no /dev/serial/by-id name: after a re-plug the device may get another "
                                     "name; varnox map --udev makes a stable one)"))
    ctx.out.emit({"com": "COM%d" % com, "link": link, "target": target, "device_dir": directory},
                 "export VARNOX_DEVICE_DIR=%s" % shlex.quote(directory))
    return EXIT_OK


# -- doctor ------------------------------------------------------------------

def run_doctor(ctx: Context) -> int:
    result = doctor.diagnose(ctx.arguments.com, ctx.environ, ctx.system)
    lines = ["COM%d is %s: %s" % (result.com, result.path, result.reason) if result.path
             else "COM%d: %s" % (result.com, result.reason)]
    lines += result.findings
    if result.problem:
        lines += ["problem: %s" % result.problem, "what to do: %s" % result.advice]
    ctx.out.emit(result.as_json(), "\n".join(lines))
    return _VERDICT_STATUS[result.verdict]


# -- get, set, watch ----------------------------------------------------------

def _open(com: int) -> Module:
    try:
        return open_settled(com)
    except PortNotOpenError as error:
        where = resolve(com, os.environ).path or "no device"
        raise Failure(EXIT_CANNOT_OPEN, "cannot open COM%d (%s): %s (%s); run: varnox doctor COM%d"
                      % (com, where, error.message, error.io_message, com)) from None


def _module_failure(com: int, error: VarnoxError) -> Failure:
    if isinstance(error, ModuleTimeoutError):
        return Failure(EXIT_NO_ANSWER, "COM%d: no module answers (%s; %s); check its power and cable, "
                                       "or run: varnox doctor COM%d" % (com, error.message, error.io_message, com))
    if isinstance(error, ProtocolError):
        return Failure(EXIT_WRONG_ANSWER, "COM%d: the answer is not what a module sends (%s); "
                                          "run: varnox doctor COM%d" % (com, error.message, com))
    return Failure(EXIT_CANNOT_OPEN, "COM%d: the port failed (%s; %s); is the adapter still plugged in? "
                                     "run: varnox doctor COM%d" % (com, error.message, error.io_message, com))


_GETTERS: Dict[str, Callable[[Module], object]] = {
    "input": lambda m: m.input_state,
    "output": lambda m: m.output_state,
    "version": lambda m: "%d.%02d" % m.firmware_version,
    "date": lambda m: m.firmware_date,
    "id": lambda m: m.product_id,
    "number": lambda m: m.product_number,
}


def run_get(ctx: Context) -> int:
    com, what = ctx.arguments.com, ctx.arguments.what
    with _open(com) as module:
        try:
            value = _GETTERS[what](module)
        except VarnoxError as error:
            raise _module_failure(com, error) from None
    ctx.out.emit({"com": "COM%d" % com, what: value}, str(value))
    return EXIT_OK


def run_set(ctx: Context) -> int:
    com, value = ctx.arguments.com, ctx.arguments.value
    with _open(com) as module:
        try:
            module.output_state = value
            # The module does not acknowledge a new state: asking for it back
            # tells whether a module took it.
            now = module.output_state
        except VarnoxError as error:
            raise _module_failure(com, error) from None
    if now != value:
        raise Failure(EXIT_WRONG_ANSWER, "COM%d: the module reports the output state %d after being set to %d; "
                                         "run: varnox doctor COM%d" % (com, now, value, com))
    ctx.out.emit({"com": "COM%d" % com, "output": value}, None)
    return EXIT_OK


def _raise_signal(number: int, frame: object) -> None:
    raise _Signalled(number)


def run_watch(ctx: Context) -> int:
    com = ctx.arguments.com
    device = os.path.realpath(resolve(com, os.environ).path or "")
    # SIGINT too: a shell script starts its background commands with SIGINT
    # ignored, and "until Ctrl+C" must hold there as well.
    previous = {number: signal.signal(number, _raise_signal)
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        with _open(com) as module:
            try:
                module.auto_input()
                ctx.note("watching COM%d for input reports; Ctrl+C ends" % com)
            except VarnoxError as error:
                raise _module_failure(com, error) from None
            try:
                for state in module.reports():
                    now = datetime.datetime.now().astimezone()
                    ctx.out.emit({"time": now.isoformat(timespec="milliseconds"), "com": "COM%d" % com,
                                  "input": state},
                                 "%s input %d (%02Xh)" % (now.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3], state, state))
            except ModuleTimeoutError:
                # The report poll never waits: a receive error there is a
                # port that can no longer be read (an adapter pulled out).
                raise Failure(EXIT_CANNOT_OPEN, "COM%d: the port went away (%s cannot be read); is the adapter "
                                                "unplugged? plug it in, check it with varnox ports, then watch "
                                                "again" % (com, device)) from None
            except VarnoxError as error:
                raise _module_failure(com, error) from None
        return EXIT_OK
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except _Signalled as stop:
        return 128 + stop.number
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


_COMMANDS = {"ports": run_ports, "probe": run_probe, "map": run_map, "doctor": run_doctor,
             "get": run_get, "set": run_set, "watch": run_watch}


def main(argv: Optional[Sequence[str]] = None, system: Optional[SystemPaths] = None,
         environ: Optional[Mapping[str, str]] = None, stdout: Optional[TextIO] = None,
         stderr: Optional[TextIO] = None) -> int:
    """Runs the command; returns its exit status."""
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    arguments = build_parser().parse_args(argv)
    ctx = Context(arguments, system or SystemPaths(), os.environ if environ is None else environ, stdout, stderr)
    try:
        return _COMMANDS[arguments.command](ctx)
    except Failure as failure:
        ctx.note("varnox: %s" % failure)
        return failure.status
    except VarnoxError as error:
        ctx.note("varnox: %s; run: varnox doctor" % error)
        return EXIT_FAILED
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # The reader went away (varnox watch | head): end quietly, as cat does.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE
