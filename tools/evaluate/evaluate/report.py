"""The report of an evaluation: report.json (what the networks did on the dataset: the same bytes
wherever and however it ran), timing.json (how long they took, which depends on the machine),
and report.html (both as a page with plots, self-contained, inline SVG).
"""
import html
import json
import math

from gazerd.evaluate import work

# The accuracy table's rows, in the accuracy test's order: (label, hits, total) as rates, and
# (label, key) as medians.
RATES = [
    ("face found", "face_found", "face_present"),
    ("no face", "no_face_found", "face_absent"),
    ("closed eyes found", "closed_eyes_found", "eyes_closed"),
    ("open eyes called closed", "open_eyes_called_closed", "eyes_open"),
    ("sunglasses found", "sunglasses_found", "sunglasses"),
    ("bare faces called sunglasses", "bare_faces_called_sunglasses", "bare_faces"),
]
MEDIANS = [
    ("position error median (of the crop)", "position_error_median"),
    ("yaw error median (rad)", "yaw_error_median"),
    ("pitch error median (rad)", "pitch_error_median"),
]
# Rates where more is better; the others (called-wrongly rates, errors) are better smaller.
BETTER_HIGH = {"face_found", "no_face_found", "closed_eyes_found", "sunglasses_found"}


def _clean(v):
    """NaN and infinities as null: the JSON stays JSON."""
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: _clean(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_clean(x) for x in v]
    return v


def rate(table, hits, total):
    return table[hits] / table[total] if table[total] else None


def _awareness_totals(parts, seconds):
    parts = [p for p in parts if p.get("available")]
    if not parts:
        return {"available": False}
    out = {"available": True}
    for key in ("episodes", "found", "missed", "false"):
        out[key] = sum(p[key] for p in parts)
    hours = seconds / 3600.0
    for key in ("found", "missed", "false"):
        out[key + "_per_hour"] = out[key] / hours if hours > 0 else None
    delays = sorted(e["delay"] for p in parts for e in p["found_episodes"])
    out["alert_delay_median_s"] = delays[len(delays) // 2] if delays else None
    return out


def build(dataset_name, recordings, networks, settings, scored):
    """report.json's content and timing.json's recording part, from the recordings' results."""
    from gazerd import accuracy

    n = len(networks)
    overall_figures = [accuracy.Figures() for _ in range(n)]
    overall_errors = [{k: [0] * (len(b) - 1) for k, b in work.BINS.items()} for _ in range(n)]
    rec_entries, timing_recs = [], [dict() for _ in range(n)]
    seconds_total = 0.0
    frames_total = 0
    awareness_parts = [[] for _ in range(n)]
    for rec in recordings:
        s = scored[rec.name]
        seconds = rec.frames / rec.fps
        seconds_total += seconds
        frames_total += rec.frames
        entry = {"name": rec.name, "kind": rec.kind, "frames": rec.frames, "fps": rec.fps, "seconds": seconds,
                 "size": [rec.width, rec.height], "rhd": rec.rhd, "networks": []}
        for k, r in enumerate(s["results"]):
            overall_figures[k].merge(r["figures"])
            for key, counts in r["errors"].items():
                overall_errors[k][key] = [a + b for a, b in zip(overall_errors[k][key], counts)]
            awareness_parts[k].append(r["awareness"])
            entry["networks"].append({"accuracy": r["table"], "line": r["figures"].report(rec.name),
                                      "errors": r["errors"], "awareness": r["awareness"]})
            timing_recs[k][rec.name] = r["timing"]
        if "differences" in s:
            entry["differences"] = s["differences"]
        rec_entries.append(entry)
    overall = {"recordings": len(recordings), "frames": frames_total, "seconds": seconds_total, "networks": []}
    for k in range(n):
        overall["networks"].append({
            "accuracy": overall_figures[k].table(),
            "line": overall_figures[k].report("overall"),
            "errors": overall_errors[k],
            "awareness": _awareness_totals(awareness_parts[k], seconds_total),
        })
    report = {
        "dataset": dataset_name,
        "networks": networks,
        "settings": settings,
        "bins": work.BINS,
        "overall": overall,
        "recordings": rec_entries,
    }
    if n == 2:
        report["comparison"] = compare(report)
    return _clean(report), timing_recs


def _metrics(entry):
    a = entry["accuracy"]
    out = {hits: rate(a, hits, total) for _, hits, total in RATES}
    out.update({key: a[key] for _, key in MEDIANS})
    aw = entry["awareness"]
    if aw.get("available"):
        out["episodes_found"] = aw["found"]
        out["episodes_missed"] = aw["missed"]
        out["false_alerts"] = aw["false"]
    return out


def compare(report):
    """Where the candidate (the second network) differs from the default (the first): every metric
    overall, and per recording the metrics that differ with the frames where the verdicts do."""
    def delta(a, b):
        return {k: {"default": a[k], "candidate": b.get(k),
                    "change": (b[k] - a[k]) if a[k] is not None and b.get(k) is not None else None}
                for k in a}

    o = report["overall"]["networks"]
    out = {"overall": delta(_metrics(o[0]), _metrics(o[1])), "recordings": []}
    for r in report["recordings"]:
        d = delta(_metrics(r["networks"][0]), _metrics(r["networks"][1]))
        changed = {k: v for k, v in d.items() if v["default"] != v["candidate"]}
        diff = r.get("differences", {})
        if changed or any(diff.get("frames_differing", {}).values()):
            out["recordings"].append({"name": r["name"], "metrics": changed, **diff})
    return out


def timing_summary(networks, timing_recs, run_info):
    out = {"run": run_info, "time_bins_ms": work.TIME_BINS_MS, "networks": []}
    for net, recs in zip(networks, timing_recs):
        frames = sum(t["frames"] for t in recs.values())
        entry = {"network": net, "frames": frames, "recordings": recs}
        for key in ("evaluation", "network"):
            total = sum(t[key + "_ms"]["sum"] for t in recs.values() if t[key + "_ms"])
            entry[key + "_ms_mean"] = total / frames if frames else None
            hist = [0] * (len(work.TIME_BINS_MS) - 1)
            for t in recs.values():
                hist = [a + b for a, b in zip(hist, t[key + "_ms_histogram"])]
            entry[key + "_ms_histogram"] = hist
        out["networks"].append(entry)
    return _clean(out)


def dumps(obj):
    """JSON with one member a line, lists of numbers on one line."""
    def write(v, indent):
        pad = " " * indent
        if isinstance(v, dict) and v:
            items = [f'{pad} {json.dumps(k)}: {write(x, indent + 1)}' for k, x in v.items()]
            return "{\n" + ",\n".join(items) + "\n" + pad + "}"
        if isinstance(v, list) and v and any(isinstance(x, (dict, list)) for x in v):
            return "[\n" + ",\n".join(pad + " " + write(x, indent + 1) for x in v) + "\n" + pad + "]"
        return json.dumps(v, allow_nan=False)
    return write(obj, 0) + "\n"


# ---- the page ----

COLOURS = ["#3367d6", "#e8710a", "#188038", "#c5221f"]


def _fmt(v, digits=3):
    if v is None:
        return "&ndash;"
    if isinstance(v, float):
        return f"{v:.{digits}f}"
    return html.escape(str(v))


def _bars(title, labels, series, names, fmt=lambda v: f"{v:.3f}", vmax=None):
    """Horizontal grouped bars: one group per label, one bar per series."""
    row, bar = 8 + 14 * len(series), 12
    # Room for the longest recording name (about 6.5 px a character at this size).
    left, width = max(170, 12 + int(6.5 * max([len(label) for label in labels] + [0]))), 300
    height = 30 + row * len(labels) + 20
    top_value = vmax if vmax is not None else max([v for s in series for v in s if v is not None] + [1e-9])
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 80}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<text x="0" y="14" font-weight="bold" font-size="13">{html.escape(title)}</text>']
    for i, label in enumerate(labels):
        y0 = 30 + i * row
        out.append(f'<text x="{left - 6}" y="{y0 + row / 2 + 3}" text-anchor="end">{html.escape(label)}</text>')
        for k, s in enumerate(series):
            v = s[i]
            y = y0 + 4 + k * 14
            if v is None:
                out.append(f'<text x="{left + 4}" y="{y + 10}" fill="#888">no data</text>')
                continue
            w = max(0.5, width * min(v, top_value) / top_value)
            out.append(f'<rect x="{left}" y="{y}" width="{w:.1f}" height="{bar}" fill="{COLOURS[k % 4]}">'
                       f'<title>{html.escape(names[k])}: {fmt(v)}</title></rect>')
            out.append(f'<text x="{left + w + 4:.1f}" y="{y + 10}">{fmt(v)}</text>')
    out.append(f'<line x1="{left}" y1="26" x2="{left}" y2="{height - 16}" stroke="#444"/>')
    out.append("</svg>")
    return "\n".join(out)


def _histogram(title, bins, series, names, unit):
    """Counts per bin as columns, one colour per series, normalised to each series' total."""
    left, width, height = 50, 480, 170
    nb = len(bins) - 1
    fractions = []
    for s in series:
        total = sum(s)
        fractions.append([c / total if total else 0 for c in s])
    peak = max([f for fs in fractions for f in fs] + [1e-9])
    col = width / nb
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 20}" height="{height + 60}" '
           f'font-family="sans-serif" font-size="11">',
           f'<text x="0" y="14" font-weight="bold" font-size="13">{html.escape(title)}</text>']
    base = 30 + height
    for k, fs in enumerate(fractions):
        w = col / len(fractions)
        for b, f in enumerate(fs):
            h = height * f / peak
            x = left + b * col + k * w
            last = " and more" if b == nb - 1 else ""
            out.append(f'<rect x="{x:.1f}" y="{base - h:.1f}" width="{max(w - 0.5, 0.5):.1f}" height="{h:.1f}" '
                       f'fill="{COLOURS[k % 4]}"><title>{html.escape(names[k])}: {bins[b]:g} to {bins[b + 1]:g} '
                       f'{unit}{last}: {series[k][b]} ({100 * f:.1f} %)</title></rect>')
    for b in range(0, nb + 1, max(1, nb // 6)):
        x = left + b * col
        out.append(f'<text x="{x:.1f}" y="{base + 14}" text-anchor="middle">{bins[b]:g}</text>')
    out.append(f'<text x="{left + width / 2}" y="{base + 30}" text-anchor="middle">{html.escape(unit)}</text>')
    out.append(f'<line x1="{left}" y1="{base}" x2="{left + width}" y2="{base}" stroke="#444"/>')
    out.append(f'<text x="{left - 4}" y="40" text-anchor="end">{100 * peak:.0f} %</text>')
    out.append("</svg>")
    return "\n".join(out)


def _legend(names):
    return " ".join(f'<span style="color:{COLOURS[k % 4]}">&#9632;</span> {html.escape(n)}'
                    for k, n in enumerate(names))


def page(report, timing):
    names = [f'{n["file"]} ({n["engine"]})' for n in report["networks"]]
    if len(names) == 2:
        names = ["default: " + names[0], "candidate: " + names[1]]
    recs = report["recordings"]
    labels = [r["name"] for r in recs]
    parts = [f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Evaluation of {html.escape(report['dataset'])}</title>
<style>
body {{ font-family: sans-serif; margin: 24px; max-width: 1200px; color: #202124; }}
table {{ border-collapse: collapse; margin: 8px 0 20px; }}
td, th {{ border: 1px solid #ccc; padding: 3px 8px; text-align: right; font-size: 13px; }}
th {{ background: #f1f3f4; }} td:first-child, th:first-child {{ text-align: left; }}
.plots {{ display: flex; flex-wrap: wrap; gap: 16px; }} .note {{ color: #5f6368; font-size: 13px; }}
.worse {{ color: #c5221f; }} .better {{ color: #188038; }} pre {{ white-space: pre-wrap; }}
</style></head><body>
<h1>Evaluation of {html.escape(report['dataset'])}</h1>
<p>{report['overall']['recordings']} recordings, {report['overall']['frames']} frames,
{report['overall']['seconds'] / 3600:.2f} hours. {_legend(names)}</p>"""]

    # The accuracy table, overall.
    parts.append("<h2>Accuracy, overall</h2><table><tr><th></th>" +
                 "".join(f"<th>{html.escape(n)}</th>" for n in names) + "</tr>")
    nets = report["overall"]["networks"]
    for label, hits, total in RATES:
        cells = "".join(f'<td>{_fmt(rate(e["accuracy"], hits, total))} '
                        f'({e["accuracy"][hits]}/{e["accuracy"][total]})</td>' for e in nets)
        parts.append(f"<tr><td>{label}</td>{cells}</tr>")
    for label, key in MEDIANS:
        parts.append(f"<tr><td>{label}</td>" + "".join(f'<td>{_fmt(e["accuracy"][key])}</td>' for e in nets) +
                     "</tr>")
    parts.append("</table>")

    # Awareness.
    aw = [e["awareness"] for e in nets]
    parts.append("<h2>Awareness alerts</h2>")
    if not any(a.get("available") for a in aw):
        parts.append('<p class="note">The awareness policy is not part of this installation: no alerts computed.</p>')
    else:
        parts.append("<table><tr><th></th>" + "".join(f"<th>{html.escape(n)}</th>" for n in names) + "</tr>")
        for label, key in [("episodes", "episodes"), ("found", "found"), ("missed", "missed"),
                           ("false alerts", "false"), ("found per hour", "found_per_hour"),
                           ("missed per hour", "missed_per_hour"), ("false alerts per hour", "false_per_hour"),
                           ("median delay of the alert (s)", "alert_delay_median_s")]:
            parts.append(f"<tr><td>{label}</td>" + "".join(f"<td>{_fmt(a.get(key), 2)}</td>" for a in aw) + "</tr>")
        parts.append("</table><table><tr><th>recording</th><th>network</th><th>episodes found</th>"
                     "<th>missed</th><th>false alerts</th></tr>")
        for r in recs:
            for k, e in enumerate(r["networks"]):
                a = e["awareness"]
                if not a.get("available"):
                    continue
                found = ", ".join(f'{x.get("kind", "")} at {x["start"]:.1f} s (alert +{x["delay"]:.1f} s)'
                                  for x in a["found_episodes"])
                missed = ", ".join(f'{x.get("kind", "")} at {x["start"]:.1f} s' for x in a["missed_episodes"])
                false = ", ".join(f'{x.get("kind", "")} level {x["level"]} at {x["start"]:.1f} s'
                                  for x in a["false_alerts"])
                parts.append(f"<tr><td>{html.escape(r['name'])}</td><td>{html.escape(names[k])}</td>"
                             f"<td>{html.escape(found) or '&ndash;'}</td><td>{html.escape(missed) or '&ndash;'}</td>"
                             f"<td>{html.escape(false) or '&ndash;'}</td></tr>")
        parts.append("</table>")

    # Per recording.
    parts.append("<h2>Per recording</h2><div class=plots>")
    for label, hits, total in RATES:
        series = [[rate(r["networks"][k]["accuracy"], hits, total) for r in recs] for k in range(len(names))]
        parts.append(_bars(label, labels, series, names, vmax=1.0))
    for label, key in MEDIANS:
        series = [[r["networks"][k]["accuracy"][key] for r in recs] for k in range(len(names))]
        parts.append(_bars(label, labels, series, names))
    parts.append("</div>")

    # Error distributions.
    parts.append("<h2>Error distributions</h2><div class=plots>")
    for key, unit in (("position_error", "of the crop"), ("yaw_error", "rad"), ("pitch_error", "rad")):
        parts.append(_histogram(key.replace("_", " "), report["bins"][key], [e["errors"][key] for e in nets], names,
                                unit))
    parts.append("</div>")

    # Comparison.
    if "comparison" in report:
        c = report["comparison"]
        parts.append("<h2>Candidate against default</h2><table><tr><th>overall</th><th>default</th>"
                     "<th>candidate</th><th>change</th></tr>")
        for key, v in c["overall"].items():
            ch = v["change"]
            cls = ""
            if ch:
                good = (ch > 0) == (key in BETTER_HIGH or key == "episodes_found")
                cls = "better" if good else "worse"
            parts.append(f'<tr><td>{html.escape(key)}</td><td>{_fmt(v["default"])}</td>'
                         f'<td>{_fmt(v["candidate"])}</td><td class="{cls}">{_fmt(ch)}</td></tr>')
        parts.append("</table>")
        if c["recordings"]:
            parts.append("<table><tr><th>recording</th><th>frames where the face verdict differs</th>"
                         "<th>eyes</th><th>sunglasses</th><th>position difference median</th>"
                         "<th>where (s)</th></tr>")
            for r in c["recordings"]:
                fd = r.get("frames_differing", {})
                spans = ", ".join(f'{s["start"]:.1f}&ndash;{s["end"]:.1f}' for s in r.get("spans", [])[:12])
                if len(r.get("spans", [])) > 12:
                    spans += f", and {len(r['spans']) - 12} more"
                parts.append(f"<tr><td>{html.escape(r['name'])}</td><td>{fd.get('face', 0)}</td>"
                             f"<td>{fd.get('eyes_closed', 0)}</td><td>{fd.get('sunglasses', 0)}</td>"
                             f"<td>{_fmt(r.get('position_difference_median'))}</td><td>{spans}</td></tr>")
            parts.append("</table>")
        else:
            parts.append("<p>The two networks give the same verdicts on every frame.</p>")

    # Timing.
    parts.append("<h2>Time per frame</h2>")
    run = timing["run"]
    parts.append(f'<p class="note">{html.escape(run.get("executor", ""))} with {run.get("workers")} workers: '
                 f'{run.get("frames_per_second", 0):.1f} frames a second over {run.get("wall_s", 0):.1f} s. '
                 "The whole evaluation of a frame (crop, mirror, scale, table, network) and the network "
                 "alone, as the daemon times them.</p>")
    tn = timing["networks"]
    parts.append("<table><tr><th></th>" + "".join(f"<th>{html.escape(n)}</th>" for n in names) + "</tr>")
    for key in ("evaluation", "network"):
        parts.append(f"<tr><td>{key}, mean (ms)</td>" +
                     "".join(f'<td>{_fmt(t[key + "_ms_mean"])}</td>' for t in tn) + "</tr>")
    parts.append("</table><div class=plots>")
    for key in ("evaluation", "network"):
        parts.append(_histogram(f"{key} time", timing["time_bins_ms"], [t[key + "_ms_histogram"] for t in tn], names,
                                "ms"))
    parts.append("</div>")

    # The accuracy test's lines.
    parts.append("<h2>The accuracy table, line by line</h2><pre>")
    for k, n in enumerate(names):
        parts.append(html.escape(n))
        parts.append(html.escape(nets[k]["line"]))
        for r in recs:
            parts.append(html.escape(r["networks"][k]["line"]))
        parts.append("")
    parts.append("</pre></body></html>\n")
    return "\n".join(parts)
