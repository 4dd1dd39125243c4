// Lowering an ONNX graph to a plan of XNNPACK operators and a few host kernels, and running it.
//
// Values keep their ONNX (logical) shape; rank-4 values that feed or come from spatial operators
// are stored channel-last (NHWC), everything else row-major as in ONNX. A flattened channel-last
// value keeps its height-width-channel order and is only accepted by a fully connected layer,
// whose weights are permuted to match. Inputs and outputs are converted at the edge.
//
// The float engine runs every operator in float32; QuantizeLinear and DequantizeLinear become
// exact float emulations. The 8-bit engine keeps a value in int8 from its QuantizeLinear on:
// an operator whose inputs are all dequantised values and whose output (after Relu/Clip) goes
// only to a QuantizeLinear runs as one XNNPACK 8-bit operator; any other operator runs in float
// between conversions.

#include "network.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/check.h"
#include "container.h"
#include "error.h"

namespace zdl {
namespace internal {
namespace {

using DlSystem::IBufferAttributes;
using DlSystem::Optional;
using DlSystem::StringList;
using DlSystem::TensorShape;
using DlSystem::UserBufferEncoding;
using DlSystem::UserBufferEncodingFloat;
using DlSystem::UserBufferMap;

// The layout describes the order in memory, while `shape` stays in ONNX order. An NHWC value of
// shape [1, 3, 4, 5] still has its channel count in shape[1], though its memory runs 1, 4, 5, 3
// from the outermost dimension in. Code that walks memory must go through stored_dims or
// operand_dims, not `shape`.
enum class Layout { PLAIN, NHWC, FLAT_HWC };
enum class Elem { F32, S8 };

// One value of the graph as lowered.
struct Tensor {
  std::vector<int64_t> shape;  // ONNX dims
  Layout layout = Layout::PLAIN;
  // The two dims of a flattened value no longer tell how its features are ordered, so the source's
  // channels, height and width are kept for lower_gemm to permute the weights and for
  // lower_outputs to restore the ONNX order.
  int64_t c = 0, h = 0, w = 0;  // FLAT_HWC: the channel-last value it was flattened from
  Elem elem = Elem::F32;
  float scale = 1.0f;  // S8: real = (q - zero_point) * scale
  int zero_point = 0;
  // Shifting both the stored value and the zero point by 128 leaves their difference, and so the
  // real value, unchanged: uint8 200 with zero point 128 is held as 72 with zero point 0.
  bool from_u8 = false;  // S8 stands for uint8 (stored value = u8 - 128)
  // An index into the network's storages, not a pointer. Several values may carry the same index,
  // as after a reshape. For a constant it is filled in by const_storage, for a dequantised value
  // by as_float, in both cases on first use.
  int storage = -1;      // -1: not materialised yet
  // Constants: float values in ONNX layout, and the integer type they were declared with.
  bool is_const = false;
  std::vector<float> data;
  int32_t const_type = onnx::TensorProto::FLOAT;
  // Dequantised values: the int8 value this float is (materialised on demand), or for a
  // dequantised integer constant, its integers, scales and zero points along `q_axis`.
  int deq_of = -1;
  // Set by lower_dequantize together with the four fields below. `data` already holds the real
  // values then, so float operators need none of them; the 8-bit convolution and fully connected
  // paths read the integers instead.
  bool const_q = false;
  std::vector<int32_t> q_ints;
  std::vector<float> q_scales;
  std::vector<int> q_zps;
  int q_axis = 0;
};

// A scalar has an empty shape and yields 1; any zero dimension yields 0.
int64_t numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string dims_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Gives `to` the shape and layout of `from`.
void copy_geometry(const Tensor& from, Tensor* to) {
  to->shape = from.shape;
  to->layout = from.layout;
  to->c = from.c, to->h = from.h, to->w = from.w;
}

// A value with the shape and layout of `t` and nothing else (float, not stored yet).
Tensor shaped_like(const Tensor& t) {
  // Starting from a fresh value rather than a copy matters: it leaves storage and deq_of at -1 and
  // is_const false, so the result cannot be taken for the source's memory or its integers.
  Tensor s;
  copy_geometry(t, &s);
  return s;
}

// `t` as an int8 value of (scale, zero point); `u8` when it stands for uint8.
Tensor as_s8(Tensor t, float scale, int zero_point, bool u8) {
  t.elem = Elem::S8;
  t.scale = scale;
  t.zero_point = zero_point;
  t.from_u8 = u8;
  return t;
}

// `shape` with leading 1s up to `rank` (numpy broadcasting).
std::vector<int64_t> padded_shape(const std::vector<int64_t>& shape, size_t rank) {
  // The rank must be at least the shape's own, since the difference is unsigned. [3, 1] padded to
  // rank 4 becomes [1, 1, 3, 1].
  std::vector<int64_t> full(rank - shape.size(), 1);
  full.insert(full.end(), shape.begin(), shape.end());
  return full;
}

// Dims of the operand `t` of a broadcasting operator whose output has `rank` dims, as the
// operator reads it: leading 1s added, channel-last order when the output is.
std::vector<size_t> operand_dims(const Tensor& t, size_t rank, bool nhwc) {
  const std::vector<int64_t> full = padded_shape(t.shape, rank);
  std::vector<size_t> d(full.begin(), full.end());
  // Needs rank 4. A per-channel operand [8, 1, 1] is first padded to [1, 8, 1, 1] and then read as
  // [1, 1, 1, 8], which lines its 8 values up with the innermost channel dimension.
  if (nhwc) d = {d[0], d[2], d[3], d[1]};
  return d;
}

// Stored dims of a tensor, outermost first.
std::vector<size_t> stored_dims(const Tensor& t) {
  std::vector<size_t> d(t.shape.begin(), t.shape.end());
  if (t.layout == Layout::NHWC) d = {d[0], d[2], d[3], d[1]};
  return d;
}

// True when the channel-last storage of `t` has the same element order as its ONNX layout.
bool order_is_plain(const Tensor& t) {
  // With one channel, or with one pixel, moving the channel dimension does not move any element:
  // [2, 8, 1, 1] lists the same 8 values per image either way. Many rules use this test to let a
  // channel-last value into code that knows ONNX order, without a conversion step.
  if (t.layout == Layout::NHWC) return t.shape[1] == 1 || t.shape[2] * t.shape[3] == 1;
  if (t.layout == Layout::FLAT_HWC) return t.c == 1 || t.h * t.w == 1;
  return true;
}

// Permutes NCHW data into NHWC.
template <typename T>
void nchw_to_nhwc(const T* in, T* out, size_t n, size_t c, size_t hw) {
  // `hw` is height times width, since the order among pixels is the same on both sides. With c = 3
  // and hw = 4, channel 1 of pixel 2 moves from index 6 to index 7. The two buffers must not
  // overlap.
  for (size_t b = 0; b < n; ++b) {
    const T* src = in + b * c * hw;
    T* dst = out + b * c * hw;
    for (size_t ch = 0; ch < c; ++ch)
      for (size_t p = 0; p < hw; ++p) dst[p * c + ch] = src[ch * hw + p];
  }
}

// The inverse of nchw_to_nhwc: with c = 3 and hw = 4, index 7 goes back to index 6. lower_outputs
// uses it to hand results to the caller in ONNX order.
template <typename T>
void nhwc_to_nchw(const T* in, T* out, size_t n, size_t c, size_t hw) {
  for (size_t b = 0; b < n; ++b) {
    const T* src = in + b * c * hw;
    T* dst = out + b * c * hw;
    for (size_t p = 0; p < hw; ++p)
      for (size_t ch = 0; ch < c; ++ch) dst[ch * hw + p] = src[p * c + ch];
  }
}

class BufferAttributes : public IBufferAttributes {
 public:
  explicit BufferAttributes(TensorShape dims) : dims_(std::move(dims)) {}
  const TensorShape& getDims() const override { return dims_; }
  const UserBufferEncoding& getEncoding() const override { return encoding_; }

 private:
  TensorShape dims_;
  UserBufferEncodingFloat encoding_;
};

struct Storage {
  std::vector<uint8_t> bytes;  // arena memory (with XNNPACK's read-ahead padding)
  // User memory can differ from one execute to the next, so a storage names a slot here and
  // Network::addr looks up the slot's current pointer. `bytes` is then ignored.
  int ext = -1;                // >= 0: the user buffer of external slot `ext` instead
  // lower_outputs reads this to tell a value that some step fills from a constant, whose bytes
  // were written at build time and would not reach a caller's buffer without a copy.
  bool written = false;        // produced by a step (not a constant)
};

// A step has either an operator with its setup or a host function, not both; execute tells them
// apart by whether `host` is set.
struct Step {
  xnn_operator_t op = nullptr;
  std::function<xnn_status()> setup;  // binds `op` to the current addresses
  std::function<void()> host;         // a host kernel instead of an operator
};

struct Port {
  std::string name;
  std::vector<int64_t> shape;
  // Held by pointer so that the address given out by getInputOutputBufferAttributes stays the same
  // when the vector of ports grows and moves its elements.
  std::unique_ptr<BufferAttributes> attributes;
};

// Lowering fills the network with storages, ports and steps, calls finish once, and hands it over;
// from then on execute binds the user buffers, sets the operators up where needed and runs the
// steps in the order they were added. That order is the data flow: nothing else records which step
// needs which.
class Network : public SNPE::SNPE {
 public:
  explicit Network(int threads) {
    // With one thread the pool stays null, which makes XNNPACK and parallel() do their work on the
    // calling thread.
    if (threads > 1) pool_ = pthreadpool_create(static_cast<size_t>(threads));
  }
  ~Network() override {
    // The network owns the operators its steps hold; the setup closures keep plain copies of the
    // handles and do not release them.
    for (auto& s : steps_)
      if (s.op) xnn_delete_operator(s.op);
    if (pool_) pthreadpool_destroy(pool_);
  }

  Optional<StringList> getInputTensorNames() const override { return names(inputs_); }
  Optional<StringList> getOutputTensorNames() const override { return names(outputs_); }
  Optional<TensorShape> getInputDimensions(const char* name) const override {
    const Port* p = find(inputs_, name);
    if (!p)
      return fail("get input dimensions", std::string("no input named '") + (name ? name : "") + "'"),
             Optional<TensorShape>();
    return p->attributes->getDims();
  }
  Optional<TensorShape> getInputDimensions() const override { return inputs_[0].attributes->getDims(); }
  Optional<const IBufferAttributes*> getInputOutputBufferAttributes(const char* name) const override {
    // Inputs are searched first, so a name that is both an input and an output is answered with
    // the input's attributes.
    const Port* p = find(inputs_, name);
    if (!p) p = find(outputs_, name);
    if (!p) {
      fail("get buffer attributes", std::string("no tensor named '") + (name ? name : "") + "'");
      return Optional<const IBufferAttributes*>();
    }
    return static_cast<const IBufferAttributes*>(p->attributes.get());
  }

  bool execute(const UserBufferMap& input, const UserBufferMap& output) override;

  // Building.
  pthreadpool_t pool() const { return pool_; }
  int new_storage(size_t bytes) {
    storages_.emplace_back();
    // The extra bytes let XNNPACK kernels read a little past the last element. The returned id
    // stays valid as storages are added, but a reference from storage() does not, because the
    // vector may move. External storages are made with size 0 and given a slot afterwards.
    storages_.back().bytes.assign(bytes + XNN_EXTRA_BYTES, 0);
    return static_cast<int>(storages_.size()) - 1;
  }
  Storage& storage(int id) { return storages_[id]; }
  void* addr(int id) {
    const Storage& s = storages_[id];
    // Resolved anew on each call. Steps therefore capture ids and ask for the address when they
    // are set up or run; a pointer saved at build time would miss a change of user buffer or a
    // storage redirected by lower_outputs.
    return s.ext >= 0 ? ext_[s.ext] : const_cast<uint8_t*>(s.bytes.data());
  }
  // Runs fn(0) .. fn(n - 1) on the network's threads.
  void parallel(size_t n, const std::function<void(size_t)>& fn) {
    if (!pool_) {
      for (size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    // pthreadpool takes a plain function and one pointer, so the address of `fn` is passed through
    // and cast back. That is valid because the call returns after the last index is done, while
    // `fn` still exists. Calls for different indexes may run at once, so they must write to
    // separate memory.
    pthreadpool_parallelize_1d(
        pool_, [](void* f, size_t i) { (*static_cast<const std::function<void(size_t)>*>(f))(i); },
        const_cast<std::function<void(size_t)>*>(&fn), n, 0);
  }
  float* F(int id) { return static_cast<float*>(addr(id)); }
  int8_t* Q(int id) { return static_cast<int8_t*>(addr(id)); }
  void add_step(Step step) { steps_.push_back(std::move(step)); }
  void add_input(const std::string& name, const std::vector<int64_t>& shape) { add_port(&inputs_, name, shape); }
  void add_output(const std::string& name, const std::vector<int64_t>& shape) { add_port(&outputs_, name, shape); }
  int input_slot(size_t i) const { return static_cast<int>(i); }
  // Slots number the inputs first and the outputs after them, so this is right only once all
  // inputs have been added. With two inputs the first output has slot 2.
  int output_slot(size_t j) const { return static_cast<int>(inputs_.size() + j); }
  void finish() {
    // Sizes the slot tables, so it has to come after the last add_input and add_output and before
    // execute.
    ext_.assign(inputs_.size() + outputs_.size(), nullptr);
    bound_ = ext_;
  }
  bool is_ext_storage(int id) const { return storages_[id].ext >= 0; }

 private:
  static Optional<StringList> names(const std::vector<Port>& ports) {
    StringList list;
    for (const auto& p : ports) list.append(p.name.c_str());
    return list;
  }
  static const Port* find(const std::vector<Port>& ports, const char* name) {
    if (!name) return nullptr;
    for (const auto& p : ports)
      if (p.name == name) return &p;
    return nullptr;
  }
  static void add_port(std::vector<Port>* ports, const std::string& name, const std::vector<int64_t>& shape) {
    Port p;
    p.name = name;
    p.shape = shape;
    std::vector<size_t> dims(shape.begin(), shape.end());
    p.attributes = std::make_unique<BufferAttributes>(TensorShape(dims));
    ports->push_back(std::move(p));
  }
  bool bind(const UserBufferMap& map, const std::vector<Port>& ports, int first_slot, const char* kind);

  pthreadpool_t pool_ = nullptr;
  std::vector<Port> inputs_, outputs_;
  std::vector<Storage> storages_;
  std::vector<Step> steps_;
  std::vector<void*> ext_;    // current user memory of each external slot
  std::vector<void*> bound_;  // the memory the operators were last set up with
  bool set_up_ = false;
};

// Checks and records one group of ports. A failure part of the way through leaves earlier slots
// already overwritten, which is why execute keeps a copy of the table to go back to.
bool Network::bind(const UserBufferMap& map, const std::vector<Port>& ports, int first_slot, const char* kind) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    DlSystem::IUserBuffer* b = map.getUserBuffer(p.name.c_str());
    const std::string what = "execute network";
    if (!b) return fail(what, std::string("no user buffer bound to ") + kind + " '" + p.name + "'");
    if (b->getEncoding().getElementType() != UserBufferEncoding::ElementType_t::FLOAT) {
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' is not float");
    }
    // The size must match exactly, not just suffice: a [1, 3, 2, 2] tensor needs a buffer of 12 *
    // 4 = 48 bytes.
    const size_t need = static_cast<size_t>(numel(p.shape)) * sizeof(float);
    if (b->getSize() != need) {
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' holds " +
                            std::to_string(b->getSize()) + " bytes, the tensor " + dims_text(p.shape) + " needs " +
                            std::to_string(need));
    }
    if (!b->getBuffer())
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' has no memory");
    ext_[first_slot + i] = b->getBuffer();
  }
  return true;
}

bool Network::execute(const UserBufferMap& input, const UserBufferMap& output) {
  const std::vector<void*> before = ext_;
  if (!bind(input, inputs_, 0, "input") || !bind(output, outputs_, static_cast<int>(inputs_.size()), "output")) {
    ext_ = before;
    return false;
  }
  // Operators read only the network's own memory (inputs are converted into it first), but may
  // write straight into an output buffer: bind them again when one of those moves.
  const bool moved = !std::equal(ext_.begin() + inputs_.size(), ext_.end(), bound_.begin() + inputs_.size());
  // Setup costs time and depends on addresses alone, so it is skipped when the operators are
  // already set up and no output buffer moved. Moved inputs do not count, because the first steps
  // copy them into network memory through addr at run time.
  for (auto& s : steps_) {
    if (!s.op || (set_up_ && !moved)) continue;
    const xnn_status status = s.setup();
    if (status != xnn_status_success) {
      return fail("execute network", "operator setup refused (XNNPACK status " + std::to_string(status) + ")");
    }
  }
  // Recorded after the loop, so a refused setup in the first execute leaves set_up_ false and the
  // next call sets the operators up again.
  set_up_ = true;
  bound_ = ext_;
  for (auto& s : steps_) {
    if (s.host) {
      // Host functions resolve their addresses while running, so they need no setup when a buffer
      // moves.
      s.host();
    } else if (xnn_run_operator(s.op, pool_) != xnn_status_success) {
      return fail("execute network", "an operator failed to run");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lowering.

struct Activation {
  // The default is an unbounded range, which clamps nothing. Fused Relu and Clip nodes narrow it
  // by intersection.
  float min = -INFINITY, max = INFINITY;
};

// Parameters of a QuantizeLinear/DequantizeLinear node: one scale and zero point, or one per
// element along `axis` of its data; `type` is the integer type of the zero point.
struct QuantParams {
  // `scales` and `zps` have the same length once quant_params succeeds. The zero points here are
  // in the node's own type; the shift by 128 for uint8 happens where they are turned into int8
  // terms.
  std::vector<float> scales;
  std::vector<int> zps;
  int axis = 0;
  int32_t type = onnx::TensorProto::UINT8;
};

// The QuantizeLinear an 8-bit operator writes for, and its parameters in int8 terms.
struct QuantTarget {
  // quantize_target fills this in, and define_quantized uses the index to mark the node done and
  // find the output name to define.
  int node = -1;
  float scale = 1.0f;
  int zero_point = 0;
  bool u8 = false;  // the node quantises to uint8
};

// Whether the 8-bit convolution, fully connected and average pooling kernels take `scale`
// (input scale times weight scale over output scale) as their requantisation.
bool requantisable(double scale) {
  // The range is 2^-32 up to, but not including, 256. Scales 0.02 and 0.005 with an output scale
  // of 0.1 give 0.001, well inside. A NaN fails both comparisons and is refused.
  return scale >= 1.0 / 4294967296.0 && scale < 256.0;
}

// A float bias as the int32 of `scale` (input scale times weight scale) it rounds to, when it fits.
bool quantise_bias(float bias, double scale, int32_t* q) {
  // Accumulated products of input and weight count in units of `scale`, so the bias must too: 0.5
  // at a scale of 0.0001 becomes 5000.
  const double v = std::nearbyint(bias / scale);
  // The comparison is written inverted so that NaN and infinity fail as well. The caller then
  // drops the integer form rather than wrapping the bias.
  if (!(std::fabs(v) < 2147483647.0)) return false;
  *q = static_cast<int32_t>(v);
  return true;
}

// An activation bound `v` as an int8 value of `target`, saturated.
int8_t qclamp(float v, const QuantTarget& target) {
  // An absent bound becomes the end of the int8 range, before any arithmetic is done on an
  // infinity.
  if (std::isinf(v)) return v < 0 ? -128 : 127;
  // Clamping happens in double before the cast, so a bound far outside the range saturates. With
  // scale 0.05 and zero point -128, a bound of 6 gives 120 - 128 = -8, and a bound of 0 gives
  // -128, the zero point itself.
  return static_cast<int8_t>(
      std::max(-128.0, std::min(127.0, static_cast<double>(std::nearbyint(v / target.scale)) + target.zero_point)));
}

// Walks the nodes once in graph order and turns each into steps of the network. Values are looked
// up by name in index_, nodes absorbed by an earlier operator are flagged in done_, and the rules
// either define their result and return true or leave an error text and return false, which ends
// the build.
class Lowering {
 public:
  Lowering(const onnx::ModelProto& model, const BuildOptions& options)
      : graph_(model.graph()),
        dsp_(options.runtime == DlSystem::Runtime_t::DSP_FIXED8_TF),
        net_(std::make_unique<Network>(options.threads)) {
    // Only the default ONNX domain counts. The number decides where Clip finds its bounds and what
    // axis means to Softmax.
    for (const auto& op : model.opset_import())
      if (op.domain().empty() || op.domain() == "ai.onnx") opset_ = static_cast<int>(op.version());
  }

  std::unique_ptr<SNPE::SNPE> run();

 private:
  // Graph bookkeeping.
  // Appends `t` as a value without a name; returns its id.
  int add_tensor(Tensor t) {
    // Appending can move the whole vector, so a reference obtained from T() must not be used after
    // this call. Code that needs fields of an older value later copies them first or asks T()
    // again by id.
    tensors_.push_back(std::move(t));
    return static_cast<int>(tensors_.size()) - 1;
  }
  bool define(const std::string& name, Tensor t) {
    // An empty name is ONNX's way of leaving out an optional output, so there is nothing to
    // record.
    if (name.empty()) return true;
    if (index_.count(name)) return fail(what_, "value '" + name + "' is produced twice");
    index_[name] = add_tensor(std::move(t));
    return true;
  }
  void mark_done(const std::vector<int>& nodes) {
    for (int f : nodes) done_[f] = true;
  }
  // Defines `name` as the result of an operator into which the nodes `fused` were folded.
  bool define_fused(const std::string& name, const std::vector<int>& fused, Tensor t) {
    mark_done(fused);
    return define(name, std::move(t));
  }
  // Defines the output of the QuantizeLinear `target` as the int8 result `t` of an operator that
  // absorbs it, into which the nodes `fused` were folded as well.
  bool define_quantized(const QuantTarget& target, const std::vector<int>& fused, Tensor t) {
    mark_done(fused);
    done_[target.node] = true;
    // The result takes the name of the QuantizeLinear's output, not of the operator's own. The
    // name in between is never defined, which is fine because quantize_target made sure that
    // nothing else reads it.
    return define(graph_.node(target.node).output(0), std::move(t));
  }
  bool lookup(const onnx::NodeProto& n, int i, int* out) {
    if (i >= n.input_size() || n.input(i).empty()) return node_fail(n, "input " + std::to_string(i) + " is missing");
    auto it = index_.find(n.input(i));
    // Relies on the nodes being listed in order of dependency, as ONNX demands; a value produced
    // further down counts as missing.
    if (it == index_.end()) return node_fail(n, "reads '" + n.input(i) + "', which no earlier node produces");
    *out = it->second;
    return true;
  }
  bool has_input(const onnx::NodeProto& n, int i) const { return i < n.input_size() && !n.input(i).empty(); }
  Tensor& T(int id) { return tensors_[id]; }
  bool node_fail(const onnx::NodeProto& n, const std::string& reason) {
    const std::string name = !n.name().empty() ? n.name() : n.output_size() ? n.output(0) : std::string();
    return fail(what_, "node '" + name + "' (" + n.op_type() + ") " + reason);
  }

  // Attributes.
  const onnx::AttributeProto* attr(const onnx::NodeProto& n, const char* name) const {
    for (const auto& a : n.attribute())
      if (a.name() == name) return &a;
    return nullptr;
  }
  int64_t attr_int(const onnx::NodeProto& n, const char* name, int64_t def) const {
    const auto* a = attr(n, name);
    return a ? a->i() : def;
  }
  float attr_float(const onnx::NodeProto& n, const char* name, float def) const {
    const auto* a = attr(n, name);
    return a ? a->f() : def;
  }
  std::vector<int64_t> attr_ints(const onnx::NodeProto& n, const char* name) const {
    const auto* a = attr(n, name);
    return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : std::vector<int64_t>();
  }
  std::string attr_string(const onnx::NodeProto& n, const char* name, const char* def) const {
    const auto* a = attr(n, name);
    return a ? a->s() : def;
  }

  // Storage and steps.
  size_t elem_size(const Tensor& t) const { return t.elem == Elem::S8 ? 1 : 4; }
  // Memory for a value. Past the network's memory limit nothing more is allocated and the build
  // fails once the current operator is done.
  int alloc(Tensor* t) {
    // Shape and element type must be final before this call, as they decide the size: [1, 64, 56,
    // 56] takes 802816 bytes as float and 200704 as int8.
    const size_t bytes = static_cast<size_t>(numel(t->shape)) * elem_size(*t);
    arena_bytes_ += bytes;
    // Passing the limit still yields a valid id with no payload, so the current rule can finish
    // without testing for it; the steps it adds are not run, since run() then gives up the
    // network.
    t->storage = net_->new_storage(arena_bytes_ > kMaxArenaBytes ? 0 : bytes);
    net_->storage(t->storage).written = true;
    return t->storage;
  }
  // False with the last-error text once the values allocated so far pass the memory limit.
  bool within_memory_limit() const {
    if (arena_bytes_ <= kMaxArenaBytes) return true;
    return fail(what_, "the network needs more than " + std::to_string(kMaxArenaBytes >> 20) + " MiB for its values");
  }
  bool add_op(const onnx::NodeProto& n, xnn_status created, xnn_operator_t op, std::function<xnn_status()> setup) {
    if (created != xnn_status_success) {
      return node_fail(n, "is refused by the CPU kernels (status " + std::to_string(created) + ")");
    }
    // From here the network owns the operator. A refused creation adds no step.
    add_step(op, std::move(setup));
    return true;
  }
  // An 8-bit operator, when the kernels accept its parameters; false (nothing added) sends the
  // caller to its float form.
  bool add_q8_op(xnn_status created, xnn_operator_t op, std::function<xnn_status()> setup) {
    if (created != xnn_status_success) return false;
    add_step(op, std::move(setup));
    return true;
  }
  // An element-wise float operator from `count` floats of storage `in` to storage `out`.
  using EltwiseSetup = xnn_status (*)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t);
  bool add_eltwise_op(const onnx::NodeProto& n, xnn_status created, xnn_operator_t op, EltwiseSetup bind, int in,
                      int out, size_t count) {
    // Closures capture the network's address, not `this`: they run long after the Lowering object
    // is gone. The pointer survives the return of net_ from run(), because moving a unique_ptr
    // does not move what it owns.
    return add_op(n, created, op, [net = net_.get(), op, bind, in, out, count] {
      return bind(op, count, net->F(in), net->F(out), net->pool());
    });
  }
  void add_step(xnn_operator_t op, std::function<xnn_status()> setup) {
    Step s;
    s.op = op;
    s.setup = std::move(setup);
    net_->add_step(std::move(s));
  }
  void add_host(std::function<void()> fn) {
    Step s;
    s.host = std::move(fn);
    net_->add_step(std::move(s));
  }

  // Values as operands.
  int as_float(int id);       // materialises a float operand, returns its tensor id
  int const_storage(int id);  // storage of a constant in its stored layout
  // Appends the conversion of `count` int8 values in storage `in` to floats in storage `out`:
  // (q - zero_point) * scale. The parameters must be ones the kernels accept.
  void emit_s8_to_float(int in, int out, size_t count, float scale, int8_t zero_point);
  bool constant(int id) const { return tensors_[id].is_const; }
  bool scalar_const(int id, float* v) const {
    const Tensor& t = tensors_[id];
    // Counts elements rather than rank, so a shape of [], [1] or [1, 1] serves equally as a
    // scalar.
    if (!t.is_const || t.data.size() != 1) return false;
    *v = t.data[0];
    return true;
  }

  // Fusion look-ahead.
  // The index of the one node that reads `value` (not yet lowered, and `value` not a graph
  // output), or -1.
  int sole_consumer(const std::string& value) const;
  std::string fuse_activations(const std::string& value, Activation* act, std::vector<int>* fused);
  bool fusable_clip(const onnx::NodeProto& n, Activation* act);
  bool quantize_target(const std::string& value, QuantTarget* target);
  // Whether the dequantised value `x` (as `value`) goes only to a QuantizeLinear with the very
  // parameters it was quantised with; if so that node.
  bool requantised_alike(int x, const std::string& value, QuantTarget* target) {
    const Tensor& t = T(x);
    return t.deq_of >= 0 && quantize_target(value, target) && target->scale == T(t.deq_of).scale &&
           target->zero_point == T(t.deq_of).zero_point;
  }

  // Operators.
  bool lower(int node_index);
  bool lower_conv(const onnx::NodeProto& n);
  bool lower_pool(const onnx::NodeProto& n, bool max);
  bool lower_global_pool(const onnx::NodeProto& n);
  bool lower_unary(const onnx::NodeProto& n);
  bool lower_binary(const onnx::NodeProto& n);
  bool lower_batchnorm(const onnx::NodeProto& n);
  bool lower_gemm(const onnx::NodeProto& n, bool matmul);
  bool lower_reshape(const onnx::NodeProto& n, bool flatten);
  bool lower_concat(const onnx::NodeProto& n);
  bool lower_softmax(const onnx::NodeProto& n);
  bool lower_quantize(const onnx::NodeProto& n);
  bool lower_dequantize(const onnx::NodeProto& n);
  bool quant_params(const onnx::NodeProto& n, int data_id, QuantParams* params);
  // Adds the parameters of quant_params as constants that broadcast against `data` (one value, or
  // one per element along `axis`), for the float emulation.
  void add_quant_constants(const Tensor& data, const QuantParams& params, int* scale_id, int* zp_id);

  // Float building blocks shared by several operators.
  bool emit_binary(const onnx::NodeProto& n, char op, int a, int b, Tensor* out, Activation act);
  bool emit_clamp(const onnx::NodeProto& n, int in, Tensor* out, float lo, float hi);
  bool emit_fc(const onnx::NodeProto& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias,
               int64_t N, Tensor* out, Activation act);

  bool lower_outputs();

  // A reference into the caller's model, so the model must outlive the lowering. The finished
  // network copies what it needs.
  const onnx::GraphProto& graph_;
  // True for the 8-bit engine. quantize_target returns false without it, which is enough to switch
  // off the integer branches that depend on that call.
  bool dsp_;
  int opset_ = 13;
  std::unique_ptr<Network> net_;
  std::vector<Tensor> tensors_;
  std::map<std::string, int> index_;
  std::vector<bool> done_;
  // Holds one entry per input slot, not per node: a Mul that reads the same value twice appears
  // twice, so sole_consumer does not treat it as a single reader.
  std::map<std::string, std::vector<int>> consumers_;
  // A value the caller wants to see must exist in its own right, so operators may not be fused
  // across it.
  std::set<std::string> graph_outputs_;
  const std::string what_ = "build network";
  // Values of all the networks this engine is meant for fit easily; a file asking for more is
  // refused rather than exhausting the process.
  static constexpr size_t kMaxArenaBytes = size_t{512} << 20;
  // A running total of what alloc was asked for. It is never reduced, as memory is not reused
  // between values, and it leaves out constants, which const_storage places directly.
  size_t arena_bytes_ = 0;
};

int Lowering::const_storage(int id) {
  Tensor& t = T(id);
  // The first use decides the stored order and later users share it, so a caller that needs a
  // constant channel-last has to set its layout before this runs.
  if (t.storage >= 0) return t.storage;
  // Four bytes per element whatever type the constant was declared with, since `data` holds
  // integers as floats too.
  t.storage = net_->new_storage(t.data.size() * 4);
  float* dst = reinterpret_cast<float*>(net_->storage(t.storage).bytes.data());
  if (t.layout == Layout::NHWC) {
    nchw_to_nhwc(t.data.data(), dst, t.shape[0], t.shape[1], t.shape[2] * t.shape[3]);
  } else {
    std::copy(t.data.begin(), t.data.end(), dst);
  }
  return t.storage;
}

int Lowering::as_float(int id) {
  Tensor& t = T(id);
  // The four cases are told apart in order: a constant, a float already in memory, a float that
  // exists so far as int8, and a plain int8 value. The first three return the id they were given;
  // the last returns a new one, so callers must go on with the returned id.
  if (t.is_const) {
    const_storage(id);
    return id;
  }
  if (t.elem == Elem::F32 && t.storage >= 0) return id;
  if (t.elem == Elem::F32 && t.deq_of >= 0) {
    // A dequantised int8 value used by a float operator: convert once, here.
    const Tensor& q = T(t.deq_of);
    const int in = q.storage;
    const float scale = q.scale;
    const int zp = q.zero_point;
    const size_t count = static_cast<size_t>(numel(t.shape));
    // alloc stores the new id in the value itself. Later float readers then stop at the test above
    // and share this one conversion, while int8 readers still go through deq_of.
    const int out = alloc(&T(id));
    // The parameters were checked when the value was quantised.
    emit_s8_to_float(in, out, count, scale, static_cast<int8_t>(zp));
    return id;
  }
  // An int8 value used as float (a quantised output read directly): its integers as floats.
  const int in = t.storage;
  // Scale 1 with zero point -128 undoes the uint8 shift: a stored 72 becomes 72 + 128 = 200. For
  // int8 the integers pass through unchanged.
  const int8_t zp = t.from_u8 ? -128 : 0;
  // The float form gets a value of its own, so that the int8 one remains usable by operators that
  // take integers. `t` may be stale after this line.
  const int fid = add_tensor(shaped_like(t));
  const int out = alloc(&T(fid));
  emit_s8_to_float(in, out, static_cast<size_t>(numel(T(fid).shape)), 1.0f, zp);
  return fid;
}

void Lowering::emit_s8_to_float(int in, int out, size_t count, float scale, int8_t zero_point) {
  xnn_operator_t op = nullptr;
  // One channel and a batch of `count` make the kernel treat the value as a flat run, whatever its
  // shape or layout. A refusal here stops the process rather than failing the build, since callers
  // pass parameters that were checked before.
  CHECK(xnn_create_convert_nc_qs8_f32(1, 1, 1, scale, zero_point, 0, &op) == xnn_status_success);
  add_step(op, [net = net_.get(), op, in, out, count] {
    return xnn_setup_convert_nc_qs8_f32(op, count, net->Q(in), net->F(out), net->pool());
  });
}

int Lowering::sole_consumer(const std::string& value) const {
  // Fusing removes the value from the network, so it must not be a graph output, must have exactly
  // one reading slot, and that reader must still be waiting to be lowered.
  if (graph_outputs_.count(value)) return -1;
  auto it = consumers_.find(value);
  if (it == consumers_.end() || it->second.size() != 1) return -1;
  if (done_[it->second[0]]) return -1;
  return it->second[0];
}

bool Lowering::fusable_clip(const onnx::NodeProto& n, Activation* act) {
  if (n.op_type() == "Relu") {
    // Intersects with the range gathered so far, so a Relu after a Clip to -1..6 leaves 0..6.
    act->min = std::max(act->min, 0.0f);
    return true;
  }
  if (n.op_type() != "Clip") return false;
  float lo = -INFINITY, hi = INFINITY;
  // Before opset 11 the bounds are attributes; from 11 on they are optional inputs 1 and 2.
  if (opset_ < 11) {
    lo = attr_float(n, "min", lo);
    hi = attr_float(n, "max", hi);
  } else {
    for (int i = 1; i <= 2; ++i) {
      // A bound left out stays infinite. The lookup goes to index_ directly rather than through
      // lookup(), because a bound that is not a known constant only means the node cannot be
      // fused, not that the build has failed.
      if (!has_input(n, i)) continue;
      auto it = index_.find(n.input(i));
      float v;
      if (it == index_.end() || !scalar_const(it->second, &v)) return false;
      (i == 1 ? lo : hi) = v;
    }
  }
  // Refuses crossed bounds, and NaN as well because the comparison is inverted.
  if (!(lo <= hi)) return false;
  act->min = std::max(act->min, lo);
  act->max = std::min(act->max, hi);
  return true;
}

std::string Lowering::fuse_activations(const std::string& value, Activation* act, std::vector<int>* fused) {
  // Follows the chain as long as the single reader is a Relu or constant Clip. For Conv, Relu,
  // Clip(0, 6) it returns the Clip's output name with the range 0..6 and both nodes in `fused`.
  // The nodes are not marked done here: the caller does that once its operator has been accepted.
  std::string v = value;
  for (;;) {
    const int ci = sole_consumer(v);
    if (ci < 0) return v;
    const onnx::NodeProto* c = &graph_.node(ci);
    if (c->output_size() != 1) return v;
    // Tried on a copy, so a node that turns out not to fit leaves the range gathered so far
    // untouched.
    Activation a = *act;
    // Two ranges that do not meet, such as Clip(-2, -1) followed by Relu, would give min 0 above
    // max -1. The chain stops there and the second node is lowered as an operator of its own.
    if (!fusable_clip(*c, &a) || a.min > a.max) return v;
    *act = a;
    fused->push_back(ci);
    v = c->output(0);
  }
}

// On the 8-bit engine: whether `value` goes only to a QuantizeLinear with per-tensor constant
// parameters; if so its node, scale and zero point (in int8 terms).
bool Lowering::quantize_target(const std::string& value, QuantTarget* target) {
  if (!dsp_) return false;
  const int ci = sole_consumer(value);
  if (ci < 0) return false;
  const onnx::NodeProto* c = &graph_.node(ci);
  if (c->op_type() != "QuantizeLinear" || c->output_size() != 1) return false;
  QuantParams qp;
  // The value need not exist yet when a rule asks, so -1 is passed for the data. Per-axis
  // parameters then make this false, which is what the 8-bit kernels need: one scale and zero
  // point for the whole output.
  if (!quant_params(*c, -1, &qp) || qp.scales.size() != 1) return false;
  target->node = ci;
  target->scale = qp.scales[0];
  target->u8 = qp.type == onnx::TensorProto::UINT8;
  // A uint8 zero point of 128 becomes 0 here, matching values stored as u8 - 128.
  target->zero_point = qp.zps[0] - (target->u8 ? 128 : 0);
  return true;
}

// Scale and zero point inputs of a QuantizeLinear/DequantizeLinear node: constants, one value or
// one per element along `axis` of the data input (`data_id`, or -1 when only per-tensor matters).
bool Lowering::quant_params(const onnx::NodeProto& n, int data_id, QuantParams* p) {
  int s_id, z_id = -1;
  if (!lookup(n, 1, &s_id)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &z_id)) return false;
  const Tensor& s = T(s_id);
  if (!s.is_const) return node_fail(n, "needs a constant scale");
  if (z_id >= 0 && !T(z_id).is_const) return node_fail(n, "needs a constant zero point");
  p->scales = s.data;
  // Both limits leave the scale and its reciprocal representable as floats. The inverted test also
  // rejects NaN, zero and negative scales.
  for (float v : p->scales)
    if (!(v >= 1e-30f && v <= 1e30f)) return node_fail(n, "has a scale outside 1e-30..1e30");
  // Without a zero point input the type is uint8 and the zero points are 0, as ONNX defines.
  p->type = z_id >= 0 ? T(z_id).const_type : onnx::TensorProto::UINT8;
  if (p->type != onnx::TensorProto::UINT8 && p->type != onnx::TensorProto::INT8 &&
      p->type != onnx::TensorProto::INT32) {
    return node_fail(n, "has a zero point that is not 8-bit or 32-bit");
  }
  p->zps.clear();
  if (z_id >= 0) {
    // 8-bit zero points lie in their type's range; 32-bit ones (biases) are expected to be 0.
    const double lo = p->type == onnx::TensorProto::UINT8 ? 0 : p->type == onnx::TensorProto::INT8 ? -128 : -(1 << 24);
    const double hi = p->type == onnx::TensorProto::UINT8 ? 255 : p->type == onnx::TensorProto::INT8 ? 127 : (1 << 24);
    // The values are held as floats, and within these ranges, 2^24 included, a float represents
    // each integer exactly, so the cast below loses nothing of an integral zero point.
    for (float v : T(z_id).data) {
      if (!(v >= lo && v <= hi)) return node_fail(n, "has a zero point outside its type's range");
      p->zps.push_back(static_cast<int>(v));
    }
    if (p->zps.size() != p->scales.size()) return node_fail(n, "has scale and zero point of different lengths");
  } else {
    p->zps.assign(p->scales.size(), 0);
  }
  p->axis = 0;
  // A one-element 1D scale enters here too, so that its axis is checked against the data. When no
  // data is given, one value is accepted and several are not.
  if (p->scales.size() > 1 || T(s_id).shape.size() == 1) {
    if (data_id < 0) return p->scales.size() == 1;
    const int64_t rank = static_cast<int64_t>(T(data_id).shape.size());
    int64_t ax = attr_int(n, "axis", 1);
    // A negative axis counts from the end: -3 on a rank-4 tensor is axis 1.
    if (ax < 0) ax += rank;
    if (ax < 0 || ax >= rank) return node_fail(n, "has an axis outside the tensor");
    if (p->scales.size() > 1 && static_cast<int64_t>(p->scales.size()) != T(data_id).shape[ax]) {
      return node_fail(n, "has " + std::to_string(p->scales.size()) + " scales for axis of length " +
                              std::to_string(T(data_id).shape[ax]));
    }
    p->axis = static_cast<int>(ax);
  }
  return true;
}

// ----- float building blocks

bool Lowering::emit_clamp(const onnx::NodeProto& n, int in, Tensor* out, float lo, float hi) {
  const int is = T(in).storage, os = alloc(out);
  const size_t count = static_cast<size_t>(numel(out->shape));
  xnn_operator_t op = nullptr;
  // Created for one channel and run with `count` as the batch, so the elements are clamped as one
  // run and their layout does not matter.
  const xnn_status st = xnn_create_clamp_nc_f32(1, 1, 1, lo, hi, 0, &op);
  return add_eltwise_op(n, st, op, xnn_setup_clamp_nc_f32, is, os, count);
}

// Numpy-style broadcasting of `a` and `b` ('+', '-', '*', '/') into `out`, whose shape and
// layout the caller has set. Constants in a channel-last context are laid out to match.
bool Lowering::emit_binary(const onnx::NodeProto& n, char kind, int a, int b, Tensor* out, Activation act) {
  const size_t rank = out->shape.size();
  const bool nhwc = out->layout == Layout::NHWC;
  // Operands in different stored orders are accepted where the difference does not show. Against a
  // channel-last output, a plain [1, 8] is padded to [1, 1, 1, 8], has one channel, and passes; a
  // plain [8, 4, 4] would pair the wrong elements and is refused. Constants are exempt, since they
  // can still be stored to match.
  for (int id : {a, b}) {
    const Tensor& t = T(id);
    if (nhwc && !t.is_const && t.layout != Layout::NHWC) {
      Tensor probe;
      probe.shape = padded_shape(t.shape, rank);
      probe.layout = Layout::NHWC;
      if (!order_is_plain(probe)) return node_fail(n, "mixes a channel-last tensor with a plain one");
    }
    if (!nhwc && t.layout == Layout::NHWC && !order_is_plain(t)) {
      return node_fail(n, "mixes a channel-last tensor with a plain one");
    }
    if (t.layout == Layout::FLAT_HWC && !order_is_plain(t)) return node_fail(n, "reads a flattened spatial tensor");
  }
  if (rank > XNN_MAX_TENSOR_DIMS)
    return node_fail(n, "has more than " + std::to_string(XNN_MAX_TENSOR_DIMS) + " dimensions");
  // A constant operand in a channel-last context: broadcast it to rank 4 and store it channel-last.
  auto prepare = [&](int id) {
    Tensor& t = T(id);
    if (t.is_const && nhwc && t.storage < 0) {
      // Has to happen before as_float, which permutes the constant into whatever layout it finds
      // here.
      t.shape = padded_shape(t.shape, rank);
      t.layout = Layout::NHWC;
    }
    return as_float(id);
  };
  // as_float may append a value and move the vector, so the code below asks T() again instead of
  // keeping references across these calls.
  a = prepare(a);
  b = prepare(b);
  const std::vector<size_t> da = operand_dims(T(a), rank, nhwc), db = operand_dims(T(b), rank, nhwc);
  const int sa = T(a).storage, sb = T(b).storage, so = alloc(out);
  // The four operators share one signature each for creating and for binding.
  using Create = xnn_status (*)(float, float, uint32_t, xnn_operator_t*);
  using Setup = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const float*, const float*,
                               float*, pthreadpool_t);
  Create create;
  Setup bind;
  switch (kind) {
    case '+':
      create = xnn_create_add_nd_f32, bind = xnn_setup_add_nd_f32;
      break;
    case '-':
      create = xnn_create_subtract_nd_f32, bind = xnn_setup_subtract_nd_f32;
      break;
    case '*':
      create = xnn_create_multiply_nd_f32, bind = xnn_setup_multiply_nd_f32;
      break;
    default:
      create = xnn_create_divide_nd_f32, bind = xnn_setup_divide_nd_f32;
      break;
  }
  xnn_operator_t op = nullptr;
  const xnn_status st = create(act.min, act.max, 0, &op);
  // Captured by value: the dims are read when the operator is set up, long after this function's
  // vectors are gone.
  return add_op(n, st, op, [=, net = net_.get()] {
    return bind(op, da.size(), da.data(), db.size(), db.data(), net->F(sa), net->F(sb), net->F(so), net->pool());
  });
}

// Fully connected: rows of `a` (last dim K) times kernel [N, K], plus bias [N] (may be empty).
bool Lowering::emit_fc(const onnx::NodeProto& n, int a, const std::vector<float>& kernel_nk,
                       const std::vector<float>& bias, int64_t N, Tensor* out, Activation act) {
  a = as_float(a);
  const Tensor& in = T(a);
  const int64_t K = in.shape.back();
  // All dimensions before the last count as rows, so an input of [2, 5, K] is 10 rows. The weights
  // are local vectors of the caller; XNNPACK packs its own copy while creating the operator, so
  // they need not live on.
  const size_t batch = static_cast<size_t>(numel(in.shape) / K);
  const int is = in.storage, os = alloc(out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_fully_connected_nc_f32(
      K, N, K, N, kernel_nk.data(), bias.empty() ? nullptr : bias.data(), act.min, act.max, 0, &op);
  return add_op(n, st, op, [net = net_.get(), op, batch, is, os] {
    return xnn_setup_fully_connected_nc_f32(op, batch, net->F(is), net->F(os), net->pool());
  });
}

// ----- operators

struct ConvGeometry {
  // Kernel, stride, dilation, then padding at the top, left, bottom and right, and the output
  // height and width. The padding follows ONNX order here, while XNNPACK's create calls want top,
  // right, bottom, left, so it is passed field by field.
  int64_t kh, kw, sh, sw, dh, dw, pt, pl, pb, pr, oh, ow;
};

// Kernel, strides, dilations and padding of a 2D window over `ih` x `iw`; ceil_mode extends
// the bottom and right padding so the last partial window is kept.
bool window_geometry(int64_t ih, int64_t iw, std::vector<int64_t> k, std::vector<int64_t> s, std::vector<int64_t> d,
                     std::vector<int64_t> p, const std::string& auto_pad, bool ceil_mode, ConvGeometry* g,
                     std::string* why) {
  if (k.size() != 2) return *why = "needs a 2D kernel", false;
  // An empty list means the attribute was absent, and each gets its ONNX default.
  if (s.empty()) s = {1, 1};
  if (d.empty()) d = {1, 1};
  if (p.empty()) p = {0, 0, 0, 0};
  if (s.size() != 2 || d.size() != 2 || p.size() != 4)
    return *why = "has strides, dilations or pads of the wrong length", false;
  // Limiting these to 1024 keeps the products below far from overflowing: the widest effective
  // kernel is 1023 * 1024 + 1.
  for (int64_t v : k)
    if (v < 1 || v > 1024) return *why = "has a kernel size outside 1..1024", false;
  for (int64_t v : s)
    if (v < 1 || v > 1024) return *why = "has a stride outside 1..1024", false;
  for (int64_t v : d)
    if (v < 1 || v > 1024) return *why = "has a dilation outside 1..1024", false;
  for (int64_t v : p)
    if (v < 0 || v > 1024) return *why = "has a padding outside 0..1024", false;
  g->kh = k[0], g->kw = k[1], g->sh = s[0], g->sw = s[1], g->dh = d[0], g->dw = d[1];
  // The span a dilated kernel covers: size 3 with dilation 2 reaches over 5 input positions.
  const int64_t ekh = (g->kh - 1) * g->dh + 1, ekw = (g->kw - 1) * g->dw + 1;
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    // SAME gives ceil(input / stride) outputs and derives the padding from that. Height 8, stride
    // 2 and kernel 3 give 4 outputs and a total padding of 3 * 2 + 3 - 8 = 1. An odd unit goes to
    // the bottom for SAME_UPPER and to the top for SAME_LOWER.
    g->oh = (ih + g->sh - 1) / g->sh;
    g->ow = (iw + g->sw - 1) / g->sw;
    const int64_t th = std::max<int64_t>(0, (g->oh - 1) * g->sh + ekh - ih);
    const int64_t tw = std::max<int64_t>(0, (g->ow - 1) * g->sw + ekw - iw);
    const bool upper = auto_pad == "SAME_UPPER";
    g->pt = upper ? th / 2 : th - th / 2;
    g->pb = th - g->pt;
    g->pl = upper ? tw / 2 : tw - tw / 2;
    g->pr = tw - g->pl;
    return true;
  }
  if (auto_pad == "VALID") {
    // VALID overrides whatever pads the node carries.
    p = {0, 0, 0, 0};
  } else if (auto_pad != "NOTSET" && !auto_pad.empty()) {
    return *why = "has unknown auto_pad '" + auto_pad + "'", false;
  }
  g->pt = p[0], g->pl = p[1], g->pb = p[2], g->pr = p[3];
  // The distance the window can travel over the padded input; negative means it does not fit even
  // once. The division by the stride below rounds down and drops a partial last step.
  const int64_t hh = ih + g->pt + g->pb - ekh, ww = iw + g->pl + g->pr - ekw;
  if (hh < 0 || ww < 0) return *why = "has a window larger than its padded input", false;
  g->oh = hh / g->sh + 1;
  g->ow = ww / g->sw + 1;
  if (ceil_mode) {
    // Rounds the number of steps up. Height 6, kernel 3, stride 2 without padding leaves a travel
    // of 3, so 3 outputs instead of 2.
    int64_t oh = (hh + g->sh - 1) / g->sh + 1, ow = (ww + g->sw - 1) / g->sw + 1;
    // The last window must start inside the input or its leading padding.
    if ((oh - 1) * g->sh >= ih + g->pt) --oh;
    if ((ow - 1) * g->sw >= iw + g->pl) --ow;
    // Extends the padding until the last window fits: 2 * 2 + 3 - 6 = 1 row for the example above.
    // When the window was dropped, as for height 4, kernel 2 and stride 4, the sum is -2, and the
    // lower bound of 0 below ignores the unused rows.
    g->pb += (oh - 1) * g->sh + ekh - (ih + g->pt + g->pb);
    g->pr += (ow - 1) * g->sw + ekw - (iw + g->pl + g->pr);
    g->pb = std::max<int64_t>(g->pb, 0);
    g->pr = std::max<int64_t>(g->pr, 0);
    g->oh = oh, g->ow = ow;
  }
  return true;
}

// Reorders convolution weights [out, in, kh, kw] into [out, kh, kw, in].
template <typename Src, typename Dst>
void oihw_to_ohwi(const Src* src, Dst* dst, int64_t outs, int64_t ins, int64_t kh, int64_t kw) {
  // With 2 input channels and a 3x3 kernel, the weight for output 0, input 1, row 2, column 0
  // moves from index 15 to index 13. The integer path uses it too, narrowing to int8 on the way.
  for (int64_t o = 0; o < outs; ++o)
    for (int64_t i = 0; i < ins; ++i)
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t x = 0; x < kw; ++x)
          dst[((o * kh + y) * kw + x) * ins + i] = static_cast<Dst>(src[((o * ins + i) * kh + y) * kw + x]);
}

// Prepares float weights first, folds a following batch normalisation into them, gathers the
// activation after that, and then chooses: the integer kernel if input, weights and output are all
// quantised suitably, otherwise the float one. Nodes are marked as absorbed once an operator
// exists.
bool Lowering::lower_conv(const onnx::NodeProto& n) {
  int x, w, b = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  if (T(x).shape.size() != 4) return node_fail(n, "needs a 4D input (2D convolution), got " + dims_text(T(x).shape));
  if (!T(w).is_const) return node_fail(n, "needs constant weights");
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  if (T(x).layout != Layout::NHWC && !T(x).is_const) return node_fail(n, "reads a tensor that is not channel-last");
  const auto xs = T(x).shape, ws = T(w).shape;
  const int64_t N = xs[0], C = xs[1], IH = xs[2], IW = xs[3];
  const int64_t group = attr_int(n, "group", 1);
  if (ws.size() != 4) return node_fail(n, "needs 4D weights, got " + dims_text(ws));
  const int64_t M = ws[0];
  // ONNX gives the weights' second dimension per group: a depthwise convolution with 32 channels
  // and group 32 has weights [32, 1, kh, kw].
  if (group < 1 || C % group || M % group || ws[1] != C / group) {
    return node_fail(n, "has weights " + dims_text(ws) + " that do not fit input " + dims_text(xs) + " with group " +
                            std::to_string(group));
  }
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != M)
    return node_fail(n, "has a bias that is not one per output channel");
  std::vector<int64_t> k = attr_ints(n, "kernel_shape");
  if (k.empty()) k = {ws[2], ws[3]};
  if (k.size() != 2 || k[0] != ws[2] || k[1] != ws[3])
    return node_fail(n, "has kernel_shape that disagrees with its weights");
  ConvGeometry g;
  std::string why;
  if (!window_geometry(IH, IW, k, attr_ints(n, "strides"), attr_ints(n, "dilations"), attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), false, &g, &why)) {
    return node_fail(n, why);
  }
  const int64_t cin = C / group, cout = M / group;
  // Weights OIHW -> OHWI, bias per output channel.
  std::vector<float> kernel(ws[0] * ws[1] * ws[2] * ws[3]);
  // Starts at zero even when the node has no bias, because folding a batch normalisation may
  // produce one.
  std::vector<float> bias(M, 0.0f);
  oihw_to_ohwi(T(w).data.data(), kernel.data(), M, cin, g.kh, g.kw);
  if (b >= 0) bias = T(b).data;

  std::string out_name = n.output(0);
  std::vector<int> fused;
  // BatchNormalization right after the convolution folds into its weights.
  if (const int bi = sole_consumer(out_name); bi >= 0) {
    const onnx::NodeProto* bn = &graph_.node(bi);
    if (bn->op_type() == "BatchNormalization" && bn->output_size() == 1 && bn->input_size() == 5) {
      // Scale, offset, mean and variance, in input order.
      std::vector<int> ids(4);
      bool ok = true;
      // A parameter that is missing, not constant or of the wrong length only prevents the
      // folding. The BatchNormalization is then lowered as a node of its own.
      for (int i = 0; i < 4 && ok; ++i) {
        auto it = index_.find(bn->input(i + 1));
        ok = it != index_.end() && T(it->second).is_const && static_cast<int64_t>(T(it->second).data.size()) == M;
        if (ok) ids[i] = it->second;
      }
      if (ok) {
        const float eps = attr_float(*bn, "epsilon", 1e-5f);
        for (int64_t o = 0; o < M; ++o) {
          // (y - mean) * sc + offset, written into the weights. With weight 2, bias 1, mean 3,
          // variance 4, scale 6 and offset 5, ignoring epsilon, sc is 3, the weight becomes 6 and
          // the bias (1 - 3) * 3 + 5 = -1.
          const double sc = T(ids[0]).data[o] / std::sqrt(static_cast<double>(T(ids[3]).data[o]) + eps);
          // In the reordered kernel, the weights of one output channel lie together in a block of
          // kh * kw * cin, so the factor is applied to one block.
          for (int64_t j = 0; j < g.kh * g.kw * cin; ++j) kernel[o * g.kh * g.kw * cin + j] *= static_cast<float>(sc);
          bias[o] = static_cast<float>((bias[o] - T(ids[2]).data[o]) * sc + T(ids[1]).data[o]);
        }
        fused.push_back(bi);
        out_name = bn->output(0);
      }
    }
  }
  Activation act;
  std::vector<int> fused_act;
  // Starts from out_name, which is the normalisation's output if that was folded, so Conv,
  // BatchNormalization and Relu end up as one operator.
  const std::string act_name = fuse_activations(out_name, &act, &fused_act);

  Tensor out;
  out.shape = {N, M, g.oh, g.ow};
  out.layout = Layout::NHWC;

  // 8-bit path: int8 input, int8 weights (symmetric, per channel or per tensor), output to a
  // QuantizeLinear.
  QuantTarget qt;
  const Tensor& xt = T(x);
  const Tensor& wt = T(w);
  // A folded normalisation rules this path out: it changed the float weights, while q_ints still
  // holds the original integers. The kernel takes a scale per output channel but assumes zero
  // points of 0, hence the tests on q_zps and q_axis.
  if (fused.empty() && xt.deq_of >= 0 && wt.const_q && quantize_target(act_name, &qt) &&
      std::all_of(wt.q_zps.begin(), wt.q_zps.end(), [](int z) { return z == 0; }) &&
      (wt.q_scales.size() == 1 || (wt.q_axis == 0 && static_cast<int64_t>(wt.q_scales.size()) == M)) &&
      (wt.const_type == onnx::TensorProto::INT8)) {
    const Tensor& qin = T(xt.deq_of);
    std::vector<float> wscale(M);
    // A per-tensor scale is repeated, as the kernel expects one per output channel.
    for (int64_t o = 0; o < M; ++o) wscale[o] = wt.q_scales.size() == 1 ? wt.q_scales[0] : wt.q_scales[o];
    std::vector<int8_t> qkernel(kernel.size());
    oihw_to_ohwi(wt.q_ints.data(), qkernel.data(), M, cin, g.kh, g.kw);
    std::vector<int32_t> qbias(M, 0);
    bool ok = true;
    for (int64_t o = 0; o < M && ok; ++o) {
      // The accumulator's unit for this channel. Both the ratio to the output scale and the bias
      // in that unit must fit for all channels; one failure sends the whole convolution to float.
      const double bs = static_cast<double>(qin.scale) * wscale[o];
      ok = requantisable(bs / qt.scale) && quantise_bias(bias[o], bs, &qbias[o]);
    }
    if (ok) {
      Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
      const int is = qin.storage, os = alloc(&qo);
      xnn_operator_t op = nullptr;
      // The fused activation costs no step of its own: its bounds become the integer clamp of the
      // output.
      const xnn_status st = xnn_create_convolution2d_nhwc_qc8(
          g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, group, cin, cout, C, M,
          static_cast<int8_t>(qin.zero_point), qin.scale, wscale.data(), qkernel.data(), qbias.data(),
          static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
      const size_t ih = IH, iw = IW, nb = N;
      if (add_q8_op(st, op, [net = net_.get(), op, nb, ih, iw, is, os] {
            return xnn_setup_convolution2d_nhwc_qc8(op, nb, ih, iw, net->Q(is), net->Q(os), net->pool());
          })) {
        // Reached when the kernel accepted the parameters. Otherwise control falls through to the
        // float form, which is still free to define the result because nothing was named or marked
        // done.
        return define_quantized(qt, fused_act, std::move(qo));
      }
    }
  }

  // Left until the integer path has been given up, so a fully 8-bit convolution does not gain an
  // unused conversion of its input to float.
  x = as_float(x);
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st =
      xnn_create_convolution2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, group, cin, cout, C,
                                        M, kernel.data(), bias.data(), act.min, act.max, 0, &op);
  const size_t ih = IH, iw = IW, nb = N;
  if (!add_op(n, st, op, [net = net_.get(), op, nb, ih, iw, is, os] {
        return xnn_setup_convolution2d_nhwc_f32(op, nb, ih, iw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  // Deferred until the operator exists; define_fused marks the activations, and this line the
  // folded normalisation.
  mark_done(fused);
  return define_fused(act_name, fused_act, std::move(out));
}

// Shared by max and average pooling. Only max pooling has an integer branch here; an average over
// dequantised input is taken in float.
bool Lowering::lower_pool(const onnx::NodeProto& n, bool max) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (n.output_size() > 1 && !n.output(1).empty()) return node_fail(n, "with an indices output is not supported");
  if (T(x).shape.size() != 4 || T(x).layout != Layout::NHWC) {
    return node_fail(n, "needs a 4D spatial input (2D pooling), got " + dims_text(T(x).shape));
  }
  if (attr_int(n, "storage_order", 0) != 0) return node_fail(n, "with column-major storage_order is not supported");
  const auto xs = T(x).shape;
  ConvGeometry g;
  std::string why;
  const bool ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
  if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"),
                       max ? attr_ints(n, "dilations") : std::vector<int64_t>(), attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), ceil_mode, &g, &why)) {
    return node_fail(n, why);
  }
  if (g.kh * g.kw == 1) return node_fail(n, "with a 1x1 window is not supported");
  Tensor out;
  out.shape = {xs[0], xs[1], g.oh, g.ow};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0], ih = xs[2], iw = xs[3];
  if (!max) {
    // Padding from auto_pad counts as well. Without padding, including or excluding it gives the
    // same divisor, so count_include_pad matters just for padded windows.
    const bool padded = g.pt || g.pb || g.pl || g.pr;
    if (padded && attr_int(n, "count_include_pad", 0) != 0) return node_fail(n, "counting padding is not supported");
    if (ceil_mode) return node_fail(n, "with ceil_mode is not supported");
  }
  // 8-bit max pooling keeps the quantisation of its input.
  QuantTarget qt;
  const Tensor& xt = T(x);
  // Dequantising is an increasing function, so the largest integer is also the largest real value.
  // With equal parameters on both sides the kernel needs no scale, and the bounds -128..127 do not
  // clamp.
  if (max && requantised_alike(x, n.output(0), &qt)) {
    Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
    const int is = T(xt.deq_of).storage, os = alloc(&qo);
    xnn_operator_t op = nullptr;
    const xnn_status st = xnn_create_max_pooling2d_nhwc_s8(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw,
                                                           C, C, C, -128, 127, 0, &op);
    if (add_q8_op(st, op, [net = net_.get(), op, nb, ih, iw, is, os] {
          return xnn_setup_max_pooling2d_nhwc_s8(op, nb, ih, iw, net->Q(is), net->Q(os), net->pool());
        })) {
      return define_quantized(qt, {}, std::move(qo));
    }
  }
  x = as_float(x);
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  xnn_status st;
  using Setup = xnn_status (*)(xnn_operator_t, size_t, size_t, size_t, const float*, float*, pthreadpool_t);
  // Both kinds of pooling are set up with the same arguments, so one function pointer lets them
  // share the step below.
  Setup bind;
  if (max) {
    st = xnn_create_max_pooling2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, C, C, C,
                                           -INFINITY, INFINITY, 0, &op);
    bind = xnn_setup_max_pooling2d_nhwc_f32;
  } else {
    st = xnn_create_average_pooling2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, C, C, C, -INFINITY,
                                               INFINITY, 0, &op);
    bind = xnn_setup_average_pooling2d_nhwc_f32;
  }
  if (!add_op(n, st, op, [net = net_.get(), op, bind, nb, ih, iw, is, os] {
        return bind(op, nb, ih, iw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define(n.output(0), std::move(out));
}

bool Lowering::lower_global_pool(const onnx::NodeProto& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).shape.size() != 4 || T(x).layout != Layout::NHWC) return node_fail(n, "needs a 4D spatial input");
  const auto xs = T(x).shape;
  Tensor out;
  out.shape = {xs[0], xs[1], 1, 1};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0], hw = xs[2] * xs[3];
  QuantTarget qt;
  const Tensor& xt = T(x);
  if (xt.deq_of >= 0 && quantize_target(n.output(0), &qt)) {
    const Tensor& qin = T(xt.deq_of);
    // The kernel adds up hw integers per channel, so the division by the pixel count becomes part
    // of the requantisation. Scales 0.02 and 0.01 over 7x7 pixels give about 0.041; a ratio
    // outside the accepted range goes to float.
    const double req = static_cast<double>(qin.scale) / qt.scale / hw;
    if (requantisable(req)) {
      Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
      const int is = qin.storage, os = alloc(&qo);
      xnn_operator_t op = nullptr;
      const xnn_status st =
          xnn_create_global_average_pooling_nwc_qs8(C, C, C, static_cast<int8_t>(qin.zero_point), qin.scale,
                                                    static_cast<int8_t>(qt.zero_point), qt.scale, -128, 127, 0, &op);
      if (add_q8_op(st, op, [net = net_.get(), op, nb, hw, is, os] {
            return xnn_setup_global_average_pooling_nwc_qs8(op, nb, hw, net->Q(is), net->Q(os), net->pool());
          })) {
        return define_quantized(qt, {}, std::move(qo));
      }
    }
  }
  x = as_float(x);
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_global_average_pooling_nwc_f32(C, C, C, -INFINITY, INFINITY, 0, &op);
  if (!add_op(n, st, op, [net = net_.get(), op, nb, hw, is, os] {
        return xnn_setup_global_average_pooling_nwc_f32(op, nb, hw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define(n.output(0), std::move(out));
}

// The output keeps the input's layout, since each element is treated alone. A Relu or Clip arrives
// here when no preceding operator fused it.
bool Lowering::lower_unary(const onnx::NodeProto& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  Tensor out = shaped_like(T(x));
  const std::string& type = n.op_type();
  if (type == "Relu" || type == "Clip") {
    Activation act;
    // Called on an unbounded range, it simply reads the node's own bounds. A failure is an error
    // here, unlike in the fusion look-ahead.
    if (!fusable_clip(n, &act)) return node_fail(n, "needs constant bounds with min <= max");
    // Same quantisation on both sides: clamp the integers.
    QuantTarget qt;
    const Tensor& xt = T(x);
    if (requantised_alike(x, n.output(0), &qt)) {
      Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
      const int is = T(xt.deq_of).storage, os = alloc(&qo);
      const size_t count = numel(out.shape);
      xnn_operator_t op = nullptr;
      // A real bound maps to one integer when both sides share their parameters. For a Relu with
      // zero point -20 the lower bound is -20, and values below it, which are the negative reals,
      // are raised to it.
      const xnn_status st = xnn_create_clamp_nc_s8(1, 1, 1, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
      if (add_q8_op(st, op, [net = net_.get(), op, count, is, os] {
            return xnn_setup_clamp_nc_s8(op, count, net->Q(is), net->Q(os), net->pool());
          })) {
        return define_quantized(qt, {}, std::move(qo));
      }
    }
    x = as_float(x);
    if (!emit_clamp(n, x, &out, act.min, act.max)) return false;
    return define(n.output(0), std::move(out));
  }
  x = as_float(x);
  const int is = T(x).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  xnn_operator_t op = nullptr;
  xnn_status st;
  EltwiseSetup bind;
  if (type == "Sigmoid") {
    st = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &op);
    bind = xnn_setup_sigmoid_nc_f32;
  } else {  // LeakyRelu
    const float alpha = attr_float(n, "alpha", 0.01f);
    if (!std::isfinite(alpha)) return node_fail(n, "has an alpha that is not finite");
    st = xnn_create_leaky_relu_nc_f32(1, 1, 1, alpha, 0, &op);
    bind = xnn_setup_leaky_relu_nc_f32;
  }
  if (!add_eltwise_op(n, st, op, bind, is, os, count)) return false;
  return define(n.output(0), std::move(out));
}

// Broadcast output shape of two ONNX shapes, or false.
bool broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b, std::vector<int64_t>* out) {
  // Shapes are aligned at their last dimensions and missing leading ones count as 1: [8, 1, 1]
  // with [2, 8, 4, 4] gives [2, 8, 4, 4]. Unequal lengths are accepted only when one of them is 1.
  const size_t r = std::max(a.size(), b.size());
  out->assign(r, 1);
  for (size_t i = 0; i < r; ++i) {
    const int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    (*out)[i] = std::max(da, db);
  }
  return true;
}

bool Lowering::lower_binary(const onnx::NodeProto& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  Tensor out;
  if (!broadcast_shape(T(a).shape, T(b).shape, &out.shape)) {
    return node_fail(n, "cannot broadcast " + dims_text(T(a).shape) + " with " + dims_text(T(b).shape));
  }
  if (T(a).is_const && T(b).is_const) return node_fail(n, "has only constant inputs");
  // One channel-last operand makes a rank-4 result channel-last; emit_binary then checks or
  // arranges the other operand.
  const bool nhwc = out.shape.size() == 4 && (T(a).layout == Layout::NHWC || T(b).layout == Layout::NHWC);
  out.layout = nhwc ? Layout::NHWC : Layout::PLAIN;
  const char kind = n.op_type() == "Add" ? '+' : '*';
  Activation act;
  std::vector<int> fused_act;
  const std::string act_name = fuse_activations(n.output(0), &act, &fused_act);
  // 8-bit: both inputs int8 of the same shape class, output to a QuantizeLinear.
  QuantTarget qt;
  if (T(a).deq_of >= 0 && T(b).deq_of >= 0 && quantize_target(act_name, &qt)) {
    const Tensor& qa = T(T(a).deq_of);
    const Tensor& qb = T(T(b).deq_of);
    const double ra = qa.scale / qt.scale, rb = qb.scale / qt.scale,
                 rm = static_cast<double>(qa.scale) * qb.scale / qt.scale;
    // The integer kernel pairs elements in memory order, so differing layouts are allowed only
    // where neither operand's order shows the difference.
    const bool mixed =
        (qa.layout == Layout::NHWC) != (qb.layout == Layout::NHWC) && !(order_is_plain(qa) && order_is_plain(qb));
    // Limits for the integer kernels: each input scale over the output scale in 2^-10..2^8, and
    // for a product also the combined ratio in 2^-16..2^8, upper ends excluded. Scales 0.02 and
    // 0.03 into 0.05 give 0.4, 0.6 and 0.012, all inside.
    if (!mixed && ra >= 1.0 / 1024 && ra < 256.0 && rb >= 1.0 / 1024 && rb < 256.0 &&
        (kind == '+' || (rm >= 1.0 / 65536 && rm < 256.0))) {
      Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
      const size_t rank = out.shape.size();
      // Dims and storage come from the int8 sources, not from the dequantised values, which may
      // have no memory yet.
      const std::vector<size_t> da = operand_dims(qa, rank, nhwc), db = operand_dims(qb, rank, nhwc);
      const int sa = qa.storage, sb = qb.storage, so = alloc(&qo);
      using Create =
          xnn_status (*)(int8_t, float, int8_t, float, int8_t, float, int8_t, int8_t, uint32_t, xnn_operator_t*);
      using Setup = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const int8_t*,
                                   const int8_t*, int8_t*, pthreadpool_t);
      const Create create = kind == '+' ? xnn_create_add_nd_qs8 : xnn_create_multiply_nd_qs8;
      const Setup bind = kind == '+' ? xnn_setup_add_nd_qs8 : xnn_setup_multiply_nd_qs8;
      xnn_operator_t op = nullptr;
      const xnn_status st =
          create(static_cast<int8_t>(qa.zero_point), qa.scale, static_cast<int8_t>(qb.zero_point), qb.scale,
                 static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
      if (add_q8_op(st, op, [=, net = net_.get()] {
            return bind(op, da.size(), da.data(), db.size(), db.data(), net->Q(sa), net->Q(sb), net->Q(so),
                        net->pool());
          })) {
        return define_quantized(qt, fused_act, std::move(qo));
      }
    }
  }
  // The float form applies the same activation, so the fused nodes are absorbed whichever branch
  // is taken.
  if (!emit_binary(n, kind, a, b, &out, act)) return false;
  return define_fused(act_name, fused_act, std::move(out));
}

// Serves a BatchNormalization that was not folded into a convolution. It becomes a multiplication
// and an addition with constants worked out at build time.
bool Lowering::lower_batchnorm(const onnx::NodeProto& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (n.output_size() > 1) return node_fail(n, "in training mode is not supported");
  const auto xs = T(x).shape;
  if (xs.size() < 2) return node_fail(n, "needs an input with channels");
  const int64_t C = xs[1];
  std::vector<int> p(4);
  for (int i = 0; i < 4; ++i) {
    if (!lookup(n, i + 1, &p[i])) return false;
    if (!T(p[i]).is_const || static_cast<int64_t>(T(p[i]).data.size()) != C) {
      return node_fail(n, "needs constant parameters, one per channel");
    }
  }
  const float eps = attr_float(n, "epsilon", 1e-5f);
  Tensor mul, add;
  // One dimension fewer than the input, with C in front: [C, 1, 1] for rank 4 and [C] for rank 2.
  // Broadcasting from the right then matches C to the channel dimension.
  std::vector<int64_t> cshape(xs.size() - 1, 1);
  cshape[0] = C;
  mul.shape = add.shape = cshape;
  mul.is_const = add.is_const = true;
  mul.data.resize(C);
  add.data.resize(C);
  for (int64_t c = 0; c < C; ++c) {
    // (x - mean) * sc + offset is rearranged to x * sc + (offset - mean * sc). With sc 3, mean 3
    // and offset 5 the constants are 3 and -4. The square root is taken in double.
    const double sc = T(p[0]).data[c] / std::sqrt(static_cast<double>(T(p[3]).data[c]) + eps);
    mul.data[c] = static_cast<float>(sc);
    add.data[c] = static_cast<float>(T(p[1]).data[c] - T(p[2]).data[c] * sc);
  }
  const int mid = add_tensor(std::move(mul));
  const int aid = add_tensor(std::move(add));
  Tensor scaled;
  scaled.shape = xs;
  scaled.layout = xs.size() == 4 && T(x).layout == Layout::NHWC ? Layout::NHWC : Layout::PLAIN;
  if (T(x).layout == Layout::FLAT_HWC && !order_is_plain(T(x))) return node_fail(n, "reads a flattened spatial tensor");
  // Copied before emit_binary gives `scaled` its storage, so the sum gets memory of its own.
  Tensor out = scaled;
  if (!emit_binary(n, '*', x, mid, &scaled, Activation())) return false;
  const int sid = add_tensor(std::move(scaled));
  Activation act;
  std::vector<int> fused_act;
  const std::string act_name = fuse_activations(n.output(0), &act, &fused_act);
  // The activation belongs to the final value and is applied in the addition; the multiplication
  // runs unbounded.
  if (!emit_binary(n, '+', sid, aid, &out, act)) return false;
  return define_fused(act_name, fused_act, std::move(out));
}

// Serves Gemm and MatMul by two routes: a host triple loop when the second input is computed or
// batched, and XNNPACK's fully connected operator when it is a constant matrix. MatMul fixes alpha
// and beta at 1 and has no transposes or bias.
bool Lowering::lower_gemm(const onnx::NodeProto& n, bool matmul) {
  int a, b, c = -1;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  if (!matmul && has_input(n, 2) && !lookup(n, 2, &c)) return false;
  const auto as = T(a).shape, bs = T(b).shape;
  const float alpha = matmul ? 1.0f : attr_float(n, "alpha", 1.0f);
  const float beta = matmul ? 1.0f : attr_float(n, "beta", 1.0f);
  const bool ta = !matmul && attr_int(n, "transA", 0) != 0;
  const bool tb = !matmul && attr_int(n, "transB", 0) != 0;
  if (!matmul && (as.size() != 2 || bs.size() != 2)) return node_fail(n, "needs 2D inputs");
  if (as.empty() || bs.empty()) return node_fail(n, "needs inputs of rank 1 or more");
  if (T(a).is_const) return node_fail(n, "needs a non-constant first input");

  // Host matrix product for a non-constant or batched second input.
  if (!T(b).is_const || bs.size() > 2 || as.size() == 1 || bs.size() == 1 || ta) {
    // The host route is for MatMul alone, and its loops assume ONNX order, so a value in another
    // layout passes only if its order does not differ.
    if (!matmul || T(a).layout != Layout::PLAIN || T(b).layout != Layout::PLAIN) {
      if (!(matmul && order_is_plain(T(a)) && order_is_plain(T(b)))) {
        return node_fail(n, "needs constant weights [K, N] without transA");
      }
    }
    // numpy matmul: promote rank-1 operands, broadcast batch dims.
    std::vector<int64_t> sa = as, sb = bs;
    // A vector on the left acts as one row and on the right as one column. The added dimension is
    // dropped again when the output shape is built, so [K] times [K, N] gives [N].
    if (sa.size() == 1) sa.insert(sa.begin(), 1);
    if (sb.size() == 1) sb.push_back(1);
    const int64_t M = sa[sa.size() - 2], K = sa.back(), N = sb.back();
    if (sb[sb.size() - 2] != K) return node_fail(n, "cannot multiply " + dims_text(as) + " by " + dims_text(bs));
    std::vector<int64_t> ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2), batch;
    if (!broadcast_shape(ba, bb, &batch)) return node_fail(n, "cannot broadcast the batch dimensions");
    Tensor out;
    out.shape = batch;
    if (as.size() > 1) out.shape.push_back(M);
    if (bs.size() > 1) out.shape.push_back(N);
    a = as_float(a);
    b = as_float(b);
    const int sa_id = T(a).storage, sb_id = T(b).storage, so = alloc(&out);
    const int64_t nb = numel(batch);
    if (nb > (1 << 20)) return node_fail(n, "has more than 2^20 matrices to multiply");
    // Precomputes where each product's operands start, since a batch dimension of 1 is reused. For
    // an operand batch of [3, 1] in a full batch of [3, 2], index 3 splits into (1, 1); the second
    // coordinate is ignored and the offset is matrix 1.
    auto offsets = [](const std::vector<int64_t>& shape, const std::vector<int64_t>& full, int64_t mat) {
      // Offset (in matrices) of each broadcast batch index into an operand of batch `shape`.
      std::vector<int64_t> off(numel(full));
      for (int64_t i = 0; i < numel(full); ++i) {
        int64_t rem = i, o = 0, stride = 1;
        std::vector<int64_t> idx(full.size());
        for (size_t d = full.size(); d-- > 0;) {
          idx[d] = rem % full[d];
          rem /= full[d];
        }
        const size_t lead = full.size() - shape.size();
        // Strides are built from the operand's own dims, innermost first; `lead` skips batch
        // dimensions the operand does not have.
        for (size_t d = shape.size(); d-- > 0;) {
          o += (shape[d] == 1 ? 0 : idx[d + lead]) * stride;
          stride *= shape[d];
        }
        off[i] = o * mat;
      }
      return off;
    };
    const std::vector<int64_t> oa = offsets(ba, batch, M * K), ob = offsets(bb, batch, K * N);
    add_host([net = net_.get(), sa_id, sb_id, so, nb, M, K, N, oa, ob] {
      const float* A = net->F(sa_id);
      const float* B = net->F(sb_id);
      float* O = net->F(so);
      for (int64_t i = 0; i < nb; ++i)
        for (int64_t r = 0; r < M; ++r)
          for (int64_t col = 0; col < N; ++col) {
            // Summed in double, so long rows lose little to rounding before the result is
            // narrowed.
            double acc = 0;
            for (int64_t k = 0; k < K; ++k) acc += static_cast<double>(A[oa[i] + r * K + k]) * B[ob[i] + k * N + col];
            O[(i * M + r) * N + col] = static_cast<float>(acc);
          }
    });
    return define(n.output(0), std::move(out));
  }

  // Fully connected: kernel [N, K] with rows permuted for a flattened channel-last input.
  const int64_t K = as.back();
  const int64_t N = tb ? bs[0] : bs[1];
  if ((tb ? bs[1] : bs[0]) != K) return node_fail(n, "cannot multiply " + dims_text(as) + " by " + dims_text(bs));
  if (T(a).layout == Layout::NHWC && !order_is_plain(T(a))) return node_fail(n, "reads a channel-last tensor");
  // True when the features are really in another order than ONNX has them. With one channel or one
  // pixel the flattened value needs no permutation.
  const bool hwc = T(a).layout == Layout::FLAT_HWC && !order_is_plain(T(a));
  const Tensor& at = T(a);
  std::vector<float> kernel(N * K);
  const std::vector<float>& bd = T(b).data;
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) {
      // Input position k of the stored (h, w, c) order reads ONNX feature (c, h, w).
      int64_t src = k;
      if (hwc) {
        // Reordering the weights once at build time spares a conversion at run time. With 2
        // channels, height 1 and width 3, stored position 3 is channel 1 of pixel 1, which is ONNX
        // feature 1 * 3 + 1 = 4.
        const int64_t ch = k % at.c, p = k / at.c;
        src = ch * at.h * at.w + p;
      }
      // Alpha is folded into the weights, and transB only changes which way the source is read;
      // the result is [N, K] in both cases.
      kernel[o * K + k] = alpha * (tb ? bd[o * K + src] : bd[src * N + o]);
    }
  Tensor out;
  out.shape = as;
  out.shape.back() = N;
  std::vector<float> bias;
  int extra = -1;  // a bias that is not one value per column goes in its own addition
  if (c >= 0) {
    if (!T(c).is_const) return node_fail(n, "needs a constant bias");
    const auto cs = T(c).shape;
    std::vector<int64_t> bshape;
    // The bias may be stretched to the output's shape but must not enlarge it.
    if (!broadcast_shape(out.shape, cs, &bshape) || bshape != out.shape) {
      return node_fail(n, "has a bias " + dims_text(cs) + " that does not broadcast to " + dims_text(out.shape));
    }
    // A single value is repeated for each column and a row of N is taken as it is, both scaled by
    // beta; these fit the operator's own bias. Another shape, such as one value per row, is added
    // afterwards.
    if (numel(cs) == 1) {
      bias.assign(N, beta * T(c).data[0]);
    } else if (numel(cs) == N && cs.back() == N) {
      bias = T(c).data;
      for (float& v : bias) v *= beta;
    } else {
      extra = c;
    }
  }
  Activation act;
  std::vector<int> fused_act;
  // With a separate bias addition the product is not the final value. Clamping it would come too
  // early, so the activations stay nodes of their own.
  const std::string act_name = extra < 0 ? fuse_activations(n.output(0), &act, &fused_act) : n.output(0);

  // 8-bit: int8 input, per-tensor symmetric int8 weights, output to a QuantizeLinear.
  QuantTarget qt;
  const Tensor& bt = T(b);
  // The integers in q_ints carry neither alpha nor the feature permutation, so both must be
  // absent. The kernel takes a single weight scale and a zero point of 0. quantize_target comes
  // last, as it is the test that does further work.
  if (extra < 0 && alpha == 1.0f && !hwc && at.deq_of >= 0 && bt.const_q && bt.q_scales.size() == 1 &&
      bt.q_zps[0] == 0 && bt.const_type == onnx::TensorProto::INT8 && quantize_target(act_name, &qt)) {
    const Tensor& qin = T(at.deq_of);
    const float ws = bt.q_scales[0];
    const double bscale = static_cast<double>(qin.scale) * ws;
    const double req = bscale / qt.scale;
    bool ok = requantisable(req);
    std::vector<int8_t> qk(N * K);
    // Arranges the integers as [N, K]: without transB, weight k of output o is read from k * N +
    // o.
    for (int64_t o = 0; o < N; ++o)
      for (int64_t k = 0; k < K; ++k)
        qk[o * K + k] = static_cast<int8_t>(tb ? bt.q_ints[o * K + k] : bt.q_ints[k * N + o]);
    std::vector<int32_t> qb(N, 0);
    // `bias` already includes beta. An empty one skips the loop and leaves the integer bias at
    // zero.
    for (int64_t o = 0; o < N && ok && !bias.empty(); ++o) ok = quantise_bias(bias[o], bscale, &qb[o]);
    if (ok) {
      Tensor qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
      const size_t batch = numel(as) / K;
      const int is = qin.storage, os = alloc(&qo);
      xnn_operator_t op = nullptr;
      const xnn_status st = xnn_create_fully_connected_nc_qs8(
          K, N, K, N, static_cast<int8_t>(qin.zero_point), qin.scale, ws, qk.data(), qb.data(),
          static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
      if (add_q8_op(st, op, [net = net_.get(), op, batch, is, os] {
            return xnn_setup_fully_connected_nc_qs8(op, batch, net->Q(is), net->Q(os), net->pool());
          })) {
        return define_quantized(qt, fused_act, std::move(qo));
      }
    }
  }

  if (extra < 0) {
    if (!emit_fc(n, a, kernel, bias, N, &out, act)) return false;
    return define_fused(act_name, fused_act, std::move(out));
  }
  // Product and sum have the same shape but need separate memory, so the copy is taken before
  // either is allocated.
  Tensor prod = out;
  if (!emit_fc(n, a, kernel, {}, N, &prod, Activation())) return false;
  const int pid = add_tensor(std::move(prod));
  // Works on a copy because other nodes may read the same constant unscaled. Clearing the storage
  // makes const_storage write the scaled values instead of reusing bytes already placed.
  Tensor scaled_c = T(extra);
  for (float& v : scaled_c.data) v *= beta;
  scaled_c.storage = -1;
  const int cid = add_tensor(std::move(scaled_c));
  if (!emit_binary(n, '+', pid, cid, &out, Activation())) return false;
  return define(n.output(0), std::move(out));
}

// Adds no step: the result is a second name for the same bytes. What it must rule out is a new
// shape that would read channel-last memory in the wrong order.
bool Lowering::lower_reshape(const onnx::NodeProto& n, bool flatten) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const auto xs = T(x).shape;
  const int64_t total = numel(xs);
  std::vector<int64_t> shape;
  if (flatten) {
    int64_t axis = attr_int(n, "axis", 1);
    const int64_t rank = xs.size();
    if (axis < 0) axis += rank;
    if (axis < 0 || axis > rank) return node_fail(n, "has an axis outside the tensor");
    int64_t outer = 1;
    // Axis 0 leaves `outer` at 1 and puts everything in the second dimension; axis equal to the
    // rank gives [total, 1].
    for (int64_t i = 0; i < axis; ++i) outer *= xs[i];
    shape = {outer, total / outer};
  } else {
    int s;
    if (!lookup(n, 1, &s)) return false;
    if (!T(s).is_const) return node_fail(n, "needs a constant shape");
    const bool allowzero = attr_int(n, "allowzero", 0) != 0;
    int infer = -1;
    int64_t known = 1;
    for (size_t i = 0; i < T(s).data.size(); ++i) {
      const float f = T(s).data[i];
      if (!(f >= -1.0f && f <= 1e12f)) return node_fail(n, "has a dimension out of range");
      int64_t d = static_cast<int64_t>(f);
      // A 0 copies the input's dimension at the same position, unless allowzero is set; then it
      // stays 0 and is refused below as not positive.
      if (d == 0 && !allowzero) {
        if (i >= xs.size()) return node_fail(n, "copies a dimension the input does not have");
        d = xs[i];
      }
      if (d == -1) {
        if (infer >= 0) return node_fail(n, "has more than one -1 in its shape");
        infer = static_cast<int>(i);
      } else if (d <= 0) {
        return node_fail(n, "has a dimension that is not positive");
      } else {
        known *= d;
        // Stops before the product can grow towards overflow. The dimension is not appended, so
        // the list ends up shorter than requested and the check after the loop rejects it.
        if (known > total) break;
      }
      shape.push_back(d);
    }
    if (infer >= 0) {
      // For [2, 3, 4] into [4, -1], known is 4 and the open dimension becomes 24 / 4 = 6. The
      // total must divide evenly.
      if (known <= 0 || total % known) return node_fail(n, "cannot infer its -1 dimension");
      shape[infer] = total / known;
    }
    if (numel(shape) != total || shape.size() != T(s).data.size()) {
      return node_fail(
          n, "cannot reshape " + dims_text(xs) + " into " + std::to_string(total) + " elements of that shape");
    }
  }
  const Tensor& in = T(x);
  Tensor out;
  out.shape = shape;
  // Memory order can be carried along in one case, batch by features, by recording the original
  // channels, height and width. Values whose order does not differ skip this and become plain.
  if (in.layout == Layout::NHWC && !order_is_plain(in)) {
    if (shape.size() != 2 || shape[0] != in.shape[0]) {
      return node_fail(n, "of a spatial tensor is supported only into [batch, features]");
    }
    out.layout = Layout::FLAT_HWC;
    out.c = in.shape[1], out.h = in.shape[2], out.w = in.shape[3];
  } else if (in.layout == Layout::FLAT_HWC && !order_is_plain(in)) {
    if (shape != in.shape) return node_fail(n, "of a flattened spatial tensor is not supported");
    out.layout = in.layout;
    out.c = in.c, out.h = in.h, out.w = in.w;
  }
  // Only the real values are carried over. The quantised integers are not, so weights reshaped
  // after their DequantizeLinear have const_q false and take the float path.
  if (in.is_const) {
    out.is_const = true;
    out.data = in.data;
    out.const_type = in.const_type;
    return define(n.output(0), std::move(out));
  }
  // Same bytes, new shape: share the storage (and the int8 source of a dequantised value).
  out.elem = in.elem;
  out.scale = in.scale;
  out.zero_point = in.zero_point;
  out.from_u8 = in.from_u8;
  // Sharing works because a value's memory is written by its producer alone. lower_outputs has to
  // allow for it when it redirects a storage to the caller.
  out.storage = in.storage;
  // A dequantised value without memory has nothing to share yet. Its int8 source is duplicated
  // with the new shape, so integer operators that read dims from that source see the reshaped
  // ones.
  if (in.deq_of >= 0 && in.storage < 0) {
    Tensor q = T(in.deq_of);
    copy_geometry(out, &q);
    out.deq_of = add_tensor(std::move(q));
  }
  return define(n.output(0), std::move(out));
}

bool Lowering::lower_concat(const onnx::NodeProto& n) {
  if (n.input_size() < 1) return node_fail(n, "has no inputs");
  std::vector<int> ids(n.input_size());
  for (int i = 0; i < n.input_size(); ++i)
    if (!lookup(n, i, &ids[i])) return false;
  const auto first = T(ids[0]).shape;
  const int64_t rank = first.size();
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensors");
  // Becomes true only if some input is channel-last in an order that matters; otherwise all inputs
  // can be joined in ONNX order.
  bool nhwc = false;
  for (int id : ids) {
    if (T(id).layout == Layout::NHWC && !order_is_plain(T(id))) nhwc = true;
    if (T(id).layout == Layout::FLAT_HWC && !order_is_plain(T(id)))
      return node_fail(n, "reads a flattened spatial tensor");
  }
  Tensor out;
  out.shape = first;
  out.shape[axis] = 0;
  for (int id : ids) {
    const auto s = T(id).shape;
    if (static_cast<int64_t>(s.size()) != rank) return node_fail(n, "joins tensors of different ranks");
    for (int64_t d = 0; d < rank; ++d)
      if (d != axis && s[d] != first[d]) return node_fail(n, "joins " + dims_text(first) + " and " + dims_text(s));
    out.shape[axis] += s[axis];
  }
  int64_t stored_axis = axis;
  if (nhwc) {
    out.layout = Layout::NHWC;
    // Maps an ONNX axis to its place in N, H, W, C order: channels, axis 1, are stored last, at 3.
    static const int64_t kStored[] = {0, 3, 1, 2};
    stored_axis = kStored[axis];
    for (int& id : ids) {
      Tensor& t = T(id);
      if (t.layout != Layout::NHWC) {
        if (!t.is_const && !order_is_plain(t)) return node_fail(n, "mixes a channel-last tensor with a plain one");
        // A constant not yet placed can still be stored channel-last, and must be switched before
        // as_float writes it.
        if (t.is_const && t.storage < 0) t.layout = Layout::NHWC;
        if (!t.is_const) {
          Tensor probe = t;
          probe.layout = Layout::NHWC;
          if (!order_is_plain(probe)) return node_fail(n, "mixes a channel-last tensor with a plain one");
        }
      }
    }
  }
  // Joining is done on stored dims: `outer` counts the runs before the axis, `inner` the elements
  // after it. Joining 3 and 5 channels of 4x4 images gives 16 runs of 8 floats, one per pixel,
  // with chunks of 3 and 5.
  std::vector<size_t> sdims = stored_dims(out);
  size_t outer = 1, inner = 1;
  for (int64_t d = 0; d < stored_axis; ++d) outer *= sdims[d];
  for (size_t d = stored_axis + 1; d < sdims.size(); ++d) inner *= sdims[d];
  std::vector<std::pair<int, size_t>> parts;  // storage, chunk length in floats
  for (int id : ids) {
    const int f = as_float(id);
    const Tensor& t = T(f);
    // A part still tagged plain was let in because its order is the same either way, so its dims
    // are read as channel-last to find the chunk length on the stored axis.
    const std::vector<size_t> td = stored_dims(out.layout == Layout::NHWC && t.layout != Layout::NHWC ? [&] {
      Tensor p = t;
      p.layout = Layout::NHWC;
      return p;
    }() : t);
    parts.emplace_back(t.storage, td[stored_axis] * inner);
  }
  const int os = alloc(&out);
  const size_t row = sdims[stored_axis] * inner;
  add_host([net = net_.get(), parts, os, outer, row] {
    float* dst = net->F(os);
    // `at` is the offset of the current part within a run. Each part is copied into all runs
    // before the next one follows.
    size_t at = 0;
    for (const auto& p : parts) {
      const float* src = net->F(p.first);
      for (size_t o = 0; o < outer; ++o) std::memcpy(dst + o * row + at, src + o * p.second, p.second * sizeof(float));
      at += p.second;
    }
  });
  return define(n.output(0), std::move(out));
}

bool Lowering::lower_softmax(const onnx::NodeProto& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (!order_is_plain(T(x))) return node_fail(n, "of a channel-last tensor is not supported");
  const auto xs = T(x).shape;
  const int64_t rank = xs.size();
  int64_t axis = attr_int(n, "axis", opset_ >= 13 ? -1 : 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  // Splits the shape around the axis. [2, 10, 4] with axis 1 gives outer 2, len 10 and inner 4
  // from opset 13 on; earlier it gives len 40 and inner 1.
  size_t outer = 1, len = 1, inner = 1;
  for (int64_t d = 0; d < rank; ++d) {
    if (d < axis) {
      outer *= xs[d];
    } else if (d == axis || opset_ < 13) {
      len *= xs[d];  // before opset 13 the softmax runs over every dimension from `axis` on
    } else {
      inner *= xs[d];
    }
  }
  x = as_float(x);
  Tensor out;
  out.shape = xs;
  out.layout = T(x).layout;
  const int is = T(x).storage, os = alloc(&out);
  add_host([net = net_.get(), is, os, outer, len, inner] {
    const float* in = net->F(is);
    float* o = net->F(os);
    for (size_t a = 0; a < outer; ++a)
      for (size_t c = 0; c < inner; ++c) {
        const size_t base = a * len * inner + c;
        // Subtracting the largest input first keeps the exponents at or below 0, so an input of
        // 1000 does not overflow, and it cancels out in the ratio.
        float mx = -INFINITY;
        for (size_t i = 0; i < len; ++i) mx = std::max(mx, in[base + i * inner]);
        double sum = 0;
        for (size_t i = 0; i < len; ++i) sum += std::exp(static_cast<double>(in[base + i * inner]) - mx);
        for (size_t i = 0; i < len; ++i)
          o[base + i * inner] = static_cast<float>(std::exp(static_cast<double>(in[base + i * inner]) - mx) / sum);
      }
  });
  return define(n.output(0), std::move(out));
}

// Integer range of a quantised type.
void qrange(int32_t type, double* lo, double* hi) {
  if (type == onnx::TensorProto::INT8) {
    *lo = -128, *hi = 127;
  } else if (type == onnx::TensorProto::UINT8) {
    *lo = 0, *hi = 255;
  } else {
    *lo = -2147483648.0, *hi = 2147483647.0;
  }
}

// Per-element parameter index for data of `shape` quantised along `axis` with `count` params.
size_t param_index(size_t i, const std::vector<int64_t>& shape, int axis, size_t count) {
  // Counts elements along the axis. For shape [2, 3, 4], axis 1 and element 17, inner is 4 and 17
  // / 4 = 4, modulo 3 is 1: the second set of parameters.
  if (count == 1) return 0;
  size_t inner = 1;
  for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  return (i / inner) % shape[axis];
}

void Lowering::add_quant_constants(const Tensor& data, const QuantParams& p, int* scale_id, int* zp_id) {
  // One value broadcasts against any shape. Several are placed on their axis with 1s elsewhere,
  // such as [1, C, 1, 1] for axis 1 of a rank-4 value.
  std::vector<int64_t> shape{1};
  if (p.scales.size() > 1) {
    shape.assign(data.shape.size(), 1);
    shape[p.axis] = static_cast<int64_t>(p.scales.size());
  }
  Tensor sc, zp;
  sc.is_const = zp.is_const = true;
  sc.shape = zp.shape = shape;
  sc.data = p.scales;
  zp.data.assign(p.zps.begin(), p.zps.end());
  *scale_id = add_tensor(std::move(sc));
  *zp_id = add_tensor(std::move(zp));
}

bool Lowering::lower_quantize(const onnx::NodeProto& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  if (qp.type == onnx::TensorProto::INT32) return node_fail(n, "to 32-bit integers is not supported");
  double lo, hi;
  qrange(qp.type, &lo, &hi);
  // A copy, not a reference: the calls below append values, which can move the vector.
  const Tensor xt = T(x);
  if (xt.is_const) {
    Tensor out = xt;
    out.storage = -1;
    out.const_type = qp.type;
    // Constants are quantised at build time and add no step. With scale 0.1 and zero point 128,
    // 0.37 becomes round(3.7) + 128 = 132, held as a float; const_type records which integer type
    // it stands for.
    for (size_t i = 0; i < out.data.size(); ++i) {
      const size_t p = param_index(i, xt.shape, qp.axis, qp.scales.size());
      out.data[i] = static_cast<float>(
          std::max(lo, std::min(hi, static_cast<double>(std::nearbyint(xt.data[i] / qp.scales[p])) + qp.zps[p])));
    }
    return define(n.output(0), std::move(out));
  }
  // From here on the value is int8 for its readers. Per-axis parameters use the float emulation on
  // this engine too.
  if (dsp_ && qp.scales.size() == 1) {
    const float scale = qp.scales[0];
    const bool u8 = qp.type == onnx::TensorProto::UINT8;
    const int zp = qp.zps[0] - (u8 ? 128 : 0);
    x = as_float(x);
    Tensor out = as_s8(shaped_like(T(x)), scale, zp, u8);
    const int is = T(x).storage, os = alloc(&out);
    const size_t count = numel(out.shape);
    xnn_operator_t op = nullptr;
    // The clamp is -128..127 for uint8 as well, because its 0..255 is held shifted by 128.
    const xnn_status st = xnn_create_convert_nc_f32_qs8(1, 1, 1, scale, static_cast<int8_t>(zp), -128, 127, 0, &op);
    if (!add_op(n, st, op, [net = net_.get(), op, count, is, os] {
          return xnn_setup_convert_nc_f32_qs8(op, count, net->F(is), net->Q(os), net->pool());
        })) {
      return false;
    }
    return define(n.output(0), std::move(out));
  }
  // Float emulation: clamp(round_half_even(x / scale) + zero_point).
  int sid, zid;
  add_quant_constants(xt, qp, &sid, &zid);
  Tensor div = shaped_like(xt);
  // Copied while `div` has no storage, so each of the three stages below gets memory of its own.
  Tensor rounded = div, out = div;
  if (!emit_binary(n, '/', x, sid, &div, Activation())) return false;
  const int dis = div.storage;
  const int ros = alloc(&rounded);
  const size_t count = numel(div.shape);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_bankers_rounding_nc_f32(1, 1, 1, 0, &op);
  if (!add_eltwise_op(n, st, op, xnn_setup_bankers_rounding_nc_f32, dis, ros, count)) return false;
  const int rid = add_tensor(std::move(rounded));
  Activation act;
  // The clamp to the integer range is carried by the addition, so the emulation takes three
  // operators: divide, round, add.
  act.min = static_cast<float>(lo);
  act.max = static_cast<float>(hi);
  if (!emit_binary(n, '+', rid, zid, &out, act)) return false;
  return define(n.output(0), std::move(out));
}

bool Lowering::lower_dequantize(const onnx::NodeProto& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  const Tensor xt = T(x);
  if (xt.is_const) {
    Tensor out = xt;
    // The copy may carry the storage of the quantised integers, which must not be read as the real
    // values computed below.
    out.storage = -1;
    out.const_q = true;
    // `data` still holds the integers at this point; they are saved before the loop turns it into
    // real values, for the 8-bit kernels that want them.
    out.q_ints.assign(xt.data.begin(), xt.data.end());
    out.q_scales = qp.scales;
    out.q_zps = qp.zps;
    out.q_axis = qp.axis;
    out.const_type = xt.const_type;
    for (size_t i = 0; i < out.data.size(); ++i) {
      const size_t p = param_index(i, xt.shape, qp.axis, qp.scales.size());
      out.data[i] = (xt.data[i] - qp.zps[p]) * qp.scales[p];
    }
    return define(n.output(0), std::move(out));
  }
  if (xt.elem == Elem::S8) {
    if (qp.scales.size() != 1) return node_fail(n, "per axis of an 8-bit tensor is not supported");
    const int zp = qp.zps[0] - (xt.from_u8 ? 128 : 0);
    if (qp.scales[0] != xt.scale || zp != xt.zero_point) {
      // Parameters differ from the quantisation: treat the integers with the new ones.
      Tensor q = xt;
      q.scale = qp.scales[0];
      q.zero_point = zp;
      x = add_tensor(std::move(q));
    }
    Tensor out = shaped_like(T(x));
    // Adds no step. An integer operator follows deq_of to the int8 memory, and the first float
    // reader makes as_float emit the conversion.
    out.deq_of = x;
    return define(n.output(0), std::move(out));
  }
  // Float emulation: (x - zero_point) * scale.
  int sid, zid;
  add_quant_constants(xt, qp, &sid, &zid);
  Tensor shifted = shaped_like(xt);
  Tensor out = shifted;
  if (!emit_binary(n, '-', x, zid, &shifted, Activation())) return false;
  const int hid = add_tensor(std::move(shifted));
  if (!emit_binary(n, '*', hid, sid, &out, Activation())) return false;
  return define(n.output(0), std::move(out));
}

// Dispatches on the operator's type alone. A node from another domain is refused first, since its
// type name could coincide with a standard one.
bool Lowering::lower(int i) {
  const onnx::NodeProto& n = graph_.node(i);
  if (!n.domain().empty() && n.domain() != "ai.onnx") {
    return fail(what_, "operator " + n.domain() + "." + n.op_type() + " is not supported");
  }
  if (n.output_size() < 1 || n.output(0).empty()) return node_fail(n, "has no output");
  const std::string& t = n.op_type();
  if (t == "Conv") return lower_conv(n);
  if (t == "MaxPool") return lower_pool(n, true);
  if (t == "AveragePool") return lower_pool(n, false);
  if (t == "GlobalAveragePool") return lower_global_pool(n);
  if (t == "Relu" || t == "Clip" || t == "LeakyRelu" || t == "Sigmoid") return lower_unary(n);
  if (t == "Add" || t == "Mul") return lower_binary(n);
  if (t == "BatchNormalization") return lower_batchnorm(n);
  if (t == "Gemm") return lower_gemm(n, false);
  if (t == "MatMul") return lower_gemm(n, true);
  if (t == "Flatten") return lower_reshape(n, true);
  if (t == "Reshape") return lower_reshape(n, false);
  if (t == "Concat") return lower_concat(n);
  if (t == "Softmax") return lower_softmax(n);
  if (t == "QuantizeLinear") return lower_quantize(n);
  if (t == "DequantizeLinear") return lower_dequantize(n);
  return fail(what_,
              "operator " + t + " (node '" + (n.name().empty() ? n.output(0) : n.name()) + "') is not supported");
}

bool Lowering::lower_outputs() {
  // Storages already written straight to an output. Two outputs can share one through a reshape,
  // and a storage has room for a single slot, so the second is copied.
  std::set<int> claimed;
  for (int j = 0; j < graph_.output_size(); ++j) {
    const std::string& name = graph_.output(j).name();
    auto it = index_.find(name);
    if (it == index_.end()) return fail(what_, "output '" + name + "' is not produced by the graph");
    int id = it->second;
    if (T(id).is_const) return fail(what_, "output '" + name + "' is a constant");
    id = as_float(id);
    const Tensor& t = T(id);
    net_->add_output(name, t.shape);
    const int slot = net_->output_slot(j);
    // An empty storage that only names the caller's buffer, so that the copying steps below can
    // address it like any other.
    const int out_storage = net_->new_storage(0);
    net_->storage(out_storage).ext = slot;
    const int is = t.storage;
    const size_t count = numel(t.shape);
    // Callers see ONNX order, so a channel-last value is permuted on its way out. A flattened one
    // takes its channel and pixel counts from the dims it was flattened from.
    if (!order_is_plain(t)) {
      const size_t nb = t.shape[0];
      const size_t c = t.layout == Layout::NHWC ? t.shape[1] : t.c;
      const size_t hw = t.layout == Layout::NHWC ? t.shape[2] * t.shape[3] : t.h * t.w;
      add_host(
          [net = net_.get(), is, out_storage, nb, c, hw] { nhwc_to_nchw(net->F(is), net->F(out_storage), nb, c, hw); });
    } else if (net_->storage(is).written && !net_->is_ext_storage(is) && !claimed.count(is) &&
               consumers_[name].empty()) {
      // The producer writes straight into the caller's memory.
      net_->storage(is).ext = slot;
      claimed.insert(is);
    } else {
      add_host([net = net_.get(), is, out_storage, count] {
        std::memcpy(net->F(out_storage), net->F(is), count * sizeof(float));
      });
    }
  }
  return true;
}

// Element `i` of the raw (little-endian) data of an initializer.
template <typename V>
V raw_element(const std::string& raw, size_t i) {
  V v;
  // Copied bytewise because the string gives no promise of alignment for wider types.
  std::memcpy(&v, raw.data() + sizeof(V) * i, sizeof(V));
  return v;
}

// Element `i` of an initializer of one of the types the container accepts, as a float.
float initializer_value(const onnx::TensorProto& init, size_t i) {
  // ONNX stores an initializer either as raw bytes or in a typed list. The list for 8-bit types is
  // int32_data, hence the narrowing casts in those cases.
  const bool raw = init.has_raw_data();
  switch (init.data_type()) {
    case onnx::TensorProto::FLOAT:
      return raw ? raw_element<float>(init.raw_data(), i) : init.float_data(i);
    case onnx::TensorProto::INT64:
      return static_cast<float>(raw ? raw_element<int64_t>(init.raw_data(), i) : init.int64_data(i));
    case onnx::TensorProto::INT32:
      return static_cast<float>(raw ? raw_element<int32_t>(init.raw_data(), i) : init.int32_data(i));
    case onnx::TensorProto::INT8:
      return raw ? raw_element<int8_t>(init.raw_data(), i) : static_cast<int8_t>(init.int32_data(i));
    default:  // UINT8
      return raw ? raw_element<uint8_t>(init.raw_data(), i) : static_cast<uint8_t>(init.int32_data(i));
  }
}

// The order of the phases matters. Constants come first because the rules look them up; the reader
// lists come before the inputs, whose layout depends on who reads them; outputs come last, when
// the producers are known; and finish needs the final number of ports.
std::unique_ptr<SNPE::SNPE> Lowering::run() {
  // Constants.
  for (const auto& init : graph_.initializer()) {
    Tensor t;
    t.is_const = true;
    t.shape.assign(init.dims().begin(), init.dims().end());
    t.const_type = init.data_type();
    const size_t count = numel(t.shape);
    t.data.resize(count);
    for (size_t i = 0; i < count; ++i) {
      t.data[i] = initializer_value(init, i);
      if (!std::isfinite(t.data[i]))
        return fail(what_, "initializer '" + init.name() + "' holds a value that is not finite"), nullptr;
    }
    if (!define(init.name(), std::move(t))) return nullptr;
  }
  // Consumers, for fusion and for the layout of inputs.
  for (int i = 0; i < graph_.node_size(); ++i)
    for (const auto& in : graph_.node(i).input())
      if (!in.empty()) consumers_[in].push_back(i);
  for (const auto& o : graph_.output()) graph_outputs_.insert(o.name());
  done_.assign(graph_.node_size(), false);

  // Inputs: rank-4 inputs read by spatial or element-wise operators are stored channel-last.
  static const std::set<std::string> kChannelLast = {
      "Conv",    "MaxPool", "AveragePool", "GlobalAveragePool", "BatchNormalization", "Relu", "Clip", "LeakyRelu",
      "Sigmoid", "Add",     "Mul",         "QuantizeLinear"};
  size_t slot = 0;
  for (const auto& in : graph_.input()) {
    // Some models list their initializers among the inputs as well. Those are constants, not
    // buffers the caller has to bind, and take no slot.
    if (index_.count(in.name()) && T(index_[in.name()]).is_const) continue;
    Tensor t;
    for (const auto& d : in.type().tensor_type().shape().dim()) t.shape.push_back(d.dim_value());
    net_->add_input(in.name(), t.shape);
    const int ext = net_->new_storage(0);
    net_->storage(ext).ext = net_->input_slot(slot++);
    bool spatial = false;
    // One reader from the list is enough to store the input channel-last, once for all its
    // readers.
    if (t.shape.size() == 4)
      for (int c : consumers_[in.name()]) spatial = spatial || kChannelLast.count(graph_.node(c).op_type());
    const size_t count = numel(t.shape);
    if (spatial) {
      t.layout = Layout::NHWC;
      const size_t nb = t.shape[0], c = t.shape[1], hw = t.shape[2] * t.shape[3];
      const int s = alloc(&t);
      add_host([net = net_.get(), ext, s, nb, c, hw] {
        const float* src = net->F(ext);
        float* dst = net->F(s);
        // Splits the permutation into tasks of at most 2048 pixels within one image. A 224x224
        // image has 50176 pixels and so 25 tasks, the last with 1024. Tasks write separate pixels,
        // so they can run in parallel.
        const size_t block = 2048, blocks = (hw + block - 1) / block;
        net->parallel(nb * blocks, [&](size_t task) {
          const size_t b = task / blocks, p0 = task % blocks * block, p1 = std::min(hw, p0 + block);
          const float* in = src + b * c * hw;
          float* out = dst + b * c * hw;
          for (size_t p = p0; p < p1; ++p)
            for (size_t ch = 0; ch < c; ++ch) out[p * c + ch] = in[ch * hw + p];
        });
      });
    } else {
      // Copied into padded memory: the kernels may read a little past the end of their input.
      const int s = alloc(&t);
      add_host([net = net_.get(), ext, s, count] { std::memcpy(net->F(s), net->F(ext), count * sizeof(float)); });
    }
    if (!define(in.name(), std::move(t))) return nullptr;
  }
  bool quantised = false;
  for (const auto& n : graph_.node()) quantised = quantised || n.op_type() == "QuantizeLinear";
  // Without a QuantizeLinear nothing would ever become int8, so the request is turned down instead
  // of being run in float.
  if (dsp_ && !quantised) {
    return fail(what_,
                "runtime DSP_FIXED8_TF needs a quantised network (QuantizeLinear/DequantizeLinear), this one is "
                "float"),
           nullptr;
  }
  for (int i = 0; i < graph_.node_size(); ++i) {
    // The node was absorbed into an earlier operator, which has already defined its result.
    if (done_[i]) continue;
    if (!lower(i)) return nullptr;
    // Tested after each node, so a graph that asks for too much is stopped at the operator that
    // passed the limit.
    if (!within_memory_limit()) return nullptr;
    done_[i] = true;
  }
  if (!lower_outputs()) return nullptr;
  if (!within_memory_limit()) return nullptr;
  net_->finish();
  return std::move(net_);
}

}  // namespace

std::unique_ptr<SNPE::SNPE> build_network(const onnx::ModelProto& model, const BuildOptions& options) {
  static std::once_flag once;
  static xnn_status init = xnn_status_uninitialized;
  // XNNPACK is initialised once per process, even when several threads build networks. The status
  // is kept, so a failure is reported to later callers as well without another attempt.
  std::call_once(once, [] { init = xnn_initialize(nullptr); });
  if (init != xnn_status_success) return fail("build network", "the CPU kernels cannot be initialised"), nullptr;
  // Lives for this call only; the returned network holds no reference to it or to the model.
  Lowering lowering(model, options);
  return lowering.run();
}

}  // namespace internal
}  // namespace zdl
