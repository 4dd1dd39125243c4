/*
 * Builds small ONNX networks in memory whose outputs can be worked out by hand, and returns each
 * as serialised bytes. A builder fills its own graph with inputs, outputs, constants and nodes,
 * then serialises it, so calls share no state. Tensors are joined purely by matching name strings,
 * and a mistyped name raises no error here. Nodes are appended producer before consumer, the order
 * ONNX requires of a graph.
 */
#include "inferd/tests/onnx_net.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>

namespace testnet {
namespace {

using onnx::TensorProto;

// The shape message is created on the first dimension, so an empty shape leaves the rank
// undeclared instead of declaring a scalar.
void set_shape(onnx::ValueInfoProto* v, const std::string& name, const std::vector<int64_t>& shape) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(TensorProto::FLOAT);
  for (int64_t d : shape) t->mutable_shape()->add_dim()->set_dim_value(d);
}

// Wraps one model under construction. The model owns the graph and g points into it, so a copied
// Graph would still add to the original's graph.
struct Graph {
  onnx::ModelProto model;
  onnx::GraphProto* g;
  Graph() {
    model.set_ir_version(8);
    model.set_producer_name("inferd-tests");
    auto* op = model.add_opset_import();
    op->set_domain("");
    op->set_version(13);
    g = model.mutable_graph();
    g->set_name("test");
  }
  void input(const std::string& name, const std::vector<int64_t>& shape) { set_shape(g->add_input(), name, shape); }
  void output(const std::string& name, const std::vector<int64_t>& shape) { set_shape(g->add_output(), name, shape); }
  onnx::NodeProto* node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    // The node is already counted here, so numbering starts at 1 and names stay unique when an op
    // repeats.
    n->set_name(op + "_" + std::to_string(g->node_size()));
    for (auto& s : in) n->add_input(s);
    for (auto& s : out) n->add_output(s);
    return n;
  }
  // The product of dims must equal the number of values; empty dims mean a scalar holding one
  // value. Nothing here checks this.
  void floats(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float f : v) t->add_float_data(f);
  }
  void ints64(const std::string& name, const std::vector<int64_t>& v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::INT64);
    t->add_dims(static_cast<int64_t>(v.size()));
    for (int64_t x : v) t->add_int64_data(x);
  }
  void int8s(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int>& v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::INT8);
    for (int64_t d : dims) t->add_dims(d);
    // ONNX has no int8 field: INT8 tensors keep their values in int32_data, one entry per element.
    for (int x : v) t->add_int32_data(x);
  }
  void int32s(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int>& v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::INT32);
    for (int64_t d : dims) t->add_dims(d);
    for (int x : v) t->add_int32_data(x);
  }
  void scalar(const std::string& name, float v) { floats(name, {}, {v}); }
  // The int8 type matters as much as the zero, because QuantizeLinear takes its output type from
  // the zero point.
  void zero_point(const std::string& name) { int8s(name, {}, {0}); }
  // name -> Q -> DQ -> `out` (default name + "_dq"), with this scale and zero point 0.
  std::string qdq(const std::string& name, float scale, std::string out = "") {
    if (out.empty()) out = name + "_dq";
    scalar(name + "_s", scale);
    zero_point(name + "_z");
    // At scale 1/128, 0.3 becomes 38 and returns as 0.296875, while 2.0 saturates at 127 and
    // returns as 0.9921875. Helper tensors are named after the input, so use this once per name in
    // a graph.
    node("QuantizeLinear", {name, name + "_s", name + "_z"}, {name + "_q"});
    node("DequantizeLinear", {name + "_q", name + "_s", name + "_z"}, {out});
    return out;
  }
  std::string bytes() const { return model.SerializeAsString(); }
};

}  // namespace

// All weights are zero, so the output is the bias whatever the input holds. The pooling reduces
// each channel to one value, which makes the weight matrix c by k for any image size.
std::string constant_network(const std::vector<int64_t>& input_shape, const std::vector<float>& outputs,
                             bool quantised) {
  Graph n;
  const int64_t c = input_shape.at(1);
  const int64_t k = static_cast<int64_t>(outputs.size());
  n.input("input", input_shape);
  n.output("output", {1, k});
  constexpr float act_scale = 1.0f / 128, w_scale = 1.0f / 128;
  std::string x = quantised ? n.qdq("input", act_scale) : "input";
  n.node("GlobalAveragePool", {x}, {"pooled"});
  n.node("Flatten", {"pooled"}, {"flat"})->add_attribute();
  {
    auto* a = n.g->mutable_node(n.g->node_size() - 1)->mutable_attribute(0);
    a->set_name("axis");
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(1);
  }
  std::string w = "weights", b = "bias";
  if (quantised) {
    n.int8s("weights_q", {c, k}, std::vector<int>(c * k, 0));
    n.scalar("weights_s", w_scale);
    n.zero_point("weights_z");
    n.node("DequantizeLinear", {"weights_q", "weights_s", "weights_z"}, {"weights"});
    std::vector<int> bq;
    // The bias scale is the product of the input and weight scales, 1/16384, as integer kernels
    // expect. An output of 0.25 is stored as 4096; other values round to the nearest step.
    for (float v : outputs) bq.push_back(static_cast<int>(std::lround(v / (act_scale * w_scale))));
    n.int32s("bias_q", {k}, bq);
    n.scalar("bias_s", act_scale * w_scale);
    // DequantizeLinear needs a zero point of the same type as its data, hence int32 here and not
    // the int8 helper.
    n.int32s("bias_z", {}, {0});
    n.node("DequantizeLinear", {"bias_q", "bias_s", "bias_z"}, {"bias"});
  } else {
    n.floats("weights", {c, k}, std::vector<float>(c * k, 0.0f));
    n.floats("bias", {k}, outputs);
  }
  n.node("Gemm", {"flat", w, b}, {"output"});
  return n.bytes();
}

std::string halves_network(const std::vector<int64_t>& input_shape, const std::vector<float>& bias,
                           const std::vector<HalfTerm>& terms) {
  Graph n;
  const int64_t c = input_shape.at(1), h = input_shape.at(2), w = input_shape.at(3);
  const int64_t k = static_cast<int64_t>(bias.size());
  // Each plane gives two features, the averages of its left and right halves.
  const int64_t features = c * 2;
  n.input("input", input_shape);
  n.output("output", {1, k});
  constexpr float act_scale = 1.0f / 128, w_scale = 1.0f / 128;
  const std::string x = n.qdq("input", act_scale);
  auto* pool = n.node("AveragePool", {x}, {"halves"});
  auto ints = [&](const char* name, std::vector<int64_t> v) {
    auto* a = pool->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t i : v) a->add_ints(i);
  };
  // With kernel and stride equal, the windows do not overlap: h 4 and w 8 give 4 by 4 windows
  // starting at columns 0 and 4. An odd width such as 7 gives a kernel 3 wide and leaves the last
  // column unread.
  ints("kernel_shape", {h, w / 2});
  ints("strides", {h, w / 2});
  auto* flat = n.node("Flatten", {"halves"}, {"flat"});
  auto* a = flat->add_attribute();
  a->set_name("axis");
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(1);
  // Flatten orders the features plane by plane, left half first.
  std::vector<int> wq(features * k, 0);
  // Rows are features and columns are outputs. With k = 3, plane 1, half 1, output 2 lands at (1 *
  // 2 + 1) * 3 + 2 = 11, and weight 0.5 is stored as 64. Weights from -1 to 127/128 fit int8. A
  // repeated term replaces the earlier one, and unnamed pairs stay zero.
  for (const HalfTerm& t : terms)
    wq[(t.plane * 2 + t.half) * k + t.output] = static_cast<int>(std::lround(t.weight / w_scale));
  n.int8s("weights_q", {features, k}, wq);
  n.scalar("weights_s", w_scale);
  n.zero_point("weights_z");
  n.node("DequantizeLinear", {"weights_q", "weights_s", "weights_z"}, {"weights"});
  std::vector<int> bq;
  for (float v : bias) bq.push_back(static_cast<int>(std::lround(v / (act_scale * w_scale))));
  n.int32s("bias_q", {k}, bq);
  n.scalar("bias_s", act_scale * w_scale);
  n.int32s("bias_z", {}, {0});
  n.node("DequantizeLinear", {"bias_q", "bias_s", "bias_z"}, {"bias"});
  n.node("Gemm", {"flat", "weights", "bias"}, {"output"});
  return n.bytes();
}

// Passes the values through in their original order, so output equals input element by element. An
// empty output_shape flattens: {1, 3, 2} becomes {1, 6}. A given shape must hold the same number
// of elements.
std::string reshape_network(const std::vector<int64_t>& input_shape, std::vector<int64_t> output_shape) {
  Graph n;
  int64_t total = 1;
  for (int64_t d : input_shape) total *= d;
  if (output_shape.empty()) output_shape = {1, total};
  n.input("input", input_shape);
  n.output("output", output_shape);
  n.ints64("shape", output_shape);
  n.node("Reshape", {"input", "shape"}, {"output"});
  return n.bytes();
}

std::string concat_network(const std::vector<int64_t>& sizes) {
  Graph n;
  const char* names[] = {"x", "desire", "traffic", "recurrent"};
  int64_t total = 0;
  std::vector<std::string> ins;
  // Sizes past the fourth are left out of both the inputs and the total, so the declared output
  // still matches. Sizes {2, 3} give inputs x and desire and an output of {1, 5}.
  for (size_t i = 0; i < sizes.size() && i < 4; i++) {
    n.input(names[i], {1, sizes[i]});
    ins.push_back(names[i]);
    total += sizes[i];
  }
  n.output("output", {1, total});
  auto* node = n.node("Concat", ins, {"output"});
  auto* a = node->add_attribute();
  a->set_name("axis");
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(1);
  return n.bytes();
}

std::string two_output_network(int64_t n_) {
  Graph n;
  n.input("input", {1, n_});
  n.output("a", {1, n_});
  n.output("b", {1, n_});
  // One shape constant feeds both nodes, so a and b each carry the same copy of the input.
  n.ints64("shape", {1, n_});
  n.node("Reshape", {"input", "shape"}, {"a"});
  n.node("Reshape", {"input", "shape"}, {"b"});
  return n.bytes();
}

bool write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the serialised bytes free of newline translation, and trunc replaces an
  // existing file. If the open fails, the write does nothing and the result is false, with no
  // exception.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace testnet
