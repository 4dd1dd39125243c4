"""What a caller gets wrong, and what several threads do at once, without ending the
interpreter: each case runs in an interpreter of its own, so a fault shows as its exit status."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import program
from tessel import messaging, visionipc


def run_python(code, timeout=60, cwd=None, env=None):
    """Runs `code` in a fresh interpreter; (exit status, standard output, standard error). A run
    that does not end within `timeout` seconds is killed and reported as status "hung"."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=cwd, env=full_env)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hung", out.decode(errors="replace"), err.decode(errors="replace")
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def describe(status):
    if isinstance(status, int) and status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return f"status {status}"


# Each line: what the caller does, and the error it must get. The names travel as Python
# expressions, so that the child builds the oversized values itself.
TOO_LARGE = [
    ("pm.send('driverState', {'facePosition': [0.5] * 3000000})", "ValueError", "does not fit"),
    ("pm.send_bytes('driverState', b'\\0' * (64 << 20))", "ValueError", "does not fit"),
    ("visionipc.VisionIpcClient('x' * 5000)", "ValueError", "5000"),
]


@pytest.mark.parametrize("call,error,text", TOO_LARGE)
def test_what_does_not_fit_is_an_error(call, error, text):
    if messaging.use_zmq() and "send" in call:
        pytest.skip("ZeroMQ carries messages of any size")
    status, out, err = run_python(
        "from tessel import messaging, visionipc\n"
        "pm = messaging.PubMaster(['driverState'])\n"
        f"try:\n    {call}\n    print('no error')\n"
        "except Exception as e:\n    print(type(e).__name__, e)\n")
    assert status == 0, f"{describe(status)}: {err}"
    assert out.startswith(error) and text in out, out


def test_the_largest_message_that_fits():
    if messaging.use_zmq():
        pytest.skip("ZeroMQ carries messages of any size")
    # driverState's queue holds 10 MiB, and a frame (8-byte size tag, payload padded to 8
    # bytes) must fit into it three times.
    largest = (10 * 1024 * 1024 // 3) // 8 * 8 - 8
    status, out, err = run_python(
        "from tessel import messaging\n"
        "pm = messaging.PubMaster(['driverState'])\n"
        f"print(pm.send_bytes('driverState', bytes({largest})))\n"
        f"try:\n    pm.send_bytes('driverState', bytes({largest + 1}))\n"
        "except ValueError as e:\n    print('ValueError', e)\n")
    assert status == 0, f"{describe(status)}: {err}"
    assert out.splitlines() == [str(largest), f"ValueError a driverState event of {largest + 1} bytes does not fit "
                                f"the bus: its queue takes at most {largest} bytes"], out


# What the caller makes, and the queue file that is in the way.
BLOCKED = [
    ("visionipc.VisionIpcClient('blocked', visionipc.VISION_STREAM_DRIVER)",
     f"visionipc_blocked_{visionipc.VISION_STREAM_DRIVER}"),
    ("messaging.SubMaster(['navRoute'])", "navRoute"),
]


@pytest.mark.parametrize("make,queue", BLOCKED)
def test_a_queue_that_cannot_be_opened_is_an_os_error(make, queue):
    if messaging.use_zmq():
        pytest.skip("the shared-memory queues only")
    # A directory where the queue file would be: it cannot be opened.
    path = "/dev/shm/" + queue
    os.mkdir(path)
    try:
        status, out, err = run_python(
            "from tessel import messaging, visionipc\n"
            f"try:\n    {make}\n    print('no error')\n"
            "except OSError as e:\n    print('OSError', e)\n")
    finally:
        os.rmdir(path)
    assert status == 0, f"{describe(status)}: {err}"
    last = out.splitlines()[-1]
    assert last.startswith("OSError") and path in last, out


def camera(children, size="64x48", rate=100):
    server = children([program("camera_replay"), "--size", size, "--rate", str(rate), "--buffers", "4"])
    assert server.read_until("camera_replay: serving") is not None
    return server


def test_threads_receiving_on_one_client(children):
    camera(children)
    code = (
        "import threading\n"
        "from tessel import visionipc\n"
        "c = visionipc.VisionIpcClient('lensd', visionipc.VISION_STREAM_DRIVER)\n"
        "assert c.connect()\n"
        "got = []\n"
        "def work():\n"
        "    for _ in range(10):\n"
        "        f = c.recv(1000)\n"
        "        if f is not None:\n"
        "            got.append(int(f.y.sum()) >= 0)\n"
        "threads = [threading.Thread(target=work) for _ in range(8)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n"
        "print(len(got), all(got))\n")
    # The first use of NumPy's interface by several threads at once is what hung: every run is
    # a fresh interpreter.
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(6)]
    results = []
    deadline = time.monotonic() + 60
    for proc in runs:
        try:
            out, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            results.append((proc.returncode, out.decode(), err.decode()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            results.append(("hung", "", ""))
    for status, out, err in results:
        assert status == 0, f"{describe(status)}: {err}"
        count, ok = out.split()
        assert int(count) > 0 and ok == "True", out


def test_frames_outlive_a_reconnect_made_by_another_thread(children):
    # Frames large enough that summing one takes longer than a reconnect's handshake.
    camera(children, size="1280x720")
    code = (
        "import threading, time\n"
        "from tessel import visionipc\n"
        "c = visionipc.VisionIpcClient('lensd', visionipc.VISION_STREAM_DRIVER)\n"
        "assert c.connect() and c.recv(1000) is not None\n"
        "stop = False\n"
        "def reconnect():\n"
        "    for _ in range(200):\n"
        "        c.connect(False)\n"
        "        time.sleep(0.005)\n"
        "def receive():\n"
        "    held = None\n"
        "    while not stop:\n"
        "        f = c.recv(20)\n"
        "        held = f or held\n"
        "        if held is not None:\n"
        "            int(held.y.sum()) + int(held.u.sum()) + int(held.v.sum())\n"
        "readers = [threading.Thread(target=receive) for _ in range(4)]\n"
        "[t.start() for t in readers]\n"
        "reconnect()\n"
        "stop = True\n"
        "[t.join() for t in readers]\n"
        "print('done', c.is_connected)\n")
    status, out, err = run_python(code, timeout=120)
    assert status == 0, f"{describe(status)}: {err}"
    assert out.startswith("done"), out


def test_threads_sharing_the_masters():
    # Four readers and four publishers in threads on one SubMaster and one PubMaster, for two
    # seconds. Without turns their calls met inside the queue: torn messages ("dropped a
    # malformed message") and now and then the end of the process.
    code = (
        "import threading, time\n"
        "from tessel import messaging\n"
        "sm = messaging.SubMaster(['driverState'])\n"
        "pm = messaging.PubMaster(['driverState'])\n"
        "stop = False\n"
        "seen = [0] * 4\n"
        "def read(i):\n"
        "    while not stop:\n"
        "        sm.update(0)\n"
        "        if sm.updated['driverState'] and sm['driverState']['frameId'] >= 0:\n"
        "            seen[i] += 1\n"
        "def publish():\n"
        "    n = 0\n"
        "    while not stop:\n"
        "        pm.send('driverState', {'frameId': n, 'facePosition': [0.1] * 50})\n"
        "        n += 1\n"
        "threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]\n"
        "threads += [threading.Thread(target=publish) for _ in range(4)]\n"
        "[t.start() for t in threads]\n"
        "time.sleep(2)\n"
        "stop = True\n"
        "[t.join() for t in threads]\n"
        "pm.close()\n"
        "print(sum(seen) > 0, sm.frame > 0)\n")
    status, out, err = run_python(code, timeout=120)
    assert status == 0, f"{describe(status)}: {err}"
    assert "malformed" not in out + err, out + err
    assert out.split() == ["True", "True"], out
