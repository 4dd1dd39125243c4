#!/usr/bin/python3
"""Real photographs for the default network: scikit-image's data (python3-skimage), split once.

    tools/trainer/photos.py training|held-out OUT

writes a photo set for the synthetic driver (binary PGM images one after the other, each header
saying "# face" or "# no face"; see synthdriver's read_photos):

  training   Labeled Faces in the Wild subset, faces 0 to 59 and patches without a face 100 to 149:
             what the trainer learns and calibrates on;
  held-out   the same subset's faces 60 to 99 and patches 150 to 199, and the faces of the two
             portraits "astronaut" and "camera" (grey, cut to the subset's framing): what the
             accuracy test measures on, never trained on.

The subset's images are 25 x 25 grey, a face framed from the brows to the chin; the portraits' cuts
are 100 x 100 of the full-size pictures.
"""

import os
import sys

import numpy as np

TRAIN_FACES, TRAIN_OTHERS = range(0, 60), range(100, 150)
HELD_FACES, HELD_OTHERS = range(60, 100), range(150, 200)
# (picture, top, left, side) of the face in each portrait, in its full-size pixels.
PORTRAITS = (("astronaut", 72, 172, 104), ("camera", 100, 176, 100))


def _data_dir():
    import skimage  # only here: the rest of the trainer does not need it
    return os.path.join(os.path.dirname(skimage.__file__), "data")


def lfw():
    """The subset as bytes [200, 25, 25]: 0-99 faces, 100-199 patches without a face."""
    a = np.load(os.path.join(_data_dir(), "lfw_subset.npy"))
    return np.clip(np.round(a * 255), 0, 255).astype(np.uint8)


def portrait_faces():
    """The portraits' faces, grey bytes, in PORTRAITS' order."""
    import skimage.color
    import skimage.data
    out = []
    for name, top, left, side in PORTRAITS:
        img = getattr(skimage.data, name)()
        grey = skimage.color.rgb2gray(img) * 255 if img.ndim == 3 else img.astype(np.float64)
        out.append(np.clip(np.round(grey[top:top + side, left:left + side]), 0, 255).astype(np.uint8))
    return out


def photo_set(kind):
    """[(grey bytes [h, w], is a face)] of the named set."""
    a = lfw()
    if kind == "training":
        return [(a[i], True) for i in TRAIN_FACES] + [(a[i], False) for i in TRAIN_OTHERS]
    if kind == "held-out":
        return ([(a[i], True) for i in HELD_FACES] + [(a[i], False) for i in HELD_OTHERS] +
                [(p, True) for p in portrait_faces()])
    raise ValueError("no photo set %r" % kind)


def write(path, photos):
    with open(path + ".tmp", "wb") as f:
        for grey, face in photos:
            h, w = grey.shape
            f.write(b"P5\n# %s\n%d %d\n255\n" % (b"face" if face else b"no face", w, h))
            f.write(np.ascontiguousarray(grey, np.uint8).tobytes())
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("training", "held-out"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    write(sys.argv[2], photo_set(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
