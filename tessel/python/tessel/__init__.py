"""The driver monitor's own pieces for Python.

    tessel.messaging   SubMaster and PubMaster: events of the bus as plain Python values
    tessel.visionipc   VisionIpcClient: camera frames as NumPy arrays over the shared buffers
    tessel.params      Params: the parameter store

Import with PYTHONPATH=<build>/python (the build tree) or from the installed tree.
"""
import os as _os
import sys as _sys


def _load_native():
    # The native module reaches the platform's devices through the libraries it links. On a
    # host those are emulated by libraries that stand in for the device's system calls, which
    # only see the calls of the objects that look their symbols up in them first: load the
    # module with its own dependencies ahead of the interpreter's (where the loader can).
    here = _os.path.dirname(_os.path.abspath(__file__))
    if not any(n.startswith("_tessel.") and n.endswith(".so") for n in _os.listdir(here)):
        raise ImportError(
            "tessel: " + here + " holds the package's Python sources without its native module. Build "
            "the tree (cmake --build build) and run with PYTHONPATH=build/python (an absolute path from "
            "other folders), or install it (cmake --install build, or the Debian package).", name="tessel")
    try:
        import numpy  # noqa: F401  (the frames are NumPy arrays; the module cannot start without it)
    except ImportError:
        raise ImportError(
            "tessel: this interpreter (" + _sys.executable + ") has no NumPy. Run with Debian's "
            "/usr/bin/python3 (package python3-numpy), the interpreter the package is built for.",
            name="tessel") from None
    flags = _sys.getdlopenflags()
    _sys.setdlopenflags(flags | getattr(_os, "RTLD_DEEPBIND", 0))
    try:
        from tessel import _tessel  # noqa: F401
    finally:
        _sys.setdlopenflags(flags)


_load_native()

from tessel import messaging, params, visionipc  # noqa: E402,F401

__all__ = ["messaging", "visionipc", "params"]
