"""Running an evaluation's tasks: on a local pool of processes, or on a Dask distributed cluster.

The work is a small graph: one task per chunk of a recording (the networks on its frames) and one
per recording (its results from its chunks, in order). Both executors run the same functions on
the same arguments and give back the same results; the order in which tasks finish does not
matter.

A worker that dies loses nothing: its tasks run again. Locally, the pool is made anew and the
tasks it was running are given to the new one; a task whose worker died under it `max_deaths`
times is reported as the failure instead of being tried forever. On Dask the scheduler does the
same (its setting distributed.scheduler.allowed-failures).
"""
import concurrent.futures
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


def _call(fn, args):
    return fn(*args)


def _progress(done, total, quiet):
    if quiet:
        return
    if sys.stderr.isatty():
        print(f"\revaluate: {done}/{total} tasks", end="" if done < total else "\n", file=sys.stderr, flush=True)
    elif done == total or done * 10 // total != (done - 1) * 10 // total:
        print(f"evaluate: {done}/{total} tasks", file=sys.stderr, flush=True)


def _init_worker():
    # Ctrl-C is the parent's to handle: the workers end with it.
    import signal
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_local(tasks, workers, want, quiet=False, max_deaths=3):
    """Every task on a pool of `workers` processes; {key: result} of the keys in `want`. At most
    `workers` tasks are handed out at a time, so the tasks running when a worker dies are known."""
    results = {}
    deaths = {}
    pending = list(tasks)
    ctx = multiprocessing.get_context("forkserver")
    while pending:
        running = {}
        try:
            with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx, initializer=_init_worker) as pool:
                while pending or running:
                    for t in [t for t in pending if all(d in results for d in t.deps)][:workers - len(running)]:
                        pending.remove(t)
                        args = t.args + tuple(results[d] for d in t.deps)
                        running[pool.submit(_call, t.fn, args)] = t
                    done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                    for fut in done:
                        t = running[fut]
                        try:
                            results[t.key] = fut.result()
                        except concurrent.futures.process.BrokenProcessPool:
                            raise
                        except Exception as e:
                            raise TaskFailed(f"{t.key}: {type(e).__name__}: {e}") from e
                        del running[fut]
                        _progress(len(results), len(tasks), quiet)
        except concurrent.futures.process.BrokenProcessPool:
            # A worker died: the tasks that were running go back, and the pool is made anew.
            for t in running.values():
                deaths[t.key] = deaths.get(t.key, 0) + 1
                if deaths[t.key] >= max_deaths:
                    raise TaskFailed(f"{t.key}: its worker died {deaths[t.key]} times running it") from None
                pending.append(t)
            if not quiet:
                print(f"\nevaluate: a worker died; {len(running)} tasks run again", file=sys.stderr)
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
