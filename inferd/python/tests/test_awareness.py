"""The awareness policy offline: the verdicts of the real awareness process, computed again from
the same driverState events, and a sequence judged in two halves with the state carried."""
import os
import pickle
import subprocess
import time

import pytest

from gazerd import awareness

BIN_DIR = os.environ.get("GAZERD_BIN_DIR", "")


def payload(i, yaw=0.0, closed=False, face=True):
    return {"frameId": i, "faceProb": 1.0 if face else 0.0, "faceOrientation": [0.0, yaw, 0.0],
            "facePosition": [0.0, 0.0], "leftEyeProb": 1.0, "rightEyeProb": 1.0,
            "leftBlinkProb": 1.0 if closed else 0.0, "rightBlinkProb": 1.0 if closed else 0.0,
            "sunglassesProb": 0.0}


def script(rate):
    """2 s on the road, 4 s looking far away, 1 s back, 1.5 s with the eyes closed, 1.5 s back."""
    out = []
    for i in range(int(10 * rate)):
        t = i / rate
        out.append(payload(i, yaw=0.8 if 2 <= t < 6 else 0.02, closed=7 <= t < 8.5))
    return out


def test_the_process_and_the_package_give_the_same_verdicts(tmp_path):
    from tessel import messaging

    (tmp_path / "params").mkdir()
    env = dict(os.environ, PARAMS_ROOT=str(tmp_path / "params"))
    sm = messaging.SubMaster(["driverState", "driverMonitoringState"])
    pm = messaging.PubMaster(["driverState"])
    proc = subprocess.Popen([os.path.join(BIN_DIR, "attentiond")], env=env, stdout=subprocess.DEVNULL)
    sent, answers = {}, {}

    def read(timeout_ms):
        sm.update(timeout_ms)
        for name, store in (("driverState", sent), ("driverMonitoringState", answers)):
            if sm.updated[name]:
                store[sm[name]["frameId"]] = sm.event(name)

    try:
        time.sleep(0.5)  # the process subscribes
        rate = 20
        start = time.monotonic()
        for i, p in enumerate(script(rate)):
            # At the camera's pace: the policy's thresholds are seconds of the events' clock.
            while time.monotonic() < start + i / rate:
                read(1)
            pm.send("driverState", p)
            # Each event read back (with the time it was sent at) before the next is sent.
            deadline = time.monotonic() + 5
            while i not in sent and time.monotonic() < deadline:
                read(10)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            read(10)
    finally:
        # How the process ends is its own tests' business; here it only has to go.
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    answered = [i for i in answers if answers[i]["driverMonitoringState"]["hasData"]]
    assert sorted(sent) == list(range(len(script(rate)))) and len(answered) > 150
    # Every event in order, at its own time; where the process's answer was read, the same verdict.
    policy = awareness.Policy()
    levels = set()
    for i in sorted(sent):
        ev = sent[i]
        verdict = policy.update(ev["driverState"], ev["logMonoTime"])
        if i in answered:
            assert verdict == answers[i]["driverMonitoringState"], f"frame {i}"
            levels.add(verdict["alertLevel"])
    assert "warning" in levels  # the long glance and the closed eyes were judged


def test_a_sequence_judged_in_two_halves_is_judged_as_one():
    states = script(20)
    times = [10**9 + i * 50_000_000 for i in range(len(states))]
    whole = awareness.judge(states, times)
    first = awareness.Policy()
    half = len(states) // 2
    parts = awareness.judge(states[:half], times[:half], policy=first)
    # The state goes to another process as bytes, or pickled.
    second = awareness.Policy()
    second.load(first.save())
    third = pickle.loads(pickle.dumps(first))
    assert parts + awareness.judge(states[half:], times[half:], policy=second) == whole
    assert parts + awareness.judge(states[half:], times[half:], policy=third) == whole
    assert {v["alertLevel"] for v in whole} >= {"none", "warning"}
    assert whole[-1]["frameId"] == len(states) - 1


def test_settings():
    defaults = awareness.settings()
    assert defaults["DmLongDistractionSeconds"] == 3.0
    states = script(20)
    times = [10**9 + i * 50_000_000 for i in range(len(states))]
    # A long glance of 4 s is no distraction when 5 s make one.
    late = awareness.judge(states, times, settings={"DmLongDistractionSeconds": 5.0})
    assert not any(v["distractionType"] == "longDistraction" for v in late)
    with pytest.raises(ValueError, match="DmNoSuch"):
        awareness.Policy(False, {"DmNoSuch": 1.0})
    with pytest.raises(ValueError):
        awareness.Policy(False, {"DmLongDistractionSeconds": -1.0})
    with pytest.raises(ValueError):
        awareness.Policy().load(b"not a state")
    with pytest.raises(ValueError):
        awareness.Policy().update({"faceProb": "high"}, 10**9)
