"""Running an evaluation's tasks: on a local pool of processes, or on a Dask distributed cluster.

The work is a small graph of tasks (see cli.tasks_for). Both executors run the same functions on
the same arguments and give back the same results; the order in which tasks finish does not
matter.

A worker that dies loses nothing: its tasks run again. Locally, a new worker takes its place and
its task; a task whose worker died under it `max_deaths` times is reported as the failure instead
of being tried forever. On Dask the scheduler does the same (its setting
distributed.scheduler.allowed-failures).
"""
import multiprocessing
import os
import sys
from dataclasses import dataclass, field
from typing import Callable, List


@dataclass
class Task:
    key: str
    fn: Callable
    args: tuple
    deps: List[str] = field(default_factory=list)  # keys whose results follow args, in order


class TaskFailed(Exception):
    pass


def _progress(done, total, quiet):
    if quiet:
        return
    if sys.stderr.isatty():
        print(f"\revaluate: {done}/{total} tasks", end="" if done < total else "\n", file=sys.stderr, flush=True)
    elif done == total or done * 10 // total != (done - 1) * 10 // total:
        print(f"evaluate: {done}/{total} tasks", file=sys.stderr, flush=True)


def _worker_main(conn):
    """A local worker: runs the tasks it is sent, one at a time, until told to stop."""
    import signal
    # Ctrl-C is the parent's to handle: it ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            msg = conn.recv()
        except EOFError:
            return
        if msg is None:
            return
        key, fn, args = msg
        try:
            out = (key, True, fn(*args))
        except Exception as e:  # sent as text: not every exception pickles
            out = (key, False, f"{type(e).__name__}: {e}")
        conn.send(out)


class _Worker:
    def __init__(self, ctx):
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=_worker_main, args=(child,), daemon=True)
        self.proc.start()
        child.close()
        self.task = None

    def stop(self, now):
        try:
            if not now:
                self.conn.send(None)
        except OSError:
            pass
        self.proc.join(0 if now else 10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        self.conn.close()


def run_local(tasks, workers, want, quiet=False, max_deaths=3):
    """Every task on `workers` processes of this machine; {key: result} of the keys in `want`.

    Each worker has a pipe of its own and is sent a task only when idle, so a worker that dies
    (its process ends, its pipe closes) is seen at once, whatever it was doing, and its task is
    given to a new worker; nothing else is lost."""
    import multiprocessing.connection

    ctx = multiprocessing.get_context("forkserver")
    results = {}
    deaths = {}
    pending = list(tasks)
    pool = [_Worker(ctx) for _ in range(workers)]
    clean = False
    try:
        while pending or any(w.task for w in pool):
            for w in pool:
                if w.task is not None:
                    continue
                ready = next((t for t in pending if all(d in results for d in t.deps)), None)
                if ready is None:
                    break
                pending.remove(ready)
                w.task = ready
                try:
                    w.conn.send((ready.key, ready.fn, ready.args + tuple(results[d] for d in ready.deps)))
                except OSError:
                    pass  # a worker that died: seen below
            busy = [w for w in pool if w.task is not None]
            ready = multiprocessing.connection.wait([w.conn for w in busy] + [w.proc.sentinel for w in busy])
            for w in busy:
                if w.conn not in ready and w.proc.sentinel not in ready:
                    continue
                try:
                    key, ok, value = w.conn.recv()
                except (EOFError, OSError):
                    # The worker died under its task: the task goes back, a new worker takes its place.
                    t, w.task = w.task, None
                    deaths[t.key] = deaths.get(t.key, 0) + 1
                    if deaths[t.key] >= max_deaths:
                        raise TaskFailed(f"{t.key}: its worker died {deaths[t.key]} times running it") from None
                    pending.append(t)
                    w.stop(now=True)
                    pool[pool.index(w)] = _Worker(ctx)
                    if not quiet:
                        print(f"evaluate: a worker died; its task {t.key} runs again", file=sys.stderr, flush=True)
                    continue
                w.task = None
                if not ok:
                    raise TaskFailed(f"{key}: {value}")
                results[key] = value
                _progress(len(results), len(tasks), quiet)
        clean = True
    finally:
        for w in pool:
            w.stop(now=not clean)
    return {k: results[k] for k in want}


def run_dask(tasks, scheduler, want, quiet=False):
    """Every task on the Dask cluster at `scheduler`; {key: result} of the keys in `want`. The
    client sends only the tasks' arguments (recordings by path); a chunk's results go from its
    worker to the worker of its recording, and are let go once that one is done."""
    import uuid

    from distributed import Client, as_completed

    run = uuid.uuid4().hex[:12]
    with Client(scheduler, set_as_default=False) as client:
        futures = {}
        for t in tasks:
            deps = [futures[d] for d in t.deps]
            futures[t.key] = client.submit(t.fn, *t.args, *deps, key=f"{t.key}-{run}", pure=False)
        by_future = {futures[k].key: k for k in want}
        deps_of = {t.key: t.deps for t in tasks}
        results = {}
        for fut in as_completed([futures[k] for k in want], loop=client.loop):
            key = by_future[fut.key]
            try:
                results[key] = fut.result()
            except Exception as e:
                raise TaskFailed(f"{key}: {type(e).__name__}: {e}") from e
            for d in deps_of[key]:
                futures.pop(d, None)
            futures.pop(key, None)
            _progress(len(results), len(want), quiet)
    return results


def default_workers():
    return max(1, len(os.sched_getaffinity(0)))
