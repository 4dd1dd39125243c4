#pragma once

// The daemon's default network: a seeded residual convolutional network from the 6-plane
// 320 x 160 input to 39 outputs, with its calibrated 8-bit quantisation, and its ONNX forms.
//
// The same description feeds the file generator and the benchmark's hand-built baseline, so
// both run exactly the same network.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <vector>

namespace dmnet {

constexpr int kChannels = 6, kHeight = 320, kWidth = 160, kOutputs = 39;
constexpr uint64_t kSeed = 20220216;

// An 8-bit quantisation: real = (q - zero_point) * scale, q in [-128, 127].
struct Quant {
  float scale = 1.0f;
  int zero_point = 0;
};

struct Op {
  enum Kind { CONV, MAXPOOL, ADD, GLOBAL_POOL, FC } kind;
  int in0 = 0, in1 = -1;  // tensor ids (in1: the second addend)
  int out = 0;
  bool relu = false;
  int cin = 0, cout = 0, k = 1, stride = 1, pad = 0;  // CONV, FC (k = 1), MAXPOOL (k, stride, pad)
  std::vector<float> w;                               // CONV: [cout, cin, k, k]; FC: [cout, cin]
  std::vector<float> b;                               // [cout]
};

struct Shape {
  int c = 0, h = 1, w = 1;
};

struct Net {
  std::vector<Op> ops;        // in execution order; tensor 0 is the input
  std::vector<Shape> shapes;  // per tensor (batch 1)
  std::vector<Quant> quant;   // per tensor, after calibrate()
  int output = 0;             // tensor id of the [1, 39] output
  // Per-channel weight scales (CONV) or one scale (FC), per op, after calibrate().
  std::vector<std::vector<float>> weight_scale;
};

// The network with weights drawn from `seed`.
Net make(uint64_t seed = kSeed);

// Multiply-adds of one inference.
uint64_t macs(const Net& net);

// Float reference of one inference on `input` (NCHW): every tensor's values, NCHW.
std::vector<std::vector<float>> forward(const Net& net, const std::vector<float>& input);

// A seeded input as the daemon makes them: bytes through (x - 128) / 128.
std::vector<float> sample_input(uint64_t seed);

// Sets activation and weight quantisation from the ranges seen on seeded inputs.
void calibrate(Net* net);

// 8-bit weights of a CONV or FC op (same layout as its float weights; symmetric, per output
// channel for CONV, per tensor for FC) and int32 biases at scale input scale x weight scale.
struct QuantisedWeights {
  std::vector<int8_t> w;
  std::vector<int32_t> b;
  std::vector<float> w_scale;  // cout entries (CONV) or one (FC)
};
QuantisedWeights quantise_weights(const Net& net, size_t op);

// The float network, and its QuantizeLinear/DequantizeLinear form (needs calibrate()).
onnx::ModelProto to_onnx(const Net& net, bool quantised);

}  // namespace dmnet
