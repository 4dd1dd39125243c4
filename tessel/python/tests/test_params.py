"""The parameter store from Python, against the C++ store of the system in another process."""
import errno
import os
import time

import pytest

from conftest import assert_ctrl_c_ends, program, python_child
from tessel import params


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "params")


def test_python_writes_cpp_reads_and_back(children, root):
    p = params.Params(root)
    helper = children([program("common_params_helper"), f"blockget:{root}:DongleId:handler"])
    assert helper.read_line() == "ready"
    p.put("DongleId", b"\x00\x22\xff bytes")
    assert helper.read_line().startswith("got ")
    # And back: the C++ store writes, Python reads.
    writer = children([program("common_params_helper"), f"put:{root}:IsRHD:1"])
    assert writer.read_line() == "put 0"
    assert p.get("IsRHD") == b"1" and p.get_bool("IsRHD")
    with open(os.path.join(root, "d", "DongleId"), "rb") as f:
        assert f.read() == b"\x00\x22\xff bytes"


def test_values_and_removal(root):
    p = params.Params(root)
    assert p.get("IsRHD") is None
    p.put("IsRHD", "1")
    p.put_bool("IsDriverViewEnabled", False)
    assert p.get("IsDriverViewEnabled") == b"0"
    assert p.get("IsRHD") == b"1"
    assert p.all()["IsRHD"] == b"1"
    p.remove("IsRHD")
    assert p.get("IsRHD") is None
    with pytest.raises(FileNotFoundError):
        p.remove("IsRHD")
    assert p.check_key("IsRHD") and p.key_type("IsRHD") & params.PERSISTENT
    assert not p.check_key("not a key") and p.key_type("not a key") == 0


@pytest.mark.parametrize("key", ["", "a/b", ".", "..", "a\0b", b"x/y"])
def test_refused_keys_touch_nothing(root, key):
    p = params.Params(root)
    before = sorted(os.listdir(os.path.join(root, "d")))
    with pytest.raises(OSError) as e:
        p.put(key, "v")
    assert e.value.errno == errno.EINVAL
    with pytest.raises(OSError) as e:
        p.remove(key)
    assert e.value.errno == errno.EINVAL
    assert p.get(key) is None
    assert sorted(os.listdir(os.path.join(root, "d"))) == before


def test_bad_types(root):
    p = params.Params(root)
    with pytest.raises(TypeError):
        p.put(5, "v")
    with pytest.raises(TypeError):
        p.put("IsRHD", 1)


def test_unusable_root_is_an_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError, match="Failed to ensure params path"):
        params.Params(str(blocker / "params"))


def test_blocking_get_woken_by_another_process_and_by_ctrl_c(children, root):
    params.Params(root)
    woken = python_child(f"from tessel import params\nprint(params.Params({root!r}).get('DongleId', block=True))")
    time.sleep(0.2)
    assert children([program("common_params_helper"), f"put:{root}:DongleId:abc"]).read_line() == "put 0"
    assert woken.read_line() == "b'abc'"
    assert woken.proc.wait(10) == 0

    params.Params(root).remove("DongleId")
    assert_ctrl_c_ends(f"from tessel import params\np = params.Params({root!r})", "p.get('DongleId', block=True)")
