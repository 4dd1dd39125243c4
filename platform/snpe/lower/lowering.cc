// What every engine's lowering shares: values and memory, operands, the QDQ parameters, the
// graph's edges, and the walk over the nodes.

#include "lower/lowering.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/check.h"
#include "error.h"
#include "lower/f32/conv_kernels.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

int64_t numel(const std::vector<int64_t>& shape) {
  // A shape without elements or with too many reads as too many: alloc refuses it, and nothing
  // divides by it on the way.
  const int64_t n = ir::checked_count(shape);
  return n < 0 ? int64_t{1} << 41 : n;
}

// Gives `to` the shape and layout of `from`.
void copy_geometry(const Value& from, Value* to) {
  to->shape = from.shape;
  to->layout = from.layout;
  to->c = from.c, to->h = from.h, to->w = from.w;
}

// A value with the shape and layout of `t` and nothing else (float, not stored yet).
Value shaped_like(const Value& t) {
  Value s;
  copy_geometry(t, &s);
  return s;
}

// `t` as an int8 value of (scale, zero point); `u8` when it stands for uint8.
Value as_s8(Value t, float scale, int zero_point, bool u8) {
  t.elem = Elem::S8;
  t.scale = scale;
  t.zero_point = zero_point;
  t.from_u8 = u8;
  return t;
}

// `shape` with leading 1s up to `rank` (numpy broadcasting).
std::vector<int64_t> padded_shape(const std::vector<int64_t>& shape, size_t rank) {
  std::vector<int64_t> full(rank - shape.size(), 1);
  full.insert(full.end(), shape.begin(), shape.end());
  return full;
}

// Dims of the operand `t` of a broadcasting operator whose output has `rank` dims, as the
// operator reads it: leading 1s added, channel-last order when the output is.
std::vector<size_t> operand_dims(const Value& t, size_t rank, bool nhwc) {
  const std::vector<int64_t> full = padded_shape(t.shape, rank);
  std::vector<size_t> d(full.begin(), full.end());
  if (nhwc) d = {d[0], d[2], d[3], d[1]};
  return d;
}

// Stored dims of a tensor, outermost first.
std::vector<size_t> stored_dims(const Value& t) {
  std::vector<size_t> d(t.shape.begin(), t.shape.end());
  if (t.layout == Layout::NHWC) d = {d[0], d[2], d[3], d[1]};
  return d;
}

// True when the channel-last storage of `t` has the same element order as its ONNX layout.
bool order_is_plain(const Value& t) {
  if (t.layout == Layout::NHWC) return t.shape[1] == 1 || t.shape[2] * t.shape[3] == 1;
  if (t.layout == Layout::FLAT_HWC) return t.c == 1 || t.h * t.w == 1;
  return true;
}

bool requantisable(double scale) {
  return scale >= 1.0 / 4294967296.0 && scale < 256.0;
}

// A float bias as the int32 of `scale` (input scale times weight scale) it rounds to, when it fits.
bool quantise_bias(float bias, double scale, int32_t* q) {
  const double v = std::nearbyint(bias / scale);
  if (!(std::fabs(v) < 2147483647.0)) return false;
  *q = static_cast<int32_t>(v);
  return true;
}

// An activation bound `v` as an int8 value of `target`, saturated.
int8_t qclamp(float v, const QuantTarget& target) {
  if (std::isinf(v)) return v < 0 ? -128 : 127;
  return static_cast<int8_t>(
      std::max(-128.0, std::min(127.0, static_cast<double>(std::nearbyint(v / target.scale)) + target.zero_point)));
}

// Kernel, strides, dilations and padding of a 2D window over `ih` x `iw`; ceil_mode extends
// the bottom and right padding so the last partial window is kept.
bool window_geometry(int64_t ih, int64_t iw, std::vector<int64_t> k, std::vector<int64_t> s, std::vector<int64_t> d,
                     std::vector<int64_t> p, const std::string& auto_pad, bool ceil_mode, ConvGeometry* g,
                     std::string* why) {
  if (k.size() != 2) return *why = "needs a 2D kernel", false;
  if (s.empty()) s = {1, 1};
  if (d.empty()) d = {1, 1};
  if (p.empty()) p = {0, 0, 0, 0};
  if (s.size() != 2 || d.size() != 2 || p.size() != 4)
    return *why = "has strides, dilations or pads of the wrong length", false;
  for (int64_t v : k)
    if (v < 1 || v > 1024) return *why = "has a kernel size outside 1..1024", false;
  for (int64_t v : s)
    if (v < 1 || v > 1024) return *why = "has a stride outside 1..1024", false;
  for (int64_t v : d)
    if (v < 1 || v > 1024) return *why = "has a dilation outside 1..1024", false;
  for (int64_t v : p)
    if (v < 0 || v > 1024) return *why = "has a padding outside 0..1024", false;
  g->kh = k[0], g->kw = k[1], g->sh = s[0], g->sw = s[1], g->dh = d[0], g->dw = d[1];
  const int64_t ekh = (g->kh - 1) * g->dh + 1, ekw = (g->kw - 1) * g->dw + 1;
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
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
    p = {0, 0, 0, 0};
  } else if (auto_pad != "NOTSET" && !auto_pad.empty()) {
    return *why = "has unknown auto_pad '" + auto_pad + "'", false;
  }
  g->pt = p[0], g->pl = p[1], g->pb = p[2], g->pr = p[3];
  const int64_t hh = ih + g->pt + g->pb - ekh, ww = iw + g->pl + g->pr - ekw;
  if (hh < 0 || ww < 0) return *why = "has a window larger than its padded input", false;
  g->oh = hh / g->sh + 1;
  g->ow = ww / g->sw + 1;
  if (ceil_mode) {
    int64_t oh = (hh + g->sh - 1) / g->sh + 1, ow = (ww + g->sw - 1) / g->sw + 1;
    // The last window must start inside the input or its leading padding.
    if ((oh - 1) * g->sh >= ih + g->pt) --oh;
    if ((ow - 1) * g->sw >= iw + g->pl) --ow;
    g->pb += (oh - 1) * g->sh + ekh - (ih + g->pt + g->pb);
    g->pr += (ow - 1) * g->sw + ekw - (iw + g->pl + g->pr);
    g->pb = std::max<int64_t>(g->pb, 0);
    g->pr = std::max<int64_t>(g->pr, 0);
    g->oh = oh, g->ow = ow;
  }
  return true;
}

namespace {

bool windows_touch(int64_t in, int64_t out, int64_t k, int64_t s, int64_t d, int64_t p) {
  auto touches = [&](int64_t o) {
    const int64_t start = o * s - p;
    const int64_t first = start >= 0 ? 0 : (d - 1 - start) / d;  // the first position at or past 0
    return first < k && start + first * d < in;
  };
  // A window that starts inside the input holds its first position, so beyond those that start
  // in the leading padding only the last one can miss the input.
  for (int64_t o = 0; o < std::min(out, p / s + 1); ++o)
    if (!touches(o)) return false;
  return out < 1 || touches(out - 1);
}

}  // namespace

bool windows_touch_input(const ConvGeometry& g, int64_t ih, int64_t iw) {
  return windows_touch(ih, g.oh, g.kh, g.sh, g.dh, g.pt) && windows_touch(iw, g.ow, g.kw, g.sw, g.dw, g.pl);
}

bool kernels_agree(const ConvGeometry& g, int64_t ih, int64_t iw) {
  const int64_t hh = ih + g.pt + g.pb - ((g.kh - 1) * g.dh + 1), ww = iw + g.pl + g.pr - ((g.kw - 1) * g.dw + 1);
  return g.pt >= 0 && g.pl >= 0 && g.pb >= 0 && g.pr >= 0 && hh >= 0 && ww >= 0 && hh / g.sh + 1 == g.oh &&
         ww / g.sw + 1 == g.ow;
}

bool dilated_into_padding(const ConvGeometry& g) {
  return (g.dh > 1 && (g.pt > 0 || g.pb > 0)) || (g.dw > 1 && (g.pl > 0 || g.pr > 0));
}

Lowering::Lowering(ir::Graph& graph, DlSystem::Runtime_t runtime, int threads)
    : graph_(graph), dsp_(runtime == DlSystem::Runtime_t::DSP_FIXED8_TF), net_(std::make_unique<Network>(threads)) {}

bool Lowering::define(const std::string& name, Value t) {
  if (name.empty()) return true;
  if (index_.count(name)) return fail(what_, "value '" + name + "' is produced twice");
  const bool weight = t.is_const && (t.source || t.data.size() > ir::kKeptConstant);
  const int id = add_value(std::move(t));
  index_[name] = id;
  if (weight) {
    auto it = consumers_.find(name);
    held_.push_back(Held{id, it == consumers_.end() ? nullptr : &it->second, ir::is_graph_output(graph_, name)});
  }
  return true;
}

bool Lowering::define_quantized(const QuantTarget& target, Value t) {
  return define_absorbed(target.node, std::move(t));
}

bool Lowering::define_absorbed(int i, Value t) {
  done_[i] = true;
  return define(graph_.nodes[i].output(0), std::move(t));
}

int Lowering::sole_reader(const std::string& name) const {
  if (std::find(graph_.outputs.begin(), graph_.outputs.end(), name) != graph_.outputs.end()) return -1;
  auto it = consumers_.find(name);
  return it == consumers_.end() || it->second.size() != 1 ? -1 : it->second[0];
}

bool Lowering::lookup(const ir::Node& n, int i, int* out) {
  if (i >= n.input_size() || n.input(i).empty()) return node_fail(n, "input " + std::to_string(i) + " is missing");
  auto it = index_.find(n.input(i));
  if (it == index_.end()) return node_fail(n, "reads '" + n.input(i) + "', which no earlier node produces");
  // A constant without elements (ONNX allows them) only ever stands for an absent input; read
  // as an operand it would make every size and division of the operator zero.
  if (T(it->second).is_const && T(it->second).data.empty()) {
    return node_fail(n, "reads '" + n.input(i) + "', a constant without elements");
  }
  *out = it->second;
  return true;
}

bool Lowering::node_fail(const ir::Node& n, const std::string& reason) {
  return fail(what_, "node '" + n.label() + "' (" + n.op_type() + ") " + reason);
}

int Lowering::alloc(Value* t) {
  const int64_t count = ir::checked_count(t->shape);
  if (count < 0 && shape_error_.empty()) {
    shape_error_ = "node '" + (current_ ? current_->label() + "' (" + current_->op_type() + ")" : std::string("'")) +
                   " makes a value of shape " + dims_text(t->shape) + ", which holds no elements or too many";
  }
  // Nothing is allocated before the values are planned (plan_memory), so a value too large for
  // any limit costs nothing here.
  const size_t bytes = count < 0 ? 0 : static_cast<size_t>(count) * elem_size(*t);
  t->storage = net_->new_value_storage(bytes);
  net_->storage(t->storage).written = true;
  alloc_node_[t->storage] = current_index_;
  return t->storage;
}

bool Lowering::within_memory_limit() const {
  if (!load_error_.empty()) return fail(what_, load_error_);
  if (!shape_error_.empty()) return fail(what_, shape_error_);
  return true;
}

namespace {

// The limit on the values' memory at once: 512 MiB, or the environment's ZDL_MAX_VALUE_MIB.
bool value_limit(size_t* bytes) {
  *bytes = size_t{512} << 20;
  const char* e = getenv("ZDL_MAX_VALUE_MIB");
  if (e == nullptr || *e == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = strtoull(e, &end, 10);
  if (*end != '\0' || errno != 0 || mib == 0 || mib > (uint64_t{1} << 24) || e[0] == '-') {
    return fail("build network",
                std::string("ZDL_MAX_VALUE_MIB='") + e + "' is not a number of MiB from 1 to 16777216");
  }
  *bytes = static_cast<size_t>(mib) << 20;
  return true;
}

}  // namespace

// Lifetimes: a value lives from the step after which it was allocated to the last step of the
// last node that reads it (its own node for a temporary; the end for an output of the graph);
// the network then places the values so that those alive at once never share memory.
bool Lowering::plan_memory() {
  auto node_last = [&](int node) -> size_t {
    if (node < 0) return node == kInputsNode ? (first_node_step_ ? first_node_step_ - 1 : 0) : SIZE_MAX;
    return node_end_[node] ? node_end_[node] - 1 : 0;
  };
  for (const auto& a : alloc_node_) net_->extend_life(a.first, node_last(a.second));
  // Every storage a value stands for: its own, and the integers it dequantises.
  auto storages_of = [&](int id, auto&& each) {
    for (int guard = 0; id >= 0 && guard < 64; ++guard) {
      const Value& v = T(id);
      if (v.storage >= 0) each(v.storage);
      id = v.deq_of;
    }
  };
  for (size_t i = 0; i < graph_.nodes.size(); ++i) {
    for (const std::string& in : graph_.nodes[i].inputs) {
      const int id = find_value(in);
      if (id >= 0) storages_of(id, [&](int st) { net_->extend_life(st, node_last(static_cast<int>(i))); });
    }
  }
  for (const std::string& out : graph_.outputs) {
    const int id = find_value(out);
    if (id >= 0) storages_of(id, [&](int st) { net_->extend_life(st, SIZE_MAX); });
  }
  const size_t peak = net_->plan_values();
  size_t limit;
  if (!value_limit(&limit)) return false;
  if (peak <= limit) return true;
  const auto mib = [](size_t b) { return std::to_string((b + (size_t{1} << 20) - 1) >> 20); };
  return fail(what_, "the network needs " + mib(peak) + " MiB for the values alive at once, more than the limit of " +
                         mib(limit) + " MiB: set ZDL_MAX_VALUE_MIB=" + mib(peak) +
                         " (or more) in the environment to allow it, or give the network a smaller input");
}

namespace {

PlanStep plan_step(const ir::Node* n, const char* kernel, bool int8) {
  PlanStep s;
  if (n) {
    s.node = n->label();
    s.op = n->op_type();
    s.merged = n->merged;
  }
  s.kernel = kernel;
  s.int8 = int8;
  return s;
}

}  // namespace

bool Lowering::add_op(const ir::Node& n, xnn_status created, xnn_operator_t op, const char* kernel,
                      std::function<xnn_status()> setup) {
  if (created != xnn_status_success) {
    return node_fail(n, "is refused by the CPU kernels (status " + std::to_string(created) + ")");
  }
  Step s;
  s.op = op;
  s.setup = std::move(setup);
  net_->add_step(std::move(s), plan_step(current_, kernel, false));
  return true;
}

bool Lowering::add_s8_op(xnn_status created, xnn_operator_t op, const char* kernel, std::function<xnn_status()> setup) {
  if (created != xnn_status_success) return false;
  Step s;
  s.op = op;
  s.setup = std::move(setup);
  net_->add_step(std::move(s), plan_step(current_, kernel, true));
  return true;
}

bool Lowering::add_eltwise_op(const ir::Node& n, xnn_status created, xnn_operator_t op, const char* kernel,
                              EltwiseSetup bind, int in, int out, size_t count) {
  return add_op(n, created, op, kernel, [net = net_.get(), op, bind, in, out, count] {
    return bind(op, count, net->F(in), net->F(out), net->pool());
  });
}

void Lowering::add_host(const char* kernel, std::function<void()> fn, const std::vector<std::string>& absorbed) {
  Step s;
  s.host = std::move(fn);
  PlanStep what = plan_step(current_, kernel, false);
  what.merged.insert(what.merged.end(), absorbed.begin(), absorbed.end());
  net_->add_step(std::move(s), std::move(what));
}

void Lowering::add_s8_host(const char* kernel, std::function<void()> fn) {
  Step s;
  s.host = std::move(fn);
  net_->add_step(std::move(s), plan_step(current_, kernel, true));
}

int Lowering::const_storage(int id) {
  Value& t = T(id);
  if (t.storage >= 0) return t.storage;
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
  Value& t = T(id);
  if (t.is_const) {
    const_storage(id);
    return id;
  }
  if (t.elem == Elem::F32 && t.storage >= 0) return id;
  if (t.elem == Elem::F32 && t.deq_of >= 0) {
    // A dequantised int8 value used by a float operator: convert once, here.
    const Value& q = T(t.deq_of);
    const int in = q.storage;
    const float scale = q.scale;
    const int zp = q.zero_point;
    const size_t count = static_cast<size_t>(numel(t.shape));
    const int out = alloc(&T(id));
    // The parameters were checked when the value was quantised.
    emit_s8_to_float(in, out, count, scale, static_cast<int8_t>(zp));
    return id;
  }
  // An int8 value used as float (a quantised output read directly): its integers as floats.
  const int in = t.storage;
  const int8_t zp = t.from_u8 ? -128 : 0;
  const int fid = add_value(shaped_like(t));
  const int out = alloc(&T(fid));
  emit_s8_to_float(in, out, static_cast<size_t>(numel(T(fid).shape)), 1.0f, zp);
  return fid;
}

int Lowering::relaid_constant(int id, Layout layout) {
  // A constant stored in another layout for another reader: a copy in `layout`.
  Value c = T(id);
  c.layout = layout;
  c.storage = -1;
  const int cid = add_value(std::move(c));
  const_storage(cid);
  return cid;
}

int Lowering::as_plain(int id) {
  id = as_float(id);
  const Value& t = T(id);
  if (order_is_plain(t)) return id;
  if (t.is_const) return relaid_constant(id, Layout::PLAIN);
  Value p;
  p.shape = t.shape;
  const size_t nb = t.shape[0];
  const size_t c = t.layout == Layout::NHWC ? t.shape[1] : t.c;
  const size_t hw = t.layout == Layout::NHWC ? t.shape[2] * t.shape[3] : t.h * t.w;
  const int is = t.storage, os = alloc(&p);
  add_host("host_nhwc_to_nchw",
           [net = net_.get(), is, os, nb, c, hw] { nhwc_to_nchw(net->F(is), net->F(os), nb, c, hw); });
  return add_value(std::move(p));
}

int Lowering::as_nhwc(int id) {
  id = as_float(id);
  const Value& t = T(id);
  if (t.layout == Layout::NHWC || t.shape.size() != 4) return id;
  if (t.is_const) return relaid_constant(id, Layout::NHWC);
  const int pid = as_plain(id);
  Value q;
  q.shape = T(pid).shape;
  q.layout = Layout::NHWC;
  const size_t nb = q.shape[0], c = q.shape[1], hw = q.shape[2] * q.shape[3];
  const int is = T(pid).storage, os = alloc(&q);
  add_host("host_nchw_to_nhwc",
           [net = net_.get(), is, os, nb, c, hw] { nchw_to_nhwc(net->F(is), net->F(os), nb, c, hw); });
  return add_value(std::move(q));
}

int Lowering::relaid_s8(int q, Layout layout) {
  const Value& t = T(q);
  if (t.layout == layout) return q;
  Value v = t;
  v.layout = layout;
  if (order_is_plain(t) && order_is_plain(v)) return add_value(std::move(v));  // the same bytes
  const size_t nb = t.shape[0];
  const size_t c = t.layout == Layout::FLAT_HWC ? t.c : t.shape[1];
  const size_t hw = t.layout == Layout::FLAT_HWC ? t.h * t.w : t.shape[2] * t.shape[3];
  const bool to_plain = layout != Layout::NHWC;
  if (to_plain) v.layout = Layout::PLAIN;
  const int is = t.storage, os = alloc(&v);
  add_s8_host(to_plain ? "host_nhwc_to_nchw_x8" : "host_nchw_to_nhwc_x8",
              [net = net_.get(), is, os, nb, c, hw, to_plain] {
                if (to_plain) {
                  nhwc_to_nchw(net->Q(is), net->Q(os), nb, c, hw);
                } else {
                  nchw_to_nhwc(net->Q(is), net->Q(os), nb, c, hw);
                }
              });
  return add_value(std::move(v));
}

void Lowering::emit_table(int in, int out, size_t count, std::vector<int8_t> table) {
  add_s8_host("host_table_s8", [net = net_.get(), in, out, count, table = std::move(table)] {
    const int8_t* src = net->Q(in);
    int8_t* dst = net->Q(out);
    const size_t block = 16384, blocks = (count + block - 1) / block;
    net->parallel(blocks, [&](size_t b) {
      for (size_t i = b * block, end = std::min(count, i + block); i < end; ++i) dst[i] = table[src[i] + 128];
    });
  });
}

std::vector<int8_t> Lowering::requant_table(const Value& from, float to_scale, int to_zp,
                                            const std::function<double(double)>& fn) {
  std::vector<int8_t> table(256);
  for (int q = -128; q < 128; ++q) {
    double y = (q - from.zero_point) * static_cast<double>(from.scale);
    if (fn) y = fn(y);
    double r = std::nearbyint(y / to_scale) + to_zp;
    if (!std::isfinite(r)) r = y < 0 ? -128 : 127;
    table[q + 128] = static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
  }
  return table;
}

void Lowering::emit_s8_to_float(int in, int out, size_t count, float scale, int8_t zero_point) {
  xnn_operator_t op = nullptr;
  CHECK(xnn_create_convert_nc_qs8_f32(1, 1, 1, scale, zero_point, 0, &op) == xnn_status_success);
  Step s;
  s.op = op;
  s.setup = [net = net_.get(), op, in, out, count] {
    return xnn_setup_convert_nc_qs8_f32(op, count, net->Q(in), net->F(out), net->pool());
  };
  net_->add_step(std::move(s), plan_step(current_, "convert_nc_qs8_f32", false));
}

// On the 8-bit engine: whether the output of `n` goes only to a QuantizeLinear with per-tensor
// constant parameters; if so its node, scale and zero point (in int8 terms).
bool Lowering::quantize_target(const ir::Node& n, QuantTarget* target) {
  if (!dsp_ || n.quantized_by < 0 || done_[n.quantized_by]) return false;
  const ir::Node& c = graph_.nodes[n.quantized_by];
  QuantParams qp;
  if (!quant_params(c, -1, &qp) || qp.scales.size() != 1) return false;
  target->node = n.quantized_by;
  target->scale = qp.scales[0];
  target->u8 = qp.type == onnx::TensorProto::UINT8;
  target->zero_point = qp.zps[0] - (target->u8 ? 128 : 0);
  return true;
}

// Scale and zero point inputs of a QuantizeLinear/DequantizeLinear node: constants, one value or
// one per element along `axis` of the data input (`data_id`, or -1 when only per-tensor matters).
bool Lowering::quant_params(const ir::Node& n, int data_id, QuantParams* p) {
  int s_id, z_id = -1;
  if (!lookup(n, 1, &s_id)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &z_id)) return false;
  const Value& s = T(s_id);
  if (!s.is_const) return node_fail(n, "needs a constant scale");
  if (z_id >= 0 && !T(z_id).is_const) return node_fail(n, "needs a constant zero point");
  p->scales = s.data;
  for (float v : p->scales)
    if (!(v >= 1e-30f && v <= 1e30f)) return node_fail(n, "has a scale outside 1e-30..1e30");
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
    for (float v : T(z_id).data) {
      if (!(v >= lo && v <= hi)) return node_fail(n, "has a zero point outside its type's range");
      p->zps.push_back(static_cast<int>(v));
    }
    if (p->zps.size() != p->scales.size()) return node_fail(n, "has scale and zero point of different lengths");
  } else {
    p->zps.assign(p->scales.size(), 0);
  }
  p->axis = 0;
  if (p->scales.size() > 1 || T(s_id).shape.size() == 1) {
    if (data_id < 0) return p->scales.size() == 1;
    const int64_t rank = static_cast<int64_t>(T(data_id).shape.size());
    int64_t ax = attr_int(n, "axis", 1);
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
  if (count == 1) return 0;
  size_t inner = 1;
  for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  return (i / inner) % shape[axis];
}

void Lowering::add_quant_constants(const Value& data, const QuantParams& p, int* scale_id, int* zp_id) {
  std::vector<int64_t> shape{1};
  if (p.scales.size() > 1) {
    shape.assign(data.shape.size(), 1);
    shape[p.axis] = static_cast<int64_t>(p.scales.size());
  }
  Value sc, zp;
  sc.is_const = zp.is_const = true;
  sc.shape = zp.shape = shape;
  sc.data = p.scales;
  zp.data.assign(p.zps.begin(), p.zps.end());
  *scale_id = add_value(std::move(sc));
  *zp_id = add_value(std::move(zp));
}

bool Lowering::fold(const ir::Node& n, bool* folded) {
  *folded = false;
  if (!passes::foldable(n.op_type())) return true;
  std::vector<ir::Constant> consts(n.input_size());
  std::vector<const ir::Constant*> in(n.input_size(), nullptr);
  for (int k = 0; k < n.input_size(); ++k) {
    if (n.input(k).empty()) continue;
    auto it = index_.find(n.input(k));
    if (it == index_.end()) return true;  // the rule reports the missing value
    const Value& v = T(it->second);
    // The shape of any value is known at build; the elements only of constants.
    if (!v.is_const && !(n.op_type() == "Shape" && k == 0)) return true;
    consts[k].shape = v.shape;
    consts[k].type = v.const_type;
    if (v.is_const) consts[k].data = v.data;
    in[k] = &consts[k];
  }
  if (n.op_type() != "Constant" && in.empty()) return true;
  std::vector<ir::Constant> out;
  std::string why;
  if (!passes::evaluate(n, graph_.opset, in, &out, &why)) return node_fail(n, why);
  for (size_t j = 0; j < out.size() && j < n.outputs.size(); ++j) {
    Value c;
    c.is_const = true;
    c.shape = out[j].shape;
    c.const_type = out[j].type;
    c.data = std::move(out[j].data);
    if (!define(n.output(j), std::move(c))) return false;
  }
  *folded = true;
  return true;
}

void Lowering::load(Value* v) {
  ir::Constant c;
  c.source = v->source;
  c.file = v->file;
  std::string why;
  if (!ir::load_constant(&c, &why) && load_error_.empty()) load_error_ = why;
  v->data = std::move(c.data);
  v->source = nullptr;
  v->file = nullptr;
}

void Lowering::release_constants() {
  size_t kept = 0;
  for (const Held& h : held_) {
    bool pending = h.output;
    if (h.readers)
      for (int r : *h.readers) pending = pending || !done_[r];
    if (pending) {
      held_[kept++] = h;
      continue;
    }
    Value& v = values_[h.id];
    v.source = nullptr;
    v.file = nullptr;
    std::vector<float>().swap(v.data);
    std::vector<int8_t>().swap(v.q_ints);
  }
  held_.resize(kept);
}

// The nodes in file order, except that a DequantizeLinear of a weight (which computes a
// constant and adds no step) comes right before the first node that reads it: exporters write
// them all at the start, and lowered there every weight would be held dequantised at once.
std::vector<int> Lowering::lowering_order() const {
  const size_t count = graph_.nodes.size();
  std::map<std::string, int> producer;
  std::vector<bool> deferred(count, false), placed(count, false);
  for (size_t i = 0; i < count; ++i) {
    const ir::Node& n = graph_.nodes[i];
    bool of_weight =
        n.op_type() == "DequantizeLinear" && n.output_size() == 1 && !ir::is_graph_output(graph_, n.output(0));
    for (const std::string& in : n.inputs) of_weight = of_weight && (in.empty() || graph_.constants.count(in));
    deferred[i] = of_weight;
    if (of_weight) producer[n.output(0)] = static_cast<int>(i);
  }
  std::vector<int> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (deferred[i]) continue;
    for (const std::string& in : graph_.nodes[i].inputs) {
      auto it = producer.find(in);
      if (it != producer.end() && !placed[it->second]) {
        placed[it->second] = true;
        order.push_back(it->second);
      }
    }
    order.push_back(static_cast<int>(i));
  }
  for (size_t i = 0; i < count; ++i)  // weights no node reads
    if (deferred[i] && !placed[i]) order.push_back(static_cast<int>(i));
  return order;
}

void Lowering::drop_elements(int id) {
  for (const Held& h : held_) {
    if (h.id != id) continue;
    bool pending = h.output;
    if (h.readers)
      for (int r : *h.readers) pending = pending || (r != current_index_ && !done_[r]);
    if (!pending) std::vector<float>().swap(values_[id].data);
    return;
  }
}

bool Lowering::lower(int i) {
  const ir::Node& n = graph_.nodes[i];
  current_ = &n;
  bool folded;
  if (!fold(n, &folded)) return false;
  if (folded) return true;
  const auto& rules = dsp_ ? s8_rules() : f32_rules();
  auto it = rules.find(n.op_type());
  if (it == rules.end()) {
    return fail(what_, "operator " + n.op_type() + " (node '" + n.label() + "') is not supported");
  }
  return (this->*(it->second))(n);
}

bool Lowering::lower_inputs() {
  // Rank-4 inputs read by spatial or element-wise operators are stored channel-last.
  static const std::set<std::string> kChannelLast = {
      "Conv",    "MaxPool", "AveragePool", "GlobalAveragePool", "BatchNormalization", "Relu", "Clip", "LeakyRelu",
      "Sigmoid", "Add",     "Mul",         "QuantizeLinear"};
  // A float convolution of one group with constant weights, no padding and no dilation reads a
  // channel-first input in place (F32ConvKernel's NCHW form; the convolution decides finally and
  // converts the input itself otherwise).
  const auto reads_channel_first = [&](const ir::Node& n, const std::vector<int64_t>& shape) {
    if (n.op_type() != "Conv" || n.input_size() < 2 || attr_int(n, "group", 1) != 1) return false;
    const int w = find_value(n.input(1));
    if (w < 0 || !T(w).is_const || T(w).shape.size() != 4 || T(w).shape[1] != shape[1]) return false;
    const std::string pad = attr_string(n, "auto_pad", "NOTSET");
    const auto all = [](const std::vector<int64_t>& v, int64_t x) {
      return std::all_of(v.begin(), v.end(), [x](int64_t e) { return e == x; });
    };
    return (pad == "NOTSET" || pad == "VALID") && all(attr_ints(n, "pads"), 0) && all(attr_ints(n, "dilations"), 1) &&
           shape[1] * T(w).shape[2] <= F32ConvKernel::kMaxTaps;
  };
  size_t slot = 0;
  for (const ir::Input& in : graph_.inputs) {
    Value t;
    t.shape = in.shape;
    net_->add_input(in.name, t.shape);
    const int ext = net_->new_storage(0);
    net_->storage(ext).ext = net_->input_slot(slot++);
    bool spatial = false;
    if (t.shape.size() == 4)
      for (int c : consumers_[in.name]) spatial = spatial || kChannelLast.count(graph_.nodes[c].op_type());
    const size_t count = numel(t.shape);
    bool in_place = spatial && !dsp_ && F32ConvKernel::available() && ir::checked_count(t.shape) > 0 &&
                    !consumers_[in.name].empty();
    if (in_place)
      for (int c : consumers_[in.name]) in_place = in_place && reads_channel_first(graph_.nodes[c], t.shape);
    if (in_place) {
      // Read where the caller put it: the convolutions read nothing past its end.
      t.storage = ext;
    } else if (spatial) {
      t.layout = Layout::NHWC;
      const size_t nb = t.shape[0], c = t.shape[1], hw = t.shape[2] * t.shape[3];
      const int s = alloc(&t);
      add_host("host_nchw_to_nhwc", [net = net_.get(), ext, s, nb, c, hw] {
        const float* src = net->F(ext);
        float* dst = net->F(s);
        const size_t block = 2048, blocks = (hw + block - 1) / block;
        net->parallel(nb * blocks, [&](size_t task) {
          const size_t b = task / blocks, p0 = task % blocks * block, p1 = std::min(hw, p0 + block);
          const float* in = src + b * c * hw;
          float* out = dst + b * c * hw;
          // Short runs of each channel in turn: the channels' planes often lie a multiple of
          // 4 KiB apart, and reading all of them at once for each pixel stalls on their aliasing.
          constexpr size_t kRun = 64;
          for (size_t q0 = p0; q0 < p1; q0 += kRun) {
            const size_t q1 = std::min(p1, q0 + kRun);
            for (size_t ch = 0; ch < c; ++ch)
              for (size_t p = q0; p < q1; ++p) out[p * c + ch] = in[ch * hw + p];
          }
        });
      });
    } else {
      // Copied into padded memory: the kernels may read a little past the end of their input.
      const int s = alloc(&t);
      add_host("host_copy",
               [net = net_.get(), ext, s, count] { std::memcpy(net->F(s), net->F(ext), count * sizeof(float)); });
    }
    if (!define(in.name, std::move(t))) return false;
  }
  return true;
}

bool Lowering::lower_outputs() {
  std::set<int> claimed;
  for (size_t j = 0; j < graph_.outputs.size(); ++j) {
    const std::string& name = graph_.outputs[j];
    auto it = index_.find(name);
    if (it == index_.end()) return fail(what_, "output '" + name + "' is not produced by the graph");
    int id = it->second;
    if (T(id).is_const) {
      // Known at build (shape arithmetic): its values are written into the caller's buffer.
      net_->add_output(name, T(id).shape);
      const int out_storage = net_->new_storage(0);
      net_->storage(out_storage).ext = net_->output_slot(j);
      add_host("host_constant", [net = net_.get(), out_storage, data = T(id).data] {
        std::memcpy(net->F(out_storage), data.data(), data.size() * sizeof(float));
      });
      continue;
    }
    id = as_float(id);
    const Value& t = T(id);
    net_->add_output(name, t.shape);
    const int slot = net_->output_slot(j);
    const int out_storage = net_->new_storage(0);
    net_->storage(out_storage).ext = slot;
    const int is = t.storage;
    const size_t count = numel(t.shape);
    if (!order_is_plain(t)) {
      const size_t nb = t.shape[0];
      const size_t c = t.layout == Layout::NHWC ? t.shape[1] : t.c;
      const size_t hw = t.layout == Layout::NHWC ? t.shape[2] * t.shape[3] : t.h * t.w;
      add_host("host_nhwc_to_nchw", [net = net_.get(), is, out_storage, nb, c, hw] {
        nhwc_to_nchw(net->F(is), net->F(out_storage), nb, c, hw);
      });
    } else if (net_->storage(is).written && !net_->storage(is).read_back && !net_->is_ext_storage(is) &&
               !claimed.count(is) && consumers_[name].empty()) {
      // The producer writes straight into the caller's memory (which has no room for reads past
      // its end).
      net_->storage(is).ext = slot;
      claimed.insert(is);
    } else {
      add_host("host_copy", [net = net_.get(), is, out_storage, count] {
        std::memcpy(net->F(out_storage), net->F(is), count * sizeof(float));
      });
    }
  }
  return true;
}

std::unique_ptr<SNPE::SNPE> Lowering::run() {
  consumers_ = ir::consumers(graph_);
  done_.assign(graph_.nodes.size(), false);
  // Weights move out of the graph form (held once, not twice, during the build), or are read
  // from the container only when their node is lowered; the small constants stay, for the
  // passes' readers of bounds.
  for (auto& c : graph_.constants) {
    Value t;
    t.is_const = true;
    t.shape = c.second.shape;
    t.const_type = c.second.type;
    t.source = c.second.source;
    t.file = c.second.file;
    if (c.second.data.size() > ir::kKeptConstant) {
      t.data = std::move(c.second.data);
    } else {
      t.data = c.second.data;
    }
    if (!define(c.first, std::move(t))) return nullptr;
  }
  release_constants();  // those no node reads (replaced by the passes)
  if (!lower_inputs()) return nullptr;
  bool quantised = false;
  for (const auto& n : graph_.nodes) quantised = quantised || n.op_type() == "QuantizeLinear";
  if (dsp_ && !quantised) {
    return fail(what_,
                "runtime DSP_FIXED8_TF needs a quantised network (QuantizeLinear/DequantizeLinear), this one is "
                "float"),
           nullptr;
  }
  node_end_.assign(graph_.nodes.size(), 0);
  first_node_step_ = net_->step_count();
  for (int i : lowering_order()) {
    current_index_ = i;
    if (!done_[i]) {
      if (!lower(i)) {
        // A weight that could not be read makes its node's rule fail on its missing elements.
        if (!load_error_.empty()) fail(what_, load_error_);
        return nullptr;
      }
      if (!within_memory_limit()) return nullptr;
      done_[i] = true;
    }
    // A node another one computed (absorbed) ends no earlier than this.
    node_end_[i] = net_->step_count();
    release_constants();
  }
  current_ = nullptr;
  current_index_ = kOutputsNode;
  if (!lower_outputs()) return nullptr;
  if (!within_memory_limit()) return nullptr;
  if (!plan_memory()) return nullptr;
  net_->finish();
  return std::move(net_);
}

}  // namespace internal
}  // namespace zdl
