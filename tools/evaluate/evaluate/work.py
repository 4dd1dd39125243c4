"""The work of an evaluation, as plain functions of plain data: what a worker runs, locally or on
a Dask cluster. A worker reads its frames itself from the recording's path.

    eval_chunk(rec, start, count, networks)
        the networks on frames start .. start + count - 1: their raw outputs and times
    judge_chunk(rec, networks, settings, previous, chunk)
        the chunk's payloads decoded with the daemon's code, its accuracy table, and the awareness
        policy over it, going on from the previous chunk's policy state (None for the first)
    score_recording(rec, networks, *judged)
        the recording's results from its judged chunks, in order

A network is (path, engine). Results hold no times of day and no paths, so that the same
dataset gives the same results wherever it runs; only "timing" depends on the machine.
"""
import os
import sys
import threading

import numpy as np

from gazerd.evaluate import awareness, dataset

_local = threading.local()


def load_model(network, one_thread=True):
    """A FrameModel of (path, engine), loaded without the runner's lines on standard output
    (what it loaded); a network that cannot be used raises ValueError.

    With `one_thread` the network runs on the calling thread alone: the workers are the
    parallelism, and a worker's network threads would only compete with the other workers. The
    engines size their thread pools by the cores the process may run on when the network is
    built, so the process is held to one core while it is built and let go again; the results do
    not depend on the number of threads."""
    import gazerd
    path, engine = network
    sys.stdout.flush()
    saved = os.dup(1)
    cores = os.sched_getaffinity(0)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        if one_thread:
            os.sched_setaffinity(0, {min(cores)})
        return gazerd.FrameModel(path, engine)
    finally:
        if one_thread:
            os.sched_setaffinity(0, cores)
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def _model(network):
    """The worker thread's model of this network, loaded once."""
    models = getattr(_local, "models", None)
    if models is None:
        models = _local.models = {}
    if network not in models:
        models[network] = load_model(network)
    return models[network]


def eval_chunk(rec, start, count, networks):
    """Every network on every frame of the chunk: their raw outputs (count x 39 float32 each) and
    their times (count x 2: the whole evaluation and the network alone, seconds)."""
    import gazerd
    models = [_model(tuple(n)) for n in networks]
    raw = [np.empty((count, gazerd.OUTPUT_SIZE), np.float32) for _ in models]
    times = [np.empty((count, 2), np.float64) for _ in models]
    for i, frame in dataset.Frames(rec, start, count):
        for k, m in enumerate(models):
            m.rhd = rec.rhd
            state = m.eval_frame(frame, rec.width, rec.height, frame_id=i, raw=True)
            raw[k][i - start] = np.frombuffer(state["rawPredictions"], "<f4")
            times[k][i - start] = (state["modelExecutionTime"], state["dspExecutionTime"])
    return {"start": start, "count": count, "raw": raw, "times": times}


# Error distributions of the report: fixed bins, so that recordings and runs add up.
BINS = {
    "position_error": np.linspace(0.0, 0.3, 31).tolist(),
    "yaw_error": np.linspace(0.0, 0.6, 31).tolist(),
    "pitch_error": np.linspace(0.0, 0.6, 31).tolist(),
}


def histogram(values, bins):
    """Counts per bin; the last bin takes everything beyond it."""
    v = np.minimum(np.asarray(values, np.float64), bins[-1])
    return np.histogram(v, bins=bins)[0].astype(int).tolist()


# Time per frame, milliseconds: bins of the timing histogram (the last takes everything beyond).
TIME_BINS_MS = [0, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 128]


def _verdicts(state):
    return (state["faceProb"] > 0.5, state["leftBlinkProb"] > 0.5 or state["rightBlinkProb"] > 0.5,
            state["sunglassesProb"] > 0.5)


class _Differences:
    """Where two networks' verdicts differ: frames counted per verdict, and the spans (seconds)
    where any differs."""

    KEYS = ("face", "eyes_closed", "sunglasses")

    def __init__(self, fps):
        self.fps = fps
        self.counts = dict.fromkeys(self.KEYS, 0)
        self.spans = []
        self.position = []

    def add(self, i, sa, sb):
        va, vb = _verdicts(sa), _verdicts(sb)
        differ = False
        for key, x, y in zip(self.KEYS, va, vb):
            if x != y:
                self.counts[key] += 1
                differ = True
        if va[0] and vb[0]:
            self.position.append(float(np.hypot(sa["facePosition"][0] - sb["facePosition"][0],
                                                sa["facePosition"][1] - sb["facePosition"][1])))
        if differ:
            if self.spans and self.spans[-1][1] == i:
                self.spans[-1][1] = i + 1
            else:
                self.spans.append([i, i + 1])

    def merge(self, other):
        """Another chunk's differences, after these."""
        for key in self.KEYS:
            self.counts[key] += other.counts[key]
        self.position += other.position
        for span in other.spans:
            if self.spans and self.spans[-1][1] == span[0]:
                self.spans[-1][1] = span[1]
            else:
                self.spans.append(list(span))

    def result(self):
        return {
            "frames_differing": self.counts,
            "position_difference_median": float(np.median(self.position)) if self.position else None,
            "spans": [{"start": s / self.fps, "end": e / self.fps} for s, e in self.spans],
        }


def _timing(times):
    t = np.concatenate(times) if times else np.empty((0, 2))
    out = {"frames": int(len(t))}
    for col, key in ((0, "evaluation"), (1, "network")):
        v = t[:, col] * 1000.0
        out[key + "_ms"] = {"sum": float(v.sum()), "mean": float(v.mean()), "median": float(np.median(v)),
                            "p90": float(np.percentile(v, 90))} if len(v) else None
        out[key + "_ms_histogram"] = histogram(v, TIME_BINS_MS)
    return out


def judge_chunk(rec, networks, settings, previous, chunk):
    """One chunk of a recording decoded and judged, after the chunk before it (`previous`, the
    result of this function on that chunk, or None): per network the chunk's Figures and the
    awareness policy's state after the chunk; with two networks where their verdicts differ."""
    import gazerd
    from gazerd import accuracy

    n = len(networks)
    truth = dataset.read_truth_frames(rec)
    figures = [accuracy.Figures() for _ in range(n)]
    runners = [awareness.Runner(rec, settings, previous["awareness"][k] if previous else None) for k in range(n)]
    differences = _Differences(rec.fps) if n == 2 else None
    for j in range(chunk["count"]):
        i = chunk["start"] + j
        states = [gazerd.decode(chunk["raw"][k][j], frame_id=i) for k in range(n)]
        for k, state in enumerate(states):
            if truth[i] is not None:
                figures[k].add(truth[i], state)
            runners[k].step(i, state)
        if differences:
            differences.add(i, *states)
    return {"start": chunk["start"], "figures": figures, "awareness": [r.state() for r in runners],
            "times": chunk["times"], "differences": differences}


def score_recording(rec, networks, settings, *judged):
    """The recording's results from its judged chunks: per network the accuracy table (with the
    Figures themselves, for the overall table), the error distributions, the awareness verdict
    over the whole recording and the timing; with two networks, where they differ."""
    from gazerd import accuracy

    judged = sorted(judged, key=lambda c: c["start"])
    n = len(networks)
    results = []
    for k in range(n):
        figures = accuracy.Figures()
        for c in judged:
            figures.merge(c["figures"][k])
        runner = awareness.Runner(rec, settings, judged[-1]["awareness"][k])
        results.append({
            "figures": figures,
            "table": figures.table(),
            "errors": {key: histogram(getattr(figures, key), bins) for key, bins in BINS.items()},
            "awareness": runner.finish(),
            "timing": _timing([c["times"][k] for c in judged]),
        })
    out = {"name": rec.name, "results": results}
    if n == 2:
        d = _Differences(rec.fps)
        for c in judged:
            d.merge(c["differences"])
        out["differences"] = d.result()
    return out
