"""The driver-awareness policy of the awareness process, offline: the same code, fed the
daemon's driverState payloads one after the other, gives the same verdicts (driverMonitoringState
payloads, as tessel.messaging gives them) as the process computes live.

    p = Policy(rhd=False, settings={"DmLongDistractionSeconds": 2.5})
    verdict = p.update(state, log_mono_time)     # state: a driverState payload dict;
                                                 # log_mono_time: the event's nanoseconds
    verdict["alertLevel"], verdict["isDistracted"], verdict["awareness"]

    judge(states, times, rhd=False, settings=None)   # the verdicts over a whole sequence

The settings are the awareness process's parameters (settings() gives every key with its
default). The policy's whole state travels: save() and load(bytes), and pickling, so that a
recording judged in chunks carries it from one chunk to the next and gets the verdicts of one pass.
"""
from gazerd._gazerd import awareness as _native

Policy = _native.Policy
settings = _native.settings

ALERT_LEVELS = {"none": 0, "preWarning": 1, "warning": 2, "critical": 3}


def judge(states, times, rhd=False, settings=None, policy=None):
    """The verdict on each of `states` at its time in `times` (nanoseconds), in order; `policy`
    goes on from a policy's state instead of a new one."""
    p = policy if policy is not None else Policy(rhd, settings or {})
    return [p.update(s, t) for s, t in zip(states, times)]


__all__ = ["Policy", "judge", "settings", "ALERT_LEVELS"]
