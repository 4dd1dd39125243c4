"""Training of the daemon's default driver-monitoring network on the synthetic driver.

The samples come from `synthdriver samples`: the renderer's frames prepared by the daemon's own
preparation code, so the network learns on exactly the tensor the daemon builds. They mix the
cartoon driver of the colour camera, the same seen by the infrared camera, and real photographs
(photos.py) composited at the head's place, with a body or alone on the empty seat; of those only
the face, its position and size are known, so their pose, eyes and sunglasses are left out of the
loss. This module holds the network, its loss over the 39 outputs, the training loop, and the
export of the float network and of its QDQ-quantised form (calibrated on rendered frames) as ONNX
files.

Output indices, as the daemon decodes them:
  0-2 orientation (pitch, yaw, roll; radians)   3-4 position (x, y in the crop, -0.5 to 0.5)
  6-8, 9-10 their spreads (the daemon applies softplus: a standard deviation)
  12 face, 21 left eye, 30 right eye, 31 left blink, 32 right blink, 33 sunglasses (probabilities)
  34-38 poor vision, partial face, distracted pose, distracted eyes, occluded: not rendered, trained
        to probability 0 (untrained as detectors)
  5, 11, 13-20, 22-29: not decoded, trained to 0
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

INPUT_SHAPE = (6, 320, 160)
INPUT_BYTES = 6 * 320 * 160
TRUTH_FLOATS = 16
RECORD = INPUT_BYTES + 4 * TRUTH_FLOATS
OUTPUTS = 39
SIGMOID = [12, 21, 30, 31, 32, 33, 34, 35, 36, 37, 38]
UNTRAINED_PROB = [34, 35, 36, 37, 38]
UNDECODED = [5, 11] + list(range(13, 21)) + list(range(22, 30))

# Sample numbers: the training set, the held-out set, the calibration frames.
TRAIN_FIRST, VAL_FIRST, CALIB_FIRST = 0, 1_000_000, 2_000_000
RHD_EVERY = 3
# The mix: shares of the samples seen by the infrared camera and of those with a photograph.
INFRARED, PHOTO_SHARE = 0.35, 0.4
# Fields of the sample record beyond the truth of the cartoon driver.
PHOTO, IR = 12, 13

# The convolution stack: (in, out, kernel, stride, pad).
CONVS = [(6, 16, 4, 4, 0), (16, 32, 3, 2, 1), (32, 32, 3, 1, 1), (32, 64, 3, 2, 1), (64, 64, 3, 1, 1),
         (64, 96, 3, 2, 1), (96, 32, 1, 1, 0)]
FEATURE_MAP = (10, 5)  # rows, columns of the last convolutions' map
FLAT = 32 * FEATURE_MAP[0] * FEATURE_MAP[1]
POOLED = 96
HIDDEN = 128


def samples(synthdriver, first, count, workers=3, photos=None, photo_share=0.0, infrared=0.0):
    """Renders samples first .. first + count - 1: (uint8 [count, 6, 320, 160], float32 [count, 16]);
    a share `infrared` of them by the infrared camera, a share `photo_share` with a photograph of
    the photo set file `photos`."""
    bounds = [first + count * i // workers for i in range(workers + 1)]
    mix = ["--infrared", str(infrared)]
    if photos:
        mix += ["--photos", photos, "--photo-share", str(photo_share)]
    # Each worker writes a file of its own, so that none waits for a reader of its pipe.
    with tempfile.TemporaryDirectory(prefix="dmtrain_") as tmp:
        outs = [open(os.path.join(tmp, str(i)), "w+b") for i in range(workers)]
        procs = [subprocess.Popen([synthdriver, "samples", "--first", str(a), "--count", str(b - a), "--rhd-every",
                                   str(RHD_EVERY)] + mix, stdout=out) for a, b, out in zip(bounds, bounds[1:], outs)]
        chunks = []
        for p, out in zip(procs, outs):
            if p.wait() != 0:
                raise RuntimeError("synthdriver samples failed with status %d" % p.returncode)
            out.seek(0)
            chunks.append(out.read())
            out.close()
    raw = np.frombuffer(b"".join(chunks), dtype=np.uint8)
    if raw.size != count * RECORD:
        raise RuntimeError("synthdriver wrote %d bytes for %d samples" % (raw.size, count))
    raw = raw.reshape(count, RECORD)
    x = raw[:, :INPUT_BYTES].reshape(count, *INPUT_SHAPE)
    truth = raw[:, INPUT_BYTES:].copy().view("<f4").reshape(count, TRUTH_FLOATS)
    return x, truth


def to_input(x):
    """The network input the daemon feeds for these bytes: (byte - 128) * 0.0078125, exactly."""
    return (torch.from_numpy(np.array(x, np.float32)) - 128.0) * 0.0078125


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        layers = []
        for cin, cout, k, s, p in CONVS:
            layers += [torch.nn.Conv2d(cin, cout, k, s, p, bias=False), torch.nn.BatchNorm2d(cout), torch.nn.ReLU()]
        self.features = torch.nn.Sequential(*layers[:-3])
        self.squeeze = torch.nn.Sequential(*layers[-3:])
        self.fc_spatial = torch.nn.Linear(FLAT, HIDDEN)
        self.fc_pooled = torch.nn.Linear(POOLED, HIDDEN, bias=False)
        self.fc2 = torch.nn.Linear(HIDDEN, OUTPUTS)
        mask = torch.zeros(OUTPUTS)
        mask[SIGMOID] = 1
        self.register_buffer("sig_mask", mask)

    def logits(self, x):
        f = self.features(x)
        # Where the face is needs the map's layout; how it looks does not, wherever it is.
        spatial = self.fc_spatial(torch.flatten(self.squeeze(f), 1))
        pooled = self.fc_pooled(torch.flatten(torch.nn.functional.max_pool2d(f, f.shape[2:]), 1))
        return self.fc2(torch.relu(spatial + pooled))

    def forward(self, x):
        z = self.logits(x)
        return z * (1 - self.sig_mask) + torch.sigmoid(z) * self.sig_mask


def _masked_bce(z, target, w):
    """Binary cross entropy where the weight w [N] is 1, averaged over those."""
    bce = torch.nn.functional.binary_cross_entropy_with_logits(z, target, reduction="none")
    return (bce * w).sum() / w.sum().clamp(min=1)


def loss_of(z, t):
    """Loss of logits z [N, 39] against truth t [N, 16] (the synthdriver sample record)."""
    bce = torch.nn.functional.binary_cross_entropy_with_logits
    face, pos, orient = t[:, 0], t[:, 1:3], t[:, 3:6]
    vis, closed, sg = t[:, 6:8], t[:, 8:10], t[:, 10]
    # Of a photograph only the face and its place are known: its pose, eyes and sunglasses are not.
    known = 1 - t[:, PHOTO]
    loss = bce(z[:, 12], face)
    # Position and orientation by their squared error, where there is a face; their spreads by the
    # Gaussian negative log likelihood of the truth under the (fixed) mean and the softplus standard
    # deviation, which is then the typical error. The means are held fixed there, so that the
    # spreads only learn how far off the means are, and a small spread cannot drown the rest of
    # the loss.
    mean = torch.cat([z[:, 3:5], z[:, 0:3]], 1)
    std = torch.nn.functional.softplus(torch.cat([z[:, 9:11], z[:, 6:9]], 1)) + 0.005
    target = torch.cat([pos, orient], 1)
    # Which of the five (x, y, pitch, yaw, roll) are known for each sample: the place of every face,
    # the pose of the rendered ones.
    weight = face[:, None] * torch.cat([torch.ones_like(pos), known[:, None].expand(-1, 3)], 1)
    n_face = face.sum().clamp(min=1)
    loss = loss + 20 * (((mean - target) ** 2) * weight).sum() / n_face
    nll = torch.log(std) + 0.5 * ((mean.detach() - target) / std) ** 2
    loss = loss + 0.1 * (nll * weight).sum() / n_face
    loss = loss + _masked_bce(z[:, 21], vis[:, 0], known) + _masked_bce(z[:, 30], vis[:, 1], known)
    for i, out in enumerate([31, 32]):
        loss = loss + _masked_bce(z[:, out], closed[:, i], vis[:, i] * known)
    loss = loss + _masked_bce(z[:, 33], sg, known)
    loss = loss + bce(z[:, UNTRAINED_PROB], torch.zeros_like(z[:, UNTRAINED_PROB]))
    loss = loss + (z[:, UNDECODED] ** 2).mean()
    return loss


def metrics(out, t):
    """Figures of outputs (after the sigmoids) against the truth, as numpy dicts of floats."""
    out, t = np.asarray(out, np.float64), np.asarray(t, np.float64)
    r = {}
    photo = t[:, PHOTO] > 0.5
    if photo.any():
        # Photographs: only whether there is a face, and where.
        face = t[photo, 0] > 0.5
        r["photo_face_found"] = float(np.mean(out[photo][face, 12] > 0.5)) if face.any() else None
        r["photo_empty_seen_empty"] = float(np.mean(out[photo][~face, 12] <= 0.5)) if (~face).any() else None
        if face.any():
            d = out[photo][face, 3:5] - t[photo][face, 1:3]
            r["photo_position_error_median"] = float(np.median(np.hypot(*d.T)))
        out, t = out[~photo], t[~photo]
        if not len(t):
            return r
    face = t[:, 0] > 0.5
    r["face_accuracy"] = float(np.mean((out[:, 12] > 0.5) == face))
    if face.any():
        r["position_error_median"] = float(np.median(np.hypot(*(out[face, 3:5] - t[face, 1:3]).T)))
        r["yaw_error_median_rad"] = float(np.median(np.abs(out[face, 1] - t[face, 4])))
        r["pitch_error_median_rad"] = float(np.median(np.abs(out[face, 0] - t[face, 3])))
        r["roll_error_median_rad"] = float(np.median(np.abs(out[face, 2] - t[face, 5])))
        r["sunglasses_accuracy"] = float(np.mean((out[face, 33] > 0.5) == (t[face, 10] > 0.5)))
        vis = face & (t[:, 6] > 0.5)
        if vis.any():
            r["blink_accuracy"] = float(np.mean(np.concatenate([(out[vis, 31] > 0.5) == (t[vis, 8] > 0.5),
                                                                (out[vis, 32] > 0.5) == (t[vis, 9] > 0.5)])))
    return r


def evaluate(net, x, t, batch=64):
    net.eval()
    outs = []
    with torch.no_grad():
        for i in range(0, len(x), batch):
            outs.append(net(to_input(x[i:i + batch])).numpy())
    return metrics(np.concatenate(outs), t)


def train(x, t, epochs, seed, threads, log=print):
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)
    net = Net()
    opt = torch.optim.AdamW(net.parameters(), lr=2e-3, weight_decay=1e-4)
    batch = 32
    steps = epochs * ((len(x) + batch - 1) // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps, pct_start=0.15)
    tt = torch.from_numpy(t)
    gen = torch.Generator().manual_seed(seed)
    for epoch in range(epochs):
        net.train()
        order = torch.randperm(len(x), generator=gen).numpy()
        total = 0.0
        for i in range(0, len(x), batch):
            idx = np.sort(order[i:i + batch])
            z = net.logits(to_input(x[idx]))
            loss = loss_of(z, tt[idx])
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += float(loss) * len(idx)
        log("epoch %d: loss %.4f" % (epoch + 1, total / len(x)))
    net.eval()
    return net


# ----- export -----
#
# The exported network, as plain float32 arrays with batch normalisation folded into the
# convolutions: {"convs": [(w, b, stride, pad), ...], "squeeze": (w, b, 1, 0), "fc_spatial": (w, b),
# "fc_pooled": (w, b), "fc2": (w, b)}. Its activations, in the order calibrate and to_onnx use: each
# convolution's Relu output, the squeeze's, the hidden layer's.

def _fold(conv, bn):
    k = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach()
    w = (conv.weight.detach() * k[:, None, None, None]).numpy().astype(np.float32)
    b = (bn.bias - bn.running_mean * k).detach().numpy().astype(np.float32)
    return w, b, conv.stride[0], conv.padding[0]


def _fc(linear):
    w = linear.weight.detach().numpy().astype(np.float32)
    b = linear.bias.detach().numpy() if linear.bias is not None else np.zeros(w.shape[0])
    return w, b.astype(np.float32)


def folded(net):
    mods = list(net.features)
    return {"convs": [_fold(mods[i], mods[i + 1]) for i in range(0, len(mods), 3)],
            "squeeze": _fold(net.squeeze[0], net.squeeze[1]),
            "fc_spatial": _fc(net.fc_spatial), "fc_pooled": _fc(net.fc_pooled), "fc2": _fc(net.fc2)}


def run_folded(model, x):
    """Float forward pass on input [N, 6, 320, 160]: the activations to calibrate, and the logits."""
    f = torch.nn.functional
    t = lambda a: torch.from_numpy(np.asarray(a, np.float32))  # noqa: E731
    acts = []
    with torch.no_grad():
        h = t(x)
        for w, b, stride, pad in model["convs"]:
            h = torch.relu(f.conv2d(h, t(w), t(b), stride, pad))
            acts.append(h)
        w, b, stride, pad = model["squeeze"]
        sq = torch.relu(f.conv2d(h, t(w), t(b), stride, pad))
        acts.append(sq)
        pooled = torch.flatten(f.max_pool2d(h, h.shape[2:]), 1)
        hidden = torch.relu(f.linear(torch.flatten(sq, 1), *map(t, model["fc_spatial"])) +
                            f.linear(pooled, *map(t, model["fc_pooled"])))
        acts.append(hidden)
        logits = f.linear(hidden, *map(t, model["fc2"]))
    return acts, logits


def calibrate(model, x_bytes, batch=32):
    """Per-tensor ranges of every Relu output over the calibration frames: the 99.99th percentile
    of each, so that a few outliers do not cost the rest their resolution."""
    per = None
    for i in range(0, len(x_bytes), batch):
        acts, _ = run_folded(model, to_input(x_bytes[i:i + batch]).numpy())
        vals = [a.flatten().numpy() for a in acts]
        per = vals if per is None else [np.concatenate([p, v]) for p, v in zip(per, vals)]
    return [float(max(np.percentile(v, 99.99), 1e-6)) for v in per]


class Writer:
    def __init__(self, name, ranges):
        self.nodes, self.inits, self.name, self.ranges = [], [], name, ranges

    def init(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, out, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def qdq(self, value, scale, zero):
        """QuantizeLinear and DequantizeLinear of `value` (int8); returns the dequantised name."""
        if self.ranges is None:
            return value
        s = self.init(value + "_scale", np.array(scale, np.float32))
        z = self.init(value + "_zp", np.array(zero, np.int8))
        return self.node("DequantizeLinear", [self.node("QuantizeLinear", [value, s, z], value + "_q"), s, z],
                         value + "_dq")

    def relu_qdq(self, value, act):
        """Relu of `value`, quantised over the whole int8 range from zero (Relu outputs are never
        negative) to calibrated range number `act`; returns the name and its scale."""
        out = self.node("Relu", [value], value + "_relu")
        if self.ranges is None:
            return out, None
        scale = self.ranges[act] / 255
        return self.qdq(out, scale, -128), scale

    def params(self, base, w, b, in_scale, per_channel):
        """Weight and bias inputs: float, or int8 and int32 behind DequantizeLinear (symmetric
        weights, per output channel or per tensor; bias at input scale x weight scale)."""
        if self.ranges is None:
            return self.init(base + "_w", w), self.init(base + "_b", b)
        wmax = np.abs(w).max(axis=tuple(range(1, w.ndim))) if per_channel else np.abs(w).max()
        ws = np.asarray(np.maximum(wmax, 1e-8) / 127, np.float32)
        wsb = ws.reshape(-1, *([1] * (w.ndim - 1))) if per_channel else ws
        wq = np.clip(np.round(w / wsb), -127, 127).astype(np.int8)
        bs = np.asarray(in_scale * ws, np.float32)
        bq = np.round(b / bs).astype(np.int32)
        axis = {"axis": 0} if per_channel else {}
        wn = self.node("DequantizeLinear", [self.init(base + "_wq", wq), self.init(base + "_ws", ws),
                                            self.init(base + "_wz", np.zeros(ws.shape, np.int8))], base + "_w", **axis)
        bn = self.node("DequantizeLinear", [self.init(base + "_bq", bq), self.init(base + "_bs", bs),
                                            self.init(base + "_bz", np.zeros(ws.shape, np.int32))], base + "_b", **axis)
        return wn, bn

    def conv(self, base, h, in_scale, layer):
        w, b, stride, pad = layer
        wn, bn = self.params(base, w, b, in_scale, True)
        k = w.shape[2]
        return self.node("Conv", [h, wn, bn], base, kernel_shape=[k, k], strides=[stride] * 2, pads=[pad] * 4)

    def gemm(self, base, h, in_scale, layer):
        flat = self.node("Flatten", [h], base + "_flat", axis=1)
        wn, bn = self.params(base, layer[0], layer[1], in_scale, True)
        return self.node("Gemm", [flat, wn, bn], base, transB=1)

    def model(self, output):
        g = helper.make_graph(self.nodes, self.name,
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, *INPUT_SHAPE])],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, OUTPUTS])], self.inits)
        m = helper.make_model(g, producer_name="gazerd-trainer", opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 7
        onnx.checker.check_model(m)
        return m


def to_onnx(model, ranges=None):
    """The ONNX file of a folded network: float, or with `ranges` (from calibrate) the QDQ form the
    8-bit engine runs: int8 input at scale 1/128 (the daemon's byte table maps onto it exactly),
    int8 activations, int8 weights per output channel (also for the fully connected layers: with one
    scale for all, the position of the face lost half its precision), int32 biases. The sum of the two hidden-layer Gemms and the head stay float:
    the last layer's logits, the sigmoids of the probability outputs, and their mix with the linear
    outputs."""
    wr = Writer("dmonitoring_q" if ranges else "dmonitoring", ranges)
    scale = 1.0 / 128
    h = wr.qdq("input", scale, 0)
    act = 0
    for i, layer in enumerate(model["convs"]):
        h, s = wr.relu_qdq(wr.conv("conv%d" % i, h, scale, layer), act)
        scale, act = s, act + 1
    sq, sq_scale = wr.relu_qdq(wr.conv("squeeze", h, scale, model["squeeze"]), act)
    act += 1
    # Max pooling keeps the values it picks, so it keeps its input's quantisation.
    pooled = wr.qdq(wr.node("MaxPool", [h], "pool", kernel_shape=list(FEATURE_MAP)), scale, -128)
    hidden = wr.node("Add", [wr.gemm("fc_spatial", sq, sq_scale, model["fc_spatial"]),
                             wr.gemm("fc_pooled", pooled, scale, model["fc_pooled"])], "hidden")
    hidden, hidden_scale = wr.relu_qdq(hidden, act)
    logits = wr.gemm("fc2", hidden, hidden_scale, model["fc2"])
    mask = np.zeros((1, OUTPUTS), np.float32)
    mask[0, SIGMOID] = 1
    sig = wr.node("Sigmoid", [logits], "probabilities")
    lin = wr.node("Mul", [logits, wr.init("linear_mask", 1 - mask)], "linear_part")
    prob = wr.node("Mul", [sig, wr.init("sigmoid_mask", mask)], "probability_part")
    wr.node("Add", [lin, prob], "output")
    return wr.model("output")


def load_folded(path):
    """The folded network of a float file written by to_onnx."""
    m = onnx.load(path)
    inits = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    convs = {n.name: {a.name: helper.get_attribute_value(a) for a in n.attribute}
             for n in m.graph.node if n.op_type == "Conv"}

    def conv(name):
        return inits[name + "_w"], inits[name + "_b"], convs[name]["strides"][0], convs[name]["pads"][0]

    return {"convs": [conv("conv%d" % i) for i in range(len(CONVS) - 1)], "squeeze": conv("squeeze"),
            **{fc: (inits[fc + "_w"], inits[fc + "_b"]) for fc in ("fc_spatial", "fc_pooled", "fc2")}}


def log_to_stderr(text):
    print(text, file=sys.stderr, flush=True)


def synthdriver_path(build):
    path = os.path.join(build, "bin", "synthdriver")
    if not os.access(path, os.X_OK):
        raise SystemExit("trainer: %s was not built" % path)
    return path
