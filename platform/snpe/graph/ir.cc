// Reading a checked ONNX model into the graph form.

#include "graph/ir.h"

#include <algorithm>
#include <cstring>

#include "error.h"

namespace zdl {
namespace internal {
namespace ir {
namespace {

// Element `i` of the raw (little-endian) data of an initializer.
template <typename V>
V raw_element(const std::string& raw, size_t i) {
  V v;
  std::memcpy(&v, raw.data() + sizeof(V) * i, sizeof(V));
  return v;
}

// Element `i` of an initializer of one of the types the container accepts, as a float.
float initializer_value(const onnx::TensorProto& init, size_t i) {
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
    case onnx::TensorProto::BOOL:  // masks of the shape arithmetic: 0 or 1
      return (raw ? raw_element<uint8_t>(init.raw_data(), i) : init.int32_data(i)) != 0 ? 1.0f : 0.0f;
    default:  // UINT8
      return raw ? raw_element<uint8_t>(init.raw_data(), i) : static_cast<uint8_t>(init.int32_data(i));
  }
}

}  // namespace

int64_t checked_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d <= 0 || d > (int64_t{1} << 40) || n > (int64_t{1} << 40) / d) return -1;
    n *= d;
  }
  return n;
}

std::string dims_text(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

int64_t saturated_index(float v) {
  if (!(v == v)) return 0;  // NaN (constants are checked finite, computed ones need not be)
  const double d = std::max(-4611686018427387904.0, std::min(4611686018427387904.0, static_cast<double>(v)));
  return static_cast<int64_t>(d);
}

bool broadcast_shape(const Shape& a, const Shape& b, Shape* out) {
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

size_t broadcast_offset(size_t i, const Shape& shape, const Shape& full) {
  size_t off = 0, stride = 1;
  const size_t lead = full.size() - shape.size();
  for (size_t d = full.size(); d-- > 0;) {
    const size_t idx = i % full[d];
    i /= full[d];
    if (d >= lead) {
      const size_t sd = shape[d - lead];
      if (sd != 1) off += idx * stride;
      stride *= sd;
    }
  }
  return off;
}

namespace {

// Element count of a tensor checked by tensor_problem (which checked it against the data present).
size_t tensor_count(const onnx::TensorProto& t) {
  size_t count = 1;
  for (int64_t d : t.dims()) count *= static_cast<size_t>(d);
  return count;
}

// Whether every element of `t` is finite (only float data can be otherwise).
bool all_finite(const onnx::TensorProto& t) {
  if (t.data_type() != onnx::TensorProto::FLOAT) return true;
  const size_t count = tensor_count(t);
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(initializer_value(t, i))) return false;
  return true;
}

}  // namespace

bool constant_from_tensor(const onnx::TensorProto& t, Constant* c) {
  c->shape.assign(t.dims().begin(), t.dims().end());
  c->type = t.data_type();
  c->source = nullptr;
  const size_t count = tensor_count(t);
  c->data.resize(count);
  for (size_t i = 0; i < count; ++i) {
    c->data[i] = initializer_value(t, i);
    if (!std::isfinite(c->data[i])) return false;
  }
  return true;
}

void load_constant(Constant* c) {
  if (c->source == nullptr) return;
  // The source was checked finite when the graph was read.
  constant_from_tensor(*c->source, c);
}

Constant* find_constant(Graph* g, const std::string& name) {
  auto it = g->constants.find(name);
  if (it == g->constants.end()) return nullptr;
  load_constant(&it->second);
  return &it->second;
}

void load_constants(Graph* g) {
  for (auto& c : g->constants) load_constant(&c.second);
}

bool import_model(const onnx::ModelProto& model, Graph* g) {
  const std::string what = "build network";
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g->opset = static_cast<int>(op.version());
  const onnx::GraphProto& gp = model.graph();
  for (const auto& init : gp.initializer()) {
    Constant c;
    bool finite;
    if (tensor_count(init) > kKeptConstant) {
      c.shape.assign(init.dims().begin(), init.dims().end());
      c.type = init.data_type();
      c.source = &init;
      finite = all_finite(init);
    } else {
      finite = constant_from_tensor(init, &c);
    }
    if (!finite) return fail(what, "initializer '" + init.name() + "' holds a value that is not finite");
    g->constants[init.name()] = std::move(c);
  }
  for (const auto& in : gp.input()) {
    if (g->constants.count(in.name())) continue;  // older exporters list initializers as inputs too
    Input i;
    i.name = in.name();
    i.type = in.type().tensor_type().elem_type();
    for (const auto& d : in.type().tensor_type().shape().dim()) i.shape.push_back(d.dim_value());
    g->inputs.push_back(std::move(i));
  }
  for (const auto& o : gp.output()) g->outputs.push_back(o.name());
  for (const auto& np : gp.node()) {
    Node n;
    n.op = np.op_type();
    n.node_name = np.name();
    n.dom = np.domain();
    n.inputs.assign(np.input().begin(), np.input().end());
    n.outputs.assign(np.output().begin(), np.output().end());
    n.attrs.assign(np.attribute().begin(), np.attribute().end());
    g->nodes.push_back(std::move(n));
  }
  return true;
}

std::map<std::string, std::vector<int>> consumers(const Graph& g) {
  std::map<std::string, std::vector<int>> r;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    for (const auto& in : g.nodes[i].inputs)
      if (!in.empty()) r[in].push_back(static_cast<int>(i));
  return r;
}

bool is_graph_output(const Graph& g, const std::string& name) {
  for (const auto& o : g.outputs)
    if (o == name) return true;
  return false;
}

int sole_consumer(const Graph& g, const std::map<std::string, std::vector<int>>& readers, const std::string& value) {
  if (is_graph_output(g, value)) return -1;
  auto it = readers.find(value);
  if (it == readers.end() || it->second.size() != 1) return -1;
  return it->second[0];
}

void erase_nodes(Graph* g, const std::vector<bool>& gone) {
  std::vector<Node> kept;
  for (size_t i = 0; i < g->nodes.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(g->nodes[i]));
  g->nodes = std::move(kept);
}

const onnx::AttributeProto* attr(const Node& n, const char* name) {
  for (const auto& a : n.attrs)
    if (a.name() == name) return &a;
  return nullptr;
}

int64_t attr_int(const Node& n, const char* name, int64_t def) {
  const auto* a = attr(n, name);
  return a ? a->i() : def;
}

float attr_float(const Node& n, const char* name, float def) {
  const auto* a = attr(n, name);
  return a ? a->f() : def;
}

std::vector<int64_t> attr_ints(const Node& n, const char* name) {
  const auto* a = attr(n, name);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : std::vector<int64_t>();
}

std::string attr_string(const Node& n, const char* name, const char* def) {
  const auto* a = attr(n, name);
  return a ? a->s() : def;
}

}  // namespace ir
}  // namespace internal
}  // namespace zdl
