#pragma once

// The graph form every engine is built from: the ONNX model read once into plain nodes and
// constants, so that the passes can rewrite it (drop, merge, fold nodes) before a lowering turns
// it into one engine's plan. Values are named as in the file; a name is either a constant, a
// graph input or the output of exactly one node.

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zdl {
namespace internal {
namespace ir {

using Shape = std::vector<int64_t>;

// A value known at build: its ONNX shape, the element type it was declared with, and its
// elements as floats in ONNX (row-major) order. Every element type the container accepts is
// represented exactly (8-bit and 32-bit integers; 64-bit integers up to 2^24, which covers
// every shape and index of the networks built here).
// Constants of at most this many elements are read with the graph and stay in the graph form
// when a lowering takes the others' elements (clip_bounds and the like read one-element
// constants of the graph).
constexpr size_t kKeptConstant = 64;

// The raw bytes of initializers that a container opened from a file leaves in the file (its
// tensors then hold no data of their own): read when a constant is loaded. Outlives the build.
class TensorFile {
 public:
  virtual ~TensorFile() = default;
  // Whether the raw bytes of `tensor` are in the file; their size in `size`.
  virtual bool holds(const onnx::TensorProto& tensor, size_t* size) const = 0;
  // Reads them into `bytes`; false with `why` when the file no longer gives them.
  virtual bool read(const onnx::TensorProto& tensor, std::string* bytes, std::string* why) const = 0;
};

// A larger initializer is read only when something asks for its elements (load_constant):
// until then `data` is empty and `source` is the container's tensor (with `file`, where its
// bytes are), so that the weights are not held as floats beside the parsed file for the whole
// build.
struct Constant {
  Shape shape;
  int32_t type = onnx::TensorProto::FLOAT;
  std::vector<float> data;
  const onnx::TensorProto* source = nullptr;  // not read yet; outlives the build
  const TensorFile* file = nullptr;
};

// A graph input: a tensor the caller binds.
struct Input {
  std::string name;
  Shape shape;
  int32_t type = onnx::TensorProto::FLOAT;
};

// A node. The accessors mirror the ONNX node's, so the lowerings read attributes the way the
// file states them.
struct Node {
  std::string op, node_name, dom;
  std::vector<std::string> inputs, outputs;
  std::vector<onnx::AttributeProto> attrs;
  // Set by the passes: a Relu/Clip folded into this node (its bounds), and the names of the nodes
  // that were merged into it (BatchNormalization, activations), for the plan.
  float act_min = -INFINITY, act_max = INFINITY;
  std::vector<std::string> merged;
  // Set by the QDQ pass: the index of the per-tensor QuantizeLinear that alone reads this node's
  // output, or -1.
  int quantized_by = -1;

  const std::string& op_type() const { return op; }
  const std::string& name() const { return node_name; }
  const std::string& domain() const { return dom; }
  int input_size() const { return static_cast<int>(inputs.size()); }
  int output_size() const { return static_cast<int>(outputs.size()); }
  // Input or output `i`; "" (an absent one, as an empty name is in a network file) past the
  // node's own, so that a rule looking for a pattern in a malformed network finds no match.
  const std::string& input(int i) const { return i >= 0 && i < input_size() ? inputs[i] : none(); }
  const std::string& output(int i) const { return i >= 0 && i < output_size() ? outputs[i] : none(); }
  const std::vector<onnx::AttributeProto>& attribute() const { return attrs; }
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  bool has_activation() const { return act_min != -INFINITY || act_max != INFINITY; }
  // The name errors give the node: its own, or its first output's.
  std::string label() const { return !node_name.empty() ? node_name : outputs.empty() ? std::string() : outputs[0]; }
};

struct Graph {
  int opset = 13;
  std::vector<Input> inputs;         // in file order, initializers left out
  std::vector<std::string> outputs;  // in file order
  std::map<std::string, Constant> constants;
  std::vector<Node> nodes;  // in file order; a removed node is erased
};

// Reads `model` (already checked by the container; `file`: where the bytes of its initializers
// without data are, or null) into `graph`. False with the last-error text when an initializer
// holds a value that is not finite. The larger initializers stay in `model` (Constant::source),
// which must outlive the graph.
bool import_model(const onnx::ModelProto& model, const TensorFile* file, Graph* graph);

// Reads the elements of `c` from its source, if it has not been read yet; false with the
// last-error text (and `why`; `c` as it was) when its file no longer gives them.
bool load_constant(Constant* c, std::string* why = nullptr);
// Reads the elements of the INT8 constant `c` from its source as the integers they are (no
// floats made); false with the last-error text (and `why`) when its file no longer gives them.
bool load_int8(const Constant& c, std::vector<int8_t>* ints, std::string* why = nullptr);
// The constant `name` with its elements read, or null when `name` is no constant or cannot be
// read.
Constant* find_constant(Graph* graph, const std::string& name);
// Reads every constant of `graph` (for a lowering that takes them all at once).
bool load_constants(Graph* graph);

// The nodes reading each value, by index, in node order.
std::map<std::string, std::vector<int>> consumers(const Graph& graph);
bool is_graph_output(const Graph& graph, const std::string& name);
// The index of the one node reading `value` when `value` is not a graph output, or -1.
int sole_consumer(const Graph& graph, const std::map<std::string, std::vector<int>>& readers, const std::string& value);
// Erases the nodes whose indices are in `gone`.
void erase_nodes(Graph* graph, const std::vector<bool>& gone);

// `tensor` (checked by tensor_problem) as a constant; false when it holds a value that is not
// finite.
bool constant_from_tensor(const onnx::TensorProto& tensor, Constant* out);

// Attribute lookups on a node.
const onnx::AttributeProto* attr(const Node& n, const char* name);
int64_t attr_int(const Node& n, const char* name, int64_t def);
float attr_float(const Node& n, const char* name, float def);
std::vector<int64_t> attr_ints(const Node& n, const char* name);
std::string attr_string(const Node& n, const char* name, const char* def);

// Product of `shape`, or -1 when it is 0 or passes 2^40 (no value of an accepted network comes
// near; the bound keeps every byte count of a value far inside 64 bits).
int64_t checked_count(const Shape& shape);
std::string dims_text(const Shape& shape);
// A float read from a file as an index (axes, sizes, pads), saturated far outside any dimension.
int64_t saturated_index(float v);
// The numpy broadcast of shapes `a` and `b`, or false.
bool broadcast_shape(const Shape& a, const Shape& b, Shape* out);
// Offset into a dense tensor of `shape` (broadcast to `full`, leading 1s implied) of element
// `i` of `full`.
size_t broadcast_offset(size_t i, const Shape& shape, const Shape& full);

}  // namespace ir
}  // namespace internal
}  // namespace zdl
