"""Shared fixtures: the simulator, the command, a fake machine."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

from fakesystem import FakeSystem
from simulator import Simulator

REPOSITORY = Path(__file__).resolve().parents[2]


def _simulator_binary() -> str:
    named = os.environ.get("VARNOX_SIM")
    candidates = [Path(named)] if named else [REPOSITORY / d / "simulator" / "VARNOX-Sim" for d in ("build", "build-py")]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    raise pytest.UsageError("VARNOX-Sim not found (tried %s): run scripts/python-test, which builds it, "
                            "or set VARNOX_SIM to its path" % ", ".join(map(str, candidates)))


@pytest.fixture(scope="session")
def simulator_binary() -> str:
    return _simulator_binary()


@pytest.fixture
def start_simulator(simulator_binary: str, tmp_path: Path) -> Iterator[Callable[..., Simulator]]:
    """start_simulator(com=1, *options) starts a VARNOX-Sim; all are stopped
    at the end of the test."""
    started: List[Simulator] = []

    def start(com: int = 1, *options: str) -> Simulator:
        simulator = Simulator(simulator_binary, com, tmp_path / ("sim-COM%d-%d.log" % (com, len(started))), options)
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def simulator(start_simulator: Callable[..., Simulator], monkeypatch: pytest.MonkeyPatch) -> Simulator:
    """A module as COM1, with VARNOX_DEVICE_DIR pointing at it."""
    started = start_simulator(1)
    monkeypatch.setenv("VARNOX_DEVICE_DIR", started.device_dir)
    return started


@pytest.fixture(scope="session")
def varnox_command() -> List[str]:
    """The installed console script, else python3 -m varnox."""
    script = Path(sys.executable).parent / "varnox"
    return [str(script)] if script.is_file() else [sys.executable, "-m", "varnox"]


@pytest.fixture
def run_varnox(varnox_command: List[str]) -> Callable[..., subprocess.CompletedProcess]:
    def run(*arguments: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run([*varnox_command, *arguments], capture_output=True, text=True, timeout=timeout)

    return run


@pytest.fixture
def fake_system(tmp_path: Path) -> Iterator[FakeSystem]:
    system = FakeSystem(tmp_path / "machine")
    yield system
    system.close()


def have_c_compiler() -> bool:
    return shutil.which("cc") is not None
