#pragma once

// Lowering the graph form (after the passes) to a network of the GPU engine. Every value that is
// not a constant becomes a half-float RGBA image (network.h); constants stay on the host until an
// operator uploads them in the order its kernel reads them (weights and biases), or an operator
// that takes a computed value is given a constant (computed(): uploaded through weights_to_image).
// One file per operator family: conv.cc, pool.cc, elementwise.cc, matmul.cc, shape.cc,
// movement.cc, upsample.cc, quantize.cc.
//
// Values of rank up to 4 are held as N, C, H, W with the same row-major element order as their
// ONNX shape: [N, C, H, W] as it is, [A, B, C] as A, B, C, 1, [N, K] as N, K, 1, 1, [K] as
// 1, K, 1, 1; values of more dimensions as held_dims says.

#include <deque>
#include <functional>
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
  int image_value = -1;                     // a constant's uploaded image (computed()), once made
};

using ir::attr_float;
using ir::attr_int;
using ir::attr_ints;
using ir::attr_string;

// The image dims of a value of ONNX `shape`; false for ranks past 4.
bool dims_of(const ir::Shape& shape, ImageDims* dims);
// The same, and a value of more dimensions [A, B, ..., H, W] held as A, B * ..., H, W (the same
// element order; for 5 dimensions the channel shuffle's form). Operators that read positions of
// such a value use the kernels over 8-dimensional strided views (gather_nd, eltwise_nd) or merge
// its axes into at most four runs (`merge_runs`).
bool held_dims(const ir::Shape& shape, ImageDims* dims);
// `shape` with every run of neighbouring axes that `joins(i)` (axis i with axis i + 1) merged into
// one; `first` gets the first original axis of every merged one.
ir::Shape merge_runs(const ir::Shape& shape, const std::function<bool(size_t)>& joins,
                     std::vector<size_t>* first = nullptr);
// A constant of `d` in texel order as float4s: texel (s * W + w, n * H + h) of its image.
std::vector<float> texel_order(const std::vector<float>& data, const ImageDims& d);
// The affine map of the gather kernel (movement.cc), over image axes (0 N, 1 C, 2 H, 3 W): input
// coordinate k of output element p is off[k] + step[k] * p[src[k]]; `groups` > 0 makes it the
// channel shuffle of that many groups instead.
struct GatherMap {
  ImageDims src{0, 1, 2, 3}, off{0, 0, 0, 0}, step{1, 1, 1, 1};
  int64_t groups = 0;
};
// The row-major element strides of `shape`.
std::vector<int64_t> row_major_strides(const ir::Shape& shape);
// Strided views of `shape` (one per element of `strides`) with their axes of size 1 dropped and
// neighbouring axes that every view steps over as one run merged: the same elements in the same
// order, in fewer dimensions.
void simplify_view(ir::Shape* shape, const std::vector<std::vector<int64_t>*>& strides);
// `v` (at most 8 values) as two int4 arguments, the first ones `pad` (the kernels' 8-dimensional
// views).
void push_int8(std::vector<Arg>* args, const std::vector<int64_t>& v, int64_t pad);
// `shape` with leading 1s up to `rank` (numpy broadcasting).
ir::Shape padded_to(const ir::Shape& shape, size_t rank);

class GpuLowering {
 public:
  GpuLowering(ir::Graph& graph, const Device* device);
  std::unique_ptr<SNPE::SNPE> run();

  using Rule = bool (GpuLowering::*)(const ir::Node&);

  // ----- shared bookkeeping (lowering.cc)
  bool lookup(const ir::Node& n, int i, int* id);
  bool has_input(const ir::Node& n, int i) const { return i < n.input_size() && !n.input(i).empty(); }
  Tensor& T(int id) { return values_[id]; }
  const Tensor& T(int id) const { return values_[id]; }
  bool node_fail(const ir::Node& n, const std::string& reason);
  // Evaluates `n` at build when its inputs are constants (or, for Shape, any value); `folded` then.
  bool fold(const ir::Node& n, bool* folded);
  // A new image value of ONNX `shape`; its value id, or -1 (failure recorded). Held as
  // held_dims says; with `any_layout` (for kernels that address elements in row-major order
  // through the image's own dims: gather_nd, eltwise_nd, per-texel ones), in the layout
  // `fitted` chooses when that one is larger than the device's images.
  int new_image(const ir::Shape& shape, bool any_layout = false);
  // A new image value of the shape and dims of value `id` (for per-texel kernels).
  int new_image_like(int id);
  // Whether an image of `d` fits the device.
  bool fits(const ImageDims& d) const;
  // The dims of a value of `shape`: held_dims when they fit the device, else those of the
  // fewest texels among the ways of grouping its axes (in order) into N, C, H, W that fit (the
  // same elements in the same order); held_dims when none does.
  ImageDims fitted(const ir::Shape& shape) const;
  // Whether value `id` is held as held_dims says and fits (its image axes are its ONNX axes).
  bool held_as_shape(int id) const;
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
  // The value `id` as an image: a constant is uploaded (once) through weights_to_image.
  int computed(const ir::Node& n, int id);
  GpuNetwork* net() { return net_.get(); }
  int opset() const { return graph_.opset; }
  // Texels of an image of `d`, as the global size of a per-texel kernel.
  static std::vector<size_t> texels(const ImageDims& d) {
    return {static_cast<size_t>(d.width()), static_cast<size_t>(d.height())};
  }
  // A clamp to the node's fused range when its kernel did not apply it: the value to define.
  int finish_activation(const ir::Node& n, int id);
  // The arguments of the "unary" kernel from value `in` to value `out` (of the same dims).
  std::vector<Arg> unary_args(int in, int out, int code, float p0, float p1) const;

  // ----- operator families
  bool conv(const ir::Node& n);
  bool max_pool(const ir::Node& n);
  bool average_pool(const ir::Node& n);
  bool pool(const ir::Node& n, bool max);
  bool global_average_pool(const ir::Node& n);
  bool binary(const ir::Node& n);
  // a (op) b with numpy broadcasting, either one constant (op: 0 add, 1 multiply, 2 subtract, 3
  // divide, 4 PRelu), clamped to [lo, hi]: the new value's id, or -1.
  int binary_values(const ir::Node& n, int a, int b, int code, float lo, float hi);
  // The same for an output `os` of more than 4 dimensions.
  int binary_nd(const ir::Node& n, int a, int b, const ir::Shape& os, int code, float lo, float hi);
  // A new constant value.
  int constant(std::vector<float> data, const ir::Shape& shape);
  bool batchnorm(const ir::Node& n);
  bool where(const ir::Node& n);
  bool prelu(const ir::Node& n);
  bool pad(const ir::Node& n);
  // Constant padding of `x` along any axes by `pads` (begins then ends) with `value`: the new
  // value's id, or -1.
  int pad_values(const ir::Node& n, int x, const std::vector<int64_t>& pads, float value);
  bool reduce_mean(const ir::Node& n, int x, bool over_channels, bool keep);
  bool reduce_mean_any(const ir::Node& n);  // over any axes (movement.cc); the two forms above in pool.cc
  bool reduce_mean_channels(const ir::Node& n, int x);
  bool unary(const ir::Node& n);
  bool identity(const ir::Node& n);  // and Cast to float
  bool gemm(const ir::Node& n);
  bool matmul(const ir::Node& n);
  // The numpy matrix product of values `a` and `b` (either may be a constant) as the output of `n`.
  bool matmul_images(const ir::Node& n, int a, int b);
  // `extra`: a constant bias of its own shape added after the product, or -1.
  bool fully_connected(const ir::Node& n, int a, std::vector<float> kernel_kn, std::vector<float> bias, int64_t N,
                       int extra = -1);
  bool flatten(const ir::Node& n);
  bool reshape(const ir::Node& n);
  bool squeeze(const ir::Node& n);  // and Unsqueeze
  bool reshape_to(const ir::Node& n, const ir::Shape& shape);
  // Value `x` (the same elements) as `shape`, over an image of that shape's dims: its id or -1.
  int reshaped(const ir::Node& n, int x, const ir::Shape& shape);
  // Defines output `i` of `n` as value `x` (the same elements) reshaped to `shape`.
  bool reshape_to_value(const ir::Node& n, int x, const ir::Shape& shape, int i = 0);
  bool concat(const ir::Node& n);
  // Defines the output of `n` as the values `ins` (computed) joined along `axis`.
  bool concat_values(const ir::Node& n, std::vector<int> ins, int64_t axis);
  // Launches the concat kernel over up to four `parts` into a new image of `shape`.
  int concat_part(const ir::Node& n, const std::vector<int>& parts, int axis, const ir::Shape& shape);
  bool softmax(const ir::Node& n);
  bool layer_norm(const ir::Node& n);
  // Transpose, Slice and Split (movement.cc): output `i` of `n` as `shape`, gathered from `x` by `map`.
  bool transpose(const ir::Node& n);
  bool slice(const ir::Node& n);
  bool gather_rule(const ir::Node& n);  // Gather of a computed value
  // The elements of `x` at indices first, first + step, ... (`count` of them) along `axis`.
  int gather_run(const ir::Node& n, int x, int64_t axis, int64_t first, int64_t step, int64_t count);
  bool expand(const ir::Node& n);
  bool split(const ir::Node& n);
  // ConvTranspose, Resize and Upsample (upsample.cc).
  bool conv_transpose(const ir::Node& n);
  bool resize(const ir::Node& n);
  bool gather(const ir::Node& n, int x, const ir::Shape& shape, const GatherMap& map, int i = 0);
  // A new value of `shape` (up to 8 dimensions) whose element p is element base + sum(p[k] *
  // strides[k]) of value `x` in row-major order: its value id, or -1.
  int gather_nd(const ir::Node& n, int x, const ir::Shape& shape, const std::vector<int64_t>& strides, int64_t base);
  // QuantizeLinear and DequantizeLinear, in float (quantize.cc).
  bool quant_scale(const ir::Node& n, int* scale, int* zero_point, int32_t* type);
  bool quantize(const ir::Node& n);
  // Per element along the node's axis (scales and zero points of `count` elements).
  bool quantize_per_axis(const ir::Node& n, int x, int scale, int zp, int32_t type);
  // The shape [count, 1, ...] of a constant of `count` elements along the node's `axis` of a
  // value of `xs`, broadcast over the axes after it.
  bool axis_shape(const ir::Node& n, const ir::Shape& xs, size_t count, ir::Shape* shape);
  bool dequantize(const ir::Node& n);

 private:
  ir::Graph& graph_;  // its large constants move into the lowered values
  std::unique_ptr<GpuNetwork> net_;
  std::deque<Tensor> values_;  // references to a value stay valid while others are added
  std::map<std::string, int> names_;
};

// The operators the GPU engine runs, and their rules.
const std::map<std::string, GpuLowering::Rule>& gpu_rules();

// Builds `graph` for the GPU engine; null with the last-error text.
std::unique_ptr<SNPE::SNPE> lower_gpu(ir::Graph& graph);

// A window as the convolution and pooling kernels take it: KH, KW, SH, SW, DH, DW, PT, PL.
std::vector<Arg> window_args(const ConvGeometry& g);
// `a` followed by `b`.
std::vector<Arg> joined(std::vector<Arg> a, const std::vector<Arg>& b);

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
