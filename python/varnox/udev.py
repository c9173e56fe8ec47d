"""A udev rule that gives an adapter a stable /dev/varnox/COMn name."""
from __future__ import annotations

from .ports import SerialPort

RULES_FILE = "/etc/udev/rules.d/60-varnox.rules"
LINK_DIRECTORY = "/dev/varnox"


def _quote(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"')


def rule(com: int, port: SerialPort) -> str:
    """The rule text, with comments that say where it goes and how to use it."""
    link = "varnox/COM%d" % com
    if port.usb is not None and port.usb.serial:
        match = 'SUBSYSTEM=="tty", ATTRS{idVendor}=="%s", ATTRS{idProduct}=="%s", ATTRS{serial}=="%s"' % (
            _quote(port.usb.vendor), _quote(port.usb.product), _quote(port.usb.serial))
        recognised = "by its serial number %s" % port.usb.serial
    elif port.usb is not None:
        # Without a serial number two adapters of a kind look alike; the USB
        # socket still tells them apart.
        match = 'SUBSYSTEM=="tty", KERNELS=="%s"' % _quote(port.usb.kernel_name)
        recognised = ("by the USB socket it is plugged into (%s), as it has no serial number: "
                      "plug it into the same socket again" % port.usb.kernel_name)
    else:
        match = 'SUBSYSTEM=="tty", KERNEL=="%s"' % _quote(port.name)
        recognised = "by its kernel name %s (a built-in port keeps it)" % port.name
    return "\n".join([
        "# COM%d for %s, recognised %s." % (com, port.device, recognised),
        "# Save as %s, then run: sudo udevadm control --reload && sudo udevadm trigger" % RULES_FILE,
        "# and use it with: export VARNOX_DEVICE_DIR=%s" % LINK_DIRECTORY,
        # ModemManager would probe the port with modem commands; the
        # permissions stay Debian's for serial ports (group dialout).
        '%s, SYMLINK+="%s", ENV{ID_MM_DEVICE_IGNORE}="1"' % (match, link),
        "",
    ])
