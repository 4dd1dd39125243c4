#!/usr/bin/env python3
"""What the Python package costs, measured against its own baselines in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py

1. driverState receive: update + conversion of the payload into a dict, per message, against
   the update alone (the bus's own receive), in one process over the shared-memory queue.
2. The daemon's rate: a reader of 20 driverState events a second (published by another
   process) for a few seconds: the reader's CPU time as a fraction of one core.
3. A 1928 x 1208 camera frame from camera_replay: recv (arrays over the shared buffer) against
   copying the frame's pixels once (what any copying transport would cost at least).
4. The turn every call on a shared SubMaster, PubMaster or VisionIpcClient takes: a call that
   reads one counter (SubMaster.frame) against a native call without a turn (use_zmq).

Uses the real /dev/shm and the vision IPC socket of a server named after this process: do not
run it beside a system that publishes driverState.
"""
import os
import statistics
import subprocess
import sys
import time

from tessel import messaging, visionipc

BIN = os.environ.get("GAZERD_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))

PAYLOAD = {"frameId": 1, "faceOrientation": [0.1, 0.2, 0.3], "facePosition": [0.1, 0.2],
           "faceProb": 0.9, "leftEyeProb": 0.9, "rightEyeProb": 0.9, "leftBlinkProb": 0.1,
           "rightBlinkProb": 0.1, "faceOrientationStd": [0.1, 0.1, 0.1], "facePositionStd": [0.1, 0.1],
           "sunglassesProb": 0.1, "modelExecutionTime": 0.002, "dspExecutionTime": 0.001,
           "poorVision": 0.0, "partialFace": 0.0, "distractedPose": 0.0, "distractedEyes": 0.0,
           "eyesOnRoad": 1.0, "phoneUse": 0.0, "occludedProb": 0.0}


def per_message(n=20000):
    sm = messaging.SubMaster(["driverState"])
    with messaging.PubMaster(["driverState"]) as pm:
        for _ in range(100):  # the reader joins, warm caches
            pm.send("driverState", PAYLOAD)
            sm.update(0)
        times = {"update only": [], "update + dict": []}
        for i in range(n):
            key = "update only" if i % 2 else "update + dict"
            pm.send("driverState", PAYLOAD)
            t = time.perf_counter_ns()
            sm.update(0)
            if key == "update + dict":
                sm["driverState"]
            times[key].append(time.perf_counter_ns() - t)
    med = {k: statistics.median(v) / 1000 for k, v in times.items()}
    print(f"driverState receive: update {med['update only']:.1f} us, update + dict {med['update + dict']:.1f} us "
          f"per message (ratio {med['update + dict'] / med['update only']:.2f})")
    return med


PUBLISHER = """
import sys, time
from tessel import messaging
pm = messaging.PubMaster(["driverState"])
payload = eval(sys.argv[1])
t = time.monotonic()
while True:
    t += 0.05
    time.sleep(max(0.0, t - time.monotonic()))
    pm.send("driverState", payload)
"""


def daemon_rate(seconds=5.0):
    sm = messaging.SubMaster(["driverState"])
    pub = subprocess.Popen([sys.executable, "-c", PUBLISHER, repr(PAYLOAD)])
    try:
        received = 0
        wall0, cpu0 = time.monotonic(), time.process_time()
        while time.monotonic() - wall0 < seconds:
            sm.update(100)
            if sm.updated["driverState"]:
                sm["driverState"]["facePosition"]
                received += 1
        wall, cpu = time.monotonic() - wall0, time.process_time() - cpu0
    finally:
        pub.kill()
        pub.wait()
    print(f"daemon's rate: {received} events in {wall:.1f} s ({received / wall:.1f}/s), reader CPU "
          f"{100 * cpu / wall:.2f} % of one core")


def frame_cost(frames=100):
    name = f"pybench{os.getpid()}"
    server = subprocess.Popen([os.path.join(BIN, "camera_replay"), "--name", name, "--rate", "100"],
                              stdout=subprocess.DEVNULL)
    try:
        client = visionipc.VisionIpcClient(name, visionipc.VISION_STREAM_DRIVER)
        client.connect(blocking=True)
        recv, copy = [], []
        while len(recv) < frames:
            time.sleep(0.012)  # a packet is waiting: time the receive, not the wait
            t = time.perf_counter_ns()
            frame = client.recv(0)
            dt = time.perf_counter_ns() - t
            if frame is None:
                continue
            recv.append(dt)
            t = time.perf_counter_ns()
            frame.y.copy(), frame.u.copy(), frame.v.copy()
            copy.append(time.perf_counter_ns() - t)
        r, c = statistics.median(recv) / 1000, statistics.median(copy) / 1000
        print(f"1928x1208 frame: recv {r:.1f} us, one copy of its pixels {c:.1f} us (recv/copy {r / c:.3f})")
    finally:
        server.terminate()
        server.wait()


def turn_cost(n=200000):
    sm = messaging.SubMaster(["driverState"])
    native = sm._sm
    use_zmq = messaging._native.use_zmq
    best = {}
    for name, call in (("frame (with a turn)", lambda: native.frame), ("use_zmq (without)", use_zmq)):
        runs = []
        for _ in range(5):
            t = time.perf_counter_ns()
            for _ in range(n):
                call()
            runs.append((time.perf_counter_ns() - t) / n / 1000)
        best[name] = min(runs)
    a, b = best["frame (with a turn)"], best["use_zmq (without)"]
    print(f"a call's turn: SubMaster.frame {a:.3f} us, use_zmq {b:.3f} us per call (ratio {a / b:.2f})")


if __name__ == "__main__":
    per_message()
    daemon_rate()
    frame_cost()
    turn_cost()
