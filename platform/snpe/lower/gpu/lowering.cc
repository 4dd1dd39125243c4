// The GPU engine's bookkeeping: values, images, launches, the edges of the graph.

#include "lower/gpu/lowering.h"

#include <cmath>
#include <set>

#include "error.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

// Turns an operator graph into a GPU network, in one pass over its constants, inputs, nodes and
// outputs. values_ holds a Tensor per value and names_ maps a graph name to its index there, so a
// node can be lowered only after the nodes it reads. Each node is first offered to fold(), which
// evaluates it on the host; otherwise its rule in gpu_rules() launches kernels and defines its
// outputs. The shape helpers decide how many ONNX axes map onto the four of an image, with unused
// axes left at 1. Failures are recorded through fail() and passed up as false, -1 or null.
bool dims_of(const ir::Shape& s, ImageDims* d) {
  *d = ImageDims();
  switch (s.size()) {
    case 0:
      return true;
    case 1:
      d->c = s[0];
      return true;
    case 2:
      d->n = s[0], d->c = s[1];
      return true;
    case 3:
      d->n = s[0], d->c = s[1], d->h = s[2];
      return true;
    case 4:
      d->n = s[0], d->c = s[1], d->h = s[2], d->w = s[3];
      return true;
    default:
      return false;
  }
}

// Gives true for any rank, since the ranks dims_of refuses are handled here. [2, 3, 4, 5, 6]
// becomes N 2, C 3 * 4 = 12, H 5, W 6.
bool held_dims(const ir::Shape& s, ImageDims* d) {
  if (s.size() <= 4) return dims_of(s, d);
  int64_t c = 1;
  for (size_t i = 1; i + 2 < s.size(); ++i) c *= s[i];
  *d = ImageDims{s[0], c, s[s.size() - 2], s[s.size() - 1]};
  return true;
}

// With [2, 3, 4, 5] and a `joins` that holds only for 1, the result is [2, 12, 5] and `first` is
// [0, 1, 3].
ir::Shape merge_runs(const ir::Shape& shape, const std::function<bool(size_t)>& joins, std::vector<size_t>* first) {
  ir::Shape out;
  if (first) first->clear();
  for (size_t i = 0; i < shape.size(); ++i) {
    // The i > 0 test keeps joins() from getting an index below 0 and out.back() from being called
    // on an empty shape.
    if (i > 0 && joins(i - 1)) {
      out.back() *= shape[i];
      continue;
    }
    out.push_back(shape[i]);
    if (first) first->push_back(i);
  }
  return out;
}

// Works from the last axis back: [2, 3, 4] gives [12, 4, 1]. An empty shape gives no strides.
std::vector<int64_t> row_major_strides(const ir::Shape& shape) {
  std::vector<int64_t> s(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

// Take [2, 1, 3, 4] with strides [12, 12, 4, 1] and a broadcast view [0, 0, 4, 1]. The axis of
// size 1 goes; 3 can't join 2, because the second view has 0 where 4 * 3 = 12 is needed; 4 joins
// 3. What is left is [2, 12] with strides [12, 1] and [0, 1]. Each stride vector needs an entry
// per axis, and a shape of only 1s ends up empty.
void simplify_view(ir::Shape* shape, const std::vector<std::vector<int64_t>*>& strides) {
  ir::Shape out;
  std::vector<std::vector<int64_t>> kept(strides.size());
  for (size_t k = 0; k < shape->size(); ++k) {
    if ((*shape)[k] == 1) continue;
    // Axis k continues the last one kept when every view steps over it as one run.
    bool joins = !out.empty();
    for (size_t v = 0; v < strides.size() && joins; ++v) joins = kept[v].back() == (*strides[v])[k] * (*shape)[k];
    if (joins) {
      out.back() *= (*shape)[k];
      // One step along the merged axis is one step of its inner axis, so the inner stride replaces
      // the outer one.
      for (size_t v = 0; v < strides.size(); ++v) kept[v].back() = (*strides[v])[k];
      continue;
    }
    out.push_back((*shape)[k]);
    for (size_t v = 0; v < strides.size(); ++v) kept[v].push_back((*strides[v])[k]);
  }
  *shape = out;
  for (size_t v = 0; v < strides.size(); ++v) *strides[v] = kept[v];
}

void push_int8(std::vector<Arg>* args, const std::vector<int64_t>& v, int64_t pad) {
  // The subtraction is unsigned, so `v` must not exceed 8 values. [3, 4] with pad 1 becomes (1, 1,
  // 1, 1) and (1, 1, 3, 4).
  std::vector<int64_t> all(8 - v.size(), pad);
  all.insert(all.end(), v.begin(), v.end());
  args->push_back(int4_arg(ImageDims{all[0], all[1], all[2], all[3]}));
  args->push_back(int4_arg(ImageDims{all[4], all[5], all[6], all[7]}));
}

// [3, 4] to rank 4 gives [1, 1, 3, 4]; a shape already at or past `rank` comes back unchanged,
// never cut.
ir::Shape padded_to(const ir::Shape& shape, size_t rank) {
  ir::Shape out(rank > shape.size() ? rank - shape.size() : 0, 1);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// Operators that share a rule are told apart by the node the rule receives, as identity() does for
// Cast. An operator missing here still works where fold() can evaluate it; otherwise run() stops
// the build.
const std::map<std::string, GpuLowering::Rule>& gpu_rules() {
  static const std::map<std::string, GpuLowering::Rule> rules = {
      {"Conv", &GpuLowering::conv},
      {"Identity", &GpuLowering::identity},
      {"Cast", &GpuLowering::identity},
      {"MaxPool", &GpuLowering::max_pool},
      {"AveragePool", &GpuLowering::average_pool},
      {"GlobalAveragePool", &GpuLowering::global_average_pool},
      {"Relu", &GpuLowering::unary},
      {"Clip", &GpuLowering::unary},
      {"LeakyRelu", &GpuLowering::unary},
      {"Sigmoid", &GpuLowering::unary},
      {"Tanh", &GpuLowering::unary},
      {"HardSigmoid", &GpuLowering::unary},
      {"HardSwish", &GpuLowering::unary},
      {"Sqrt", &GpuLowering::unary},
      {"Reciprocal", &GpuLowering::unary},
      {"Erf", &GpuLowering::unary},
      {"Exp", &GpuLowering::unary},
      {"Neg", &GpuLowering::unary},
      {"Abs", &GpuLowering::unary},
      {"Pow", &GpuLowering::unary},
      {"LayerNormalization", &GpuLowering::layer_norm},
      {"Add", &GpuLowering::binary},
      {"Mul", &GpuLowering::binary},
      {"Sub", &GpuLowering::binary},
      {"Div", &GpuLowering::binary},
      {"Equal", &GpuLowering::binary},
      {"Less", &GpuLowering::binary},
      {"Greater", &GpuLowering::binary},
      {"LessOrEqual", &GpuLowering::binary},
      {"GreaterOrEqual", &GpuLowering::binary},
      {"PRelu", &GpuLowering::prelu},
      {"BatchNormalization", &GpuLowering::batchnorm},
      {"Pad", &GpuLowering::pad},
      {"ReduceMean", &GpuLowering::reduce_mean_any},
      {"Gemm", &GpuLowering::gemm},
      {"MatMul", &GpuLowering::matmul},
      {"Flatten", &GpuLowering::flatten},
      {"Reshape", &GpuLowering::reshape},
      {"Squeeze", &GpuLowering::squeeze},
      {"Unsqueeze", &GpuLowering::squeeze},
      {"Concat", &GpuLowering::concat},
      {"Softmax", &GpuLowering::softmax},
      {"Transpose", &GpuLowering::transpose},
      {"Slice", &GpuLowering::slice},
      {"Gather", &GpuLowering::gather_rule},
      {"Expand", &GpuLowering::expand},
      {"Where", &GpuLowering::where},
      {"Split", &GpuLowering::split},
      {"ConvTranspose", &GpuLowering::conv_transpose},
      {"Resize", &GpuLowering::resize},
      {"Upsample", &GpuLowering::resize},
      {"QuantizeLinear", &GpuLowering::quantize},
      {"DequantizeLinear", &GpuLowering::dequantize},
  };
  return rules;
}

// The graph is kept by reference, so it has to outlive this object.
GpuLowering::GpuLowering(ir::Graph& graph, const Device* device)
    : graph_(graph), net_(std::make_unique<GpuNetwork>(device)) {}

// Methods that return a value id must follow this call with `, -1`: its bool alone would convert
// to 0 or 1, which are possible ids.
bool GpuLowering::node_fail(const ir::Node& n, const std::string& reason) {
  return fail("build network", "node '" + n.label() + "' (" + n.op_type() + ") " + reason + " on the GPU");
}

// An index past the node's inputs and an unknown name fail alike, and `id` is then left unwritten.
bool GpuLowering::lookup(const ir::Node& n, int i, int* id) {
  auto it = i < n.input_size() ? names_.find(n.input(i)) : names_.end();
  if (it == names_.end()) return node_fail(n, "reads a value that is not known");
  *id = it->second;
  return true;
}

bool GpuLowering::fits(const ImageDims& d) const {
  const Device* dev = net_->device();
  return static_cast<size_t>(d.width()) <= dev->max_width && static_cast<size_t>(d.height()) <= dev->max_height;
}

ImageDims GpuLowering::fitted(const ir::Shape& shape) const {
  ImageDims held;
  held_dims(shape, &held);
  if (fits(held)) return held;
  ir::Shape s;
  // Axes of size 1 don't affect element order, so dropping them only shortens the search.
  for (int64_t v : shape)
    if (v != 1) s.push_back(v);
  // Cut points i <= j <= k split the axes into N = s[0, i), C = s[i, j), H = s[j, k), W = s[k, r).
  const size_t r = s.size();
  ImageDims best = held;
  // Negative means that no fitting split has been found yet.
  int64_t best_texels = -1;
  for (size_t i = 0; i <= r; ++i)
    for (size_t j = i; j <= r; ++j)
      for (size_t k = j; k <= r; ++k) {
        ImageDims d;
        for (size_t a = 0; a < r; ++a) {
          // Equal cut points leave an axis at 1: with s = [8, 100, 50], i = 1, j = 1 and k = 2 the
          // image is N 8, C 1, H 100, W 50.
          int64_t& to = a < i ? d.n : a < j ? d.c : a < k ? d.h : d.w;
          to *= s[a];
        }
        const int64_t texels = d.width() * d.height();
        // The strict comparison keeps the first split found among equals, so the choice is the
        // same on every build.
        if (fits(d) && (best_texels < 0 || texels < best_texels)) best = d, best_texels = texels;
      }
  // This may still be the layout that doesn't fit, so a caller can't take the result as proof of
  // fitting.
  return best;
}

// An alias has a new shape over the old image's dims, so this can be false even for an image that
// fits.
bool GpuLowering::held_as_shape(int id) const {
  ImageDims held;
  return held_dims(T(id).shape, &held) && T(id).dims == held && fits(held);
}

// The element type is not carried over: the new value has the default float type.
int GpuLowering::new_image_like(int id) {
  Tensor t;
  t.shape = T(id).shape;
  t.dims = T(id).dims;
  t.image = net_->add_image(t.dims);
  if (t.image < 0) return -1;
  // The value is added only once its image exists, so a failure leaves no id that points at
  // nothing.
  values_.push_back(std::move(t));
  return static_cast<int>(values_.size()) - 1;
}

int GpuLowering::new_image(const ir::Shape& shape, bool any_layout) {
  Tensor t;
  t.shape = shape;
  // A negative count is refused, but a count of 0 passes this test.
  if (!held_dims(shape, &t.dims) || ir::checked_count(shape) < 0) {
    fail("build network", "a value of shape " + ir::dims_text(shape) + " cannot be held on the GPU");
    return -1;
  }
  if (any_layout) t.dims = fitted(shape);
  t.image = net_->add_image(t.dims);
  if (t.image < 0) return -1;
  values_.push_back(std::move(t));
  return static_cast<int>(values_.size()) - 1;
}

bool GpuLowering::launch(const ir::Node& n, const char* kernel, std::vector<size_t> global, std::vector<Arg> args,
                         std::vector<size_t> local) {
  PlanStep what;
  what.node = n.label();
  what.op = n.op_type();
  what.merged = n.merged;
  return net_->add_launch(kernel, std::move(global), std::move(args), std::move(what), std::move(local));
}

// The caller must pass dims with the same number of elements, as nothing here checks it. A copy's
// shape is the four dims rather than the ONNX shape, so run() puts the original shape back with
// alias().
int GpuLowering::image_as(const ir::Node& n, int id, const ImageDims& dims) {
  const Tensor& t = T(id);
  if (t.is_const) return node_fail(n, "needs a computed operand, not a constant"), -1;
  if (t.dims == dims) return id;
  ir::Shape shape = {dims.n, dims.c, dims.h, dims.w};
  // For a shape of four axes held_dims returns the same four numbers, so the new image has exactly
  // the requested dims.
  const int out = new_image(shape);
  if (out < 0) return -1;
  const ImageDims from = T(id).dims;
  if (!launch(n, "reshape", texels(dims),
              {mem_arg(net_->image(T(id).image)), mem_arg(net_->image(T(out).image)), int4_arg(from), int4_arg(dims)}))
    return -1;
  return out;
}

int GpuLowering::computed(const ir::Node& n, int id) {
  // This reference outlives new_image() below because values_ is a deque; with a vector, adding a
  // value could invalidate it.
  Tensor& t = T(id);
  if (!t.is_const) return id;
  if (t.image_value >= 0) return t.image_value;
  if (ir::checked_count(t.shape) <= 0) return node_fail(n, "reads a constant without elements"), -1;
  const int out = new_image(t.shape);
  if (out < 0) return -1;
  const ImageDims d = T(out).dims;
  cl_mem weights = net_->add_constant(texel_order(T(id).data, d));
  if (!weights || !launch(n, "weights_to_image", texels(d), {mem_arg(weights), mem_arg(net_->image(T(out).image))}))
    return -1;
  // Later readers of the same constant share the image.
  T(id).image_value = out;
  return out;
}

bool GpuLowering::identity(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  // A missing `to` reads as 0, which isn't FLOAT, so it is refused too.
  if (n.op_type() == "Cast" && attr_int(n, "to", 0) != onnx::TensorProto::FLOAT)
    return node_fail(n, "to a type other than float is not supported");
  // No kernel runs: both names now share one value id. Code that changes a value through T()
  // therefore changes it for both names.
  define(n, x);
  return true;
}

// The result isn't defined here; the caller must define the id it gets back, which is `id` itself
// when the node has no fused range.
int GpuLowering::finish_activation(const ir::Node& n, int id) {
  if (!n.has_activation()) return id;
  const int out = new_image_like(id);
  if (out < 0) return -1;
  const ImageDims d = T(id).dims;
  if (!launch(n, "unary", texels(d), unary_args(id, out, 0, n.act_min, n.act_max), net_->row_groups(texels(d))))
    return -1;
  return out;
}

// The sizes are taken from `in` alone, which is why `out` must have the same dims. The order is
// the kernel's parameter order.
std::vector<Arg> GpuLowering::unary_args(int in, int out, int code, float p0, float p1) const {
  const ImageDims& d = T(in).dims;
  return {buffer_arg(*net_, T(in).image),
          pitch_arg(*net_, T(in).image),
          buffer_arg(*net_, T(out).image),
          pitch_arg(*net_, T(out).image),
          int_arg(d.w),
          int_arg(d.c),
          int_arg(d.height()),
          int_arg(code),
          float_arg(p0),
          float_arg(p1)};
}

// The return value reports only failure. True with `folded` false means that the node still needs
// its rule.
bool GpuLowering::fold(const ir::Node& n, bool* folded) {
  *folded = false;
  if (!passes::foldable(n.op_type())) return true;
  std::vector<ir::Constant> consts(n.input_size());
  std::vector<const ir::Constant*> in(n.input_size(), nullptr);
  for (int k = 0; k < n.input_size(); ++k) {
    // An omitted optional input keeps its null entry, so the later inputs stay at their own
    // positions.
    if (n.input(k).empty()) continue;
    auto it = names_.find(n.input(k));
    if (it == names_.end()) return true;  // the rule reports the missing value
    const Tensor& t = T(it->second);
    // The shape of any value is known at build; the elements only of constants.
    if (!t.is_const && !(n.op_type() == "Shape" && k == 0)) return true;
    consts[k].shape = t.shape;
    consts[k].type = t.type;
    if (t.is_const) consts[k].data = t.data;
    // `consts` has its full size from the start, so these pointers stay valid through the loop.
    in[k] = &consts[k];
  }
  // A Constant node has no inputs by nature; other nodes without inputs are left to their rules.
  if (n.op_type() != "Constant" && in.empty()) return true;
  std::vector<ir::Constant> out;
  std::string why;
  if (!passes::evaluate(n, opset(), in, &out, &why)) return node_fail(n, why);
  for (size_t j = 0; j < out.size() && static_cast<int>(j) < n.output_size(); ++j) {
    Tensor c;
    c.is_const = true;
    c.shape = out[j].shape;
    c.type = out[j].type;
    c.data = std::move(out[j].data);
    // For a rank past 4 the dims stay at their defaults. computed() doesn't depend on them: it
    // takes the dims of the image it creates from the shape.
    dims_of(c.shape, &c.dims);
    define(n, alias_const(std::move(c)), static_cast<int>(j));
  }
  *folded = true;
  return true;
}

namespace {

// The edge conversions' arguments: the float buffer, the buffer under the image of `t` and its
// row distance, the image's sizes and rows.
std::vector<Arg> edge_args(const GpuNetwork& net, cl_mem buffer, const Tensor& t) {
  // Buffer first, image second is the order for inputs; run() swaps the two for outputs and keeps
  // the rest.
  return {mem_arg(buffer),   buffer_arg(net, t.image), int_arg(t.dims.c),       int_arg(t.dims.h),
          int_arg(t.dims.w), pitch_arg(net, t.image),  int_arg(t.dims.height())};
}

}  // namespace

// Call it once: it moves the larger constants out of the graph and ends by giving away net_, which
// the other methods need.
std::unique_ptr<SNPE::SNPE> GpuLowering::run() {
  // Weights move out of the graph form (held once, not twice, during the build); the small
  // constants stay, for the passes' readers of bounds.
  for (auto& c : graph_.constants) {
    Tensor t;
    t.shape = c.second.shape;
    t.is_const = true;
    if (c.second.data.size() > ir::kKeptConstant) {
      t.data = std::move(c.second.data);
    } else {
      t.data = c.second.data;
    }
    t.type = c.second.type;
    dims_of(t.shape, &t.dims);
    values_.push_back(std::move(t));
    names_[c.first] = static_cast<int>(values_.size()) - 1;
  }
  // The inputs' conversions run first, the last input first.
  std::vector<int> input_ids(graph_.inputs.size());
  // All inputs are registered in graph order before any conversion is launched, so the reversed
  // launch order below doesn't change the order in which the network lists them.
  for (size_t i = 0; i < graph_.inputs.size(); ++i) {
    const ir::Input& in = graph_.inputs[i];
    // Inputs arrive as floats; an integer input (the quantised form's) holds its integers as floats.
    const bool integer = in.type == onnx::TensorProto::UINT8 || in.type == onnx::TensorProto::INT8;
    if (in.type != onnx::TensorProto::FLOAT && !integer)
      return fail("build network", "input '" + in.name + "' is neither float nor 8-bit"), nullptr;
    const int id = new_image(in.shape);
    if (id < 0) return nullptr;
    // new_image() leaves the type at float, so an 8-bit input's type has to be set afterwards.
    T(id).type = in.type;
    names_[in.name] = input_ids[i] = id;
    net_->add_input(in.name, in.shape);
  }
  // The decrement sits in the test because i is unsigned; two inputs give 1, then 0.
  for (size_t i = graph_.inputs.size(); i-- > 0;) {
    const Tensor& t = T(input_ids[i]);
    // The host side is plain floats, not the image's half floats: [1, 3, 224, 224] has 150528
    // elements and takes 602112 bytes.
    const size_t bytes = static_cast<size_t>(ir::checked_count(t.shape)) * sizeof(float);
    cl_mem buffer = net_->add_float_buffer(bytes);
    if (!buffer) return nullptr;
    net_->set_input(i, buffer, bytes);
    PlanStep what;
    what.node = "";
    what.op = "input";
    if (!net_->add_launch("zero_pad_image_float", texels(t.dims), edge_args(*net_, buffer, t), std::move(what),
                          net_->row_groups(texels(t.dims))))
      return nullptr;
  }
  // Nodes must come after the producers of their inputs, since a name is known only once its
  // producer has been handled.
  for (const ir::Node& n : graph_.nodes) {
    // Nodes over constants and shapes (a Shape of a computed value, and what is made of it) are
    // evaluated here, as the constant folder would have.
    bool folded;
    if (!fold(n, &folded)) return nullptr;
    if (folded) continue;
    const auto& rules = gpu_rules();
    auto it = rules.find(n.op_type());
    if (it == rules.end()) {
      fail("build network", "operator " + n.op_type() + " (node '" + n.label() + "') is not supported on the GPU");
      return nullptr;
    }
    // The spatial operators' kernels (and a 4D Pad's) read their input as N, C, H, W: one held in a layout of its
    // own (larger than the device's images) is copied into those dims first, which fails with the
    // image's size when they do not fit.
    static const std::set<std::string> kSpatial = {
        "Conv", "ConvTranspose", "MaxPool", "AveragePool", "GlobalAveragePool", "Resize", "Upsample", "Pad"};
    if (kSpatial.count(n.op_type()) && has_input(n, 0)) {
      auto in = names_.find(n.input(0));
      // Constants are passed over because they have no image to copy; the rule deals with them.
      if (in != names_.end() && !T(in->second).is_const && !held_as_shape(in->second)) {
        ImageDims held;
        held_dims(T(in->second).shape, &held);
        const int copy = image_as(n, in->second, held);
        if (copy < 0) return nullptr;
        // The name is rebound to the copy, so later readers of this name find it ready and don't
        // copy again. Other names for the old value keep the old layout.
        in->second = alias(copy, T(in->second).shape);
      }
    }
    // The rule must define the node's outputs itself. One left undefined shows up only when a
    // later node or the output loop looks for it.
    if (!(this->*(it->second))(n)) return nullptr;
  }
  for (size_t j = 0; j < graph_.outputs.size(); ++j) {
    const std::string& name = graph_.outputs[j];
    auto it = names_.find(name);
    if (it == names_.end()) return fail("build network", "output '" + name + "' is not computed"), nullptr;
    // An output known at build (a Shape, say) is uploaded and leaves like any other.
    ir::Node producer;
    producer.node_name = name;
    producer.op = "output";
    const int id = computed(producer, it->second);
    if (id < 0) return nullptr;
    const Tensor& t = T(id);
    // The size comes from the ONNX shape while the kernel walks the image's dims; they agree
    // because an alias keeps the number of elements.
    const size_t bytes = static_cast<size_t>(ir::checked_count(t.shape)) * sizeof(float);
    cl_mem buffer = net_->add_float_buffer(bytes);
    if (!buffer) return nullptr;
    net_->add_output(name, t.shape);
    net_->set_output(j, buffer, bytes);
    PlanStep what;
    what.op = "output";
    std::vector<Arg> args = edge_args(*net_, buffer, t);
    std::swap(args[0], args[1]);  // from the image to the buffer
    if (!net_->add_launch("image2d_to_buffer_float", texels(t.dims), std::move(args), std::move(what),
                          net_->row_groups(texels(t.dims))))
      return nullptr;
  }
  // Comes after the last launch, so that the network is complete when it is finished.
  net_->finish();
  // The explicit move is needed because net_ is a member; it leaves this object without a network.
  return std::move(net_);
}

// Don't lower the same graph a second time: once run() has started, its larger constants are gone,
// even if the build then fails.
std::unique_ptr<SNPE::SNPE> lower_gpu(ir::Graph& graph) {
  std::string why;
  const Device* d = device(&why);
  if (!d) return fail("build network", "the GPU cannot be used: " + why), nullptr;
  GpuLowering lowering(graph, d);
  return lowering.run();
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
