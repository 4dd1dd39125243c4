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
  // Copied rather than read through a cast pointer, since the string's bytes need not be aligned
  // for V.
  std::memcpy(&v, raw.data() + sizeof(V) * i, sizeof(V));
  return v;
}

// Element `i` of an initializer of one of the types the container accepts, as a float: from its
// raw (little-endian) bytes `raw`, or from its typed field when `raw` is null.
float initializer_value(const onnx::TensorProto& init, const std::string* raw, size_t i) {
  switch (init.data_type()) {
    case onnx::TensorProto::FLOAT:
      return raw ? raw_element<float>(*raw, i) : init.float_data(i);
    case onnx::TensorProto::INT64:
      return static_cast<float>(raw ? raw_element<int64_t>(*raw, i) : init.int64_data(i));
    case onnx::TensorProto::INT32:
      return static_cast<float>(raw ? raw_element<int32_t>(*raw, i) : init.int32_data(i));
    case onnx::TensorProto::INT8:
      return raw ? raw_element<int8_t>(*raw, i) : static_cast<int8_t>(init.int32_data(i));
    case onnx::TensorProto::BOOL:  // masks of the shape arithmetic: 0 or 1
      return (raw ? raw_element<uint8_t>(*raw, i) : init.int32_data(i)) != 0 ? 1.0f : 0.0f;
    default:  // UINT8
      return raw ? raw_element<uint8_t>(*raw, i) : static_cast<uint8_t>(init.int32_data(i));
  }
}

}  // namespace

int64_t checked_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    // Dividing the bound tests the product before it is formed, so n never overflows: for [2^30,
    // 2^11], 2^30 exceeds 2^40 / 2^11 = 2^29 and the result is -1. An empty shape, a scalar,
    // counts 1.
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
  // The bounds are plus and minus 2^62, which a double holds exactly. Converting a value outside
  // int64_t would be undefined, so infinities and huge values are clamped first; the cast then
  // drops the fraction, -1.5 becoming -1.
  const double d = std::max(-4611686018427387904.0, std::min(4611686018427387904.0, static_cast<double>(v)));
  return static_cast<int64_t>(d);
}

bool broadcast_shape(const Shape& a, const Shape& b, Shape* out) {
  const size_t r = std::max(a.size(), b.size());
  out->assign(r, 1);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last dimension and the shorter one is padded with leading 1s:
    // [8, 1, 6] with [5, 1] gives [8, 5, 6].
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
  // Peels the coordinates of i off from the last dimension; a size-1 dimension adds nothing, so
  // its element repeats. For shape [3, 1] in full [2, 3, 4], i = 17 has coordinates (1, 1, 1) and
  // gives offset 1. The shape must not have more dimensions than full, or lead wraps.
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

// The raw bytes of `t`: its own, or read from `file` into `buffer`; null for typed data, and
// false when the file cannot give them.
bool raw_bytes(const onnx::TensorProto& t, const TensorFile* file, std::string* buffer, const std::string** raw,
               std::string* why) {
  size_t size;
  *raw = nullptr;
  if (file != nullptr && file->holds(t, &size)) {
    if (!file->read(t, buffer, why)) return false;
    *raw = buffer;
  } else if (t.has_raw_data()) {
    *raw = &t.raw_data();
  }
  return true;
}

// The elements of `t` (raw bytes `raw`, or its typed field) into `c`; false at the first one that
// is not finite.
bool read_elements(const onnx::TensorProto& t, const std::string* raw, Constant* c) {
  c->shape.assign(t.dims().begin(), t.dims().end());
  c->type = t.data_type();
  c->source = nullptr;
  c->file = nullptr;
  const size_t count = tensor_count(t);
  c->data.resize(count);
  for (size_t i = 0; i < count; ++i) {
    c->data[i] = initializer_value(t, raw, i);
    if (!std::isfinite(c->data[i])) return false;
  }
  return true;
}

}  // namespace

bool constant_from_tensor(const onnx::TensorProto& t, Constant* c) {
  return read_elements(t, t.has_raw_data() ? &t.raw_data() : nullptr, c);
}

bool load_constant(Constant* c, std::string* why) {
  if (c->source == nullptr) return true;
  std::string buffer, problem;
  const std::string* raw;
  if (!raw_bytes(*c->source, c->file, &buffer, &raw, &problem)) {
    if (why) *why = problem;
    return fail("build network", problem);
  }
  // The source was checked finite when the graph was read.
  read_elements(*c->source, raw, c);
  return true;
}

Constant* find_constant(Graph* g, const std::string& name) {
  auto it = g->constants.find(name);
  if (it == g->constants.end() || !load_constant(&it->second)) return nullptr;
  return &it->second;
}

bool load_constants(Graph* g) {
  for (auto& c : g->constants)
    if (!load_constant(&c.second)) return false;
  return true;
}

bool import_model(const onnx::ModelProto& model, const TensorFile* file, Graph* g) {
  const std::string what = "build network";
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g->opset = static_cast<int>(op.version());
  const onnx::GraphProto& gp = model.graph();
  for (const auto& init : gp.initializer()) {
    Constant c;
    std::string buffer;
    const std::string* raw;
    // Only float data can hold a value that is not finite: other weights are not read yet.
    const bool lazy = tensor_count(init) > kKeptConstant;
    if (!lazy || init.data_type() == onnx::TensorProto::FLOAT) {
      std::string why;
      if (!raw_bytes(init, file, &buffer, &raw, &why)) return fail(what, why);
      if (!read_elements(init, raw, &c))
        return fail(what, "initializer '" + init.name() + "' holds a value that is not finite");
    }
    if (lazy) {
      c = Constant();
      c.shape.assign(init.dims().begin(), init.dims().end());
      c.type = init.data_type();
      c.source = &init;
      c.file = file;
    }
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
  // A node that reads a value twice is listed twice, so sole_consumer gives -1 for the x of Mul(x,
  // x). An empty name marks an optional input left out.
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
  // A graph output is also read by the caller, so it must survive even when just one node consumes
  // it.
  if (is_graph_output(g, value)) return -1;
  auto it = readers.find(value);
  if (it == readers.end() || it->second.size() != 1) return -1;
  return it->second[0];
}

void erase_nodes(Graph* g, const std::vector<bool>& gone) {
  std::vector<Node> kept;
  // Needs one flag per node. Survivors keep their order but move down: erasing node 1 of three
  // turns node 2 into node 1, so a consumers map made earlier no longer matches.
  for (size_t i = 0; i < g->nodes.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(g->nodes[i]));
  g->nodes = std::move(kept);
}

const onnx::AttributeProto* attr(const Node& n, const char* name) {
  // The result points into the node's own attrs and is valid only while that vector is left
  // unchanged.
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
  // An absent attribute and an empty list look the same to the caller; use attr to tell them
  // apart.
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : std::vector<int64_t>();
}

std::string attr_string(const Node& n, const char* name, const char* def) {
  const auto* a = attr(n, name);
  return a ? a->s() : def;
}

}  // namespace ir
}  // namespace internal
}  // namespace zdl
