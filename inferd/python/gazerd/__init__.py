"""The driver monitor's frame path for Python: the daemon's own per-frame work on frames you hold.

    import numpy as np, gazerd
    model = gazerd.FrameModel(gazerd.default_network(), engine="dsp", rhd=False)
    frame = np.fromfile("frame.i420", np.uint8)          # 1928 x 1208 I420, 3493536 bytes
    state = model.eval_frame(frame, 1928, 1208, frame_id=7)
    state["faceProb"], state["facePosition"]

eval_frame reads the frame in place (no copy) and runs exactly the daemon's code: the crop
around the driver's seat, the mirror for right-hand drive, the scaling into the network's
canvas, the byte-to-float table, the network on the chosen engine ("cpu", "gpu" or "dsp", the
daemon's), and the decoding of its 39 outputs. The result is the driverState payload the daemon
would publish for that frame, as the plain values tessel.messaging gives for an event of the
bus (modelExecutionTime and dspExecutionTime are this call's own). With raw=True it carries the
raw outputs in "rawPredictions", as with SEND_RAW_PRED.

    gazerd.decode(raw)            the payload for 39 raw outputs (no network run)
    gazerd.crop_rect(w, h, rhd)   the driver crop of a frame size: (x, y, w, h)
    gazerd.frame_fits(w, h, rhd)  whether a frame of that size holds the crop
    gazerd.synthdriver            the synthetic driver: scenes, rendering, truth
    gazerd.accuracy               the accuracy table of the daemon's values against a truth
    gazerd.awareness              the driver-awareness policy over a sequence of payloads

A network file that cannot be used raises ValueError; the interpreter goes on. One FrameModel
evaluates one frame at a time (other threads wait); the interpreter is released meanwhile, so
several models run in parallel threads.

Import with PYTHONPATH=<build>/python (the build tree) or from the installed tree.
"""
import os as _os
import sys as _sys


def _load_native():
    # The GPU engine reaches the device files through the platform libraries the module links,
    # which stand in for the device's system calls only for the objects that look their
    # symbols up in them first: load the module with its own dependencies ahead of the
    # interpreter's (where the loader can).
    flags = _sys.getdlopenflags()
    _sys.setdlopenflags(flags | getattr(_os, "RTLD_DEEPBIND", 0))
    try:
        from gazerd import _gazerd  # noqa: F401
    finally:
        _sys.setdlopenflags(flags)


_load_native()

from gazerd._gazerd import (MODEL_HEIGHT, MODEL_WIDTH, OUTPUT_SIZE, FrameModel, crop_rect,  # noqa: E402
                            decode, frame_fits)
from gazerd import _paths  # noqa: E402

__all__ = ["FrameModel", "decode", "crop_rect", "frame_fits", "default_network", "OUTPUT_SIZE",
           "MODEL_WIDTH", "MODEL_HEIGHT"]


def default_network(quantised=True):
    """The daemon's default network file: the 8-bit one the daemon runs (quantised=True), or
    its float form. GAZERD_MODELS names another folder of networks."""
    folder = _os.environ.get("GAZERD_MODELS") or _paths.MODELS_DIR
    return _os.path.join(folder, "dmonitoring_model_q.dlc" if quantised else "dmonitoring_model.dlc")
