"""evaluate on a generated dataset: the local pool, a Dask scheduler and two workers as real
processes on loopback, and a worker of each killed during a run; the report is the same bytes
every time. The session runs in private namespaces (py_isolated): the cluster's ports and the
datasets' files are its own."""
import json
import os
import pickle
import signal
import subprocess
import sys
import time

import pytest

import gazerd
from gazerd.evaluate import awareness, cli, dataset, generate

BIN_DIR = os.environ.get("GAZERD_BIN_DIR", "")
RECORDINGS = 8
CHUNK = 25  # frames per task: many tasks, so that a kill lands among them


def program(name):
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        pytest.fail(f"{name} is not built (GAZERD_BIN_DIR={BIN_DIR!r})")
    return path


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Eight recordings at 10 frames a second: each scripted episode of the act once, with attentive
    seconds around it, and two attentive stretches (two of them right-hand drive, two of them Y4M
    videos); and the local run's report."""
    folder = tmp_path_factory.mktemp("dataset")
    generate.generate(str(folder), recordings=RECORDINGS, fps=10, rhd_every=3, y4m_every=4)
    out = tmp_path_factory.mktemp("local")
    run(folder, out, "--workers", "2")
    return folder, (out / "report.json").read_bytes()


def run(folder, out, *args, wait=True):
    cmd = [program("evaluate"), str(folder), "-o", str(out), "--chunk-frames", str(CHUNK), *args]
    if not wait:
        return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr
    return r


class Cluster:
    """A Dask scheduler and workers, each a process of its own, on 127.0.0.1."""

    def __init__(self, tmp_path, workers):
        self.dir = tmp_path
        sched_file = tmp_path / "scheduler.json"
        self.scheduler = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(sched_file)],
            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "scheduler.log", "w"))
        deadline = time.monotonic() + 60
        while not sched_file.exists() or not sched_file.read_text().strip():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.loads(sched_file.read_text())["address"]
        assert self.address.startswith("tcp://127.0.0.1:")
        self.workers = [subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", self.address, "--nthreads", "1", "--no-nanny",
             "--no-dashboard", "--host", "127.0.0.1", "--name", f"w{i}"],
            stdout=subprocess.DEVNULL, stderr=open(tmp_path / f"worker{i}.log", "w")) for i in range(workers)]
        from distributed import Client
        with Client(self.address, timeout=60) as c:
            c.wait_for_workers(workers, timeout=60)

    def client(self):
        from distributed import Client
        return Client(self.address, timeout=60, set_as_default=False)

    def stop(self):
        for p in self.workers + [self.scheduler]:
            if p.poll() is None:
                p.terminate()
        for p in self.workers + [self.scheduler]:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path, 2)
    yield c
    c.stop()


def test_the_report(data):
    folder, local = data
    report = json.loads(local)
    assert [r["name"] for r in report["recordings"]] == sorted(os.path.splitext(n)[0] for n in os.listdir(folder)
                                                              if n.endswith((".scenes", ".y4m")))
    assert {r["kind"] for r in report["recordings"]} == {"scenes", "y4m"}
    overall = report["overall"]["networks"][0]
    frames = report["overall"]["frames"]
    assert frames == sum(r["frames"] for r in report["recordings"]) > RECORDINGS * 50
    a = overall["accuracy"]
    assert a["face_present"] + a["face_absent"] == frames
    # Today's bounds of the accuracy test hold on the generated drivers too.
    assert a["face_found"] / a["face_present"] >= 0.95 and a["no_face_found"] / a["face_absent"] >= 0.9
    assert a["position_error_median"] <= 0.04
    assert overall["line"].startswith("overall: face found")
    # Every recording's table adds up to the overall one.
    for key in ("face_present", "face_found", "eyes_closed", "closed_eyes_found", "sunglasses"):
        assert sum(r["networks"][0]["accuracy"][key] for r in report["recordings"]) == a[key]
    for key, bins in report["bins"].items():
        assert len(overall["errors"][key]) == len(bins) - 1
    # Every scripted episode raises its alert while it lasts (after the policy's thresholds: a
    # second of closed eyes at least), and the attentive stretches raise none.
    aw = overall["awareness"]
    assert (aw["episodes"], aw["found"], aw["missed"], aw["false"]) == (6, 6, 0, 0), aw
    for r in report["recordings"]:
        found = r["networks"][0]["awareness"]["found_episodes"]
        assert all(0.9 <= e["delay"] <= e["end"] - e["start"] for e in found), found
        if "attentive" in r["name"]:
            assert r["networks"][0]["awareness"]["alerts"] == []


def test_the_page_and_the_timing(data, tmp_path):
    folder, local = data
    run(folder, tmp_path, "--workers", "1", "--network", gazerd.default_network())
    assert (tmp_path / "report.json").read_bytes() == local
    timing = json.loads((tmp_path / "timing.json").read_text())
    net = timing["networks"][0]
    frames = json.loads(local)["overall"]["frames"]
    assert net["frames"] == frames and 0 < net["network_ms_mean"] <= net["evaluation_ms_mean"]
    assert sum(net["network_ms_histogram"]) == frames
    assert timing["run"]["executor"] == "local" and timing["run"]["workers"] == 1
    page = (tmp_path / "report.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and page.count("<svg") >= 12
    for name in ("000-long_glance_away", "Accuracy, overall", "Awareness alerts", "Error distributions",
                 "Time per frame"):
        assert name in page


def test_dask_gives_the_local_report(data, cluster, tmp_path):
    folder, local = data
    run(folder, tmp_path, "--scheduler", cluster.address)
    assert (tmp_path / "report.json").read_bytes() == local
    assert json.loads((tmp_path / "timing.json").read_text())["run"]["workers"] == 2


def test_a_dask_worker_killed_during_the_run_loses_nothing(data, cluster, tmp_path):
    folder, local = data
    victim = cluster.workers[0]
    proc = run(folder, tmp_path, "--scheduler", cluster.address, wait=False)
    # Kill the first worker once it holds finished work and more is to come.
    with cluster.client() as c:
        deadline = time.monotonic() + 120
        while True:
            assert proc.poll() is None, "the run ended before the worker was killed"
            assert time.monotonic() < deadline
            held = c.has_what()
            addr = next(a for a, w in c.scheduler_info()["workers"].items() if w["name"] == "w0")
            if len(held.get(addr, ())) >= 2:
                break
            time.sleep(0.05)
        victim.send_signal(signal.SIGKILL)
        victim.wait()
    _, err = proc.communicate(timeout=240)
    assert proc.returncode == 0, err
    assert (tmp_path / "report.json").read_bytes() == local
    log = (cluster.dir / "scheduler.log").read_text()
    assert "Remove worker" in log


def _pool_workers(pid):
    """The worker processes of an evaluate run's local pool: the children of its fork server."""
    def children(p):
        out = []
        for task in os.listdir(f"/proc/{p}/task"):
            try:
                out += [int(c) for c in open(f"/proc/{p}/task/{task}/children").read().split()]
            except OSError:
                pass
        return out
    found = []
    for c in children(pid):
        try:
            cmd = open(f"/proc/{c}/cmdline", "rb").read()
        except OSError:
            continue
        if b"forkserver" in cmd:
            found += children(c)
    return found


def test_a_local_worker_killed_during_the_run_loses_nothing(data, tmp_path):
    folder, local = data
    proc = run(folder, tmp_path, "--workers", "2", wait=False)
    # Kill a worker once a few tasks are done.
    line = ""
    while not line.startswith("evaluate: ") or int(line.split()[1].split("/")[0]) < 3:
        line = proc.stderr.readline()
        assert line, "the run ended before a worker was killed"
    workers = _pool_workers(proc.pid)
    assert workers, "no pool workers found"
    os.kill(workers[0], signal.SIGKILL)
    rest = proc.stderr.read()
    assert proc.wait(240) == 0, rest
    assert "a worker died" in rest
    assert (tmp_path / "report.json").read_bytes() == local


def test_chunking_changes_nothing_and_tasks_carry_paths_not_frames(data, tmp_path):
    folder, local = data
    recordings = dataset.open_dataset(str(folder))
    net = [(gazerd.default_network(), "dsp")]
    tasks, want = cli.tasks_for(recordings, net, {}, CHUNK)
    chunks = sum(-(-r.frames // CHUNK) for r in recordings)
    assert len(want) == RECORDINGS and len(tasks) == 2 * chunks + RECORDINGS
    for t in tasks:
        assert len(pickle.dumps(t.args)) < 4096  # a recording by its path, never its frames
    # Each recording whole in one chunk: the same report, awareness included (its state was
    # carried from chunk to chunk).
    run(folder, tmp_path, "--workers", "3", "--chunk-frames", "1000")
    assert (tmp_path / "report.json").read_bytes() == local
    # Another setting of the policy changes the alerts, and the report says so.
    run(folder, tmp_path, "--workers", "3", "--awareness", "DmLongDistractionSeconds=30",
        "--awareness", "DmNoFaceSeconds=30")
    aw = json.loads((tmp_path / "report.json").read_text())["overall"]["networks"][0]["awareness"]
    assert aw["missed"] >= 2


def test_comparing_two_networks(data, tmp_path):
    folder, local = data
    float_net = gazerd.default_network(quantised=False)
    run(folder, tmp_path, "--workers", "2", "--candidate", float_net, "--candidate-engine", "cpu")
    report = json.loads((tmp_path / "report.json").read_text())
    assert [n["file"] for n in report["networks"]] == ["dmonitoring_model_q.dlc", "dmonitoring_model.dlc"]
    # The default's results are those of the run without a candidate.
    alone = json.loads(local)
    assert [r["networks"][0] for r in report["recordings"]] == [r["networks"][0] for r in alone["recordings"]]
    c = report["comparison"]
    pos = c["overall"]["position_error_median"]
    assert pos["change"] == pytest.approx(pos["candidate"] - pos["default"])
    # The two networks differ somewhere (their positions at least), and the report says where.
    assert c["recordings"]
    assert all("frames_differing" in r and "metrics" in r for r in c["recordings"])
    assert "Candidate against default" in (tmp_path / "report.html").read_text()
    # The same network as its own candidate differs nowhere.
    same = tmp_path / "same"
    run(folder, same, "--workers", "2", "--candidate", gazerd.default_network())
    assert json.loads((same / "report.json").read_text())["comparison"]["recordings"] == []


def test_bad_datasets_are_refused_clearly(tmp_path):
    cases = {
        "no truth": {"a.scenes": "1 1000 400 160 0 0 0 0 0 0 0 1 0\n"},
        "truth for other frames": {"a.scenes": "1 1000 400 160 0 0 0 0 0 0 0 1 0\n",
                                   "a.truth.json": json.dumps({"frames": [None, None]})},
        "a truth of the wrong shape": {"a.scenes": "1 1000 400 160 0 0 0 0 0 0 0 1 0\n",
                                       "a.truth.json": json.dumps({"frames": [{"face": 1, "position": [0.1]}]})},
        "not JSON": {"a.scenes": "1 1000 400 160 0 0 0 0 0 0 0 1 0\n", "a.truth.json": "{"},
        "bad scene": {"a.scenes": "1 2 3\n", "a.truth.json": json.dumps({"frames": [None]})},
        "not a Y4M": {"a.y4m": "hello\n", "a.truth.json": json.dumps({"frames": []})},
        "an awareness setting that is not one": {"a.scenes": "1 1000 400 160 0 0 0 0 0 0 0 1 0\n",
                                                  "a.truth.json": json.dumps({"frames": [{"face": 0}]}),
                                                  "args": "--awareness DmNoSuchThing=3"},
        "a Y4M too small for the crop": {"a.y4m": "YUV4MPEG2 W200 H100 F10:1 C420jpeg\nFRAME\n" + "x" * 30000,
                                         "a.truth.json": json.dumps({"frames": [None]})},
        "a Y4M without a frame": {"a.y4m": "YUV4MPEG2 W640 H480 F10:1 C420jpeg\n",
                                  "a.truth.json": json.dumps({"frames": []})},
        "empty": {},
    }
    for why, files in cases.items():
        d = tmp_path / why.replace(" ", "_")
        d.mkdir()
        args = files.pop("args", "").split()
        for name, text in files.items():
            (d / name).write_text(text)
        r = subprocess.run([program("evaluate"), str(d), "-o", str(tmp_path / "out"), *args], capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 2, why
        assert r.stderr.startswith("evaluate: ") and "Traceback" not in r.stderr, (why, r.stderr)
        # A wrong argument comes with the usage; a file that cannot be used is said in one line.
        assert ("usage:" in r.stderr) == bool(args), (why, r.stderr)
    r = subprocess.run([program("evaluate"), str(tmp_path), "--network", str(tmp_path / "none.dlc")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "none.dlc" in r.stderr and "usage:" not in r.stderr
    r = subprocess.run([program("evaluate"), str(tmp_path), "--workers", "0"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 2 and "usage:" in r.stderr
    r = subprocess.run([program("evaluate"), "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "--scheduler ADDRESS" in r.stdout


def test_episodes_are_matched_to_alerts():
    episodes = [{"start": 10.0, "end": 14.0, "kind": "distracted"}, {"start": 30.0, "end": 31.0, "kind": "drowsy"}]
    alerts = [{"start": 13.0, "end": 15.0, "level": 2}, {"start": 31.5, "end": 32.0, "level": 1},
              {"start": 50.0, "end": 51.0, "level": 1}]
    m = awareness.match(episodes, alerts, 3600.0, grace=1.0)
    assert (m["found"], m["missed"], m["false"]) == (2, 0, 1)
    assert m["found_episodes"][0]["delay"] == 3.0 and m["false_per_hour"] == 1.0
    m = awareness.match(episodes, alerts[:1], 1800.0, grace=1.0)
    assert (m["found"], m["missed"], m["false"], m["missed_per_hour"]) == (1, 1, 0, 2.0)
