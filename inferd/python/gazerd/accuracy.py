"""The accuracy table: the daemon's values against a truth, frame by frame (the definitions of
the accuracy test).

    f = Figures()
    f.add(truth, state)   # truth: face, position, orientation (None: not annotated),
                          # eye_closed, sunglasses; state: a driverState payload dict
    f.table()             # counts and error medians; None where nothing was counted
    f.report("label")     # the accuracy test's line
    f.merge(other)        # another set's frames after these
    f.position_error, f.yaw_error, f.pitch_error   # the errors themselves

A verdict is the published probability above 0.5; eyes are judged on bare faces only. Figures
pickle, so they travel between processes.
"""
from gazerd._gazerd import accuracy as _native

Figures = _native.Figures

__all__ = ["Figures"]
