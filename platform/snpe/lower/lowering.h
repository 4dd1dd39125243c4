#pragma once

// Lowering the graph form to a Network for one engine. The Lowering holds what every engine
// shares (the values as lowered, memory, operands, the edges of the graph); each operator family
// has one file per engine: lower/f32/<family>.cc for the float engine, lower/s8/<family>.cc for
// the 8-bit engine, whose rules run an operator in 8 bits where its quantised form allows and
// otherwise hand it to the float rule.
//
// Values keep their ONNX (logical) shape; rank-4 values that feed or come from spatial operators
// are stored channel-last (NHWC), everything else row-major as in ONNX. A flattened channel-last
// value keeps its height-width-channel order and is only accepted by a fully connected layer,
// whose weights are permuted to match. Inputs and outputs are converted at the edge.
//
// The float engine runs every operator in float32; QuantizeLinear and DequantizeLinear become
// exact float emulations. The 8-bit engine keeps a value in int8 from its QuantizeLinear on:
// an operator whose inputs are all dequantised values and whose output goes only to a
// QuantizeLinear runs as one XNNPACK 8-bit operator; any other operator runs in float between
// conversions.

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DlSystem/DlEnums.hpp"
#include "graph/ir.h"
#include "lower/network.h"

namespace zdl {
namespace internal {

using ir::attr_float;
using ir::attr_int;
using ir::attr_ints;
using ir::attr_string;
using ir::dims_text;

enum class Layout { PLAIN, NHWC, FLAT_HWC };
enum class Elem { F32, S8 };

// One value of the graph as lowered: shape, element type, layout, constness and memory.
struct Value {
  std::vector<int64_t> shape;  // ONNX dims
  Layout layout = Layout::PLAIN;
  int64_t c = 0, h = 0, w = 0;  // FLAT_HWC: the channel-last value it was flattened from
  Elem elem = Elem::F32;
  float scale = 1.0f;  // S8: real = (q - zero_point) * scale
  int zero_point = 0;
  bool from_u8 = false;  // S8 stands for uint8 (stored value = u8 - 128)
  int storage = -1;      // -1: not materialised yet
  // Constants: float values in ONNX layout, and the integer type they were declared with. A
  // weight is read from the container's tensor `source` when first asked for (T), and its
  // elements are dropped once every node reading it is lowered (its operators hold what they
  // need by then).
  bool is_const = false;
  std::vector<float> data;
  int32_t const_type = onnx::TensorProto::FLOAT;
  const onnx::TensorProto* source = nullptr;
  const ir::TensorFile* file = nullptr;
  // Dequantised values: the int8 value this float is (materialised on demand), or for a
  // dequantised integer constant, its scales and zero points along `q_axis`, and its integers
  // when they are 8-bit (`const_type` INT8: the only ones the 8-bit rules take as weights).
  int deq_of = -1;
  bool const_q = false;
  std::vector<int8_t> q_ints;
  std::vector<float> q_scales;
  std::vector<int> q_zps;
  int q_axis = 0;
  // An INT8 weight dequantised on the 8-bit engine: `data` is made from `q_ints` only when a
  // rule asks for the floats (T), so that a weight the 8-bit rules take is never held as floats.
  bool floats_later = false;
};

// Element count of a shape; one without elements or past 2^40 counts as 2^41.
int64_t numel(const std::vector<int64_t>& shape);
// Gives `to` the shape and layout of `from`.
void copy_geometry(const Value& from, Value* to);
// A value with the shape and layout of `t` and nothing else (float, not stored yet).
Value shaped_like(const Value& t);
// `t` as an int8 value of (scale, zero point); `u8` when it stands for uint8.
Value as_s8(Value t, float scale, int zero_point, bool u8);
// `shape` with leading 1s up to `rank` (numpy broadcasting).
std::vector<int64_t> padded_shape(const std::vector<int64_t>& shape, size_t rank);
// Dims of the operand `t` of a broadcasting operator whose output has `rank` dims, as the
// operator reads it: leading 1s added, channel-last order when the output is.
std::vector<size_t> operand_dims(const Value& t, size_t rank, bool nhwc);
// Stored dims of a value, outermost first.
std::vector<size_t> stored_dims(const Value& t);
// True when the channel-last storage of `t` has the same element order as its ONNX layout.
bool order_is_plain(const Value& t);
using ir::broadcast_shape;

// Permutes NCHW data into NHWC and back.
template <typename T>
void nchw_to_nhwc(const T* in, T* out, size_t n, size_t c, size_t hw) {
  // In runs of kRun pixels: the planes' rows are read a run at a time while the pixels' run
  // stays in the cache (plane by plane, a whole pass over the output per channel).
  constexpr size_t kRun = 64;
  for (size_t b = 0; b < n; ++b) {
    const T* src = in + b * c * hw;
    T* dst = out + b * c * hw;
    for (size_t p0 = 0; p0 < hw; p0 += kRun) {
      const size_t p1 = std::min(hw, p0 + kRun);
      for (size_t ch = 0; ch < c; ++ch)
        for (size_t p = p0; p < p1; ++p) dst[p * c + ch] = src[ch * hw + p];
    }
  }
}
template <typename T>
void nhwc_to_nchw(const T* in, T* out, size_t n, size_t c, size_t hw) {
  // In runs of kRun pixels, as above: each plane is written a run at a time, not a float per
  // plane per pixel (planes a power of two apart fall into the same cache sets).
  constexpr size_t kRun = 64;
  for (size_t b = 0; b < n; ++b) {
    const T* src = in + b * c * hw;
    T* dst = out + b * c * hw;
    for (size_t p0 = 0; p0 < hw; p0 += kRun) {
      const size_t p1 = std::min(hw, p0 + kRun);
      for (size_t ch = 0; ch < c; ++ch)
        for (size_t p = p0; p < p1; ++p) dst[ch * hw + p] = src[p * c + ch];
    }
  }
}

struct Activation {
  float min = -INFINITY, max = INFINITY;
};

// Parameters of a QuantizeLinear/DequantizeLinear node: one scale and zero point, or one per
// element along `axis` of its data; `type` is the integer type of the zero point.
struct QuantParams {
  std::vector<float> scales;
  std::vector<int> zps;
  int axis = 0;
  int32_t type = onnx::TensorProto::UINT8;
};

// The QuantizeLinear an 8-bit operator writes for, and its parameters in int8 terms.
struct QuantTarget {
  int node = -1;
  float scale = 1.0f;
  int zero_point = 0;
  bool u8 = false;  // the node quantises to uint8
};

// Whether the 8-bit convolution, fully connected and average pooling kernels take `scale`
// (input scale times weight scale over output scale) as their requantisation.
bool requantisable(double scale);
// A float bias as the int32 of `scale` (input scale times weight scale) it rounds to, when it fits.
bool quantise_bias(float bias, double scale, int32_t* q);
// An activation bound `v` as an int8 value of `target`, saturated.
int8_t qclamp(float v, const QuantTarget& target);

// Integer range of a quantised type.
void qrange(int32_t type, double* lo, double* hi);
// Per-element parameter index for data of `shape` quantised along `axis` with `count` params.
size_t param_index(size_t i, const std::vector<int64_t>& shape, int axis, size_t count);

// Kernel, strides, dilations and padding of a 2D window.
struct ConvGeometry {
  int64_t kh, kw, sh, sw, dh, dw, pt, pl, pb, pr, oh, ow;
};
// The geometry of a 2D window over `ih` x `iw`; ceil_mode extends the bottom and right padding
// so the last partial window is kept.
bool window_geometry(int64_t ih, int64_t iw, std::vector<int64_t> k, std::vector<int64_t> s, std::vector<int64_t> d,
                     std::vector<int64_t> p, const std::string& auto_pad, bool ceil_mode, ConvGeometry* g,
                     std::string* why);
// Whether every window of `g` over `ih` x `iw` holds a position of the input: one wholly in the
// padding has neither a maximum nor an average of the input.
bool windows_touch_input(const ConvGeometry& g, int64_t ih, int64_t iw);
// Whether a dilated window of `g` reaches past the input (into the padding or the ceil_mode
// overhang). The kernels' max pooling stands in for such a window's positions outside the input
// with one position that it takes to be inside; near the bottom or right edge that one lies
// outside too, and the kernel reads past its input. Those windows are pooled by max_pool_nhwc_row.
bool dilated_into_padding(const ConvGeometry& g);
// Whether the kernels, which derive the output size from the padded input, find that of `g`.
bool kernels_agree(const ConvGeometry& g, int64_t ih, int64_t iw);

// Max pooling of channel-last `in` (nb x ih x iw x c) into `out` (nb x g.oh x g.ow x c) over each
// window's positions inside the input (every window holds one: windows_touch_input), for the
// output rows `row` (of nb x g.oh).
template <typename T>
void max_pool_nhwc_row(const T* in, T* out, int64_t ih, int64_t iw, int64_t c, const ConvGeometry& g, int64_t row) {
  const int64_t b = row / g.oh, oy = row % g.oh;
  for (int64_t ox = 0; ox < g.ow; ++ox) {
    T* o = out + (row * g.ow + ox) * c;
    bool first = true;
    for (int64_t ky = 0; ky < g.kh; ++ky) {
      const int64_t iy = oy * g.sh - g.pt + ky * g.dh;
      if (iy < 0 || iy >= ih) continue;
      for (int64_t kx = 0; kx < g.kw; ++kx) {
        const int64_t ix = ox * g.sw - g.pl + kx * g.dw;
        if (ix < 0 || ix >= iw) continue;
        const T* px = in + ((b * ih + iy) * iw + ix) * c;
        for (int64_t ch = 0; ch < c; ++ch) o[ch] = first || px[ch] > o[ch] ? px[ch] : o[ch];
        first = false;
      }
    }
  }
}

// Reorders convolution weights [out, in, kh, kw] into [out, kh, kw, in].
template <typename Src, typename Dst>
void oihw_to_ohwi(const Src* src, Dst* dst, int64_t outs, int64_t ins, int64_t kh, int64_t kw) {
  for (int64_t o = 0; o < outs; ++o)
    for (int64_t i = 0; i < ins; ++i)
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t x = 0; x < kw; ++x)
          dst[((o * kh + y) * kw + x) * ins + i] = static_cast<Dst>(src[((o * ins + i) * kh + y) * kw + x]);
}

struct ConvKernelShape;  // lower/f32/conv_kernels.h

// A convolution as both engines read it: weights in OHWI order, bias per output channel.
struct ConvParams {
  int x = -1, w = -1;
  int64_t N = 0, C = 0, IH = 0, IW = 0, M = 0, group = 1, cin = 0, cout = 0;
  ConvGeometry g{};
  std::vector<float> kernel, bias;  // kernel made by Lowering::conv_kernel
};

// A fully connected layer as both engines read it.
struct FcParams {
  int a = -1, b = -1, c = -1;
  int64_t K = 0, N = 0;
  float alpha = 1.0f, beta = 1.0f;
  bool tb = false, hwc = false;
  std::vector<float> kernel, bias;  // kernel [N, K], made by Lowering::fc_kernel
  int extra = -1;                   // a bias that is not one value per column, added on its own
  std::vector<int64_t> out_shape;
};

// A strided view of a value's stored elements, copied out densely: the result's ONNX shape and
// layout, its stored dims, and per stored dim the element stride into the input.
struct View {
  std::vector<int64_t> shape;
  Layout layout = Layout::PLAIN;
  std::vector<size_t> dims;
  std::vector<int64_t> strides;
  int64_t base = 0;
};

// Resize and Upsample of a 4D value over height and width.
struct ResizeParams {
  int x = -1;
  int64_t oh = 0, ow = 0;
  bool linear = false;
  std::string transform;  // coordinate_transformation_mode
  std::string rounding;   // nearest_mode
  double scale_h = 1, scale_w = 1;
  bool exact = false;  // the output sizes are exactly the input's times the scales
};

// The XNNPACK flags of the bilinear resize for `p`'s coordinate transformation.
uint32_t resize_flags(const ResizeParams& p);

// Shared geometry (geometry.cc); each false sets `why` to a reason that follows the node's name.
// A constant input of Resize: `i`'s values into `v` (left empty when the input is absent); false
// with `why` when the input is not a constant.
using ResizeConstant = std::function<bool(int i, std::vector<float>* v, std::string* why)>;
// The output size and coordinate rules of a Resize or Upsample of a 4D value of shape `x`.
bool resize_geometry(const ir::Node& n, int opset, const ir::Shape& x, const ResizeConstant& constant, ResizeParams* p,
                     std::string* why);
// The input coordinate of output coordinate `o` along a dimension of `in` elements resized by
// `scale` into `out` elements (align_corners measures the resized length as in * scale, before
// rounding, as the operator defines it).
double resize_source_coordinate(const std::string& transform, double o, double scale, int64_t in, int64_t out);
// The input index nearest coordinate `c` under `rounding` (a nearest_mode), within 0 .. in - 1.
int64_t resize_nearest_index(const std::string& rounding, double c, int64_t in);
// Kernel, strides, dilations, padding (top, left, bottom, right), output padding and output size
// of a 2D transposed convolution.
struct DeconvGeometry {
  int64_t kh, kw, sh, sw, dh, dw, pt, pl, pb, pr, ah, aw, oh, ow;
};
bool deconv_geometry(const ir::Node& n, int64_t ih, int64_t iw, int64_t kh, int64_t kw, DeconvGeometry* g,
                     std::string* why);
// The sizes a Split `n` cuts an axis of `dim` elements into (`given`: its constant split input,
// null when absent).
bool split_sizes(const ir::Node& n, int opset, int64_t dim, const std::vector<float>* given,
                 std::vector<int64_t>* sizes, std::string* why);
// The axes a ReduceMean `n` over a value of `rank` dimensions reduces (`given`: its constant axes
// input, read from opset 18 on; null when absent), and whether it keeps them.
bool reduce_axes(const ir::Node& n, int opset, size_t rank, const std::vector<float>* given, std::vector<bool>* reduced,
                 bool* keep, std::string* why);
// The shape a Squeeze or Unsqueeze `n` gives a value of `shape` (`axes`: its constant axes input,
// null when absent), as the constant folder computes it.
bool squeezed_shape(const ir::Node& n, int opset, const ir::Shape& shape, const std::vector<float>* axes,
                    ir::Shape* out, std::string* why);

// The axis and the indices (normalised, checked) of a Gather `n` of a value of shape `x` by the
// constant indices `data`.
bool gather_indices(const ir::Node& n, const ir::Shape& x, const std::vector<float>& data, int64_t* axis,
                    std::vector<int64_t>* idx, std::string* why);
// The first normalised axis and epsilon of a LayerNormalization `n` of a value of shape `x`.
bool layer_norm_params(const ir::Node& n, const ir::Shape& x, int64_t* axis, float* eps, std::string* why);

// The permutation of a Transpose `n` of a value of `rank` dims (reversed when the attribute is
// absent); false when it is none.
bool transpose_perm(const ir::Node& n, size_t rank, std::vector<int64_t>* perm);
// Whether permuting `shape` by `perm` moves only dims of size 1, so the elements keep their order.
bool keeps_order(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm);
// Whether the axes `reduced` are the last ones (at least one).
bool trailing_reduction(const std::vector<bool>& reduced);

// The row of a fully connected layer's ONNX weights that input position `k` of `a` reads
// (`hwc`: `a` is a channel-last value flattened in its stored order).
int64_t fc_source_row(const Value& a, bool hwc, int64_t k);

class Lowering {
 public:
  Lowering(ir::Graph& graph, DlSystem::Runtime_t runtime, int threads);
  std::unique_ptr<SNPE::SNPE> run();

  using Rule = bool (Lowering::*)(const ir::Node&);

  // ----- shared bookkeeping (lowering.cc)
  // Appends `t` as a value without a name; returns its id.
  int add_value(Value t) {
    values_.push_back(std::move(t));
    return static_cast<int>(values_.size()) - 1;
  }
  bool define(const std::string& name, Value t);
  // Defines the node's output as `t`, the result of the node (with its fused activation).
  bool define_out(const ir::Node& n, Value t) { return define(n.output(0), std::move(t)); }
  // Defines the output of the QuantizeLinear `target` as the int8 result `t` of an operator that
  // absorbs it.
  bool define_quantized(const QuantTarget& target, Value t);
  // Defines the output of node `i`, which the current operator computes as well, as `t`; the
  // node is not lowered on its own.
  bool define_absorbed(int i, Value t);
  // The one node that reads value `name` (which is no output of the graph either), or -1.
  int sole_reader(const std::string& name) const;
  const ir::Node& node(int i) const { return graph_.nodes[i]; }
  // Drops the float elements of the constant `id` when no node but the current one reads it (an
  // operator's weights once it has made its own copy of them); its integers too with `integers`.
  void drop_elements(int id, bool integers = false);
  // The id of the value `name` when it has been lowered already, or -1.
  int find_value(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
  }
  bool lookup(const ir::Node& n, int i, int* out);
  bool has_input(const ir::Node& n, int i) const { return i < n.input_size() && !n.input(i).empty(); }
  Value& T(int id) {
    Value& v = values_[id];
    if (v.source) load(&v);
    if (v.floats_later) make_floats(&v);
    return v;
  }
  // Value `id` as lowered, its elements neither read nor made: its shape, type, quantisation and
  // integers (what the 8-bit rules read of their weights); T for its floats.
  const Value& V(int id) const { return values_[id]; }
  bool node_fail(const ir::Node& n, const std::string& reason);

  // Storage and steps.
  size_t elem_size(const Value& t) const { return t.elem == Elem::S8 ? 1 : 4; }
  // Memory for a value. Past the network's memory limit nothing more is allocated and the build
  // fails once the current operator is done.
  int alloc(Value* t);
  bool within_memory_limit() const;
  // An engine operator of the current node; false (with the node's error) when it was refused.
  bool add_op(const ir::Node& n, xnn_status created, xnn_operator_t op, const char* kernel,
              std::function<xnn_status()> setup);
  // An 8-bit operator of the current node, when the kernels accept its parameters; false
  // (nothing added) sends the caller to its float form.
  bool add_s8_op(xnn_status created, xnn_operator_t op, const char* kernel, std::function<xnn_status()> setup);
  // An element-wise float operator from `count` floats of storage `in` to storage `out`.
  using EltwiseSetup = xnn_status (*)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t);
  bool add_eltwise_op(const ir::Node& n, xnn_status created, xnn_operator_t op, const char* kernel, EltwiseSetup bind,
                      int in, int out, size_t count);
  // `absorbed`: nodes the step computes besides the current one (listed as merged in the plan).
  void add_host(const char* kernel, std::function<void()> fn, const std::vector<std::string>& absorbed = {});
  void add_s8_host(const char* kernel, std::function<void()> fn);  // a host kernel on integers
  Network* net() { return net_.get(); }
  int opset() const { return graph_.opset; }
  bool int8_engine() const { return dsp_; }

  // Values as operands.
  int as_float(int id);       // materialises a float operand, returns its value id
  int as_plain(int id);       // a float operand in ONNX (row-major) order
  int as_nhwc(int id);        // a rank-4 float operand stored channel-last
  int const_storage(int id);  // storage of a constant in its stored layout
  // The int8 value `q` stored in `layout` (a new value when its order changes).
  int relaid_s8(int q, Layout layout);
  // The float value that the int8 value `q` stands for (materialised only when read as float).
  Value dequantised(int q) {
    Value d = shaped_like(T(q));
    d.deq_of = q;
    return d;
  }
  // Maps every int8 of storage `in` through `table` (indexed by value + 128) into `out`.
  void emit_table(int in, int out, size_t count, std::vector<int8_t> table);
  // The same on the 8-bit engine's vector kernels (s8/activation.cc).
  // `absorbed`: nodes the step computes besides the current one.
  void emit_lookup(int in, int out, size_t count, std::vector<int8_t> table,
                   const std::vector<std::string>& absorbed = {});
  // The table that requantises int8 values of (scale, zp) `from` into `to`, optionally through
  // the float function `fn`.
  static std::vector<int8_t> requant_table(const Value& from, float to_scale, int to_zp,
                                           const std::function<double(double)>& fn = nullptr);
  int relaid_constant(int id, Layout layout);
  // Appends the conversion of `count` int8 values in storage `in` to floats in storage `out`:
  // (q - zero_point) * scale. The parameters must be ones the kernels accept.
  void emit_s8_to_float(int in, int out, size_t count, float scale, int8_t zero_point);
  bool scalar_const(int id, float* v) const {
    const Value& t = values_[id];
    if (!t.is_const || t.data.size() != 1) return false;
    *v = t.data[0];
    return true;
  }
  // The node's fused output range.
  static Activation activation_of(const ir::Node& n) { return Activation{n.act_min, n.act_max}; }

  // The 8-bit engine: the QuantizeLinear the node's output goes to (per tensor, constant
  // parameters, in range), or false.
  bool quantize_target(const ir::Node& n, QuantTarget* target);
  // Whether the dequantised value `x` goes only (as the output of `n`) to a QuantizeLinear with
  // the very parameters it was quantised with.
  bool requantised_alike(int x, const ir::Node& n, QuantTarget* target) {
    const Value& t = T(x);
    return t.deq_of >= 0 && quantize_target(n, target) && target->scale == T(t.deq_of).scale &&
           target->zero_point == T(t.deq_of).zero_point;
  }
  bool quant_params(const ir::Node& n, int data_id, QuantParams* params);
  // Adds the parameters of quant_params as constants that broadcast against `data` (one value, or
  // one per element along `axis`), for the float emulation.
  void add_quant_constants(const Value& data, const QuantParams& params, int* scale_id, int* zp_id);

  // ----- float building blocks shared by several operators (f32/elementwise.cc, f32/matmul.cc)
  bool emit_binary(const ir::Node& n, char op, int a, int b, Value* out, Activation act);
  bool emit_clamp(const ir::Node& n, int in, Value* out, float lo, float hi);
  // Appends a clamp to the node's fused range when the node's own kernel did not apply it.
  bool finish_activation(const ir::Node& n, Value out);
  bool emit_fc(const ir::Node& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias, int64_t N,
               Value* out, Activation act);
  // The same, with the value of storage `add_storage` (>= 0; laid out as the output) summed in
  // before the activation and the GELU `gelu` applied after it, where the CPU runs the engine's
  // own product (F32Gemm); `absorbed` nodes are listed as merged into the step.
  struct GeluChain;
  bool emit_fc(const ir::Node& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias, int64_t N,
               Value* out, Activation act, int add_storage, const std::vector<std::string>& absorbed,
               const GeluChain* gelu = nullptr);

  // ----- operator families: float rules (lower/f32/*.cc)
  // The geometry and bias of a convolution; its float kernel is made by conv_kernel
  // (f32_conv_from calls it), so that the 8-bit rule does not make it.
  bool conv_params(const ir::Node& n, ConvParams* p);
  void conv_kernel(ConvParams* p);
  bool f32_conv_from(const ir::Node& n, ConvParams& p);
  // The Add node that the float convolution `n` with output `out` can sum in, or -1.
  int residual_add(const ir::Node& n, const Value& out);
  // The node whose output is the HardSwish or SiLU of the float convolution `n`'s output, where
  // that is all that reads it (a HardSwish, or a HardSigmoid or Sigmoid and the product with its
  // input), or -1; `s` gets the activation and `absorbed` the nodes it takes in.
  int activation_after(const ir::Node& n, ConvKernelShape* s, std::vector<std::string>* absorbed);
  bool f32_conv(const ir::Node& n);
  bool f32_max_pool(const ir::Node& n);
  bool f32_average_pool(const ir::Node& n);
  bool f32_pool(const ir::Node& n, bool max);
  bool f32_global_pool(const ir::Node& n);
  bool f32_unary(const ir::Node& n);
  bool f32_binary(const ir::Node& n);
  bool f32_batchnorm(const ir::Node& n);
  bool f32_where(const ir::Node& n);
  // The geometry and bias of a fully connected layer; its float kernel is made by fc_kernel
  // (f32_gemm_from calls it), so that the 8-bit rule does not make it.
  bool fc_params(const ir::Node& n, bool matmul, FcParams* p, bool* host);
  void fc_kernel(FcParams* p);
  bool f32_gemm_from(const ir::Node& n, FcParams& p);
  // From node `last` (the product, or its bias Add) on: nodes that only reshape its bytes, a
  // per-column constant Mul (folded into `p`'s weights and bias) and a residual Add. When the
  // chain ends in such an Add, sets the Add's operand storage, the output's shape and layout,
  // moves `last` to the Add and lists the chain's nodes; otherwise changes nothing.
  bool residual_chain(FcParams& p, int* last, Value* out, int* skip_storage, std::vector<std::string>* absorbed,
                      std::vector<int>* inner);
  bool f32_host_matmul(const ir::Node& n);
  bool f32_gemm(const ir::Node& n);
  bool f32_matmul(const ir::Node& n);
  bool f32_flatten(const ir::Node& n);
  bool f32_reshape(const ir::Node& n);
  bool reshape_rule(const ir::Node& n, bool flatten);
  bool f32_reshape_to(const ir::Node& n, const std::vector<int64_t>& shape);
  bool f32_concat(const ir::Node& n);
  bool f32_identity(const ir::Node& n);
  bool f32_softmax(const ir::Node& n);
  bool f32_quantize(const ir::Node& n);
  bool f32_dequantize(const ir::Node& n);
  bool dequantize_constant(const ir::Node& n, int x, const QuantParams& qp);

  bool transpose_view(const ir::Node& n, const Value& x, View* v);
  // The inputs after the first of a Slice (-1 for an absent one).
  bool slice_inputs(const ir::Node& n, std::vector<int>* ids);
  bool slice_view(const ir::Node& n, const Value& x, const std::vector<int>& params, View* v);
  bool split_views(const ir::Node& n, const Value& x, std::vector<View>* views);
  void emit_view(const View& v, int in_storage, int out_storage, bool int8);
  // Joins chunks (storage, elements per outer index) along the stored axis into `out_storage`.
  void emit_concat(const std::vector<std::pair<int, size_t>>& chunks, int out_storage, size_t outer, size_t row,
                   size_t esize);
  bool pad_amounts(const ir::Node& n, const Value& x, std::vector<int64_t>* pads, float* value);
  bool emit_pad(const ir::Node& n, int x, const std::vector<int64_t>& pads, const void* value, bool int8, Value* out);
  int scalar_value(float v);  // a constant of one element
  bool f32_hard_sigmoid(const ir::Node& n);
  bool f32_hard_swish(const ir::Node& n);
  bool f32_math(const ir::Node& n);  // Tanh, Sqrt, Reciprocal, Erf, Exp, Neg, Abs, Pow
  bool f32_layer_norm(const ir::Node& n);
  // Layer normalisation of the rows of `row` elements of value `x` (gamma and beta: one value per
  // element of the row, or empty for 1 and 0) into `out`, whose shape the caller has set.
  bool emit_layer_norm(int x, size_t row, float eps, const std::vector<float>& gamma, const std::vector<float>& beta,
                       Value* out, const std::vector<std::string>& absorbed);
  // Chains of element-wise nodes the float engine runs as one pass (f32/math.cc, f32/reduce.cc).
  // Each looks at the chain that starts at `n`; when it matches, it lowers the whole chain and
  // sets `matched`. The GELU of the error function: Div(x, c) -> Erf -> Add(c) -> Mul(x) -> Mul(c).
  bool f32_gelu_chain(const ir::Node& n, bool* matched);
  // The nodes and constants of such a chain from its Div, node `div` reading value `x`.
  struct GeluChain {
    int erf = -1, plus = -1, times_x = -1, half = -1;
    float div = 1.0f, add = 1.0f, mul = 0.5f;
  };
  bool match_gelu(int div, GeluChain* c) const;
  // Layer normalisation written out: ReduceMean -> Sub -> Pow(2) -> ReduceMean -> Add(eps) -> Sqrt ->
  // Div, then optionally Mul(scale) and Add(bias), over the trailing axes.
  bool f32_layer_norm_chain(const ir::Node& n, bool* matched);
  // The node that alone reads the output of node `i` (no graph output), when it is a `op` without
  // a fused activation, or -1.
  int chain_reader(int i, const char* op) const;
  // Index of node `n` in the graph.
  int node_index(const ir::Node& n) const { return static_cast<int>(&n - graph_.nodes.data()); }
  // Marks node `i` as computed by the current step; its output is read only inside that step.
  void absorb(int i) { done_[i] = true; }
  // Values that a Transpose swapping their last two axes left in its input's order, for the one
  // MatMul that reads them as its second operand and packs them as they are (f32/movement.cc,
  // f32/matmul.cc).
  std::set<std::string> swapped_last_two;
  // Values that a Div by a constant left undivided, with that divisor, for the one MatMul that
  // reads them as its first operand and divides its products instead (f32/elementwise.cc,
  // f32/matmul.cc).
  std::map<std::string, float> undivided;
  bool f32_prelu(const ir::Node& n);
  bool reduce_axes(const ir::Node& n, const Value& x, std::vector<bool>* reduced, bool* keep);
  bool f32_reduce_mean(const ir::Node& n);
  bool resize_params(const ir::Node& n, const Value& x, ResizeParams* p);
  bool f32_resize(const ir::Node& n);
  void emit_nearest(const ResizeParams& p, const Value& x, int in_storage, int out_storage, bool int8);
  bool f32_conv_transpose(const ir::Node& n);
  bool f32_transpose(const ir::Node& n);
  bool f32_slice(const ir::Node& n);
  bool f32_gather(const ir::Node& n);
  // Gather of value `x` (row-major order; float, or int8 with `int8`) by the node's constant
  // indices into `out` (whose element type the caller has set).
  bool emit_gather(const ir::Node& n, int x, bool int8, Value* out);
  bool f32_expand(const ir::Node& n);
  bool f32_split(const ir::Node& n);
  bool f32_squeeze(const ir::Node& n);
  bool f32_pad(const ir::Node& n);
  bool f32_cast(const ir::Node& n);

  // ----- operator families: 8-bit rules (lower/s8/*.cc)
  bool s8_conv(const ir::Node& n);
  // A convolution of one group on the byte dot-product kernels (s8/dot.h): OHWI `kernel`, its
  // int32 `bias` and per-channel (or one) `wscale`, from `qin` into storage `os`.
  void add_dot_conv(const ConvParams& p, const Value& qin, const std::vector<int8_t>& kernel,
                    const std::vector<int32_t>& bias, const std::vector<float>& wscale, const QuantTarget& qt,
                    const Activation& act, int os);
  // A depthwise convolution (one channel per group) on the kernel of s8/depthwise.h, as above.
  void add_depthwise_conv(const ConvParams& p, const Value& qin, const std::vector<int8_t>& kernel,
                          const std::vector<int32_t>& bias, const std::vector<float>& wscale, const QuantTarget& qt,
                          const Activation& act, int os);
  bool s8_max_pool(const ir::Node& n);
  bool s8_global_pool(const ir::Node& n);
  bool s8_average_pool(const ir::Node& n);
  bool s8_clip(const ir::Node& n);
  bool s8_binary(const ir::Node& n);
  // Add, Sub, Mul, Div of the 8-bit value of `a` or `b` by a constant along its innermost stored
  // axes, or by a value (float or 8-bit) per row of them, into a QuantizeLinear: `lowered` when
  // it took the node (false otherwise, nothing added); false on an error.
  bool s8_rows(const ir::Node& n, int a, int b, bool* lowered);
  bool s8_gemm(const ir::Node& n);
  bool s8_matmul(const ir::Node& n);
  bool s8_gemm_or_matmul(const ir::Node& n, bool matmul);
  // An Add of a constant row (the bias an exporter writes after a MatMul) that goes, through a
  // DequantizeLinear with the parameters of the product's QuantizeLinear `qt`, from the product
  // of `shape` (last dim `n`) to a QuantizeLinear of its own: the nodes, the row and the second
  // quantisation, or false.
  struct BiasAfter {
    int dq = -1, add = -1;
    std::vector<float> row;
    QuantTarget qt;
  };
  bool s8_bias_after(const QuantTarget& qt, const std::vector<int64_t>& shape, BiasAfter* b);
  bool s8_table(const ir::Node& n);
  // A chain of element-wise steps from `head` on that are all functions of one 8-bit value, as
  // one table (s8/activation.cc): `lowered` when it took them.
  bool s8_chain(const ir::Node& head, bool* lowered);
  bool s8_refused(const ir::Node& n);
  bool s8_layer_norm(const ir::Node& n);  // s8/norm.cc
  // The mean over the trailing axes `reduced` of the ReduceMean `reduce` of the dequantised int8
  // value `q` (of its squares with `squares`), into the QuantizeLinear that alone reads it or as
  // floats; `absorbed`: the ReduceMean's index when the current node computes it as well, or -1.
  bool s8_row_mean(const ir::Node& reduce, int q, bool squares, const std::vector<bool>& reduced, bool keep,
                   int absorbed);
  bool s8_channel_table(const ir::Node& n);
  bool s8_transpose(const ir::Node& n);
  bool s8_reshape(const ir::Node& n);  // the channel shuffle in one pass, else f32_reshape
  bool s8_slice(const ir::Node& n);
  bool s8_gather(const ir::Node& n);
  bool s8_split(const ir::Node& n);
  bool s8_pad(const ir::Node& n);
  bool s8_resize(const ir::Node& n);
  bool s8_concat(const ir::Node& n);
  bool s8_reduce_mean(const ir::Node& n);
  bool s8_quantize(const ir::Node& n);
  bool s8_dequantize(const ir::Node& n);

 private:
  bool lower(int node_index);
  std::vector<int> lowering_order() const;
  bool lower_inputs();
  bool lower_outputs();
  bool fold(const ir::Node& n, bool* folded);
  // Reads the elements of a weight from its source (a failure fails the build once the current
  // operator is done).
  void load(Value* v);
  // Makes the floats of a weight dequantised later (Value::floats_later) from its integers.
  static void make_floats(Value* v);
  // Drops the elements of the weights (and constants computed from them) whose readers are all
  // lowered; the storage the steps read stays.
  void release_constants();

  ir::Graph& graph_;  // its large constants move into the lowered values
  bool dsp_;
  std::unique_ptr<Network> net_;
  std::vector<Value> values_;
  std::map<std::string, int> index_;
  // Constants whose elements are to be dropped once the nodes reading them are lowered.
  struct Held {
    int id;
    const std::vector<int>* readers;  // null: none
    bool output;                      // an output of the graph: kept
  };
  std::vector<Held> held_;
  std::vector<bool> done_;
  std::map<std::string, std::vector<int>> consumers_;
  const ir::Node* current_ = nullptr;  // the node being lowered, for the plan
  const std::string what_ = "build network";
  // Memory planning (plan_memory): the node during whose lowering each value was allocated, and
  // the number of steps once each node was lowered.
  bool plan_memory();
  static constexpr int kInputsNode = -1, kOutputsNode = -2;
  int current_index_ = kInputsNode;
  std::map<int, int> alloc_node_;
  std::vector<size_t> node_end_;
  size_t first_node_step_ = 0;
  std::string shape_error_;  // the first value whose shape holds no elements or too many
  std::string load_error_;   // why the first weight that could not be read was not
};

// The rules of each engine, by operator.
const std::map<std::string, Lowering::Rule>& f32_rules();
const std::map<std::string, Lowering::Rule>& s8_rules();

}  // namespace internal
}  // namespace zdl
