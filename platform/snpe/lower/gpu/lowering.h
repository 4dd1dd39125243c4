#pragma once

// Lowering the graph form (after the passes) to a network of the GPU engine. Every value that is
// not a constant becomes a half-float RGBA image (network.h); constants stay on the host until an
// operator uploads them in the order its kernel reads them (weights and biases). One file per
// operator family: conv.cc, pool.cc, elementwise.cc, matmul.cc, shape.cc.
//
// Values of rank up to 4 are held as N, C, H, W with the same row-major element order as their
// ONNX shape: [N, C, H, W] as it is, [A, B, C] as A, B, C, 1, [N, K] as N, K, 1, 1, [K] as
// 1, K, 1, 1.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/ir.h"
#include "lower/gpu/network.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

struct Tensor {
  ir::Shape shape;  // ONNX dims
  ImageDims dims;
  int image = -1;  // -1 for a constant
  bool is_const = false;
  std::vector<float> data;                  // a constant's values, row-major
  int32_t type = onnx::TensorProto::FLOAT;  // a constant's element type; a quantised value's integer type
};

using ir::attr_float;
using ir::attr_int;
using ir::attr_ints;
using ir::attr_string;

// The image dims of a value of ONNX `shape`; false for ranks past 4.
bool dims_of(const ir::Shape& shape, ImageDims* dims);
// The same, and a value of 5 dimensions [A, B, C, H, W] held as A, B * C, H, W (the same
// element order): only Reshape, Transpose (the channel shuffle) and per-element work read those.
bool held_dims(const ir::Shape& shape, ImageDims* dims);
// The affine map of the gather kernel (movement.cc), over image axes (0 N, 1 C, 2 H, 3 W): input
// coordinate k of output element p is off[k] + step[k] * p[src[k]]; `groups` > 0 makes it the
// channel shuffle of that many groups instead.
struct GatherMap {
  ImageDims src{0, 1, 2, 3}, off{0, 0, 0, 0}, step{1, 1, 1, 1};
  int64_t groups = 0;
};
// `shape` with leading 1s up to `rank` (numpy broadcasting).
ir::Shape padded_to(const ir::Shape& shape, size_t rank);

class GpuLowering {
 public:
  GpuLowering(const ir::Graph& graph, const Device* device);
  std::unique_ptr<SNPE::SNPE> run();

  using Rule = bool (GpuLowering::*)(const ir::Node&);

  // ----- shared bookkeeping (lowering.cc)
  bool lookup(const ir::Node& n, int i, int* id);
  bool has_input(const ir::Node& n, int i) const { return i < n.input_size() && !n.input(i).empty(); }
  Tensor& T(int id) { return values_[id]; }
  bool node_fail(const ir::Node& n, const std::string& reason);
  // Evaluates `n` at build when its inputs are constants (or, for Shape, any value); `folded` then.
  bool fold(const ir::Node& n, bool* folded);
  // A new image value of ONNX `shape`; its value id, or -1 (failure recorded).
  int new_image(const ir::Shape& shape);
  // A value of `shape` over the image of value `id` (same elements, same dims).
  int alias(int id, const ir::Shape& shape) {
    Tensor t = T(id);
    t.shape = shape;
    values_.push_back(std::move(t));
    return static_cast<int>(values_.size()) - 1;
  }
  // The value output `i` of `n` was defined as.
  int names_at(const ir::Node& n, int i = 0) { return names_.at(n.output(i)); }
  // A new value that is the constant `t`.
  int alias_const(Tensor t) {
    values_.push_back(std::move(t));
    return static_cast<int>(values_.size()) - 1;
  }
  // Defines output `i` of `n` as value `id`.
  void define(const ir::Node& n, int id, int i = 0) { names_[n.output(i)] = id; }
  // Launches `kernel` for node `n` with `args` over `global` (in groups of `local`: add_launch).
  bool launch(const ir::Node& n, const char* kernel, std::vector<size_t> global, std::vector<Arg> args,
              std::vector<size_t> local = {});
  // The same, and defines the node's output as value `out`, which the launch computes.
  bool launch_to(const ir::Node& n, int out, const char* kernel, std::vector<size_t> global, std::vector<Arg> args,
                 std::vector<size_t> local = {}) {
    if (!launch(n, kernel, std::move(global), std::move(args), std::move(local))) return false;
    define(n, out);
    return true;
  }
  // The image of value `id` with dims `dims` (same elements in the same order): the value's own
  // when it already has them, else a reshaped copy. -1 when the value is a constant.
  int image_as(const ir::Node& n, int id, const ImageDims& dims);
  GpuNetwork* net() { return net_.get(); }
  int opset() const { return graph_.opset; }
  // Texels of an image of `d`, as the global size of a per-texel kernel.
  static std::vector<size_t> texels(const ImageDims& d) {
    return {static_cast<size_t>(d.width()), static_cast<size_t>(d.height())};
  }
  // A clamp to the node's fused range when its kernel did not apply it: the value to define.
  int finish_activation(const ir::Node& n, int id);

  // ----- operator families
  bool conv(const ir::Node& n);
  bool max_pool(const ir::Node& n);
  bool average_pool(const ir::Node& n);
  bool pool(const ir::Node& n, bool max);
  bool global_average_pool(const ir::Node& n);
  bool binary(const ir::Node& n);
  // a (op) constant `c` of dims `cd` (numpy broadcasting) into a new image; its value id or -1.
  int binary_const(const ir::Node& n, int a, const std::vector<float>& c, const ImageDims& cd, int op, float lo,
                   float hi);
  bool batchnorm(const ir::Node& n);
  bool prelu(const ir::Node& n);
  bool pad(const ir::Node& n);
  bool reduce_mean(const ir::Node& n);
  bool reduce_mean_channels(const ir::Node& n, int x);
  bool unary(const ir::Node& n);
  bool gemm(const ir::Node& n);
  bool matmul(const ir::Node& n);
  bool fully_connected(const ir::Node& n, int a, std::vector<float> kernel_kn, std::vector<float> bias, int64_t N);
  bool flatten(const ir::Node& n);
  bool reshape(const ir::Node& n);
  bool squeeze(const ir::Node& n);  // and Unsqueeze
  bool reshape_to(const ir::Node& n, const ir::Shape& shape);
  // Defines the output of `n` as value `x` (the same elements) reshaped to `shape`.
  bool reshape_to_value(const ir::Node& n, int x, const ir::Shape& shape);
  bool concat(const ir::Node& n);
  // Launches the concat kernel over up to four `parts` into a new image of `shape`.
  int concat_part(const ir::Node& n, const std::vector<int>& parts, int axis, const ir::Shape& shape);
  bool softmax(const ir::Node& n);
  // Transpose, Slice and Split (movement.cc): output `i` of `n` as `shape`, gathered from `x` by `map`.
  bool transpose(const ir::Node& n);
  bool slice(const ir::Node& n);
  bool split(const ir::Node& n);
  // ConvTranspose, Resize and Upsample (upsample.cc).
  bool conv_transpose(const ir::Node& n);
  bool resize(const ir::Node& n);
  bool gather(const ir::Node& n, int x, const ir::Shape& shape, const GatherMap& map, int i = 0);
  // QuantizeLinear and DequantizeLinear, in float (quantize.cc).
  bool quant_scale(const ir::Node& n, int* scale, int* zero_point, int32_t* type);
  bool quantize(const ir::Node& n);
  bool dequantize(const ir::Node& n);

 private:
  const ir::Graph& graph_;
  std::unique_ptr<GpuNetwork> net_;
  std::deque<Tensor> values_;  // references to a value stay valid while others are added
  std::map<std::string, int> names_;
};

// The operators the GPU engine runs, and their rules.
const std::map<std::string, GpuLowering::Rule>& gpu_rules();

// Builds `graph` for the GPU engine; null with the last-error text.
std::unique_ptr<SNPE::SNPE> lower_gpu(const ir::Graph& graph);

// A window as the convolution and pooling kernels take it: KH, KW, SH, SW, DH, DW, PT, PL.
std::vector<Arg> window_args(const ConvGeometry& g);
// `a` followed by `b`.
std::vector<Arg> joined(std::vector<Arg> a, const std::vector<Arg>& b);

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
