"""quantise, as a user runs it: a float network and calibration files in, a QDQ network out that
the 8-bit engine runs on integers, with the engines' agreement printed.

Run by CTest as: /usr/bin/python3 -m unittest test_quantise (GAZERD_BIN_DIR names the build's bin/).
"""

import importlib.machinery
import os
import re
import subprocess
import tempfile
import types
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "quantise")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BIN = os.environ.get("GAZERD_BIN_DIR", os.path.join(ROOT, "build", "bin"))
NETRUN = os.path.join(BIN, "netrun")

# The tool is a script without a .py suffix: its loader is named, and it runs in a module of its own.
_loader = importlib.machinery.SourceFileLoader("quantise_tool", TOOL)
quantise_tool = types.ModuleType("quantise_tool")
quantise_tool.__file__ = TOOL
quantise_tool.__loader__ = _loader
_loader.exec_module(quantise_tool)

SHAPE = (1, 3, 16, 16)


def joins_network():
    """A classifier with every join the quantiser must handle: a residual Add, a Concat of a
    computed value and a pooled one, a Resize by sizes back up and one by scales, then a head."""
    rng = np.random.default_rng(7)
    inits = []

    def const(name, a):
        inits.append(numpy_helper.from_array(np.asarray(a), name))
        return name

    def w(name, *shape):
        return const(name, (rng.standard_normal(shape) * 0.3).astype(np.float32))

    nodes = [
        helper.make_node("Conv", ["input", w("c1w", 8, 3, 3, 3), w("c1b", 8)], ["c1"], name="conv1", pads=[1] * 4),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", w("c2w", 8, 8, 1, 1), w("c2b", 8)], ["c2"], name="conv2"),
        helper.make_node("Add", ["c2", "r1"], ["res"], name="residual"),
        helper.make_node("MaxPool", ["res"], ["pool"], name="pool", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Resize", ["pool", "", "", const("sizes", np.array([1, 8, 16, 16], np.int64))], ["up"],
                         name="up_sizes", mode="nearest"),
        helper.make_node("Concat", ["up", "res"], ["cat"], name="concat", axis=1),
        helper.make_node("Conv", ["cat", w("c3w", 8, 16, 3, 3), w("c3b", 8)], ["c3"], name="conv3", strides=[2, 2],
                         pads=[1] * 4),
        helper.make_node("Resize", ["c3", "", const("scales", np.array([1, 1, 2, 2], np.float32))], ["up2"],
                         name="up_scales", mode="linear"),
        helper.make_node("GlobalAveragePool", ["up2"], ["gap"], name="gap"),
        helper.make_node("Flatten", ["gap"], ["flat"], name="flatten"),
        helper.make_node("Gemm", ["flat", w("fcw", 10, 8), w("fcb", 10)], ["output"], name="fc", transB=1),
    ]
    g = helper.make_graph(nodes, "joins", [helper.make_tensor_value_info("input", TensorProto.FLOAT, SHAPE)],
                          [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 10])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def samples(count, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.random((count,) + SHAPE) * 2 - 1).astype(np.float32)


def save_pb(path, a):
    with open(path, "wb") as f:
        f.write(numpy_helper.from_array(np.asarray(a, np.float32)).SerializeToString())


def run_tool(*args):
    return subprocess.run(["/usr/bin/python3", TOOL, "--netrun", NETRUN] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def netrun(runtime, model, x, tmp):
    inp = os.path.join(tmp, "x.pb")
    save_pb(inp, x)
    out = os.path.join(tmp, "o_" + runtime)
    subprocess.run([NETRUN, "--runtime", runtime, model, inp, "--out", out], check=True, stdout=subprocess.PIPE)
    return numpy_helper.to_array(onnx.load_tensor(os.path.join(out, "output_0.pb")))


def inits_of(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def dq_of(model, value):
    """The DequantizeLinear node whose output `value` is."""
    return next(n for n in model.graph.node if n.op_type == "DequantizeLinear" and n.output[0] == value)


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quantise_test_")
        cls.dir = cls.tmp.name
        cls.float_path = os.path.join(cls.dir, "joins.onnx")
        onnx.save(joins_network(), cls.float_path)
        cls.calib = os.path.join(cls.dir, "calib")
        os.makedirs(cls.calib)
        cls.x = samples(4)
        for i, s in enumerate(cls.x):
            save_pb(os.path.join(cls.calib, "%02d.pb" % i), s)
        cls.q_path = os.path.join(cls.dir, "joins_q.onnx")
        cls.result = run_tool(cls.float_path, cls.calib, "-o", cls.q_path)
        cls.q = onnx.load(cls.q_path) if cls.result.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_writes_a_network_the_8bit_engine_runs_near_the_float_one(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        # The interface is the float network's.
        self.assertEqual([i.name for i in self.q.graph.input], ["input"])
        self.assertEqual([o.name for o in self.q.graph.output], ["output"])
        with tempfile.TemporaryDirectory() as tmp:
            want = netrun("cpu", self.float_path, self.x[0], tmp)
            got = netrun("dsp", self.q_path, self.x[0], tmp)
        self.assertEqual(got.shape, want.shape)
        self.assertLess(np.abs(got - want).max(), 0.05 * (want.max() - want.min()))

    def test_prints_the_agreement_on_the_calibration_inputs(self):
        out = self.result.stdout
        self.assertIn("calibrated on 4 inputs", out)
        m = re.search(r"output 'output': largest difference ([0-9.e-]+) \(([0-9.]+) % of the float range ([0-9.e-]+)\);"
                      r" top-1 agreement (\d) of 4", out)
        self.assertIsNotNone(m, out)
        self.assertLess(float(m.group(2)), 5.0)
        # The printed difference is what the engines give.
        with tempfile.TemporaryDirectory() as tmp:
            diffs = [np.abs(netrun("dsp", self.q_path, x, tmp) - netrun("cpu", self.float_path, x, tmp)).max()
                     for x in self.x]
        self.assertAlmostEqual(float(m.group(1)), float(max(diffs)), delta=1e-5 + 1e-4 * float(m.group(1)))

    def test_weights_per_channel_for_convolutions_per_tensor_for_the_fully_connected_layer(self):
        inits = inits_of(self.q)
        conv = next(n for n in self.q.graph.node if n.name == "conv1")
        wq = dq_of(self.q, conv.input[1])
        self.assertEqual(inits[wq.input[0]].dtype, np.int8)
        self.assertEqual(inits[wq.input[1]].shape, (8,))
        self.assertEqual(quantise_tool.attr(wq, "axis"), 0)
        bq = dq_of(self.q, conv.input[2])
        self.assertEqual(inits[bq.input[0]].dtype, np.int32)
        # The bias scale is the input's scale times each channel's weight scale.
        xq = dq_of(self.q, conv.input[0])
        np.testing.assert_allclose(inits[bq.input[1]], inits[xq.input[1]] * inits[wq.input[1]], rtol=1e-6)
        fc = next(n for n in self.q.graph.node if n.name == "fc")
        self.assertEqual(inits[dq_of(self.q, fc.input[1]).input[1]].shape, ())

    def test_joins_and_value_movers_keep_what_the_8bit_engine_needs(self):
        inits = inits_of(self.q)
        node = {n.name: n for n in self.q.graph.node}

        def params(value):
            d = dq_of(self.q, value)
            return float(inits[d.input[1]]), int(inits[d.input[2]])

        # Every input of the joins is dequantised: Add, Concat, both Resizes, the head.
        for name in ("residual", "concat", "up_sizes", "up_scales", "gap", "fc"):
            for v in node[name].input:
                if v and v not in inits and v in {n.output[0] for n in self.q.graph.node}:
                    self.assertIsNotNone(dq_of(self.q, v), (name, v))
        # The Relu that follows conv1 is quantised after it, not between the two.
        self.assertNotIn("c1_dq", {i for n in self.q.graph.node for i in n.input})
        # Movers keep their input's parameters: the max pooling and the nearest Resize by sizes.
        res = params(node["pool"].input[0])
        self.assertEqual(params(node["up_sizes"].input[0]), res)
        self.assertEqual(params(node["concat"].input[0]), res)

    def test_every_calibration_form_gives_the_same_network(self):
        # A folder of TensorProto files (above), one .npy per sample, and one .npy of all of them,
        # with and without the batch dimension.
        forms = {}
        d = os.path.join(self.dir, "npy")
        os.makedirs(d, exist_ok=True)
        for i, s in enumerate(self.x):
            np.save(os.path.join(d, "%02d.npy" % i), s)
        np.save(os.path.join(self.dir, "all.npy"), self.x)
        np.save(os.path.join(self.dir, "flat.npy"), self.x.reshape((4,) + SHAPE[1:]))
        for label, arg in (("npy folder", d), ("stacked", os.path.join(self.dir, "all.npy")),
                           ("unbatched", os.path.join(self.dir, "flat.npy"))):
            out = os.path.join(self.dir, label.replace(" ", "_") + ".onnx")
            r = run_tool(self.float_path, arg, "-o", out, "--no-check")
            self.assertEqual(r.returncode, 0, r.stderr)
            forms[label] = onnx.load(out).SerializeToString()
        for label, b in forms.items():
            self.assertEqual(b, self.q.SerializeToString(), label)

    def test_fix_and_exclude(self):
        out = os.path.join(self.dir, "fixed.onnx")
        r = run_tool(self.float_path, self.calib, "-o", out, "--fix", "input=1/128:0", "--exclude", "up_scales")
        self.assertEqual(r.returncode, 0, r.stderr)
        q = onnx.load(out)
        inits = inits_of(q)
        d = dq_of(q, next(n for n in q.graph.node if n.name == "conv1").input[0])
        self.assertEqual(float(inits[d.input[1]]), 1 / 128)
        self.assertEqual(int(inits[d.input[2]]), 0)
        # From the excluded Resize on, nothing reads a quantised value: the head stays float.
        node = {n.name: n for n in q.graph.node}
        for name in ("gap", "flatten", "fc"):
            for v in node[name].input:
                self.assertFalse(any(n.output[0] == v and n.op_type == "DequantizeLinear" for n in q.graph.node),
                                 (name, v))
        self.assertIn("8-bit engine against the float engine", r.stdout)

    def test_bad_arguments_are_refused_with_a_reason(self):
        wrong = os.path.join(self.dir, "wrong.npy")
        np.save(wrong, np.zeros((1, 3, 8, 8), np.float32))
        junk = os.path.join(self.dir, "junk.pb")
        with open(junk, "wb") as f:
            f.write(b"\xff\xff\xff not a tensor")
        cases = [
            ([self.float_path, wrong], "does not fit input 'input'"),
            ([self.float_path, os.path.join(self.dir, "missing.pb")], "no such file"),
            ([self.float_path, junk], "not a tensor file"),
            ([junk, self.calib], "not an ONNX model"),
            ([self.q_path, self.calib], "already quantised (it has DequantizeLinear, QuantizeLinear)"),
            ([self.float_path, self.calib, "--exclude", "nothing"], "no node or value named nothing"),
            ([self.float_path, self.calib, "--fix", "input=-1:0"], "the scale must be positive"),
            ([self.float_path, self.calib, "--percentile", "20"], "--percentile"),
        ]
        for args, text in cases:
            out = os.path.join(self.dir, "refused.onnx")
            r = run_tool(*(args + ["-o", out]))
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
            self.assertFalse(os.path.exists(out), args)


def normalisation_network():
    """Layer normalisation written out as opset 13 exports it, between two fully connected layers:
    the squares feed only a reduction over the last axis, which the 8-bit engine runs in float."""
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array((rng.standard_normal((16, 16)) * 0.3).astype(np.float32), "w1"),
             numpy_helper.from_array((rng.standard_normal((16, 4)) * 0.3).astype(np.float32), "w2"),
             numpy_helper.from_array(np.array(2.0, np.float32), "two"),
             numpy_helper.from_array(np.array(1e-5, np.float32), "eps")]
    nodes = [
        helper.make_node("MatMul", ["input", "w1"], ["h"], name="fc1"),
        helper.make_node("ReduceMean", ["h"], ["mean"], name="mean", axes=[-1]),
        helper.make_node("Sub", ["h", "mean"], ["centred"], name="centre"),
        helper.make_node("Pow", ["centred", "two"], ["squares"], name="square"),
        helper.make_node("ReduceMean", ["squares"], ["var"], name="variance", axes=[-1]),
        helper.make_node("Add", ["var", "eps"], ["var_eps"], name="add_eps"),
        helper.make_node("Sqrt", ["var_eps"], ["std"], name="deviation"),
        helper.make_node("Div", ["centred", "std"], ["normed"], name="normalise"),
        helper.make_node("MatMul", ["normed", "w2"], ["output"], name="fc2"),
    ]
    g = helper.make_graph(nodes, "norm", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 8, 16])],
                          [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 8, 4])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    return m


class FloatOnlyReaders(unittest.TestCase):
    def test_values_read_only_in_float_get_no_quantisation(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, out, calib = (os.path.join(tmp, f) for f in ("n.onnx", "q.onnx", "x.npy"))
            onnx.save(normalisation_network(), src)
            np.save(calib, (np.random.default_rng(2).random((3, 1, 8, 16)) * 2 - 1).astype(np.float32))
            r = run_tool(src, calib, "-o", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("8-bit engine against the float engine on the 3 calibration inputs", r.stdout)
            q = onnx.load(out)
        quantised = {n.input[0] for n in q.graph.node if n.op_type == "QuantizeLinear"}
        # Read by the 8-bit fully connected layers, the 8-bit subtraction and the table of Pow:
        # quantised.
        self.assertLessEqual({"input", "mean", "centred", "normed"}, quantised)
        # The squares feed only the reduction; the variance stays float up to the division.
        self.assertFalse(quantised & {"squares", "var", "var_eps", "std"}, quantised)


class Calibration(unittest.TestCase):
    def test_percentile_over_many_inputs_is_numpys_over_all_their_values(self):
        rng = np.random.default_rng(11)
        chunks = [rng.standard_normal(5000).astype(np.float32) * (1 + i) for i in range(7)]
        for p in (99.99, 99.9, 99.0, 100.0):
            r = quantise_tool.Range(p, sum(c.size for c in chunks))
            for c in chunks:
                r.add(c)
            allv = np.concatenate(chunks)
            lo, hi = r.bounds()
            self.assertAlmostEqual(hi, float(np.percentile(allv, p)), places=4)
            self.assertAlmostEqual(lo, float(np.percentile(allv, 100 - p)), places=4)

    def test_int8_parameters_hold_zero_exactly_and_cover_the_range(self):
        for lo, hi in ((0.0, 6.0), (-1.0, 3.0), (-2.0, -0.5), (0.5, 4.0), (0.0, 0.0)):
            scale, zero = quantise_tool.int8_params(lo, hi)
            self.assertGreater(scale, 0)
            self.assertTrue(-128 <= zero <= 127)
            self.assertLessEqual((-128 - zero) * scale, min(lo, 0.0) + scale / 2)
            self.assertGreaterEqual((127 - zero) * scale, max(hi, 0.0) - scale / 2)


if __name__ == "__main__":
    unittest.main()
