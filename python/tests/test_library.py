"""Where the package finds the library, what it checks, and how it declares
the library's functions and codes."""
from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import varnox
from varnox import _library

from conftest import REPOSITORY, have_c_compiler

HEADER = REPOSITORY / "device" / "VARNOX.h"
PACKAGE = Path(varnox.__file__).resolve().parent
LIBRARY = Path(varnox.library_path)


def _load_in_child(site: Path, environ: dict, cwd: Path) -> subprocess.CompletedProcess:
    code = "import sys; sys.path.insert(0, %r); import varnox; print(varnox.library_path)" % str(site)
    env = {key: value for key, value in os.environ.items() if key not in ("VARNOX_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(environ)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd, timeout=60)


def _copy_package(where: Path) -> Path:
    shutil.copytree(PACKAGE, where / "varnox", ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    return where


def _library_copy(directory: Path, source: Path = LIBRARY) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copy(source, directory / "libVARNOX.so.1")
    return directory / "libVARNOX.so.1"


@pytest.fixture
def layouts(tmp_path):
    """Places a library can be in, each with its own copy: the variable's,
    one next to a copy of the package inside a repository checkout, that
    checkout's build tree, and a directory for the loader."""
    checkout = tmp_path / "checkout"
    site = _copy_package(checkout / "python")
    (checkout / "device").mkdir(parents=True)
    shutil.copy(HEADER, checkout / "device" / "VARNOX.h")
    (checkout / "CMakeLists.txt").write_text("project(VARNOX)\n")
    return {
        "variable": _library_copy(tmp_path / "chosen"),
        "bundled": site / "varnox" / "libVARNOX.so.1",
        "build tree": _library_copy(checkout / "build" / "device"),
        "loader": _library_copy(tmp_path / "system-lib"),
        "site": site,
        "tmp": tmp_path,
    }


@pytest.mark.parametrize("present, expected", [
    (("variable", "bundled", "build tree", "loader"), "variable"),
    (("bundled", "build tree", "loader"), "bundled"),
    (("build tree", "loader"), "build tree"),
    (("loader",), "loader"),
])
def test_lookup_order(layouts, present, expected):
    if "bundled" in present:
        _library_copy(layouts["bundled"].parent)
    environ = {"LD_LIBRARY_PATH": str(layouts["loader"].parent)} if "loader" in present else {}
    if "variable" in present:
        environ["VARNOX_LIBRARY"] = str(layouts["variable"])
    if "build tree" not in present:
        shutil.rmtree(layouts["build tree"].parent.parent)
    child = _load_in_child(layouts["site"], environ, cwd=layouts["tmp"])
    assert child.returncode == 0, child.stderr
    assert Path(child.stdout.strip()).resolve() == layouts[expected].resolve()


def test_build_tree_only_counts_inside_a_repository(layouts):
    # Without the repository's header beside it, build/ is anybody's.
    (layouts["site"].parent / "device" / "VARNOX.h").unlink()
    child = _load_in_child(layouts["site"], {"LD_LIBRARY_PATH": str(layouts["loader"].parent)}, cwd=layouts["tmp"])
    assert Path(child.stdout.strip()).resolve() == layouts["loader"].resolve(), child.stderr


def test_a_wrong_variable_is_reported_not_passed_over(layouts):
    _library_copy(layouts["bundled"].parent)
    missing = layouts["tmp"] / "nowhere" / "libVARNOX.so.1"
    child = _load_in_child(layouts["site"], {"VARNOX_LIBRARY": str(missing)}, cwd=layouts["tmp"])
    assert child.returncode != 0
    last = child.stderr.strip().splitlines()[-1]
    assert "ImportError" in last and str(missing) in last and "VARNOX_LIBRARY" in last


def test_no_library_anywhere_says_what_to_do(layouts):
    shutil.rmtree(layouts["build tree"].parent.parent)
    probe = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libVARNOX.so.1')"],
                           capture_output=True, env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
    if probe.returncode == 0:
        pytest.skip("the system's loader finds an installed libVARNOX.so.1")
    child = _load_in_child(layouts["site"], {}, cwd=layouts["tmp"])
    assert child.returncode != 0
    last = child.stderr.strip().splitlines()[-1]
    assert "cannot find the VARNOX library libVARNOX.so.1" in last and "VARNOX_LIBRARY" in last


def test_the_command_reports_a_missing_library_in_one_line(varnox_command, tmp_path):
    if not varnox_command[0].endswith("varnox"):
        pytest.skip("the console script is not installed (run scripts/python-test)")
    env = dict(os.environ, VARNOX_LIBRARY=str(tmp_path / "missing.so"))
    child = subprocess.run([*varnox_command, "ports"], capture_output=True, text=True, env=env, timeout=60)
    assert child.returncode == 1
    assert child.stderr.count("\n") == 1 and child.stderr.startswith("varnox: cannot load the VARNOX library")


STAND_IN = """
#include <stdint.h>
uint16_t VARNOX_VERSION(void) { return %s; }
"""


@pytest.mark.skipif(not have_c_compiler(), reason="needs a C compiler for the stand-in library")
@pytest.mark.parametrize("word, message", [
    ("0x0114", "is version 1.20; this package needs 1.30 or later"),
    ("0x011E", "lacks the function VARNOX_OPEN"),
])
def test_stand_in_libraries_are_refused(tmp_path, word, message):
    source = tmp_path / "stand_in.c"
    source.write_text(STAND_IN % word)
    built = tmp_path / "libVARNOX.so.1"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(built), str(source)], check=True, timeout=120)
    site = _copy_package(tmp_path / "site")
    child = _load_in_child(site, {"VARNOX_LIBRARY": str(built)}, cwd=tmp_path)
    assert child.returncode != 0
    assert message in child.stderr.strip().splitlines()[-1]


_C_TYPES = {
    "void": None,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "const char*": ctypes.c_char_p,
    "char*": ctypes.c_char_p,
    "uint16_t*": ctypes.POINTER(ctypes.c_uint16),
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32),
}


def _header_prototypes():
    text = HEADER.read_text()
    found = {}
    for result, name, parameters in re.findall(r"VARNOX_API\s+([\w\s\*]+?)\s*(VARNOX_\w+)\(([^)]*)\);", text):
        types = [] if parameters.strip() == "void" else [
            re.sub(r"\s*\*\s*", "*", p.strip().rsplit(None, 1)[0] + ("*" if "*" in p.rsplit(None, 1)[-1] else ""))
            for p in parameters.split(",")]
        found[name] = (_C_TYPES[result.strip()], [_C_TYPES[t] for t in types])
    return found


def test_every_function_is_declared_as_the_header_declares_it():
    prototypes = _header_prototypes()
    assert len(prototypes) == 22
    assert set(_library.SIGNATURES) == set(prototypes)
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(_library.lib, name)
        assert (function.restype, list(function.argtypes)) == (restype, argtypes), name


def test_result_codes_match_the_header():
    listed = dict((name, int(value)) for name, value in
                  re.findall(r"X\(VARNOX_(\w+), (-?\d+), \"", HEADER.read_text()))
    assert listed == {code.name: int(code) for code in varnox.ResultCode}
    for name, value in listed.items():
        assert getattr(varnox, name) == value
