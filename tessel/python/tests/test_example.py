"""The example a user writes first, run against the camera stand-in and a publisher."""
import os
import sys
import time

from conftest import program
from tessel import messaging

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "driver_watch", "driver_watch.py")


def test_driver_watch_prints_face_and_brightness(children):
    camera = children([program("camera_replay"), "--size", "64x48", "--rate", "20"])
    assert camera.read_until("camera_replay: serving") is not None
    watch = children([sys.executable, EXAMPLE, "--seconds", "30"], stdin=False)
    assert watch.read_line() == "waiting for lensd ..."
    with messaging.PubMaster(["driverState"]) as pm:
        deadline = time.monotonic() + 20
        line = None
        while time.monotonic() < deadline:
            pm.send("driverState", {"frameId": 5, "facePosition": [0.25, -0.5], "faceProb": 0.75})
            line = watch.read_line(timeout=0.05)
            if line is not None and line.startswith("face"):
                break
    assert line is not None and line.startswith("face (+0.250, -0.500) prob 0.75 frame 5"), line
    assert "brightness" in line
