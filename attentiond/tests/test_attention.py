"""attentiond's verdicts read through tessel.messaging like any other event: Python plays the
daemon (driverState at 20 a second), the real attentiond judges, and a SubMaster reads the
driverMonitoringState payload as plain values, its enums by name. CTest runs this file once with
shared memory and once with ZMQ set, in private namespaces (py_isolated)."""
import os
import subprocess
import tempfile
import time

import pytest

from tessel import messaging

ATTENTIOND = os.path.join(os.environ.get("GAZERD_BIN_DIR", ""), "attentiond")


@pytest.fixture
def attentiond():
    with tempfile.TemporaryDirectory(prefix="attention_py_") as params:
        proc = subprocess.Popen([ATTENTIOND], env=dict(os.environ, PARAMS_ROOT=params),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield proc
        proc.send_signal(2)
        assert proc.wait(10) == 0


def driver_state(frame, yaw):
    return {"frameId": frame, "faceProb": 1.0, "faceOrientation": [0.0, yaw, 0.0],
            "leftEyeProb": 1.0, "rightEyeProb": 1.0, "leftBlinkProb": 0.01, "rightBlinkProb": 0.01}


def newest(sm, timeout=3.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sm.update(50)
        if sm.updated["driverMonitoringState"]:
            return sm["driverMonitoringState"], sm.event("driverMonitoringState")
    pytest.fail("no driverMonitoringState")


def test_verdicts_read_as_plain_values(attentiond):
    sm = messaging.SubMaster(["driverMonitoringState"])
    # Before any driverState: verdicts without data, marked not valid.
    verdict, event = newest(sm)
    assert verdict["hasData"] is False and event["valid"] is False
    assert verdict["alertLevel"] == "none"

    with messaging.PubMaster(["driverState"]) as pm:
        frame = 0
        # Until attentiond hears this publisher, then the driver on the road and looking away.
        for yaw, seconds in ((0.0, 1.0), (0.0, 1.0), (0.6, 3.6)):
            for _ in range(int(seconds * 20)):
                pm.send("driverState", driver_state(frame, yaw))
                frame += 1
                time.sleep(0.05)
        verdict, event = newest(sm)
    assert event["valid"] is True
    assert verdict["hasData"] is True and verdict["faceDetected"] is True
    assert verdict["frameId"] >= frame - 5
    assert verdict["alertLevel"] == "warning"
    assert verdict["isDistracted"] is True and verdict["distractionType"] == "longDistraction"
    assert verdict["drowsinessType"] == "none" and verdict["noDriver"] is False
    assert len(verdict["headPose"]) == 3 and abs(verdict["headPose"][1] - 0.6) < 1e-6
    assert verdict["eyesJudged"] is True and verdict["eyesClosed"] is False
    assert 0.0 <= verdict["awareness"] < 0.6
    assert verdict["glanceDuration"] > 3.0
