"""evaluate: the daemon's frame path over a dataset of recordings, on this machine or on a Dask
cluster, with a report of its accuracy, its awareness alerts and its time per frame."""
import argparse
import hashlib
import os
import sys
import time

USAGE = """\
usage: evaluate [options] DATASET
       evaluate generate [options] FOLDER

Runs the daemon's own frame path (crop, mirror, scale, table, network, decoding) over every
recording of DATASET (NAME.y4m or NAME.scenes, each with NAME.truth.json) and writes
OUT/report.json, OUT/timing.json and OUT/report.html.

  -o, --out OUT           where the report goes (default: evaluation)
  --network FILE          the network (default: the daemon's default, 8-bit)
  --engine ENGINE         cpu, gpu or dsp (default: dsp, the daemon's)
  --candidate FILE        a second network, evaluated on the same frames and compared
  --candidate-engine ENGINE   its engine (default: --engine)
  --workers N             local worker processes (default: one per core)
  --scheduler ADDRESS     run on the Dask cluster of this scheduler (tcp://HOST:PORT) instead;
                          every worker must reach the recordings at the same paths
  --chunk-frames N        frames per task; a longer recording is split (default: 1200)
  --min-level N           the alert level that counts as an alert (default: 1)
  --grace SECONDS         how long after an episode its alert may begin (default: 1.0)
  --awareness KEY=VALUE   an awareness setting (the awareness process's parameter KEY, e.g.
                          DmLongDistractionSeconds=2.5); may be given again
  -q, --quiet             no progress on standard error

evaluate generate FOLDER writes a synthetic dataset with scripted awareness episodes; see
evaluate generate --help.
"""


class UsageError(Exception):
    pass


class InputError(UsageError):
    """A file named on the command line that cannot be used: said in one line, without the usage
    (the arguments were right)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _parser():
    p = _Parser(prog="evaluate", add_help=False, usage=argparse.SUPPRESS)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("-o", "--out", default="evaluation")
    p.add_argument("--network")
    p.add_argument("--engine", default="dsp", choices=["cpu", "gpu", "dsp"])
    p.add_argument("--candidate")
    p.add_argument("--candidate-engine", choices=["cpu", "gpu", "dsp"])
    p.add_argument("--workers", type=int)
    p.add_argument("--scheduler")
    p.add_argument("--chunk-frames", type=int, default=1200)
    p.add_argument("--min-level", type=int, default=1)
    p.add_argument("--grace", type=float, default=1.0)
    p.add_argument("--awareness", action="append", default=[])
    p.add_argument("-q", "--quiet", action="store_true")
    p.add_argument("dataset", nargs="?")
    return p


def _network_entry(path, engine):
    try:
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from None
    return {"file": os.path.basename(path), "sha256": digest, "engine": engine}


def _check_network(path, engine):
    """Loads the network here once, so that a file that cannot be used is said at once and not by
    every worker."""
    from gazerd.evaluate import work
    try:
        work.load_model((path, engine))
    except ValueError as e:
        raise InputError(str(e)) from None


def tasks_for(recordings, networks, settings, chunk_frames):
    """The graph: per chunk a task that runs the networks and one that judges their results after
    the chunk before it (the awareness policy's state carried in order); per recording a task
    over its judged chunks."""
    from gazerd.evaluate import run, work

    tasks, want = [], []
    for rec in recordings:
        judged = []
        for start, count in rec.chunks(chunk_frames):
            key = f"chunk-{rec.name}-{start}"
            tasks.append(run.Task(key, work.eval_chunk, (rec, start, count, networks)))
            # Judged in order: each chunk after the one before it, with its policy state.
            if judged:
                tasks.append(run.Task(f"judge-{rec.name}-{start}", work.judge_chunk, (rec, networks, settings),
                                      [judged[-1], key]))
            else:
                tasks.append(run.Task(f"judge-{rec.name}-{start}", work.judge_chunk, (rec, networks, settings, None),
                                      [key]))
            judged.append(f"judge-{rec.name}-{start}")
        key = f"recording-{rec.name}"
        tasks.append(run.Task(key, work.score_recording, (rec, networks, settings), judged))
        want.append(key)
    return tasks, want


def evaluate(dataset_dir, out, network=None, engine="dsp", candidate=None, candidate_engine=None, workers=None,
             scheduler=None, chunk_frames=1200, min_level=1, grace=1.0, quiet=False, awareness_settings=None):
    """The whole evaluation; returns (report, timing) as written."""
    import gazerd
    from gazerd.evaluate import dataset, report, run

    if chunk_frames < 1:
        raise UsageError("--chunk-frames must be at least 1")
    if workers is not None and workers < 1:
        raise UsageError("--workers must be at least 1")
    network = os.path.abspath(network or gazerd.default_network())
    nets = [(network, engine)]
    if candidate:
        nets.append((os.path.abspath(candidate), candidate_engine or engine))
    entries = [_network_entry(p, e) for p, e in nets]
    for p, e in nets:
        _check_network(p, e)
    try:
        recordings = dataset.open_dataset(dataset_dir)
    except dataset.DatasetError as e:
        raise InputError(str(e)) from None
    settings = {"min_level": min_level, "grace": grace, "params": dict(awareness_settings or {})}
    try:
        from gazerd import awareness
        awareness.Policy(False, settings["params"])
    except (ValueError, TypeError) as e:
        raise UsageError(f"--awareness: {e}") from None
    tasks, want = tasks_for(recordings, nets, settings, chunk_frames)
    workers = workers or run.default_workers()
    t0 = time.monotonic()
    if scheduler:
        results = run.run_dask(tasks, scheduler, want, quiet)
    else:
        results = run.run_local(tasks, workers, want, quiet)
    wall = time.monotonic() - t0
    scored = {r["name"]: r for r in results.values()}
    name = os.path.basename(os.path.normpath(dataset_dir))
    content, timing_recs = report.build(name, recordings, entries, settings, scored)
    frames = sum(r.frames for r in recordings)
    run_info = {"executor": "dask" if scheduler else "local", "scheduler": scheduler,
                "workers": None if scheduler else workers, "wall_s": wall, "frames": frames,
                "frames_per_second": frames * len(nets) / wall if wall > 0 else None,
                "chunk_frames": chunk_frames}
    if scheduler:
        run_info["workers"] = _dask_workers(scheduler)
    timing = report.timing_summary(entries, timing_recs, run_info)
    os.makedirs(out, exist_ok=True)
    for fname, text in (("report.json", report.dumps(content)), ("timing.json", report.dumps(timing)),
                        ("report.html", report.page(content, timing))):
        tmp = os.path.join(out, fname + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, os.path.join(out, fname))
    return content, timing


def _dask_workers(scheduler):
    try:
        from distributed import Client
        with Client(scheduler, set_as_default=False) as c:
            return len(c.scheduler_info()["workers"])
    except Exception:
        return None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "generate":
        from gazerd.evaluate import generate
        return generate.main(argv[1:])
    try:
        a = _parser().parse_args(argv)
        if a.help:
            sys.stdout.write(USAGE)
            return 0
        if not a.dataset:
            raise UsageError("no DATASET given")
        params = {}
        for item in a.awareness:
            key, eq, value = item.partition("=")
            try:
                params[key] = float(value)
            except ValueError:
                eq = ""
            if not eq:
                raise UsageError(f"--awareness {item}: not KEY=NUMBER")
        report, _ = evaluate(a.dataset, a.out, a.network, a.engine, a.candidate, a.candidate_engine, a.workers,
                             a.scheduler, a.chunk_frames, a.min_level, a.grace, a.quiet, params)
    except UsageError as e:
        sys.stderr.write(f"evaluate: {e}\n" + ("" if isinstance(e, InputError) else USAGE))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("evaluate: interrupted\n")
        return 130
    except Exception as e:  # a task's failure, a cluster that cannot be reached
        sys.stderr.write(f"evaluate: {type(e).__name__}: {e}\n")
        return 1
    if not a.quiet:
        for k, net in enumerate(report["networks"]):
            overall = report["overall"]["networks"][k]
            print(f'{net["file"]} ({net["engine"]}): {overall["line"]}')
            aw = overall["awareness"]
            if aw.get("available"):
                rate = "" if aw["false_per_hour"] is None else f' ({aw["false_per_hour"]:.1f} per hour)'
                print(f'  awareness: {aw["episodes"]} episodes, {aw["found"]} found, {aw["missed"]} missed, '
                      f'{aw["false"]} false alerts{rate}')
        print(f"report: {os.path.join(a.out, 'report.html')}")
    return 0
