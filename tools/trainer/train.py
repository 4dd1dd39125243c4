#!/usr/bin/python3
"""Trains the daemon's default network on the synthetic driver and real photographs, and writes it.

    tools/trainer/train.py [--build build] [--out models] [--train 14000] [--epochs 16] [--threads 6]
    tools/trainer/train.py --check        retrains and compares with the files in --out
    tools/trainer/train.py --resume       exports the build's last training again (no training)

Writes OUT/dmonitoring_model.dlc (float), OUT/dmonitoring_model_q.dlc (QDQ, what the daemon runs)
and OUT/dmonitoring_model.json (how they were made and their figures on held-out scenes, and on
held-out photographs). Needs a build with bin/synthdriver and bin/netrun (the quantiser,
tools/quantise, checks its output on the 8-bit engine), and python3-skimage for the photographs
(photos.py). Seeded: the same machine gives the same files; --check retrains and
accepts outputs within a tolerance, since float summation order may differ elsewhere.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dmtrain  # noqa: E402
import photos  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def photo_set(cache, kind):
    """The photo set file of that kind (photos.py), written once into the cache."""
    path = os.path.join(cache, "photos_%s.pgm" % kind)
    if not os.path.exists(path):
        os.makedirs(cache, exist_ok=True)
        photos.write(path, photos.photo_set(kind))
    return path


def cached_samples(exe, cache, first, count, kind="training", photo_share=dmtrain.PHOTO_SHARE,
                   infrared=dmtrain.INFRARED):
    """Renders the samples once per build; later runs read them back."""
    path = os.path.join(cache, "samples_%d_%d_%s_%g_%g.npz" % (first, count, kind, photo_share, infrared))
    if os.path.exists(path):
        with np.load(path) as f:
            return f["x"], f["t"]
    x, t = dmtrain.samples(exe, first, count, photos=photo_set(cache, kind), photo_share=photo_share,
                           infrared=infrared)
    os.makedirs(cache, exist_ok=True)
    np.savez(path + ".tmp.npz", x=x, t=t)
    os.replace(path + ".tmp.npz", path)
    return x, t


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# How the quantiser is asked to quantise the default network (see quantise).
QUANTISE_OPTIONS = ["--fix", "input=1/128:0", "--percentile", "99.99", "--fc-weights", "per-channel", "--exclude", "fc2"]


def quantise(build, float_path, calibration, out_path):
    """The QDQ form of the float network by the user's quantiser (tools/quantise), calibrated on
    the calibration frames (rendered driver, infrared camera and training photographs, as the
    training mixes them): int8 input at scale 1/128 (the daemon's byte table maps onto it exactly),
    activations over the 99.99th percentile, weights per output channel (also for the fully
    connected layers: with one scale for all, the position of the face lost half its precision);
    the last layer and the head after it stay float."""
    with tempfile.TemporaryDirectory(prefix="trainer_quantise_") as tmp:
        frames = os.path.join(tmp, "calibration.npy")
        np.save(frames, calibration)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quantise", "quantise"), float_path, frames,
                        "-o", out_path] + QUANTISE_OPTIONS + ["--netrun", os.path.join(build, "bin", "netrun")],
                       check=True, stdout=sys.stderr)


def make(args, out, cache=None):
    exe = dmtrain.synthdriver_path(args.build)
    cache = cache or os.path.join(args.build, "trainer-cache")
    t0 = time.time()
    x, t = cached_samples(exe, cache, dmtrain.TRAIN_FIRST, args.train)
    # The rendered driver only, as before: the figures of the synthetic accuracy table.
    xv, tv = cached_samples(exe, cache, dmtrain.VAL_FIRST, args.val, photo_share=0.0)
    xc, _ = cached_samples(exe, cache, dmtrain.CALIB_FIRST, args.calib)
    # Photographs the network never learns from, every scene one of them.
    xp, tp = cached_samples(exe, cache, dmtrain.VAL_FIRST, args.val_photos, "held-out", 1.0)
    dmtrain.log_to_stderr("trainer: %d + %d + %d + %d samples in %.0f s" %
                          (len(x), len(xv), len(xc), len(xp), time.time() - t0))
    checkpoint = os.path.join(cache, "trained.pt")
    if args.resume:
        net = dmtrain.Net()
        net.load_state_dict(torch.load(checkpoint))
        net.eval()
    else:
        t0 = time.time()
        net = dmtrain.train(x, t, args.epochs, args.seed, args.threads, dmtrain.log_to_stderr)
        dmtrain.log_to_stderr("trainer: trained in %.0f s" % (time.time() - t0))
        torch.save(net.state_dict(), checkpoint)
    val = dmtrain.evaluate(net, xv, tv)
    dmtrain.log_to_stderr("trainer: held out: %s" % json.dumps(val))
    val_photos = dmtrain.evaluate(net, xp, tp)
    dmtrain.log_to_stderr("trainer: held-out photographs: %s" % json.dumps(val_photos))
    layers = dmtrain.folded(net)
    os.makedirs(out, exist_ok=True)
    files = {"float": "dmonitoring_model.dlc", "quantised": "dmonitoring_model_q.dlc"}
    path = os.path.join(out, files["float"])
    with open(path + ".tmp", "wb") as f:
        f.write(dmtrain.to_onnx(layers).SerializeToString())
    os.replace(path + ".tmp", path)
    quantise(args.build, path, dmtrain.to_input(xc).numpy(), os.path.join(out, files["quantised"]))
    info = {
        "made_by": "tools/trainer/train.py",
        "seed": args.seed, "threads": args.threads, "epochs": args.epochs,
        "samples": {"train": [dmtrain.TRAIN_FIRST, args.train], "held_out": [dmtrain.VAL_FIRST, args.val],
                    "calibration": [dmtrain.CALIB_FIRST, args.calib], "rhd_every": dmtrain.RHD_EVERY,
                    "infrared": dmtrain.INFRARED, "photo_share": dmtrain.PHOTO_SHARE,
                    "photos": {"training": "LFW subset faces 0-59, patches without a face 100-149",
                               "held_out": "LFW subset faces 60-99, patches without a face 150-199, the faces "
                                           "of the portraits astronaut and camera"},
                    "held_out_photos": [dmtrain.VAL_FIRST, args.val_photos]},
        "held_out_float": val,
        "held_out_photos_float": val_photos,
        "quantised_by": " ".join(["tools/quantise/quantise", files["float"], "CALIBRATION", "-o", files["quantised"]] +
                                 QUANTISE_OPTIONS),
        "sha256": {k: sha256(os.path.join(out, v)) for k, v in files.items()},
    }
    with open(os.path.join(out, "dmonitoring_model.json"), "w") as f:
        json.dump(info, f, indent=1, sort_keys=True)
        f.write("\n")
    return xv, tv


def check(args):
    """Retrains in a scratch folder and compares with the committed files: the outputs of the two
    float networks on held-out scenes within tolerance, and their figures close."""
    args.resume = False
    with tempfile.TemporaryDirectory(prefix="trainer_check_") as tmp:
        # Everything afresh: the samples are rendered again too.
        xv, tv = make(args, tmp, os.path.join(tmp, "cache"))
        x = dmtrain.to_input(xv).numpy()
        _, mine = dmtrain.run_folded(dmtrain.load_folded(os.path.join(tmp, "dmonitoring_model.dlc")), x)
        _, theirs = dmtrain.run_folded(dmtrain.load_folded(os.path.join(args.out, "dmonitoring_model.dlc")), x)
        same = [sha256(os.path.join(tmp, f)) == sha256(os.path.join(args.out, f))
                for f in ("dmonitoring_model.dlc", "dmonitoring_model_q.dlc")]
    diff = float(np.max(np.abs(mine.numpy() - theirs.numpy())))
    print("trainer: check: identical files %s, largest logit difference %.4g" % (same, diff))
    if not all(same) and diff > args.tolerance:
        print("trainer: check failed: the script no longer reproduces %s" % args.out)
        return 1
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--out", default=os.path.join(ROOT, "models"))
    p.add_argument("--train", type=int, default=14000)
    p.add_argument("--val", type=int, default=600)
    p.add_argument("--val-photos", type=int, default=400)
    p.add_argument("--calib", type=int, default=200)
    p.add_argument("--epochs", type=int, default=16)
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--seed", type=int, default=20261222)
    p.add_argument("--check", action="store_true")
    p.add_argument("--resume", action="store_true",
                   help="export the network of the last training in this build again, without training")
    p.add_argument("--tolerance", type=float, default=0.05)
    args = p.parse_args()
    if args.check:
        return check(args)
    make(args, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
