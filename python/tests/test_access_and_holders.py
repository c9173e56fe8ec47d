"""Who may open a port, who holds it, and the numbers and names the command
takes."""
from __future__ import annotations

import os
import stat

import pytest

import varnox
from varnox import holders
from varnox.access import Identity, judge
from varnox.devicedir import parse_com
from varnox.system import SystemPaths
from varnox.values import parse_state

DIALOUT = 20
ALICE = Identity(uid=1000, user="alice", session_gids=frozenset({1000}), member_gids=frozenset({1000}))
ALICE_JOINED = Identity(uid=1000, user="alice", session_gids=frozenset({1000}), member_gids=frozenset({1000, DIALOUT}))
ALICE_IN_DIALOUT = Identity(uid=1000, user="alice", session_gids=frozenset({1000, DIALOUT}),
                            member_gids=frozenset({1000, DIALOUT}))
ROOT = Identity(uid=0, user="root", session_gids=frozenset({0}), member_gids=frozenset({0}))
CHAR = stat.S_IFCHR


@pytest.mark.parametrize("mode, owner, who, allowed, advice", [
    (0o660, 0, ALICE_IN_DIALOUT, True, None),
    (0o660, 0, ALICE, False, "join the group dialout (sudo usermod -aG dialout alice), then log out and in again"),
    (0o660, 0, ALICE_JOINED, False, "alice is in the group dialout, but this login session started before"),
    (0o600, 1000, ALICE, True, None),
    (0o600, 0, ALICE_IN_DIALOUT, False, "only its owner may use it"),
    (0o640, 0, ALICE_IN_DIALOUT, False, "only its owner may use it"),
    (0o666, 0, ALICE, True, None),
    (0o600, 0, ROOT, True, None),
])
def test_permission_advice(mode, owner, who, allowed, advice):
    verdict = judge(CHAR | mode, owner, DIALOUT, "dialout", who)
    assert verdict.allowed == allowed
    if advice is None:
        assert verdict.problem is None
    else:
        assert advice in verdict.advice
        assert verdict.problem.startswith("alice may not read and write it (owner ")


@pytest.mark.parametrize("device, name", [
    ("/dev/ttyUSB0", "LCK..ttyUSB0"),
    ("/dev/pts/3", "LCK..pts_3"),
    ("/tmp/dir/tty", "LCK..tmp_dir_tty"),
])
def test_lock_file_names(device, name):
    assert holders.lock_file_name(device) == name


@pytest.mark.parametrize("content, held", [
    (b"%10d\n", True),          # the text form the library and serial programs write
    (b"%d\n", True),
    ("binary", True),           # four bytes, from old programs
    (b"%10d\n" % 0x7FFFFFF0, False),  # a process that no longer exists
    (b"garbage\n", False),
])
def test_lock_files(fake_system, content, held):
    owner = fake_system.idle_process()
    fake_system.node("ttyUSB0")
    fake_system.lock_file("ttyUSB0", owner.pid.to_bytes(4, "little") if content == "binary"
                          else content % owner.pid if b"%" in content else content)
    found = holders.lock_holder(fake_system.paths, fake_system.paths.dev_path("ttyUSB0"))
    assert found == (holders.Holder(owner.pid, "sleep", "lock file") if held else None)


def test_a_port_held_by_this_library_is_found_by_its_lock_and_by_proc(simulator):
    real = SystemPaths()
    assert holders.holders(real, simulator.pty) == []  # the simulator holds only the far side
    with varnox.Module(1):
        found = holders.holders(real, simulator.pty)
    pid = os.getpid()
    if os.access(real.lock, os.W_OK):
        assert [(h.pid, h.how) for h in found] == [(pid, "lock file")]
    else:
        assert [(h.pid, h.how) for h in found] == [(pid, "open")]
    assert holders.holders(real, simulator.pty) == []


@pytest.mark.parametrize("text, value", [
    ("17", 17), ("0", 0), ("31", 31), ("11h", 17), ("1Fh", 31), ("1fh", 31), ("0x1Fh", 31), ("10001b", 17),
    ("1Bh", 27), ("0b", 0),
])
def test_state_forms(text, value):
    assert parse_state(text) == value


@pytest.mark.parametrize("text", ["", "32", "20h", "1FH", "h", "b", "1Fb", "12 ", "-1", "0x10", "1.5", "１"])
def test_state_refused(text):
    with pytest.raises(ValueError):
        parse_state(text)


@pytest.mark.parametrize("text, com", [("COM1", 1), ("com12", 12), ("3", 3), ("COM65535", 65535), ("COM0", 0)])
def test_com_names(text, com):
    assert parse_com(text) == com


@pytest.mark.parametrize("text", ["COM", "COM65536", "LPT1", "/dev/ttyUSB0", "COM-1"])
def test_com_names_refused(text):
    with pytest.raises(ValueError):
        parse_com(text)
