#pragma once

// The float engine's own convolution for channel-last (NHWC) tensors of one group, on CPUs with
// AVX2 and FMA: weights packed once into blocks of 16 output channels (bias first, then every
// window tap's input channels), read by a micro-kernel that keeps 6 pixels x 16 channels of sums
// in registers (6 pixels x up to 4 blocks where the CPU has 512-bit vectors). The input is read
// in place through one pointer per pixel and window tap (a row of zeros stands for the padding,
// and taps in the padding for a whole micro-tile are left out), so no window copy is made on a
// run. The work is cut into tiles that depend only on the shapes; every output element is summed
// in the same order in any tile, so results do not depend on the number of threads.
//
// A channel-first (NCHW) input is read in place too, where every window lies wholly inside it
// (no padding, no dilation): a window's row of one input channel is then a run of kw floats, so
// the taps are the (channel, window row) pairs and the weights are packed in that order. This
// spares the graph's input its conversion to channel-last.
//
// 3x3 convolutions of stride 1 have a second kernel beside it (F32WinogradKernel, below), which
// multiplies less through tile transforms and runs its products on the same micro-kernel.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zdl {
namespace internal {

struct ConvKernelShape {
  int64_t n = 1, ih = 1, iw = 1, c = 1;    // input: batch, height, width, channels
  int64_t m = 1;                           // output channels
  int64_t kh = 1, kw = 1, sh = 1, sw = 1;  // window and strides
  int64_t dh = 1, dw = 1, pt = 0, pl = 0;  // dilations, top and left padding
  int64_t oh = 1, ow = 1;                  // output height and width
  float min = -INFINITY, max = INFINITY;   // fused activation
  // Then, with `hard_swish`, x * clamp(hs_alpha * x + hs_beta, 0, 1) clamped to [hs_min, hs_max]
  // (a HardSigmoid and the product with its input, computed in the convolution's last stage);
  // or, with `silu`, x * sigmoid(x) clamped to [hs_min, hs_max] (a Sigmoid and the product with
  // its input, computed on each tile's outputs while they are in the cache).
  bool hard_swish = false, silu = false;
  float hs_alpha = 0.0f, hs_beta = 0.0f, hs_min = -INFINITY, hs_max = INFINITY;
  bool nchw = false;  // input [n][c][ih][iw] instead of [n][ih][iw][c]
};

// What a convolution step runs: independent tiles of the output, any number at once.
class F32ConvTiles {
 public:
  virtual ~F32ConvTiles() = default;
  // The number of independent pieces of work of a run.
  virtual size_t tiles() const = 0;
  // Computes tile `t` (< tiles()) of the output `out` [n][oh][ow][m] from `in` [n][ih][iw][c]
  // (or [n][c][ih][iw] for `shape.nchw`); with `add`, a tensor like the output summed in before the activation.
  virtual void run_tile(size_t t, const float* in, float* out, const float* add = nullptr) const = 0;
};

// The code between GAZERD_TARGET_AVX2 (or GAZERD_TARGET_AVX512) and GAZERD_TARGET_END is made
// for that instruction set, whichever compiler builds it; it runs only where the CPU has it.
#if defined(__clang__)
#define GAZERD_TARGET_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define GAZERD_TARGET_AVX512 _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define GAZERD_TARGET_END _Pragma("clang attribute pop")
#else
#define GAZERD_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define GAZERD_TARGET_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define GAZERD_TARGET_END _Pragma("GCC pop_options")
#endif

// Keeps the variable `v` a value rounded on its own: the compiler fuses no multiply-add across
// it, so that an activation computed in a kernel's last stage rounds as the engine's step of its
// own does.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__clang__)
#define GAZERD_KEEP_ROUNDED(v) __asm__("" : "+v"(v))  // (any vector register, 512-bit ones too)
#elif defined(__x86_64__) || defined(__i386__)
#define GAZERD_KEEP_ROUNDED(v) __asm__("" : "+x"(v))
#else
#define GAZERD_KEEP_ROUNDED(v) (void)(v)
#endif

// x * sigmoid(x), clamped to [lo, hi], in place over `n` floats at each of `pixels` places
// `stride` floats apart from `p`: the same bits on every CPU (within 3 units in the last place
// of the exact value).
void silu_in_place(float* p, size_t pixels, size_t stride, size_t n, float lo, float hi);

class F32ConvKernel : public F32ConvTiles {
 public:
  // Whether this CPU runs the kernel.
  static bool available();
  // The most blocks of 16 output channels the kernels (this one and F32WinogradKernel) work on at
  // once where the CPU has 512-bit vectors: 1 to 4 (the default, larger values are taken as 4), or
  // 0 for the 256-bit form alone. The results are the same bits for every value.
  static void wide_blocks(size_t most);
  // The most taps of a window the kernel takes: each tile keeps a pointer per pixel and tap, and
  // larger windows go to XNNPACK.
  static constexpr int64_t kMaxTaps = 4096;
  // Whether the kernel takes convolutions of `shape`: windows of up to kMaxTaps taps.
  static bool suits(const ConvKernelShape& shape) { return shape.kh * shape.kw <= kMaxTaps; }
  // Whether it takes them with a channel-first input (`shape.nchw`): every window wholly inside
  // the input, no dilation, and up to kMaxTaps (channel, window row) taps.
  static bool suits_nchw(const ConvKernelShape& shape);

  // `ohwi`: weights [m][kh][kw][c]; `bias`: m values. The shape must be consistent (positive
  // sizes, the output size the window geometry gives).
  F32ConvKernel(const ConvKernelShape& shape, const float* ohwi, const float* bias);

  size_t tiles() const override { return pixel_chunks_ * block_chunks_; }
  void run_tile(size_t t, const float* in, float* out, const float* add = nullptr) const override;

 private:
  ConvKernelShape s_;
  size_t taps_ = 1;  // input pointers per pixel: window taps, or (channel, row) pairs for NCHW
  size_t run_ = 1;   // floats read from each: c, or kw for NCHW
  size_t blocks_ = 1, block_floats_ = 0;
  size_t groups_ = 0;  // micro-tiles of pixels over the whole batch
  size_t group_chunk_ = 1, pixel_chunks_ = 1, block_chunk_ = 1, block_chunks_ = 1;
  std::vector<float> packed_;  // per block: 16 biases, then taps x run x 16 weights
  std::vector<float> zeros_;   // a window row of zeros, read for the padding
  // A window wholly inside the input: inner_taps_ runs of inner_run_ floats at inner_offsets_
  // from its first float. Elsewhere the taps have pointers of their own (zero_offsets_).
  size_t inner_taps_ = 1, inner_run_ = 1;
  std::vector<size_t> inner_offsets_, zero_offsets_;
};

// 3x3 convolutions of stride 1 without dilation, channel-last, computed on square output tiles
// by the minimal filtering algorithms F(2x2, 3x3) and F(4x4, 3x3): each (t+2)x(t+2) input patch
// and each 3x3 filter are transformed once into (t+2)^2 values, their products summed over the
// input channels ((t+2)^2 products of matrices, run by the same micro-kernel as above), and
// transformed back into the t x t outputs. Per output and channel pair that takes 4 (2x2 tiles)
// or 2.25 (4x4) multiplications where the window takes 9. The sums are reordered (the larger
// tiles' transforms scale by up to 8 and 1/24, so they round a little more), and every output
// element is still summed in the same order in any tile.
class F32WinogradKernel : public F32ConvTiles {
 public:
  // Whether the kernel takes convolutions of `shape`: 3x3 windows, stride 1, no dilation, a
  // channel-last input, and enough channels and tiles that the products are worth transforming for.
  static bool suits(const ConvKernelShape& shape);
  // The tile size (2 or 4) the kernel chooses for `shape`: the larger where the output has
  // enough tiles of it and its transformed weights (4 times the window's; every chunk of tiles
  // reads them all) stay small enough.
  static int tile_for(const ConvKernelShape& shape);
  // The fewest output tiles (over the batch) of a convolution the kernel takes at a tile size,
  // and the most bytes of transformed weights it takes 4x4 tiles for.
  static constexpr int64_t kMinTiles = 8, kMaxLargeTileWeightBytes = 4 << 20;

  // `ohwi`: weights [m][3][3][c]; `bias`: m values. As for F32ConvKernel. `tile`: 2, 4, or 0
  // for tile_for(shape).
  F32WinogradKernel(const ConvKernelShape& shape, const float* ohwi, const float* bias, int tile = 0);

  size_t tiles() const override { return pixel_chunks_ * block_chunks_; }
  void run_tile(size_t t, const float* in, float* out, const float* add = nullptr) const override;

  int tile() const { return static_cast<int>(tile_); }

 private:
  ConvKernelShape s_;
  size_t tile_ = 2, alpha_ = 4;  // output tile size, and the input patch's (tile + 2)
  size_t positions_ = 16;        // transformed values of a patch: alpha^2
  size_t th_ = 1, tw_ = 1;       // output tiles down and across
  size_t row_ = 8;               // floats per transformed patch row: c rounded up to 8
  size_t blocks_ = 1, block_floats_ = 0;
  size_t groups_ = 0;  // micro-tiles of output tiles over the whole batch
  size_t group_chunk_ = 1, pixel_chunks_ = 1, block_chunk_ = 1, block_chunks_ = 1;
  std::vector<float> packed_;  // per transformed position, per block: 16 zeros, then c x 16 weights
  std::vector<float> bias_;    // m values, then zeros up to a whole block
  std::vector<float> zeros_;   // a patch row of zeros, read for the padding
};

}  // namespace internal
}  // namespace zdl
