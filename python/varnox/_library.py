"""Finds, loads and declares the VARNOX shared library.

Where the library is looked for, in this order (the first that exists is
loaded; a failure to load it is reported, not skipped):

1. the path in the environment variable ``VARNOX_LIBRARY``;
2. a copy next to this package (a bundled install);
3. the build tree, when the package runs from a checkout of the repository
   (``build/device/libVARNOX.so.1``, ``build-windows/bin/VARNOX.dll``);
4. the system's dynamic loader, by the library's SONAME (``libVARNOX.so.1``)
   or DLL name (``VARNOX.dll``).

``ctypes.util.find_library`` is not used: it runs compilers and ``ldconfig``
and may pick a library of another major version.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Mapping, Optional, Tuple

LIBRARY_VARIABLE = "VARNOX_LIBRARY"
MINIMUM_VERSION = 0x011E

if sys.platform == "win32":
    LIBRARY_NAME = "VARNOX.dll"
    _BUILD_TREE_FILES = (Path("build-windows") / "bin" / LIBRARY_NAME,)
else:
    LIBRARY_NAME = "libVARNOX.so.1"
    _BUILD_TREE_FILES = (Path("build") / "device" / LIBRARY_NAME,)

# The library keeps one reply buffer and one port table for the whole
# process and takes no lock of its own: calls into it must never overlap,
# not even for different slots. Every call of this package goes through this
# lock. Reentrant, so that a failed call and the reading of its messages are
# one step.
lock = threading.RLock()

_u16 = ctypes.c_uint16
_i32 = ctypes.c_int32
_u16p = ctypes.POINTER(ctypes.c_uint16)
_u32p = ctypes.POINTER(ctypes.c_uint32)
_text = ctypes.c_char_p

# name: (restype, argtypes), as device/VARNOX.h declares them.
SIGNATURES = {
    "VARNOX_VERSION": (_u16, []),
    "VARNOX_OPEN": (_i32, [_u16, _u16]),
    "VARNOX_CLOSE": (_i32, [_u16]),
    "VARNOX_PURGE": (_i32, [_u16]),
    "VARNOX_STATE": (_i32, [_u16]),
    "VARNOX_ERRORMESSAGE": (_text, [_u16]),
    "VARNOX_IO_STATE": (_i32, [_u16]),
    "VARNOX_IO_ERRORMESSAGE": (_text, [_u16]),
    "VARNOX_OPENDEBUGFILE": (_i32, [_text, _u16]),
    "VARNOX_CLOSEDEBUGFILE": (_i32, [_u16]),
    "VARNOX_GETINPUT": (_i32, [_u16p, _u16]),
    "VARNOX_RETINPUT": (_u16, [_u16]),
    "VARNOX_AUTOINPUT": (_i32, [_u16]),
    "VARNOX_CHECKINPUT": (_i32, [_u16p, _u16]),
    "VARNOX_RETINPUTDATA": (_u16, [_u16]),
    "VARNOX_GETOUTPUT": (_i32, [_u16p, _u16]),
    "VARNOX_RETOUTPUT": (_u16, [_u16]),
    "VARNOX_SETOUTPUT": (_i32, [_u16, _u16]),
    "VARNOX_FW_VER": (_i32, [_u16p, _u16]),
    "VARNOX_FW_DATE": (_i32, [ctypes.c_char_p, _u16]),
    "VARNOX_PROD_ID": (_i32, [ctypes.c_char_p, _u16]),
    "VARNOX_PROD_NO": (_i32, [_u32p, _u16]),
}


def candidates(package_dir: Path, environ: Mapping[str, str]) -> List[Tuple[str, str]]:
    """The places to try, in order, as (what, path or loader name)."""
    found: List[Tuple[str, str]] = []
    explicit = environ.get(LIBRARY_VARIABLE, "")
    if explicit:
        # An explicit choice is the only one: falling back would hide a typo.
        return [(LIBRARY_VARIABLE, explicit)]
    bundled = package_dir / LIBRARY_NAME
    if bundled.exists():
        found.append(("next to the package", str(bundled)))
    checkout = package_dir.parent.parent
    if (checkout / "device" / "VARNOX.h").is_file() and (checkout / "CMakeLists.txt").is_file():
        for relative in _BUILD_TREE_FILES:
            built = checkout / relative
            if built.exists():
                found.append(("the build tree", str(built)))
    found.append(("the system's loader", LIBRARY_NAME))
    return found


def _loaded_path(handle: ctypes.CDLL, fallback: str) -> str:
    """The file the loader chose for a library loaded by name (Linux only)."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.rstrip("\n").split(None, 5)[-1]
                if os.path.basename(path).startswith("libVARNOX.so"):
                    return path
    except OSError:
        pass
    return fallback


def _version_text(word: int) -> str:
    return "%d.%02d" % (word >> 8, word & 0xFF)


def load(package_dir: Optional[Path] = None, environ: Optional[Mapping[str, str]] = None) -> Tuple[ctypes.CDLL, str]:
    """Loads the library, checks its version and declares every function.

    Returns the library and the path it was loaded from. Raises ImportError
    with what was tried and what to do when no usable library is found.
    """
    package_dir = package_dir or Path(__file__).resolve().parent
    environ = os.environ if environ is None else environ
    tried: List[str] = []
    for what, where in candidates(package_dir, environ):
        try:
            handle = ctypes.CDLL(where)
        except OSError as error:
            tried.append("%s (%s): %s" % (where, what, error))
            if what == LIBRARY_VARIABLE:
                raise ImportError(
                    "varnox: cannot load the VARNOX library %s named by %s: %s; "
                    "set %s to the path of %s, or unset it"
                    % (where, LIBRARY_VARIABLE, error, LIBRARY_VARIABLE, LIBRARY_NAME)
                ) from None
            continue
        path = where if os.sep in where else _loaded_path(handle, where)
        _check_version(handle, path)
        _declare(handle, path)
        return handle, path
    raise ImportError(
        "varnox: cannot find the VARNOX library %s; tried %s. Build it (cmake -S . -B build && "
        "cmake --build build), install it (cmake --install build), or set %s to its path"
        % (LIBRARY_NAME, "; ".join(tried), LIBRARY_VARIABLE)
    )


def _check_version(handle: ctypes.CDLL, path: str) -> None:
    # Checked before anything else is declared: an older library may lack
    # functions, and its version says more than a missing symbol.
    try:
        version_function = handle.VARNOX_VERSION
    except AttributeError:
        raise ImportError("varnox: %s is not the VARNOX library (it has no VARNOX_VERSION)" % path) from None
    version_function.restype = _u16
    version_function.argtypes = []
    word = int(version_function())
    if word < MINIMUM_VERSION:
        raise ImportError(
            "varnox: the VARNOX library %s is version %s; this package needs %s or later: "
            "install a newer library or point %s at one"
            % (path, _version_text(word), _version_text(MINIMUM_VERSION), LIBRARY_VARIABLE)
        )


def _declare(handle: ctypes.CDLL, path: str) -> None:
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            function = getattr(handle, name)
        except AttributeError:
            raise ImportError("varnox: the VARNOX library %s lacks the function %s" % (path, name)) from None
        function.restype = restype
        function.argtypes = argtypes


lib, library_path = load()
