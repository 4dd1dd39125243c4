#!/usr/bin/env python3
"""The table of doc/performance-ort.md from runs of bench/snpe_ort_bench.

usage: snpe_ort_table.py RUN.json...

Each RUN.json is written by `snpe_ort_bench --benchmark_out=RUN.json --benchmark_out_format=json`
(any filter; with GAZERD_ORT_THREADS for ONNX Runtime on more threads). Prints one Markdown row per
network and engine: the stand-in's and ONNX Runtime's medians and their ratio quiet and loaded on
the same thread count, the quiet ratios against ONNX Runtime on each other thread count measured,
and the ratio against ONNX Runtime at its best (its fastest quiet median over the thread counts).
A case measured in several files takes the last file's figures; a case that did not build shows the
reason.
"""

import json
import sys


def cases(paths):
    found = {}
    for path in paths:
        with open(path) as f:
            run = json.load(f)
        for b in run.get("benchmarks", []):
            parts = b["name"].split("/")
            if len(parts) < 3:
                continue
            net, engine, mode = parts[0], parts[1], parts[2]
            ort_threads = 0
            for p in parts[3:]:
                if p.startswith("ort_threads:"):
                    ort_threads = int(p.split(":")[1])
            key = (net, engine)
            entry = found.setdefault(key, {})
            if b.get("error_occurred"):
                entry[(mode, ort_threads)] = {"error": b.get("error_message", "")}
            else:
                entry[(mode, ort_threads)] = b
    return found


def cell(b):
    if b is None:
        return ""
    if "error" in b:
        why = b["error"].replace("failed to build network: ", "")
        return "not built: " + why.split(" (run ")[0]
    return "%.2f / %.2f | %.2f" % (b["sdk_ms"], b["ort_ms"], b["ratio"])


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    found = cases(argv[1:])
    extra = sorted({t for entry in found.values() for (mode, t) in entry if t > 0})
    head = ["network", "engine", "stand-in threads", "quiet: stand-in / ORT ms", "ratio",
            "loaded: stand-in / ORT ms", "ratio"]
    head += ["quiet, ORT on %d: ratio" % t for t in extra] + ["quiet, ORT at its best: ratio"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for (net, engine), entry in found.items():
        quiet = entry.get(("quiet", 0))
        loaded = entry.get(("loaded", 0))
        if quiet and "error" in quiet:
            print("| %s | %s | %s |%s" % (net, engine, cell(quiet), " |" * (len(head) - 3)))
            continue
        threads = "" if not quiet else "%g" % quiet.get("threads", 0)
        row = [net, engine, threads, cell(quiet) if quiet else " | ", cell(loaded) if loaded else " | "]
        ort_best, sdk = None, None
        for (mode, t), b in entry.items():
            if mode == "quiet" and "error" not in b:
                ort_best = b["ort_ms"] if ort_best is None else min(ort_best, b["ort_ms"])
                if t == 0:
                    sdk = b["sdk_ms"]
        for t in extra:
            b = entry.get(("quiet", t))
            row.append("" if b is None or "error" in b else "%.2f" % b["ratio"])
        row.append("" if sdk is None or not ort_best else "%.2f" % (sdk / ort_best))
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
