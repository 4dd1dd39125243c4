"""evaluate generate: a synthetic dataset of known truth, with the scripted awareness episodes of
the synthetic driver's act.

Each recording is one stretch of the act (the demo's driver: attentive with small movements of
the head, swaying in the seat and blinking, and the scripted episodes between): one episode with
`lead` attentive seconds before and after it, by turns the long glance away, the glances away
time-sharing the road, the microsleep, the sleep, the head down behind sunglasses and the empty
seat; and, after those, attentive stretches without an episode. Each recording has a car, a
person and a light of its own. The truth file lists the episode with its times, every one of
which must raise an alert; the frames' truth is the synthetic driver's own.
"""
import argparse
import json
import os
import sys


def _windows(lead):
    """(name, start, end, episode or None) of the act's stretches, in the order recordings take them."""
    from gazerd import synthdriver

    episodes = synthdriver.act_episodes()
    out = [(e["name"], e["start"] - lead, e["end"] + lead, e) for e in episodes]
    # The attentive stretches: from each episode's end (and its alert's hold) to the next one's start.
    bounds = [0.0] + [e["end"] + 4.0 for e in episodes]
    starts = [e["start"] for e in episodes] + [synthdriver.act_length()]
    for b, e in zip(bounds, starts):
        if e - b >= 8.0:
            out.append(("attentive", b, min(e, b + 2 * lead + 4.0), None))
    return out


def recording(index, fps, width, height, rhd, seed, lead):
    """(name, scenes, truth) of one recording."""
    from gazerd import synthdriver

    windows = _windows(lead)
    name, start, end, episode = windows[index % len(windows)]
    # The act's own times are kept where they fall inside the act; an episode near its start begins
    # the recording there.
    start = max(0.0, start)
    frames = int(round((end - start) * fps))
    person = synthdriver.random_scene(seed * 1000003 + index, width, height, rhd)
    scenes, truths = [], []
    for i in range(frames):
        s = synthdriver.moving_scene(start + i / fps, width, height, rhd)
        s.update(seed=person["seed"], noise=(person["noise"] + i) % 2**32)
        scenes.append(s)
        truths.append(synthdriver.truth(s, width, height))
    episodes = []
    if episode is not None:
        episodes.append({"start": episode["start"] - start, "end": episode["end"] - start, "kind": name})
    truth = {"fps": fps, "rhd": rhd, "width": width, "height": height, "act_start": start,
             "frames": [{k: (list(v) if isinstance(v, tuple) else v) for k, v in t.items()} for t in truths],
             "episodes": episodes}
    return name, scenes, truth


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


def generate(folder, recordings=8, fps=10.0, seed=1, rhd_every=0, y4m_every=0, size=(1928, 1208), y4m_size=(400, 480),
             lead=6.0):
    """Writes the dataset; returns the names written."""
    from gazerd import synthdriver

    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(recordings):
        rhd = rhd_every > 0 and i % rhd_every == rhd_every - 1
        y4m = y4m_every > 0 and i % y4m_every == y4m_every - 1
        w, h = y4m_size if y4m else size
        kind, scenes, truth = recording(i, fps, w, h, rhd, seed, lead)
        name = f"{i:03d}-{kind.split(' (')[0].replace(',', '').replace(' ', '_')}{'-rhd' if rhd else ''}"
        base = os.path.join(folder, name)
        if y4m:
            del truth["width"], truth["height"]
            write_y4m(base + ".y4m", scenes, w, h, fps)
        else:
            with open(base + ".scenes.tmp", "w") as f:
                f.write(f"# {name}: the act from {truth['act_start']:g} s, {len(scenes)} frames at {fps:g} a second\n")
                for s in scenes:
                    f.write(synthdriver.format_scene(s) + "\n")
            os.replace(base + ".scenes.tmp", base + ".scenes")
        with open(base + ".truth.json.tmp", "w") as f:
            json.dump(truth, f, indent=None)
            f.write("\n")
        os.replace(base + ".truth.json.tmp", base + ".truth.json")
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
    p.add_argument("--fps", type=float, default=10.0, help="frames a second (default 10)")
    p.add_argument("--lead", type=float, default=6.0,
                   help="attentive seconds before and after each episode (default 6)")
    p.add_argument("--seed", type=int, default=1, help="the drivers' seed (default 1)")
    p.add_argument("--rhd-every", type=int, default=0, help="every K-th recording right-hand drive (default none)")
    p.add_argument("--y4m-every", type=int, default=0,
                   help="every K-th recording as a Y4M video instead of a scene file (default none)")
    p.add_argument("--size", type=_size, default=(1928, 1208), help="frame size of scene files (default 1928x1208)")
    p.add_argument("--y4m-size", type=_size, default=(400, 480), help="frame size of the videos (default 400x480)")
    a = p.parse_args(argv)
    if a.recordings < 1 or a.fps <= 0 or a.lead < 0:
        p.error("--recordings and --fps must be positive, --lead not negative")
    names = generate(a.folder, a.recordings, a.fps, a.seed, a.rhd_every, a.y4m_every, a.size, a.y4m_size, a.lead)
    for n in names:  # each recording's own file (its truth is beside it, NAME.truth.json)
        base = os.path.join(a.folder, n)
        print(base + (".y4m" if os.path.exists(base + ".y4m") else ".scenes"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
