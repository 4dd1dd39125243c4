"""Helpers of the package's tests: the programs of the build, and child processes read line by
line with a deadline. The whole session runs in private namespaces (py_isolated), so the bus's
fixed names are this session's own."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

BIN_DIR = os.environ.get("GAZERD_BIN_DIR", "")
TEST_DIR = os.environ.get("GAZERD_TEST_DIR", "")


def program(name):
    for d in (BIN_DIR, TEST_DIR):
        path = os.path.join(d, name)
        if d and os.path.exists(path):
            return path
    pytest.fail(f"{name} is not built (GAZERD_BIN_DIR={BIN_DIR!r}, GAZERD_TEST_DIR={TEST_DIR!r})")


class Child:
    """A program with a pipe on its standard input and output."""

    def __init__(self, args, env=None, stdin=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, env=full_env)
        self._buf = b""

    def write_line(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def read_line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def read_until(self, prefix, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None or line.startswith(prefix):
                return line

    def stop(self, sig=2):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


@pytest.fixture
def children():
    started = []

    def start(args, **kw):
        c = Child(args, **kw)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def python_child(code, env=None):
    """A Python interpreter running `code`, with the package importable."""
    return Child([sys.executable, "-c", code], env=env, stdin=False)


def assert_ctrl_c_ends(setup, wait):
    """Runs `setup` and then the blocking statement `wait` in a fresh interpreter, sends it
    SIGINT while it waits, and checks that the wait ended with KeyboardInterrupt."""
    child = python_child(f"{setup}\nprint('waiting', flush=True)\n"
                         f"try:\n    {wait}\nexcept KeyboardInterrupt:\n    print('interrupted', flush=True)\n")
    assert child.read_line() == "waiting"
    time.sleep(0.2)  # let it enter the wait
    child.proc.send_signal(signal.SIGINT)
    assert child.read_line() == "interrupted"
    assert child.proc.wait(10) == 0
