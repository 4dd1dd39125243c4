"""The awareness part of an evaluation: the driver-awareness policy run over a recording's
driverState payloads in order, exactly as the awareness process runs it live, and its alerts
matched against the recording's episodes.

An alert is a span of frames whose alert level is at least `min_level`. An episode is found when
an alert overlaps it or begins within `grace` seconds after its end; an alert that overlaps no
episode (with its grace) is a false alert. Rates are per hour of recording.
"""
import math

DEFAULT_SETTINGS = {"min_level": 1, "grace": 1.0}


def policy_available():
    try:
        from gazerd import awareness  # noqa: F401
        return True
    except ImportError:
        return False


def match(episodes, alerts, duration_s, grace):
    """Found and missed episodes, false alerts, and the rates per hour."""
    found, missed = [], []
    used = set()
    for e in episodes:
        hit = next((k for k, a in enumerate(alerts) if a["start"] <= e["end"] + grace and a["end"] >= e["start"]),
                   None)
        if hit is None:
            missed.append(e)
        else:
            used.add(hit)
            found.append(dict(e, alert_start=alerts[hit]["start"], delay=alerts[hit]["start"] - e["start"]))
    false = [a for k, a in enumerate(alerts) if k not in used and not any(
        a["start"] <= e["end"] + grace and a["end"] >= e["start"] for e in episodes)]
    hours = duration_s / 3600.0
    per_hour = (lambda n: n / hours) if hours > 0 else (lambda n: math.nan)
    return {
        "episodes": len(episodes),
        "found": len(found),
        "missed": len(missed),
        "false": len(false),
        "found_per_hour": per_hour(len(found)),
        "missed_per_hour": per_hour(len(missed)),
        "false_per_hour": per_hour(len(false)),
        "found_episodes": found,
        "missed_episodes": missed,
        "false_alerts": false,
    }


class Runner:
    """The policy over one recording, one payload after the other."""

    def __init__(self, rec, settings):
        self.rec = rec
        self.settings = dict(DEFAULT_SETTINGS, **(settings or {}))
        self.policy = None
        if policy_available():
            from gazerd import awareness
            self.policy = awareness.Policy(rhd=rec.rhd, **self.settings.get("params", {}))
        self.alerts = []
        self._open = None

    def step(self, i, state):
        if self.policy is None:
            return
        t = i / self.rec.fps
        verdict = self.policy.update(state, t)
        level = verdict["level"]
        if level >= self.settings["min_level"]:
            if self._open is None:
                self._open = {"start": t, "end": t, "level": level, "kind": verdict.get("kind", "")}
                self.alerts.append(self._open)
            self._open["end"] = t + 1.0 / self.rec.fps
            self._open["level"] = max(self._open["level"], level)
        else:
            self._open = None

    def finish(self):
        if self.policy is None:
            return {"available": False}
        out = {"available": True, "alerts": self.alerts}
        out.update(match(self.rec.episodes, self.alerts, self.rec.frames / self.rec.fps, self.settings["grace"]))
        return out
