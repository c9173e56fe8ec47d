"""The README's Python example runs as printed."""
from __future__ import annotations

import re
import subprocess
import sys

from conftest import REPOSITORY


def _example() -> str:
    section = REPOSITORY.joinpath("README.md").read_text().split("## From Python", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"\n((?:    .*\n|\n)*?    import varnox\n(?:    .*\n|\n)*)", section).group(1)
    return "\n".join(line[4:] for line in block.rstrip().splitlines())


def test_readme_example(simulator):
    done = subprocess.run([sys.executable, "-c", _example()], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "VARNOX-Sim simulated I/O module, 5 inputs, 5 outputs (1, 30)\ninputs: 0\n"
    assert simulator.output_state() == 17
