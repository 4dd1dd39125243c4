#!/usr/bin/env python3
"""What the evaluation tool does with more workers, and what it costs on top of the daemon's own
work, measured against its own baselines in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/evaluate_bench.py [--frames N] [--repeat R]

1. Frames per second of `evaluate` on a dataset of Y4M recordings with 1, 2 and 4 local workers
   and on a Dask cluster of this machine (a scheduler and 4 single-threaded workers as processes
   on 127.0.0.1), as ratios against one local worker.
2. The tool's cost per frame with one worker (its wall time over the frames: starting, reading,
   the frame path, decoding, the accuracy table, the awareness policy, the report) against the
   daemon's own per-frame work (the same frame path called in a loop on frames already in memory,
   as the daemon calls it on a frame already in its buffer; with the network on one thread, as a
   worker runs it, and on the daemon's threads), and against the evaluation time the daemon
   itself publishes (modelExecutionTime, measured inside the run).

Each figure is the best of R runs (a shared machine's other load only ever slows a run down).
The dataset (one Y4M video at 640 x 480, the driver strip of the crop rule, as every recording)
is written to a temporary folder and removed. Each run's wall time includes starting its workers
and loading the network in each.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import gazerd
from gazerd import synthdriver
from gazerd.evaluate import cli, dataset, generate


def make_dataset(folder, recordings, frames_each):
    """`recordings` recordings of one Y4M video (links to one file, so that the page cache holds it
    once), each with its own truth file."""
    w, h = 640, 480
    scenes = [synthdriver.moving_scene(15 + k / 10, w, h) for k in range(frames_each)]
    for k, s in enumerate(scenes):
        s["noise"] = k
    video = os.path.join(folder, "video.y4m.data")
    generate.write_y4m(video, scenes, w, h, 10)
    truth = {"fps": 10, "frames": [{k: (list(v) if isinstance(v, tuple) else v)
                                    for k, v in synthdriver.truth(s, w, h).items()} for s in scenes],
             "episodes": [{"start": 0.0, "end": 4.0, "kind": "long glance away"}]}
    for i in range(recordings):
        base = os.path.join(folder, f"rec{i:02d}")
        os.symlink(video, base + ".y4m")
        with open(base + ".truth.json", "w") as f:
            json.dump(truth, f)


def best_run(folder, out, repeat, **kw):
    best = None
    for _ in range(repeat):
        _, timing = cli.evaluate(folder, out, quiet=True, **kw)
        if best is None or timing["run"]["wall_s"] < best["run"]["wall_s"]:
            best = timing
    return best


def frame_path_alone(folder, repeat, one_thread):
    """ms per frame of the daemon's frame path on frames in memory, called from one thread."""
    rec = dataset.open_dataset(folder)[0]
    frames = [np.array(f) for _, f in dataset.Frames(rec, 0, rec.frames)]
    from gazerd.evaluate import work
    # As the daemon builds it (its threads), and as a worker of the tool does (one thread).
    model = work.load_model((gazerd.default_network(), "dsp"), one_thread=one_thread)
    for f in frames[:10]:
        model.eval_frame(f, rec.width, rec.height)
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        for f in frames:
            model.eval_frame(f, rec.width, rec.height)
        ms = (time.perf_counter() - t) * 1000 / len(frames)
        best = ms if best is None else min(best, ms)
    return best


class Cluster:
    def __init__(self, workers, tmp):
        sched_file = os.path.join(tmp, "scheduler.json")
        log = open(os.path.join(tmp, "dask.log"), "w")
        self.procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                        "--port", "0", "--no-dashboard", "--scheduler-file", sched_file],
                                       stdout=log, stderr=log)]
        deadline = time.monotonic() + 60
        while not (os.path.exists(sched_file) and open(sched_file).read().strip()):
            if time.monotonic() > deadline:
                raise RuntimeError("the Dask scheduler did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.load(open(sched_file))["address"]
        self.procs += [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", self.address,
                                         "--nthreads", "1", "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"],
                                        stdout=log, stderr=log) for _ in range(workers)]
        from distributed import Client
        with Client(self.address, timeout=60) as c:
            c.wait_for_workers(workers, timeout=60)

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(30)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recordings", type=int, default=8)
    ap.add_argument("--frames", type=int, default=1200, help="frames per recording (default 1200)")
    ap.add_argument("--chunk-frames", type=int, default=200, help="frames per task (default 200)")
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="evaluate_bench_")
    try:
        folder = os.path.join(tmp, "data")
        os.makedirs(folder)
        make_dataset(folder, a.recordings, a.frames)
        out = os.path.join(tmp, "out")
        frames = a.recordings * a.frames
        print(f"dataset: {a.recordings} Y4M recordings of {a.frames} frames, 640 x 480, {a.chunk_frames} frames a task; "
              f"{os.cpu_count()} cores; {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
        fps = {}
        timings = {}
        for n in (1, 2, 4):
            t = best_run(folder, out, a.repeat, workers=n, chunk_frames=a.chunk_frames)
            fps[f"local {n}"] = t["run"]["frames_per_second"]
            timings[n] = t
        cluster = Cluster(4, tmp)
        try:
            t = best_run(folder, out, a.repeat, scheduler=cluster.address, chunk_frames=a.chunk_frames)
            fps["dask 4"] = t["run"]["frames_per_second"]
        finally:
            cluster.stop()
        base = fps["local 1"]
        print("frames per second (ratio against one local worker):")
        for k, v in fps.items():
            print(f"  {k:8s} {v:8.1f}  {v / base:5.2f}")

        daemon = frame_path_alone(folder, a.repeat, one_thread=False)
        alone = frame_path_alone(folder, a.repeat, one_thread=True)
        one = timings[1]
        tool_ms = one["run"]["wall_s"] * 1000 / frames
        published = one["networks"][0]["evaluation_ms_mean"]
        network = one["networks"][0]["network_ms_mean"]
        print("cost per frame, one worker (its network on one thread):")
        print(f"  the tool, whole run                         {tool_ms:7.3f} ms")
        print(f"  the frame path alone, one network thread    {alone:7.3f} ms   (tool / it: {tool_ms / alone:5.2f})")
        print(f"  the frame path alone, the daemon's threads  {daemon:7.3f} ms   (tool / it: {tool_ms / daemon:5.2f})")
        print(f"  modelExecutionTime in the run               {published:7.3f} ms   (tool / it: {tool_ms / published:5.2f})")
        print(f"  the network alone in the run                {network:7.3f} ms")
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
