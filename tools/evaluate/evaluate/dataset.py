"""A dataset: a folder of recordings, each with its truth file.

    NAME.y4m            a Y4M video (8-bit 4:2:0) of the driver camera
    NAME.scenes         or a scene file of the synthetic driver (one scene a line), rendered
                        frame by frame where it is evaluated
    NAME.truth.json     the truth of the recording

The truth file:

    {"fps": 20,                  frames per second (a Y4M's own rate when left out; scene files: 20)
     "rhd": false,               right-hand drive (the daemon's "IsRHD"); scene files: the scenes'
     "width": 1928, "height": 1208,   the frame size of a scene file (default 1928 x 1208)
     "frames": [                 one entry per frame, in order; null: not annotated
        {"face": 1, "position": [x, y], "orientation": [pitch, yaw, roll] or null,
         "eye_closed": [left, right], "sunglasses": 0}, ...],
     "episodes": [               what must raise an alert: times in seconds from the first frame
        {"start": 12.0, "end": 16.5, "kind": "distracted"}, ...]}

Positions and angles are in the network's own view, as the synthetic driver's truth gives them:
the face centre in the daemon's crop (x right, y down, -0.5 to 0.5 over the crop), pitch, yaw
and roll in radians, mirrored for right-hand drive. "eye_closed" is judged on bare faces only.

Everything here is plain data, picklable, so that a Recording travels to the workers, which read
the frames themselves from the recording's path.
"""
import json
import mmap
import os
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

TRUTH_SUFFIX = ".truth.json"
KINDS = {".y4m": "y4m", ".scenes": "scenes"}
Y4M_MAGIC = b"YUV4MPEG2 "
Y4M_FRAME = b"FRAME\n"
MAX_SIZE = 16384


class DatasetError(Exception):
    """A recording or truth file that cannot be used; the message names the file."""


@dataclass
class Recording:
    name: str
    path: str
    kind: str                 # "y4m" or "scenes"
    truth_path: str
    width: int
    height: int
    fps: float
    rhd: bool
    frames: int
    episodes: list = field(default_factory=list)
    data_start: int = 0       # Y4M: the first frame header's offset
    offsets: Optional[List[int]] = None  # Y4M with frame headers of their own length: each frame's pixels

    @property
    def frame_bytes(self):
        return self.width * self.height * 3 // 2

    def frame_offset(self, i):
        """Where frame i's pixels start in a Y4M file."""
        if self.offsets is not None:
            return self.offsets[i]
        return self.data_start + i * (len(Y4M_FRAME) + self.frame_bytes) + len(Y4M_FRAME)

    def chunks(self, chunk_frames):
        """(start, count) of the recording's chunks, in order."""
        return [(s, min(chunk_frames, self.frames - s)) for s in range(0, self.frames, chunk_frames)]


def _usable_size(w, h):
    return 0 < w <= MAX_SIZE and 0 < h <= MAX_SIZE and w % 2 == 0 and h % 2 == 0


def _read_y4m(path):
    """(width, height, fps, data_start, frames, offsets) of a Y4M file."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise DatasetError(f"{path}: {e.strerror}") from None
    with f:
        line = f.readline(1024)
        if not line.startswith(Y4M_MAGIC) or not line.endswith(b"\n"):
            raise DatasetError(f"{path}: not a Y4M file (no YUV4MPEG2 header line)")
        w = h = 0
        fps = None
        colour = "420jpeg"
        for tok in line[len(Y4M_MAGIC):].split():
            t = tok.decode("ascii", "replace")
            try:
                if t[0] == "W":
                    w = int(t[1:])
                elif t[0] == "H":
                    h = int(t[1:])
                elif t[0] == "F":
                    num, den = t[1:].split(":")
                    fps = int(num) / int(den)
                elif t[0] == "C":
                    colour = t[1:]
            except (ValueError, ZeroDivisionError):
                raise DatasetError(f"{path}: unreadable Y4M header field {t!r}") from None
        if not _usable_size(w, h):
            raise DatasetError(f"{path}: unusable Y4M frame size {w}x{h}")
        if not colour.startswith("420") or "p1" in colour:
            raise DatasetError(f"{path}: Y4M colour space C{colour} is not 8-bit 4:2:0")
        if fps is not None and not fps > 0:
            raise DatasetError(f"{path}: unusable Y4M frame rate")
        data_start = f.tell()
        size = w * h * 3 // 2
        total = os.fstat(f.fileno()).st_size
        first = f.read(len(Y4M_FRAME))
        if first == Y4M_FRAME:
            # Frame headers without parameters: every frame at its computed place (checked as read).
            frames = (total - data_start) // (len(Y4M_FRAME) + size)
            return w, h, fps, data_start, frames, None
        # Frame headers with parameters: one pass over the headers.
        offsets = []
        pos = data_start
        while pos < total:
            f.seek(pos)
            header = f.readline(256)
            if not header.startswith(b"FRAME") or not header.endswith(b"\n"):
                raise DatasetError(f"{path}: no Y4M frame header at byte {pos}")
            start = pos + len(header)
            if start + size > total:
                break
            offsets.append(start)
            pos = start + size
        return w, h, fps, data_start, len(offsets), offsets


def _numbers(v, n):
    return isinstance(v, list) and len(v) == n and all(_number(x) for x in v)


def _number(v):
    return isinstance(v, (int, float))  # bools too: 0 and 1


def _frame_truth_problem(entry):
    """What is wrong with one frame's truth, or None."""
    if entry is None:
        return None
    if not isinstance(entry, dict) or not _number(entry.get("face")):
        return "a frame's truth is null or an object with a number \"face\""
    shapes = {"position": 2, "orientation": 3, "eye_closed": 2, "eye_visible": 2}
    for key, n in shapes.items():
        if entry.get(key) is not None and not _numbers(entry[key], n):
            return f"\"{key}\" is a list of {n} numbers (or null)"
    if entry["face"] >= 0.5 and entry.get("position") is None:
        return "a frame with a face needs its \"position\""
    if "sunglasses" in entry and not _number(entry["sunglasses"]):
        return "\"sunglasses\" is a number"
    return None


def _read_truth(path):
    try:
        with open(path, "rb") as f:
            truth = json.load(f)
    except OSError as e:
        raise DatasetError(f"{path}: {e.strerror}") from None
    except ValueError as e:
        raise DatasetError(f"{path}: not JSON ({e})") from None
    if not isinstance(truth, dict) or not isinstance(truth.get("frames"), list):
        raise DatasetError(f"{path}: a truth file is an object with a list of \"frames\"")
    for i, e in enumerate(truth["frames"]):
        problem = _frame_truth_problem(e)
        if problem:
            raise DatasetError(f"{path}: frame {i}: {problem}")
    episodes = truth.get("episodes", [])
    if not isinstance(episodes, list) or not all(
            isinstance(e, dict) and isinstance(e.get("start"), (int, float)) and
            isinstance(e.get("end"), (int, float)) and e["end"] >= e["start"] for e in episodes):
        raise DatasetError(f"{path}: \"episodes\" is a list of objects with \"start\" <= \"end\" (seconds)")
    return truth


_truth_cache = {}


def read_truth_frames(rec):
    """The recording's per-frame truth (None where not annotated). A worker judges a recording
    chunk after chunk: the last file read is kept while it is unchanged."""
    st = os.stat(rec.truth_path)
    key = (rec.truth_path, st.st_mtime_ns, st.st_size)
    if key not in _truth_cache:
        _truth_cache.clear()
        _truth_cache[key] = _read_truth(rec.truth_path)["frames"]
    return _truth_cache[key]


def open_recording(path):
    """The Recording of one video or scene file, with its truth beside it."""
    base, ext = os.path.splitext(path)
    kind = KINDS.get(ext)
    if kind is None:
        raise DatasetError(f"{path}: not a recording (.y4m or .scenes)")
    truth_path = base + TRUTH_SUFFIX
    if not os.path.exists(truth_path):
        raise DatasetError(f"{path}: no truth file {os.path.basename(truth_path)} beside it")
    truth = _read_truth(truth_path)
    fps = truth.get("fps")
    if fps is not None and not (isinstance(fps, (int, float)) and fps > 0):
        raise DatasetError(f"{truth_path}: \"fps\" must be a positive number")
    rhd = truth.get("rhd")
    offsets = None
    data_start = 0
    if kind == "y4m":
        w, h, y4m_fps, data_start, frames, offsets = _read_y4m(path)
        fps = fps or y4m_fps or 20.0
    else:
        from gazerd import synthdriver
        try:
            scenes = synthdriver.read_scenes(path)
        except ValueError as e:
            raise DatasetError(str(e)) from None
        w, h = truth.get("width", 1928), truth.get("height", 1208)
        if not (isinstance(w, int) and isinstance(h, int) and _usable_size(w, h)):
            raise DatasetError(f"{truth_path}: unusable frame size {w}x{h}")
        frames = len(scenes)
        fps = fps or 20.0
        if rhd is None:
            rhd = scenes[0]["rhd"]
    rhd = bool(rhd)
    if frames == 0:
        raise DatasetError(f"{path}: holds no complete frame")
    import gazerd
    if not gazerd.frame_fits(w, h, rhd):
        raise DatasetError(f"{path}: a {w}x{h} frame does not hold the daemon's driver crop")
    if len(truth["frames"]) != frames:
        raise DatasetError(f"{truth_path}: truth for {len(truth['frames'])} frames, the recording has {frames}")
    name = os.path.basename(base)
    return Recording(name=name, path=os.path.abspath(path), kind=kind, truth_path=os.path.abspath(truth_path),
                     width=w, height=h, fps=float(fps), rhd=rhd, frames=frames,
                     episodes=truth.get("episodes", []), data_start=data_start, offsets=offsets)


def open_dataset(folder):
    """Every recording of the folder, by name."""
    try:
        names = sorted(os.listdir(folder))
    except OSError as e:
        raise DatasetError(f"{folder}: {e.strerror}") from None
    recordings = [open_recording(os.path.join(folder, n)) for n in names if os.path.splitext(n)[1] in KINDS]
    if not recordings:
        raise DatasetError(f"{folder}: no recordings (NAME.y4m or NAME.scenes with NAME.truth.json)")
    seen = {}
    for r in recordings:
        if r.name in seen:
            raise DatasetError(f"{folder}: two recordings named {r.name} ({seen[r.name]} and {os.path.basename(r.path)})")
        seen[r.name] = os.path.basename(r.path)
    return recordings


class Frames:
    """The frames start .. start + count - 1 of a recording, read where the worker runs: a Y4M's
    straight out of the file's mapping (no copy), a scene file's rendered into one buffer (only
    the daemon's crop, which is all the network reads)."""

    def __init__(self, rec, start, count):
        self.rec, self.start, self.count = rec, start, count

    def __iter__(self):
        rec = self.rec
        if rec.kind == "y4m":
            # The mapping goes when the last frame array over it does.
            with open(rec.path, "rb") as f:
                mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            for i in range(self.start, self.start + self.count):
                off = rec.frame_offset(i)
                if off + rec.frame_bytes > len(mm) or (
                        rec.offsets is None and mm[off - len(Y4M_FRAME):off] != Y4M_FRAME):
                    raise DatasetError(f"{rec.path}: frame {i} is not where the file's first frames put it")
                yield i, np.frombuffer(mm, np.uint8, rec.frame_bytes, off)
        else:
            from gazerd import synthdriver
            scenes = synthdriver.read_scenes(rec.path)
            buf = np.zeros(rec.frame_bytes, np.uint8)
            for i in range(self.start, self.start + self.count):
                # Only the crop the daemon reads is rendered: the crop of the car's hand of drive.
                whole = scenes[i]["rhd"] != rec.rhd
                synthdriver.render(scenes[i], rec.width, rec.height, out=buf, crop_only=not whole)
                yield i, buf
