"""Not the Python package: this folder holds the C++ sources of the bus and the vision IPC.

Python finds this folder first when it runs in the repository's root (the current folder comes
first on its path). The package `tessel` is built into <build>/python/tessel and installed into
the interpreter's dist-packages. This file hands the import over to that package when the
interpreter can reach it (PYTHONPATH=build/python, or an installed package), or to the build
tree beside this folder (build/python); otherwise it says what to do.
"""
import importlib.machinery as _machinery
import os as _os
import sys as _sys
import types as _types

_HERE = _os.path.dirname(_os.path.abspath(__file__))


def _is_package(folder):
    """Whether `folder` holds the built package: its __init__.py and its native module."""
    if _os.path.realpath(folder) == _os.path.realpath(_HERE) or not _os.path.isfile(
            _os.path.join(folder, "__init__.py")):
        return False
    return any(name.startswith("_tessel.") and name.endswith(".so") for name in _os.listdir(folder))


def _find_package():
    candidates = [_os.path.join(entry or _os.getcwd(), "tessel") for entry in _sys.path if isinstance(entry, str)]
    candidates.append(_os.path.join(_os.path.dirname(_HERE), "build", "python", "tessel"))
    for folder in candidates:
        if _os.path.isdir(folder) and _is_package(folder):
            return _os.path.abspath(folder)
    return None


def _hand_over():
    folder = _find_package()
    if folder is None:
        raise ImportError(
            "tessel: " + _HERE + " is the source folder of the C++ bus, not the Python package, and the "
            "package is not built or installed where this interpreter looks. Build the tree "
            "(cmake --build build) and run with PYTHONPATH=build/python (an absolute path from other "
            "folders), or install it (cmake --install build, or the Debian package).",
            name="tessel")
    path = _os.path.join(folder, "__init__.py")
    loader = _machinery.SourceFileLoader("tessel", path)
    # The package's own module: its submodules are found in its folder.
    module = _types.ModuleType("tessel")
    module.__file__, module.__path__, module.__package__, module.__loader__ = path, [folder], "tessel", loader
    # The import system returns what sys.modules holds once this file has run: the package.
    _sys.modules["tessel"] = module
    try:
        loader.exec_module(module)
    except BaseException:
        _sys.modules.pop("tessel", None)
        raise


_hand_over()
