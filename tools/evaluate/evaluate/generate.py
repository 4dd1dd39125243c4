"""evaluate generate: a synthetic dataset of known truth, with scripted awareness episodes.

Each recording is a driver of its own (car, person, light, seat position) driving attentively,
with small head movements and a blink every few seconds, and one scripted episode in the middle,
by turns: a long glance away, glances away time-sharing the road, a microsleep, a sleep, the head
down behind sunglasses, an empty seat, or none at all (attentive throughout, once bare-eyed and
once behind sunglasses). The truth file lists the episode with its times; the frames' truth is
the synthetic driver's own.
"""
import argparse
import json
import math
import os
import sys

EPISODES = ["long_glance", "time_sharing", "microsleep", "sleep", "head_down_sunglasses", "empty_seat",
            "attentive", "attentive_sunglasses"]
# The episodes that must raise an alert, by kind.
ALERTS = {"long_glance": "distracted", "time_sharing": "distracted", "microsleep": "drowsy", "sleep": "drowsy",
          "head_down_sunglasses": "distracted", "empty_seat": "no_driver"}


def _spans(kind, start, seconds):
    """(begin, end) seconds of the episode's abnormal spans."""
    if kind == "long_glance":
        return [(start, start + 4.0)]
    if kind == "time_sharing":
        # Six glances of 1.8 s with 0.7 s on the road between: 10.8 s away within 15 s.
        return [(start + k * 2.5, start + k * 2.5 + 1.8) for k in range(6)]
    if kind == "microsleep":
        return [(start, start + 1.5)]
    if kind == "sleep":
        return [(start, start + 5.0)]
    if kind == "head_down_sunglasses":
        return [(start, start + 4.0)]
    if kind == "empty_seat":
        return [(start, start + 6.0)]
    return []


def recording(index, seconds, fps, width, height, rhd, seed):
    """(scenes, truth) of one recording."""
    from gazerd import synthdriver

    kind = EPISODES[index % len(EPISODES)]
    base = synthdriver.random_scene(seed * 1000003 + index, width, height, rhd)
    base.update(face=True, left_closed=False, right_closed=False, sunglasses=kind.endswith("sunglasses"))
    # A neutral pose toward the road, of this driver.
    base.update(pitch=max(-0.15, min(0.15, base["pitch"] * 0.3)), yaw=max(-0.2, min(0.2, base["yaw"] * 0.3)),
                roll=base["roll"] * 0.3)
    start = min(8.0, seconds / 3)
    spans = _spans(kind, start, seconds)
    frames = int(round(seconds * fps))
    blink_every = 3.0 + (index % 3) * 0.7
    scenes, truths = [], []
    for i in range(frames):
        t = i / fps
        s = dict(base)
        s["noise"] = i
        s["yaw"] = base["yaw"] + 0.04 * math.sin(2 * math.pi * t / 5.3)
        s["pitch"] = base["pitch"] + 0.03 * math.sin(2 * math.pi * t / 7.1 + 1)
        s["x"] = base["x"] + 4 * math.sin(2 * math.pi * t / 9.0)
        blink = (t % blink_every) < 0.2
        s["left_closed"] = s["right_closed"] = blink
        inside = any(b <= t < e for b, e in spans)
        if inside:
            if kind in ("long_glance", "time_sharing"):
                s["yaw"] = base["yaw"] + (-0.8 if rhd else 0.8)
            elif kind in ("microsleep", "sleep"):
                s["left_closed"] = s["right_closed"] = True
            elif kind == "head_down_sunglasses":
                s["pitch"] = base["pitch"] - 0.55
            elif kind == "empty_seat":
                s["face"] = False
        scenes.append(s)
        truths.append(synthdriver.truth(s, width, height))
    episodes = []
    if kind in ALERTS:
        episodes.append({"start": spans[0][0], "end": spans[-1][1], "kind": ALERTS[kind], "episode": kind})
    truth = {"fps": fps, "rhd": rhd, "width": width, "height": height, "episode": kind,
             "frames": [dict(t, position=list(t["position"]), orientation=list(t["orientation"]),
                             eye_visible=list(t["eye_visible"]), eye_closed=list(t["eye_closed"]))
                        for t in truths],
             "episodes": episodes}
    return kind, scenes, truth


def write_y4m(path, scenes, width, height, fps):
    import numpy as np

    from gazerd import synthdriver

    buf = np.zeros(width * height * 3 // 2, np.uint8)
    num, den = (int(fps), 1) if float(fps).is_integer() else (int(round(fps * 1000)), 1000)
    with open(path + ".tmp", "wb") as f:
        f.write(f"YUV4MPEG2 W{width} H{height} F{num}:{den} Ip A1:1 C420jpeg\n".encode())
        for s in scenes:
            synthdriver.render(s, width, height, out=buf, threads=4)
            f.write(b"FRAME\n")
            f.write(buf.tobytes())
    os.replace(path + ".tmp", path)


def generate(folder, recordings=8, seconds=30.0, fps=10.0, seed=1, rhd_every=0, y4m_every=0, size=(1928, 1208),
             y4m_size=(400, 480)):
    """Writes the dataset; returns the names written."""
    from gazerd import synthdriver

    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(recordings):
        rhd = rhd_every > 0 and i % rhd_every == rhd_every - 1
        y4m = y4m_every > 0 and i % y4m_every == y4m_every - 1
        w, h = y4m_size if y4m else size
        kind, scenes, truth = recording(i, seconds, fps, w, h, rhd, seed)
        name = f"{i:03d}-{kind}{'-rhd' if rhd else ''}"
        base = os.path.join(folder, name)
        if y4m:
            del truth["width"], truth["height"]
            write_y4m(base + ".y4m", scenes, w, h, fps)
        else:
            with open(base + ".scenes", "w") as f:
                f.write(f"# {name}: {seconds:g} s at {fps:g} frames a second\n")
                for s in scenes:
                    f.write(synthdriver.format_scene(s) + "\n")
        with open(base + ".truth.json", "w") as f:
            json.dump(truth, f, indent=None)
            f.write("\n")
        names.append(name)
    return names


def _size(text):
    try:
        w, h = (int(x) for x in text.split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size WxH: {text!r}") from None
    if w <= 0 or h <= 0 or w % 2 or h % 2 or w > 16384 or h > 16384:
        raise argparse.ArgumentTypeError(f"unusable size {text} (even, 2 to 16384)")
    return w, h


def main(argv):
    p = argparse.ArgumentParser(prog="evaluate generate", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder")
    p.add_argument("--recordings", type=int, default=8, help="how many (default 8)")
    p.add_argument("--seconds", type=float, default=30.0, help="length of each (default 30)")
    p.add_argument("--fps", type=float, default=10.0, help="frames a second (default 10)")
    p.add_argument("--seed", type=int, default=1, help="the drivers' seed (default 1)")
    p.add_argument("--rhd-every", type=int, default=0, help="every K-th recording right-hand drive (default none)")
    p.add_argument("--y4m-every", type=int, default=0,
                   help="every K-th recording as a Y4M video instead of a scene file (default none)")
    p.add_argument("--size", type=_size, default=(1928, 1208), help="frame size of scene files (default 1928x1208)")
    p.add_argument("--y4m-size", type=_size, default=(400, 480), help="frame size of the videos (default 400x480)")
    a = p.parse_args(argv)
    if a.recordings < 1 or a.seconds <= 0 or a.fps <= 0:
        p.error("--recordings, --seconds and --fps must be positive")
    names = generate(a.folder, a.recordings, a.seconds, a.fps, a.seed, a.rhd_every, a.y4m_every, a.size, a.y4m_size)
    for n in names:
        print(os.path.join(a.folder, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
