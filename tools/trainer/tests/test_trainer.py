"""The trainer's promises, without training: it feeds the network exactly the daemon's tensor (of
the rendered driver, the infrared camera and the photographs alike), the photographs it learns
from are apart from those it is measured on, its exporter writes networks both engines run as
torch computes them, and the committed default networks are the trainer's own output.

Run by CTest as: /usr/bin/python3 -m unittest test_trainer (GAZERD_BIN_DIR names the build's bin/).
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
import torch
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import dmtrain  # noqa: E402
import photos  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BIN = os.environ.get("GAZERD_BIN_DIR", os.path.join(ROOT, "build", "bin"))
SYNTHDRIVER = os.path.join(BIN, "synthdriver")
NETRUN = os.path.join(BIN, "netrun")
ALLOWED = {"Conv", "Relu", "MaxPool", "Gemm", "Flatten", "Sigmoid", "Mul", "Add", "QuantizeLinear", "DequantizeLinear"}


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.PIPE)


def netrun(runtime, model, x, tmp):
    """Outputs of `model` on input x [1, 6, 320, 160] through the SDK stand-in's engine."""
    inp = os.path.join(tmp, "input.pb")
    with open(inp, "wb") as f:
        f.write(numpy_helper.from_array(np.asarray(x, np.float32), "input").SerializeToString())
    out = os.path.join(tmp, "out_" + runtime)
    run(NETRUN, "--runtime", runtime, model, inp, "--out", out)
    return numpy_helper.to_array(onnx.load_tensor(os.path.join(out, "output_0.pb"))).reshape(-1)


def with_sigmoids(z):
    z = np.asarray(z, np.float64).reshape(-1)
    m = np.zeros(dmtrain.OUTPUTS)
    m[dmtrain.SIGMOID] = 1
    return z * (1 - m) + m / (1 + np.exp(-z))


class TrainerTensor(unittest.TestCase):
    def check_samples(self, first, count, mix, photo_set=None):
        """The samples of this mix against the daemon's tensor of each whole rendered frame; the
        scene lines of the samples, as `synthdriver scenes` prints them for the same mix."""
        with tempfile.TemporaryDirectory() as tmp:
            set_path = None
            if photo_set:
                set_path = os.path.join(tmp, "photos.pgm")
                photos.write(set_path, photos.photo_set(photo_set))
            x, t = dmtrain.samples(SYNTHDRIVER, first, count, workers=2, photos=set_path, **mix)
            mine = dmtrain.to_input(x).numpy()
            args = ["--rhd-every", str(dmtrain.RHD_EVERY), "--infrared", str(mix.get("infrared", 0))]
            if set_path:
                args += ["--photos", set_path, "--photo-share", str(mix["photo_share"])]
            lines = subprocess.run([SYNTHDRIVER, "scenes", "--first", str(first), "--count", str(count)] + args,
                                   check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
            for i, scene in enumerate(lines):
                fields = scene.split() + ["0", "-1", "0"][len(scene.split()) - 13:]
                rhd = (first + i) % dmtrain.RHD_EVERY == dmtrain.RHD_EVERY - 1
                self.assertEqual(fields[10], "1" if rhd else "0")
                self.assertEqual(t[i, 11], 1.0 if rhd else 0.0)
                self.assertEqual(t[i, 0], float(fields[0]))
                self.assertEqual(t[i, dmtrain.IR], float(fields[13]))
                self.assertEqual(t[i, dmtrain.PHOTO], 1.0 if fields[14] != "-1" else 0.0)
                hand = ["--rhd"] if rhd else []
                scenes, frame, tensor = (os.path.join(tmp, n) for n in ("scene.txt", "frame.yuv", "tensor.bin"))
                with open(scenes, "w") as f:
                    f.write(scene + "\n")
                # The whole frame, as the camera would serve it, prepared by the daemon's code.
                run(SYNTHDRIVER, "render", *(["--photos", set_path] if set_path else []), scenes, frame)
                run(SYNTHDRIVER, "tensor", *hand, frame, tensor)
                daemons = np.fromfile(tensor, dtype="<f4").reshape(dmtrain.INPUT_SHAPE)
                np.testing.assert_array_equal(mine[i], daemons, err_msg="sample %d" % i)
            return lines

    def test_trainer_input_is_the_daemons_tensor_of_the_whole_frame(self):
        # Samples 0 to 5: every third one right-hand drive (2 and 5).
        self.check_samples(0, 6, {})

    def test_so_it_is_with_the_infrared_camera_and_photographs(self):
        lines = self.check_samples(0, 16, {"infrared": 0.5, "photo_share": 0.5}, "training")
        kinds = {(len(line.split()) > 13 and line.split()[13] == "1", len(line.split()) > 14) for line in lines}
        self.assertEqual(len(kinds), 4, "every kind of sample among the first sixteen: %s" % lines)


class Photos(unittest.TestCase):
    def test_the_held_out_photographs_are_none_of_the_trainers(self):
        training, held_out = photos.photo_set("training"), photos.photo_set("held-out")
        self.assertEqual([f for _, f in training].count(True), 60)
        self.assertEqual([f for _, f in training].count(False), 50)
        self.assertEqual([f for _, f in held_out].count(True), 42)
        self.assertEqual([f for _, f in held_out].count(False), 50)
        seen = {g.tobytes() for g, _ in training}
        self.assertFalse([i for i, (g, _) in enumerate(held_out) if g.tobytes() in seen])
        # The subset's images are 25 x 25; the portraits' faces are cut larger.
        self.assertEqual({g.shape for g, _ in training}, {(25, 25)})
        self.assertEqual([g.shape for g, _ in held_out[-2:]], [(104, 104), (100, 100)])


class Exporter(unittest.TestCase):
    def test_both_engines_run_the_exported_networks_as_torch_does(self):
        torch.manual_seed(1)
        net = dmtrain.Net().eval()
        x, _ = dmtrain.samples(SYNTHDRIVER, dmtrain.CALIB_FIRST, 4, workers=2)
        inp = dmtrain.to_input(x[:1])
        with torch.no_grad():
            want = net(inp).numpy().reshape(-1)
        layers = dmtrain.folded(net)
        ranges = dmtrain.calibrate(layers, x)
        with tempfile.TemporaryDirectory() as tmp:
            for q, runtime, tol in ((False, "cpu", 1e-4), (True, "dsp", 0.05), (True, "cpu", 0.05)):
                model = dmtrain.to_onnx(layers, ranges if q else None)
                self.assertLessEqual({n.op_type for n in model.graph.node}, ALLOWED)
                path = os.path.join(tmp, "q.dlc" if q else "f.dlc")
                with open(path, "wb") as f:
                    f.write(model.SerializeToString())
                got = netrun(runtime, path, inp.numpy(), tmp)
                np.testing.assert_allclose(got, want, atol=tol, err_msg="%s on %s" % (path, runtime))
                probs = got[dmtrain.SIGMOID]
                self.assertTrue(np.all((probs >= 0) & (probs <= 1)))


class DefaultNetwork(unittest.TestCase):
    def test_committed_files_are_the_trainers_and_the_engines_agree(self):
        models = os.path.join(ROOT, "models")
        with open(os.path.join(models, "dmonitoring_model.json")) as f:
            info = json.load(f)
        files = {"float": "dmonitoring_model.dlc", "quantised": "dmonitoring_model_q.dlc"}
        for kind, name in files.items():
            with open(os.path.join(models, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), info["sha256"][kind], name)
            ops = {n.op_type for n in onnx.load(os.path.join(models, name)).graph.node}
            self.assertLessEqual(ops, ALLOWED, name)
        x, _ = dmtrain.samples(SYNTHDRIVER, dmtrain.VAL_FIRST, 1, workers=1)
        inp = dmtrain.to_input(x).numpy()
        _, z = dmtrain.run_folded(dmtrain.load_folded(os.path.join(models, files["float"])), inp)
        want = with_sigmoids(z.numpy())
        with tempfile.TemporaryDirectory() as tmp:
            np.testing.assert_allclose(netrun("cpu", os.path.join(models, files["float"]), inp, tmp), want, atol=1e-4)
            np.testing.assert_allclose(netrun("dsp", os.path.join(models, files["quantised"]), inp, tmp), want,
                                       atol=0.1)


if __name__ == "__main__":
    unittest.main()
