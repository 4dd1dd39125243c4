#!/usr/bin/python3
"""Exports representative vision networks from the training framework as ONNX files.

  export_nets.py OUT_DIR [--long] [NAME...]     (--long: the framework's networks at full size)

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


class MapOutput(nn.Module):
    """A segmentation network's "out" map as its one output."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net(x)["out"]


def architectures(long_set):
    """name -> (constructor, input shape, opset, settle): the default set runs in seconds; the long
    one holds the framework's networks at their own sizes. `settle`: batch statistics measured on
    random inputs (deep networks whose random weights would otherwise fade the signal away)."""
    tv = torchvision.models
    vit = torchvision.models.vision_transformer
    swin = torchvision.models.swin_transformer
    cnx = torchvision.models.convnext
    seg = torchvision.models.segmentation
    if not long_set:
        nets = {
            "resnet18": (lambda: tv.resnet18(weights=None, num_classes=10), (1, 3, 64, 64), 13, False),
            "mobilenet_v3_small": (lambda: tv.mobilenet_v3_small(weights=None, num_classes=10), (1, 3, 64, 64), 13,
                                   False),
            "shufflenet_v2": (lambda: tv.shufflenet_v2_x0_5(weights=None, num_classes=10), (1, 3, 64, 64), 13, False),
            "densenet": (DenseNet, (1, 3, 32, 32), 13, False),
            "upsampling_head": (UpsamplingHead, (1, 3, 32, 32), 13, False),
            # The framework's transformer and modern-CNN blocks, scaled down.
            "vit": (lambda: vit.VisionTransformer(image_size=32, patch_size=8, num_layers=2, num_heads=4, hidden_dim=64,
                                                  mlp_dim=128, num_classes=10), (1, 3, 32, 32), 13, False),
            "vit_op17": (lambda: vit.VisionTransformer(image_size=32, patch_size=8, num_layers=2, num_heads=4,
                                                       hidden_dim=64, mlp_dim=128, num_classes=10), (1, 3, 32, 32), 17,
                         False),
            "swin": (lambda: swin.SwinTransformer(patch_size=[4, 4], embed_dim=32, depths=[2, 2], num_heads=[2, 4],
                                                  window_size=[4, 4], num_classes=10), (1, 3, 32, 32), 13, False),
            "convnext": (lambda: cnx.ConvNeXt([cnx.CNBlockConfig(32, 64, 2), cnx.CNBlockConfig(64, None, 2)],
                                              num_classes=10), (1, 3, 32, 32), 13, False),
            "convnext_op17": (lambda: cnx.ConvNeXt([cnx.CNBlockConfig(32, 64, 2), cnx.CNBlockConfig(64, None, 2)],
                                                   num_classes=10), (1, 3, 32, 32), 17, False),
            "lraspp": (lambda: MapOutput(seg.lraspp_mobilenet_v3_large(weights=None, weights_backbone=None,
                                                                       num_classes=21)), (1, 3, 128, 128), 13, True),
            # Wide enough that its attention holds values (65 x 1 x 768) larger than the GPU's images.
            "vit_64": (lambda: vit.VisionTransformer(image_size=64, patch_size=8, num_layers=1, num_heads=4,
                                                     hidden_dim=256, mlp_dim=512, num_classes=10), (1, 3, 64, 64), 13,
                       False),
        }
    else:
        nets = {
            "vit_b_16": (lambda: tv.vit_b_16(weights=None), (1, 3, 224, 224), 13, False),
            "convnext_tiny": (lambda: tv.convnext_tiny(weights=None), (1, 3, 224, 224), 13, False),
            "convnext_tiny_op17": (lambda: tv.convnext_tiny(weights=None), (1, 3, 224, 224), 17, False),
            "swin_t": (lambda: tv.swin_t(weights=None), (1, 3, 224, 224), 17, False),
            "alexnet": (lambda: tv.alexnet(weights=None), (1, 3, 224, 224), 13, False),
            "vgg11": (lambda: tv.vgg11(weights=None), (1, 3, 224, 224), 13, False),
            "lraspp_mobilenet_v3_large": (lambda: MapOutput(seg.lraspp_mobilenet_v3_large(
                weights=None, weights_backbone=None)), (1, 3, 256, 256), 17, True),
            "deeplabv3_mobilenet_v3_large": (lambda: MapOutput(seg.deeplabv3_mobilenet_v3_large(
                weights=None, weights_backbone=None, aux_loss=False)), (1, 3, 256, 256), 17, True),
            "resnext50_32x4d": (lambda: tv.resnext50_32x4d(weights=None), (1, 3, 224, 224), 13, True),
            "wide_resnet50_2": (lambda: tv.wide_resnet50_2(weights=None), (1, 3, 224, 224), 13, True),
            "efficientnet_v2_s": (lambda: tv.efficientnet_v2_s(weights=None), (1, 3, 224, 224), 13, True),
        }
    return nets


def randomise_parameters(model, gen):
    """Weights the framework starts at zero or next to it (a transformer's classifier head, the
    layer scales of ConvNeXt) drawn at random, so that every layer shows in the output."""
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.dim() >= 2 and not torch.any(p != 0):
                p.copy_(torch.randn(p.shape, generator=gen) * 0.05)
            elif "layer_scale" in name:
                p.copy_(torch.rand(p.shape, generator=gen) * 0.5 + 0.5)


def settle_norms(model, shape, gen):
    """Batch statistics measured on random inputs (train mode, no gradients)."""
    for m in model.modules():
        if isinstance(m, nn.modules.batchnorm._BatchNorm):
            m.reset_running_stats()
            m.momentum = None  # a plain average over the batches
    model.train()
    with torch.no_grad():
        for _ in range(4):
            model(torch.rand((2,) + tuple(shape[1:]), generator=gen) * 2 - 1)
    model.eval()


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
    args = [a for a in sys.argv[1:] if a != "--long"]
    long_set = "--long" in sys.argv[1:]
    out_dir = args[0]
    os.makedirs(out_dir, exist_ok=True)
    only = set(args[1:])
    nets = {k: v for k, v in architectures(long_set).items() if not only or k in only}
    # The small networks are all made first from one seed; the large ones one at a time.
    torch.manual_seed(20221222)
    made = {} if long_set else {k: v[0]() for k, v in nets.items()}
    for name, (make, shape, opset, settle) in nets.items():
        if long_set:
            torch.manual_seed(20221222)
        model = made.pop(name) if name in made else make()
        gen = torch.Generator().manual_seed(zlib.crc32(name.encode()))
        randomise_parameters(model, gen)
        if settle:
            settle_norms(model, shape, gen)
        else:
            randomise_norms(model, gen)
        model.eval()
        x = torch.rand(shape, generator=gen) * 2 - 1
        path = os.path.join(out_dir, name + ".onnx")
        with torch.no_grad():
            y = model(x)
        # Exported with gradients on: without them the framework's attention takes a fused path
        # that has no ONNX form.
        torch.onnx.export(model, x, path, opset_version=opset, input_names=["input"], output_names=["output"])
        save_tensor(os.path.join(out_dir, name + "_in.pb"), x.numpy())
        save_tensor(os.path.join(out_dir, name + "_out.pb"), y.numpy())
        sys.stdout.flush()
        quantise(path, os.path.join(out_dir, name + "_in.pb"), os.path.join(out_dir, name + "_qdq.onnx"))
        print("exported", name, flush=True)
    open(os.path.join(out_dir, "done"), "w").close()


if __name__ == "__main__":
    main()
