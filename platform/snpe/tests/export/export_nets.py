#!/usr/bin/python3
"""Exports representative vision networks from the training framework as ONNX files.

  export_nets.py OUT_DIR

For every architecture NAME it writes, with seeded random weights (nothing is downloaded):
  OUT_DIR/NAME.onnx        the float export
  OUT_DIR/NAME_qdq.onnx    its QDQ form, by tools/quantise calibrated on the seeded input
  OUT_DIR/NAME_in.pb       a seeded input (ONNX TensorProto)
  OUT_DIR/NAME_out.pb      the framework's own output for that input
Exit status 77 with the reason on standard error when the framework cannot be imported.
"""

import os
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))

try:
    import numpy as np
    from onnx import numpy_helper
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


def quantise(float_path, sample_path, out_path):
    """The QDQ form of the float export, by the user's quantiser (tools/quantise), calibrated on
    the sample input; its printed agreement goes to standard output."""
    tool = os.path.join(ROOT, "tools", "quantise", "quantise")
    args = [sys.executable, tool, float_path, sample_path, "-o", out_path]
    if os.environ.get("GAZERD_BIN_DIR"):
        args += ["--netrun", os.path.join(os.environ["GAZERD_BIN_DIR"], "netrun")]
    subprocess.run(args, check=True)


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
        sys.stdout.flush()
        quantise(path, os.path.join(out_dir, name + "_in.pb"), os.path.join(out_dir, name + "_qdq.onnx"))
        print("exported", name)
    open(os.path.join(out_dir, "done"), "w").close()


if __name__ == "__main__":
    main()
