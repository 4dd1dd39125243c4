"""The awareness part of an evaluation: the driver-awareness policy run over a recording's
driverState payloads in order, exactly as the awareness process runs it live, and its alerts
matched against the recording's episodes.

An alert is a span of frames whose alert level is at least `min_level`. An episode is found when
an alert overlaps it or begins within `grace` seconds after its end; an alert that overlaps no
episode (with its grace) is a false alert. Rates are per hour of recording.
"""
import math

DEFAULT_SETTINGS = {"min_level": 1, "grace": 1.0}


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


def kind_of(verdict):
    """What an alert is about: the kinds the verdict gives, joined."""
    kinds = []
    if verdict["isDistracted"]:
        kinds.append("distracted")
    if verdict["isDrowsy"]:
        kinds.append("drowsy")
    if verdict["noDriver"]:
        kinds.append("no_driver")
    if verdict["unresponsive"]:
        kinds.append("unresponsive")
    return "+".join(kinds)


class Runner:
    """The policy over one recording, one payload after the other; state() and Runner(state=...)
    carry it from one chunk of the recording to the next (in another process, too)."""

    def __init__(self, rec, settings, state=None):
        from gazerd import awareness

        self.rec = rec
        self.settings = dict(DEFAULT_SETTINGS, **(settings or {}))
        self.policy = awareness.Policy(rec.rhd, self.settings.get("params", {}))
        self.alerts = []
        self.open = False
        if state is not None:
            self.policy.load(state["policy"])
            self.alerts = [dict(a) for a in state["alerts"]]
            self.open = state["open"]

    def state(self):
        return {"policy": self.policy.save(), "alerts": [dict(a) for a in self.alerts], "open": self.open}

    def step(self, i, state):
        from gazerd import awareness

        t = i / self.rec.fps
        # The events' clock: nanoseconds from one second before the first frame.
        verdict = self.policy.update(state, 10**9 + round(i * 10**9 / self.rec.fps))
        level = awareness.ALERT_LEVELS[verdict["alertLevel"]]
        if level >= self.settings["min_level"]:
            if not self.open:
                self.alerts.append({"start": t, "end": t, "level": level, "kind": kind_of(verdict)})
                self.open = True
            a = self.alerts[-1]
            a["end"] = t + 1.0 / self.rec.fps
            a["level"] = max(a["level"], level)
            kinds = set(filter(None, a["kind"].split("+"))) | set(filter(None, kind_of(verdict).split("+")))
            a["kind"] = "+".join(sorted(kinds))
        else:
            self.open = False

    def finish(self):
        out = {"available": True, "alerts": self.alerts}
        out.update(match(self.rec.episodes, self.alerts, self.rec.frames / self.rec.fps, self.settings["grace"]))
        return out
