#!/usr/bin/python3
"""Exports representative vision networks from the training framework as ONNX files.

  export_nets.py OUT_DIR

For every architecture NAME it writes, with seeded random weights (nothing is downloaded):
  OUT_DIR/NAME.onnx        the float export
  OUT_DIR/NAME_qdq.onnx    its QDQ-quantised form (see quantise())
  OUT_DIR/NAME_in.pb       a seeded input (ONNX TensorProto)
  OUT_DIR/NAME_out.pb      the framework's own output for that input
Exit status 77 with the reason on standard error when the framework cannot be imported.
"""

import os
import sys
import zlib

try:
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    import torch
    import torch.nn as nn
    import torchvision
except Exception as e:  # noqa: BLE001 - any import failure means the framework is missing
    sys.stderr.write("the training framework cannot be imported: %s\n" % e)
    sys.exit(77)


class DenseNet(nn.Module):
    """Two dense blocks (each layer's input is the concatenation of all before it), a transition
    with average pooling, and a classifier."""

    def __init__(self, growth=8, layers=3):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, 16, 3, 2, 1, bias=False), nn.BatchNorm2d(16), nn.ReLU())
        ch = 16
        self.block1 = nn.ModuleList()
        for _ in range(layers):
            self.block1.append(nn.Sequential(nn.BatchNorm2d(ch), nn.ReLU(), nn.Conv2d(ch, growth, 3, 1, 1, bias=False)))
            ch += growth
        self.trans = nn.Sequential(nn.BatchNorm2d(ch), nn.ReLU(), nn.Conv2d(ch, 16, 1, bias=False),
                                   nn.AvgPool2d(2, 2))
        ch = 16
        self.block2 = nn.ModuleList()
        for _ in range(layers):
            self.block2.append(nn.Sequential(nn.BatchNorm2d(ch), nn.ReLU(), nn.Conv2d(ch, growth, 3, 1, 1, bias=False)))
            ch += growth
        self.head = nn.Linear(ch, 10)

    def forward(self, x):
        x = self.stem(x)
        for layer in self.block1:
            x = torch.cat([x, layer(x)], 1)
        x = self.trans(x)
        for layer in self.block2:
            x = torch.cat([x, layer(x)], 1)
        x = torch.nn.functional.adaptive_avg_pool2d(x, 1)
        return self.head(torch.flatten(x, 1))


class UpsamplingHead(nn.Module):
    """An encoder and a decoder with a transposed convolution and nearest and bilinear upsampling,
    padding, and the element-wise operators such heads use."""

    def __init__(self):
        super().__init__()
        self.enc1 = nn.Sequential(nn.Conv2d(3, 16, 3, 2, 1), nn.PReLU(16))
        self.enc2 = nn.Sequential(nn.Conv2d(16, 32, 3, 2, 1), nn.Hardswish())
        self.up1 = nn.ConvTranspose2d(32, 16, 2, 2)
        self.mix = nn.Conv2d(32, 16, 3, 1, 0)
        self.out = nn.Conv2d(16, 4, 1)

    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(e1)
        d1 = torch.tanh(self.up1(e2))
        d1 = torch.cat([d1, e1], 1)
        d1 = nn.functional.pad(d1, (1, 1, 1, 1))
        d1 = nn.functional.relu6(self.mix(d1))
        d1 = nn.functional.interpolate(d1, scale_factor=2, mode="nearest")
        y = self.out(d1)
        y = (y - y.mean(dim=(2, 3), keepdim=True)) / 4.0
        y = nn.functional.hardsigmoid(y)
        return nn.functional.interpolate(y, scale_factor=2, mode="bilinear", align_corners=False)


def architectures():
    """name -> (module, input shape)"""
    return {
        "resnet18": (torchvision.models.resnet18(weights=None, num_classes=10), (1, 3, 64, 64)),
        "mobilenet_v3_small": (torchvision.models.mobilenet_v3_small(weights=None, num_classes=10), (1, 3, 64, 64)),
        "shufflenet_v2": (torchvision.models.shufflenet_v2_x0_5(weights=None, num_classes=10), (1, 3, 64, 64)),
        "densenet": (DenseNet(), (1, 3, 32, 32)),
        "upsampling_head": (UpsamplingHead(), (1, 3, 32, 32)),
    }


def randomise_norms(model, gen):
    """Random batch-norm statistics, so the folded scales and shifts are not the identity."""
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            with torch.no_grad():
                m.running_mean.copy_(torch.randn(m.num_features, generator=gen) * 0.1)
                m.running_var.copy_(torch.rand(m.num_features, generator=gen) * 0.5 + 0.75)
                m.weight.copy_(torch.rand(m.num_features, generator=gen) * 0.5 + 0.75)
                m.bias.copy_(torch.randn(m.num_features, generator=gen) * 0.1)


def save_tensor(path, array):
    with open(path, "wb") as f:
        f.write(numpy_helper.from_array(np.ascontiguousarray(array, dtype=np.float32)).SerializeToString())


# ---- quantisation: QDQ by graph surgery on the float export
#
# Every float activation that a quantisable operator reads (graph input and the outputs of the
# operators listed in ACT_PRODUCERS) gets QuantizeLinear -> DequantizeLinear with a per-tensor
# int8 scale calibrated on the sample input (symmetric: max |x| / 127, zero point 0; values
# that only move elements keep their input's scale); the weights of Conv, ConvTranspose and
# Gemm become int8 per output channel (Conv, ConvTranspose) or per tensor (Gemm) behind a
# DequantizeLinear, biases int32 at input scale x weight scale. The activations for the
# calibration come from replaying the float ONNX graph with the framework's operators.


def run_float_graph(model, feeds):
    """Every value of a float ONNX graph for `feeds`, via the framework: the graph is replayed with
    torch operators (only what the exports here contain)."""
    import torch.nn.functional as F

    g = model.graph
    vals = {init.name: torch.from_numpy(numpy_helper.to_array(init).copy()) for init in g.initializer}
    for k, v in feeds.items():
        vals[k] = torch.from_numpy(v)

    def attr(n, name, default=None):
        for a in n.attribute:
            if a.name == name:
                return helper.get_attribute_value(a)
        return default

    for n in g.node:
        ins = [vals[i] if i else None for i in n.input]
        op = n.op_type
        if op == "Conv":
            pads = attr(n, "pads", [0, 0, 0, 0])
            x = F.pad(ins[0], (pads[1], pads[3], pads[0], pads[2]))
            out = F.conv2d(x, ins[1], ins[2] if len(ins) > 2 else None, attr(n, "strides", [1, 1]), 0,
                           attr(n, "dilations", [1, 1]), attr(n, "group", 1))
        elif op == "ConvTranspose":
            out = F.conv_transpose2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, attr(n, "strides", [1, 1]))
        elif op == "BatchNormalization":
            out = F.batch_norm(ins[0], ins[3], ins[4], ins[1], ins[2], False, 0.0, attr(n, "epsilon", 1e-5))
        elif op in ("Relu",):
            out = F.relu(ins[0])
        elif op == "Clip":
            lo = ins[1].item() if len(ins) > 1 and ins[1] is not None else -np.inf
            hi = ins[2].item() if len(ins) > 2 and ins[2] is not None else np.inf
            out = torch.clamp(ins[0], lo, hi)
        elif op == "Add":
            out = ins[0] + ins[1]
        elif op == "Sub":
            out = ins[0] - ins[1]
        elif op == "Mul":
            out = ins[0] * ins[1]
        elif op == "Div":
            out = ins[0] / ins[1]
        elif op == "HardSigmoid":
            out = torch.clamp(ins[0] * attr(n, "alpha", 0.2) + attr(n, "beta", 0.5), 0, 1)
        elif op == "HardSwish":
            out = F.hardswish(ins[0])
        elif op == "Sigmoid":
            out = torch.sigmoid(ins[0])
        elif op == "Tanh":
            out = torch.tanh(ins[0])
        elif op == "PRelu":
            out = torch.where(ins[0] >= 0, ins[0], ins[0] * ins[1])
        elif op == "MaxPool":
            pads = attr(n, "pads", [0, 0, 0, 0])
            x = F.pad(ins[0], (pads[1], pads[3], pads[0], pads[2]), value=-np.inf)
            out = F.max_pool2d(x, attr(n, "kernel_shape"), attr(n, "strides"), 0, attr(n, "dilations", [1, 1]),
                               ceil_mode=bool(attr(n, "ceil_mode", 0)))
        elif op == "AveragePool":
            pads = attr(n, "pads", [0, 0, 0, 0])
            out = F.avg_pool2d(ins[0], attr(n, "kernel_shape"), attr(n, "strides"), (pads[0], pads[1]),
                               ceil_mode=bool(attr(n, "ceil_mode", 0)),
                               count_include_pad=bool(attr(n, "count_include_pad", 0)))
        elif op == "GlobalAveragePool":
            out = ins[0].mean(dim=(2, 3), keepdim=True)
        elif op == "ReduceMean":
            out = ins[0].mean(dim=tuple(attr(n, "axes")), keepdim=bool(attr(n, "keepdims", 1)))
        elif op == "Flatten":
            out = torch.flatten(ins[0], attr(n, "axis", 1))
        elif op == "Gemm":
            b = ins[1].t() if attr(n, "transB", 0) else ins[1]
            out = ins[0] @ b + (ins[2] if len(ins) > 2 else 0)
        elif op == "MatMul":
            out = ins[0] @ ins[1]
        elif op == "Concat":
            out = torch.cat(ins, attr(n, "axis"))
        elif op == "Reshape":
            shape = [int(v) for v in ins[1]]
            shape = [ins[0].shape[i] if s == 0 else s for i, s in enumerate(shape)]
            out = ins[0].reshape(shape)
        elif op == "Transpose":
            out = ins[0].permute(attr(n, "perm"))
        elif op == "Pad":
            p = [int(v) for v in ins[1]]
            half = len(p) // 2
            torch_pad = []
            for d in reversed(range(half)):
                torch_pad += [p[d], p[d + half]]
            out = F.pad(ins[0], torch_pad)
        elif op in ("Resize", "Upsample"):
            scales = ins[2] if op == "Resize" else ins[1]
            mode = attr(n, "mode", b"nearest").decode()
            sf = (float(scales[2]), float(scales[3]))
            if mode == "nearest":
                out = F.interpolate(ins[0], scale_factor=sf, mode="nearest")
            else:
                out = F.interpolate(ins[0], scale_factor=sf, mode="bilinear", align_corners=False)
        elif op == "Split":
            out = None
            parts = torch.split(ins[0], [int(v) for v in ins[1]], attr(n, "axis", 0))
            for name, p in zip(n.output, parts):
                vals[name] = p
            continue
        elif op == "Constant":
            out = torch.from_numpy(numpy_helper.to_array(attr(n, "value")).copy())
        elif op == "Shape":
            out = torch.tensor(list(ins[0].shape), dtype=torch.int64)
        elif op == "Gather":
            out = torch.index_select(ins[0], attr(n, "axis", 0), ins[1].reshape(-1).long())
            out = out.reshape(list(ins[0].shape[:attr(n, "axis", 0)]) + list(ins[1].shape) +
                              list(ins[0].shape[attr(n, "axis", 0) + 1:]))
        elif op == "Unsqueeze":
            out = ins[0]
            for a in sorted(int(v) for v in ins[1]):
                out = out.unsqueeze(a)
        elif op == "Squeeze":
            out = ins[0]
            for a in sorted((int(v) for v in ins[1]), reverse=True):
                out = out.squeeze(a)
        elif op == "Cast":
            out = ins[0]
        elif op == "Slice":
            out = ins[0]
            axes = [int(v) for v in ins[3]] if len(ins) > 3 else list(range(len(ins[1])))
            steps = [int(v) for v in ins[4]] if len(ins) > 4 else [1] * len(axes)
            for st, en, ax, sp in zip(ins[1], ins[2], axes, steps):
                dim = out.shape[ax]
                st, en = max(-dim, min(int(st), dim)), max(-dim, min(int(en), dim))
                out = out.narrow(ax, st % dim if st < 0 else st, 0)  if False else \
                    torch.index_select(out, ax, torch.arange(st if st >= 0 else st + dim,
                                                             en if en >= 0 else en + dim, sp))
        elif op == "ConstantOfShape":
            v = attr(n, "value")
            fill = float(numpy_helper.to_array(v).reshape(-1)[0]) if v is not None else 0.0
            out = torch.full([int(d) for d in ins[0]], fill)
        elif op == "Identity":
            out = ins[0]
        else:
            raise RuntimeError("replay: operator %s" % op)
        vals[n.output[0]] = out
    return vals


ACT_PRODUCERS = {"Conv", "Relu", "Clip", "Add", "MaxPool", "GlobalAveragePool", "Gemm", "Concat", "AveragePool",
                 "HardSwish", "Mul", "Flatten", "Reshape", "Transpose", "Sigmoid", "HardSigmoid", "ConvTranspose",
                 "PRelu", "Tanh", "Pad", "Resize", "Sub", "Div", "ReduceMean", "Split", "Slice"}
# Operators whose output keeps its input's quantisation (no new scale).
SAME_SCALE = {"MaxPool", "Flatten", "Reshape", "Transpose", "Pad", "Resize", "Split", "Slice", "Relu", "Clip"}


def quantise(model, sample):
    """The QDQ form of `model`, calibrated on `sample`, and its fake-quantised reference output."""
    vals = run_float_graph(model, {model.graph.input[0].name: sample})
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    producer = {o: n for n in g.node for o in n.output}

    def scale_of(name):
        m = float(vals[name].abs().max())
        return max(m, 1e-6) / 127.0

    # Which values to quantise: the graph input and every float activation of the listed producers.
    scales = {}
    # Only float activations (values computed from the input): the shape arithmetic of the
    # export stays as it is.
    dynamic = {g.input[0].name}
    for n in g.node:
        if any(i in dynamic for i in n.input):
            dynamic.update(n.output)
    order = [g.input[0].name] + [o for n in g.node if n.op_type in ACT_PRODUCERS for o in n.output
                                 if o in dynamic and vals[o].is_floating_point() and vals[o].dim() >= 2]
    for name in order:
        p = producer.get(name)
        if p is not None and p.op_type in SAME_SCALE and p.input[0] in scales:
            scales[name] = scales[p.input[0]]
        else:
            scales[name] = scale_of(name)

    new_nodes, new_inits = [], list(g.initializer)
    rename = {}

    def qdq(name):
        s = scales[name]
        sn, zn = name + "_qs", name + "_qz"
        new_inits.append(numpy_helper.from_array(np.array(s, dtype=np.float32), sn))
        new_inits.append(numpy_helper.from_array(np.array(0, dtype=np.int8), zn))
        q, d = name + "_q", name + "_dq"
        new_nodes.append(helper.make_node("QuantizeLinear", [name, sn, zn], [q]))
        new_nodes.append(helper.make_node("DequantizeLinear", [q, sn, zn], [d]))
        rename[name] = d

    def weight(n, idx, per_channel):
        w = numpy_helper.to_array(inits[n.input[idx]]).astype(np.float32)
        if per_channel:
            axis = 1 if n.op_type == "ConvTranspose" else 0
            red = tuple(i for i in range(w.ndim) if i != axis)
            s = np.maximum(np.abs(w).max(axis=red), 1e-8) / 127.0
            shape = [1] * w.ndim
            shape[axis] = -1
            q = np.clip(np.round(w / s.reshape(shape)), -127, 127).astype(np.int8)
        else:
            axis = 0
            s = np.array(max(float(np.abs(w).max()), 1e-8) / 127.0, dtype=np.float32)
            q = np.clip(np.round(w / s), -127, 127).astype(np.int8)
        base = n.input[idx]
        new_inits.append(numpy_helper.from_array(q, base + "_wq"))
        new_inits.append(numpy_helper.from_array(s.astype(np.float32), base + "_ws"))
        new_inits.append(numpy_helper.from_array(np.zeros(s.shape, dtype=np.int8), base + "_wz"))
        out = base + "_wdq"
        new_nodes.append(helper.make_node("DequantizeLinear", [base + "_wq", base + "_ws", base + "_wz"], [out],
                                          axis=axis))
        return out, s

    qdq(g.input[0].name)
    for n in g.node:
        n2 = onnx.NodeProto()
        n2.CopyFrom(n)
        for i, name in enumerate(n2.input):
            if name in rename:
                n2.input[i] = rename[name]
        if n.op_type in ("Conv", "Gemm", "ConvTranspose") and n.input[1] in inits and n.input[0] in scales:
            wname, ws = weight(n, 1, n.op_type != "Gemm")
            n2.input[1] = wname
            if len(n.input) > 2 and n.input[2] in inits:
                b = numpy_helper.to_array(inits[n.input[2]]).astype(np.float64)
                bs = (scales[n.input[0]] * ws).astype(np.float64) * np.ones_like(b)
                bq = np.round(b / bs).astype(np.int32)
                base = n.input[2]
                new_inits.append(numpy_helper.from_array(bq, base + "_bq"))
                new_inits.append(numpy_helper.from_array(bs.astype(np.float32), base + "_bs"))
                new_inits.append(numpy_helper.from_array(np.zeros(bq.shape, dtype=np.int32), base + "_bz"))
                new_nodes.append(helper.make_node("DequantizeLinear", [base + "_bq", base + "_bs", base + "_bz"],
                                                  [base + "_bdq"], axis=0))
                n2.input[2] = base + "_bdq"
        new_nodes.append(n2)
        if n.op_type in ACT_PRODUCERS:
            for o in n.output:
                if o in scales and o not in [x.name for x in g.output]:
                    qdq(o)
    # The graph output is quantised too (the engine delivers the dequantised values).
    outs = [o.name for o in g.output]
    for o in outs:
        if o in scales:
            qdq(o)
    graph = helper.make_graph(new_nodes, g.name + "_qdq", list(g.input),
                              [helper.make_tensor_value_info(rename.get(o, o), TensorProto.FLOAT, None) for o in outs],
                              [i for i in new_inits if i.name not in {x for x in ()}])
    qmodel = helper.make_model(graph, opset_imports=model.opset_import)
    qmodel.ir_version = model.ir_version
    # Drop float initializers nobody reads any more.
    used = {i for n in qmodel.graph.node for i in n.input}
    kept = [i for i in qmodel.graph.initializer if i.name in used]
    del qmodel.graph.initializer[:]
    qmodel.graph.initializer.extend(kept)
    return qmodel


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    torch.manual_seed(20221222)
    only = set(sys.argv[2:])
    for name, (model, shape) in architectures().items():
        if only and name not in only:
            continue
        gen = torch.Generator().manual_seed(zlib.crc32(name.encode()))
        randomise_norms(model, gen)
        model.eval()
        x = torch.rand(shape, generator=gen) * 2 - 1
        path = os.path.join(out_dir, name + ".onnx")
        with torch.no_grad():
            y = model(x)
            torch.onnx.export(model, x, path, opset_version=13, input_names=["input"], output_names=["output"])
        save_tensor(os.path.join(out_dir, name + "_in.pb"), x.numpy())
        save_tensor(os.path.join(out_dir, name + "_out.pb"), y.numpy())
        fm = onnx.load(path)
        with torch.no_grad():
            qm = quantise(fm, x.numpy())
        onnx.save(qm, os.path.join(out_dir, name + "_qdq.onnx"))
        print("exported", name)
    open(os.path.join(out_dir, "done"), "w").close()


if __name__ == "__main__":
    main()
