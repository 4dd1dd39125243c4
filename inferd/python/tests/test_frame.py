"""The package gazerd: the daemon's frame path on frames held in NumPy arrays.

The whole session runs in private namespaces (py_isolated), so the real daemon and camera
stand-in started here have the bus and the camera socket to themselves.
"""
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import gazerd
from gazerd import accuracy, synthdriver

W, H = 1928, 1208
BIN_DIR = os.environ.get("GAZERD_BIN_DIR", "")
SOURCE_DIR = os.environ.get("GAZERD_SOURCE_DIR", "")
# The fields of a payload that are times of the call that made it.
TIMES = ("modelExecutionTime", "dspExecutionTime")


def program(name):
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        pytest.fail(f"{name} is not built (GAZERD_BIN_DIR={BIN_DIR!r})")
    return path


def without_times(state):
    return {k: v for k, v in state.items() if k not in TIMES}


@pytest.fixture(scope="module")
def model():
    return gazerd.FrameModel(gazerd.default_network(), "dsp")


def scenes_for(rhd, n, first):
    return [synthdriver.random_scene(first + i, W, H, rhd) for i in range(n)]


@pytest.mark.parametrize("rhd", [False, True], ids=["left-hand drive", "right-hand drive"])
def test_results_are_the_daemons_own_events(tmp_path, rhd):
    """The real camera stand-in plays scenes, the real daemon publishes with its raw outputs; the
    package's result for the same frame is the same payload, bit for bit but for the times."""
    from tessel import messaging, params

    scenes = scenes_for(rhd, 8, 4100000)
    scene_file = tmp_path / "scenes.txt"
    scene_file.write_text("".join(synthdriver.format_scene(s) + "\n" for s in scenes))
    (tmp_path / "run" / "gazerd").mkdir(parents=True)
    (tmp_path / "params").mkdir()
    os.symlink(os.path.join(SOURCE_DIR, "models"), tmp_path / "models")
    if rhd:
        params.Params(str(tmp_path / "params")).put("IsRHD", "1")
    env = dict(os.environ, PARAMS_ROOT=str(tmp_path / "params"), SEND_RAW_PRED="1")

    sm = messaging.SubMaster(["driverState"])
    procs = [subprocess.Popen([program("gazerd")], cwd=tmp_path / "run" / "gazerd", env=env,
                              stdout=subprocess.DEVNULL),
             subprocess.Popen([program("camera_replay"), "--scene", str(scene_file), "--rate", "10", "--buffers",
                               "20"], env=env, stdout=subprocess.DEVNULL)]
    seen = {}
    try:
        deadline = time.monotonic() + 60
        while len(seen) < len(scenes) and time.monotonic() < deadline:
            sm.update(100)
            if sm.updated["driverState"]:
                ev = sm["driverState"]
                seen.setdefault(ev["frameId"] % len(scenes), ev)
    finally:
        for p in procs:
            p.terminate()
        assert [p.wait(10) for p in procs] == [0, 0]
    assert len(seen) == len(scenes), f"events for {len(seen)} of {len(scenes)} scenes"

    model = gazerd.FrameModel(gazerd.default_network(), "dsp", rhd=rhd)
    for i, ev in sorted(seen.items()):
        frame = synthdriver.render(scenes[i], W, H)
        state = model.eval_frame(frame, W, H, frame_id=ev["frameId"], raw=True)
        assert without_times(state) == without_times(ev), f"scene {i}"


def test_a_frame_is_read_in_place_from_any_contiguous_byte_buffer(model):
    scene = synthdriver.random_scene(4200000)
    frame = synthdriver.render(scene, W, H)
    expected = without_times(model.eval_frame(frame, W, H))
    # A read-only view of a larger buffer (as a mapped file gives it), bytes, a memoryview.
    big = np.zeros(len(frame) + 4096, np.uint8)
    big[100:100 + len(frame)] = frame
    view = big[100:100 + len(frame)]
    view.flags.writeable = False
    for f in (view, frame.tobytes(), memoryview(frame)):
        assert without_times(model.eval_frame(f, W, H)) == expected
    # Only the crop is read: a frame rendered there alone gives the same result.
    crop_only = synthdriver.render(scene, W, H, crop_only=True)
    assert without_times(model.eval_frame(crop_only, W, H)) == expected


def test_results_and_raw_outputs(model):
    frame = synthdriver.render(synthdriver.random_scene(4200001), W, H, crop_only=True)
    plain = model.eval_frame(frame, W, H, frame_id=42)
    raw = model.eval_frame(frame, W, H, frame_id=42, raw=True)
    assert plain["frameId"] == 42 and plain["rawPredictions"] == b""
    outputs = np.frombuffer(raw["rawPredictions"], "<f4")
    assert outputs.shape == (gazerd.OUTPUT_SIZE,) and np.array_equal(outputs, model.output)
    # The times are this call's: the network's alone within the whole evaluation.
    assert 0 < raw["dspExecutionTime"] <= raw["modelExecutionTime"] < 10
    # Decoding the raw outputs alone gives the same payload.
    decoded = gazerd.decode(outputs, frame_id=42, execution_time=raw["modelExecutionTime"],
                            dsp_execution_time=raw["dspExecutionTime"])
    assert decoded == raw
    assert without_times(plain) == without_times(dict(raw, rawPredictions=b""))
    assert plain["faceProb"] == pytest.approx(outputs[12]) and plain["sunglassesProb"] == pytest.approx(outputs[33])


def test_engines(model):
    frame = synthdriver.render(synthdriver.random_scene(4200002), W, H, crop_only=True)
    float_net = gazerd.default_network(quantised=False)
    cpu = np.frombuffer(gazerd.FrameModel(float_net, "cpu").eval_frame(frame, W, H, raw=True)["rawPredictions"],
                        "<f4")
    gpu = gazerd.FrameModel(float_net, "gpu")
    gpu.eval_frame(frame, W, H)
    gpu_out = np.frombuffer(gpu.eval_frame(frame, W, H, raw=True)["rawPredictions"], "<f4")
    # The GPU engine keeps its values in half floats.
    assert np.abs(cpu - gpu_out).max() < 0.05
    # The DSP engine refuses a float network, as the device's does.
    with pytest.raises(ValueError):
        gazerd.FrameModel(float_net, "dsp")


def test_what_cannot_be_used_raises_and_the_interpreter_goes_on(model, tmp_path):
    bad = tmp_path / "bad.dlc"
    bad.write_bytes(b"not a network at all")
    for path in (str(bad), str(tmp_path / "missing.dlc"), "/etc"):
        with pytest.raises(ValueError, match="bad.dlc|missing.dlc|/etc"):
            gazerd.FrameModel(path, "cpu")
    with pytest.raises(ValueError, match="engine"):
        gazerd.FrameModel(gazerd.default_network(), "npu")
    frame = np.zeros(W * H * 3 // 2, np.uint8)
    cases = [
        ((frame[:-1], W, H), ValueError),                     # a byte short
        ((frame[::2], W // 2, H), TypeError),                 # not contiguous
        ((frame.view(np.uint16), W, H), TypeError),           # not bytes
        (("a string", W, H), TypeError),
        ((frame, W, 200), ValueError),                        # too small for the crop
        ((frame, W + 1, H), ValueError),                      # odd
        ((frame, -2, H), ValueError),
    ]
    for args, error in cases:
        with pytest.raises(error):
            model.eval_frame(*args)
    assert gazerd.frame_fits(W, H) and not gazerd.frame_fits(W, 1000)
    assert gazerd.crop_rect(W, H) == (1011, 102, 358, 717) and gazerd.crop_rect(W, H, True) == (415, 102, 358, 717)
    # The model still works.
    model.eval_frame(frame, W, H)


def test_models_in_threads_give_what_one_gives_alone(model):
    frames = [synthdriver.render(synthdriver.random_scene(4300000 + i), W, H, crop_only=True) for i in range(6)]
    alone = [without_times(model.eval_frame(f, W, H)) for f in frames]
    other = gazerd.FrameModel(gazerd.default_network(), "dsp")
    results = {}

    def run(name, m):
        results[name] = [without_times(m.eval_frame(f, W, H)) for f in frames for _ in range(3)][::3]

    # Two models at once, and one model shared by two threads (its frames one at a time).
    threads = [threading.Thread(target=run, args=(n, m)) for n, m in
               (("own", other), ("shared-a", model), ("shared-b", model))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == alone for r in results.values())


def test_the_accuracy_table():
    f = accuracy.Figures()
    face = {"face": 1, "position": [0.1, 0.0], "orientation": [0.0, 0.2, 0.0], "eye_closed": [1, 0],
            "sunglasses": 0}
    seen = {"faceProb": 0.9, "facePosition": [0.1, 0.3], "faceOrientation": [0.1, 0.5, 0.0],
            "leftBlinkProb": 0.8, "rightBlinkProb": 0.7, "sunglassesProb": 0.1}
    f.add(face, seen)                                       # found; left closed found, right open called closed
    f.add(dict(face, orientation=None), seen)               # no pose annotated: no angle errors
    f.add({"face": 0}, dict(seen, faceProb=0.2))            # an empty seat seen empty
    f.add(dict(face, sunglasses=1), dict(seen, sunglassesProb=0.6))  # eyes not judged behind sunglasses
    t = f.table()
    assert (t["face_present"], t["face_found"], t["face_absent"], t["no_face_found"]) == (3, 3, 1, 1)
    assert (t["eyes_closed"], t["closed_eyes_found"], t["eyes_open"], t["open_eyes_called_closed"]) == (2, 2, 2, 2)
    assert (t["sunglasses"], t["sunglasses_found"], t["bare_faces"], t["bare_faces_called_sunglasses"]) == (1, 1, 2, 0)
    assert t["position_error_median"] == pytest.approx(0.3)
    assert len(f.yaw_error) == 2 and t["yaw_error_median"] == pytest.approx(0.3)
    assert f.report("x").startswith("x: face found 3/3, no face 1/1; position error median 0.300")
    g = accuracy.Figures()
    assert g.table()["position_error_median"] is None
    g.merge(f)
    g.merge(f)
    import pickle
    assert pickle.loads(pickle.dumps(g)).table() == g.table() and g.table()["face_present"] == 6
    with pytest.raises(ValueError):
        f.add({"face": 1}, seen)  # a face without its position


def test_scenes():
    s = synthdriver.random_scene(7, W, H, True)
    line = synthdriver.format_scene(s)
    assert synthdriver.parse_scene(line) == synthdriver.parse_scene(synthdriver.format_scene(synthdriver.parse_scene(line)))
    assert np.array_equal(synthdriver.render(s, W, H), synthdriver.render(line, W, H, threads=4))
    t = synthdriver.truth(s, W, H)
    assert t["face"] in (0.0, 1.0) and len(t["position"]) == 2
    with pytest.raises(ValueError):
        synthdriver.parse_scene("1 2 3")
    with pytest.raises(ValueError):
        synthdriver.render({"nose": 1}, W, H)
    with pytest.raises(ValueError):
        synthdriver.render(s, W, H, out=np.zeros(10, np.uint8))
