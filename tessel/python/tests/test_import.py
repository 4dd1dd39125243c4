"""Where `import tessel` finds the package: from the repository's root the folder tessel/ of the
C++ sources comes first on the interpreter's path."""
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ.get("GAZERD_SOURCE_DIR", "")
PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__import__("tessel").__file__)))  # <build>/python

IMPORT = "from tessel.messaging import SubMaster; import tessel; print(tessel.__file__)"


def run(cwd, pythonpath):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    proc = subprocess.run([sys.executable, "-c", IMPORT], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)
    return proc.returncode, proc.stdout.strip(), proc.stderr.strip().splitlines()[-1:]


@pytest.fixture
def checkout(tmp_path):
    """A tree laid out like the repository: the source folder tessel/ (with the messaging folder
    that the namespace import found) and, when asked, a build tree beside it."""
    if not SOURCE:
        pytest.skip("GAZERD_SOURCE_DIR is not set")
    root = tmp_path / "checkout"
    os.makedirs(root / "tessel" / "messaging")
    shutil.copy(os.path.join(SOURCE, "tessel", "__init__.py"), root / "tessel")

    def with_build():
        os.makedirs(root / "build")
        os.symlink(PACKAGE, root / "build" / "python")
        return str(root)

    return str(root), with_build


def test_from_the_root_with_pythonpath_the_built_package():
    if not SOURCE:
        pytest.skip("GAZERD_SOURCE_DIR is not set")
    status, out, err = run(SOURCE, PACKAGE)
    assert status == 0, err
    assert os.path.realpath(out) == os.path.realpath(os.path.join(PACKAGE, "tessel", "__init__.py"))


def test_from_the_root_without_pythonpath_the_build_beside_it(checkout):
    _, with_build = checkout
    status, out, err = run(with_build(), None)
    assert status == 0, err
    assert out.endswith(os.path.join("build", "python", "tessel", "__init__.py")), out


def test_from_the_root_without_a_package_says_what_to_do(checkout):
    root, _ = checkout
    status, _, err = run(root, None)
    assert status != 0
    assert err[0].startswith("ImportError: tessel: ") and "PYTHONPATH=build/python" in err[0], err


def test_from_the_package_sources_says_what_to_do():
    if not SOURCE:
        pytest.skip("GAZERD_SOURCE_DIR is not set")
    status, _, err = run(os.path.join(SOURCE, "tessel", "python"), None)
    assert status != 0
    assert err[0].startswith("ImportError: tessel: ") and "native module" in err[0], err


def test_an_interpreter_without_numpy_is_told_which_one_to_use():
    # An interpreter of its own (a virtual environment, pyenv) often has no NumPy: say so, not
    # the native module's bare "initialization failed".
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    proc = subprocess.run([sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import tessel"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tessel: ") and "NumPy" in last and "/usr/bin/python3" in last, last
