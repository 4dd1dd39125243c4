#pragma once

// The float engine's own depthwise convolution (one input channel per group, one output channel
// per input channel) for channel-last (NHWC) tensors: channels in vector lanes (16 with AVX-512,
// 8 with AVX2 and FMA, one elsewhere), weights packed once per window tap across the channels,
// several output pixels of a row summed at once so that each weight load feeds them all. Every
// output element is the bias plus the products of the window's taps inside the input, in window
// order, each a fused multiply-add, so the results are the same bits on every CPU, in any tile and
// on any number of threads. The last stage clamps and, as the dense kernel's, may take a HardSwish.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lower/f32/conv_kernels.h"

namespace zdl {
namespace internal {

class F32DepthwiseKernel : public F32ConvTiles {
 public:
  // The most taps of a window the kernel takes (larger windows go to XNNPACK).
  static constexpr int64_t kMaxTaps = 256;
  // Whether the kernel takes the convolution of `shape` with `shape.c` groups (`shape.m` equal to
  // `shape.c`): a channel-last input and windows of up to kMaxTaps taps.
  static bool suits(const ConvKernelShape& shape) {
    return !shape.nchw && shape.m == shape.c && shape.kh * shape.kw <= kMaxTaps;
  }
  // The vector lanes the kernels use: 16, 8 or 1 where this CPU has them (for tests; the results
  // are the same bits), 0 for the widest the CPU has (the default).
  static void use_lanes(size_t lanes);

  // `weights`: [c][kh][kw] (the framework's [c][1][kh][kw]); `bias`: c values. The shape must be
  // consistent (positive sizes, the output size the window geometry gives).
  F32DepthwiseKernel(const ConvKernelShape& shape, const float* weights, const float* bias);

  size_t tiles() const override { return row_chunks_ * channel_chunks_; }
  // `add` is not taken (null).
  void run_tile(size_t t, const float* in, float* out, const float* add = nullptr) const override;

 private:
  ConvKernelShape s_;
  size_t cp_ = 16;             // channels rounded up to whole 16-lane vectors
  std::vector<float> packed_;  // [kh][kw][cp] weights, zero past the channels
  std::vector<float> bias_;    // cp values
  size_t rows_per_chunk_ = 1, row_chunks_ = 1, channels_per_chunk_ = 16, channel_chunks_ = 1;
};

}  // namespace internal
}  // namespace zdl
