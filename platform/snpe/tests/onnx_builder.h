/*
 * Assembles an ONNX model in memory by chained calls, each appending to one protobuf message and
 * returning the builder. Graph inputs are declared as float tensors, while constants of four
 * element types go through one helper that stores them as raw bytes. Adding a node makes it the
 * target of the attribute calls that follow, so those calls depend on order. Nothing here
 * validates the graph; names connect nodes, inputs and constants, and must match exactly. A
 * separate helper supplies repeatable random input data.
 */
#pragma once

// Builds small ONNX models for tests.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zdl_test {

class GraphBuilder {
 public:
  explicit GraphBuilder(int opset = 13) {
    model_.set_ir_version(7);
    auto* o = model_.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
  }

  GraphBuilder& input(const std::string& name, std::vector<int64_t> dims) {
    value(model_.mutable_graph()->add_input(), name, dims);
    return *this;
  }
  GraphBuilder& output(const std::string& name) {
    // Only the name is recorded, so the model states neither type nor shape for an output.
    model_.mutable_graph()->add_output()->set_name(name);
    return *this;
  }
  GraphBuilder& floats(const std::string& name, std::vector<int64_t> dims, const std::vector<float>& v) {
    // The byte count comes from the values, not from dims, so the product of dims must equal
    // v.size(); empty dims mean a scalar with one value.
    raw(name, onnx::TensorProto::FLOAT, dims, v.data(), v.size() * 4);
    return *this;
  }
  GraphBuilder& int8s(const std::string& name, std::vector<int64_t> dims, const std::vector<int8_t>& v) {
    raw(name, onnx::TensorProto::INT8, dims, v.data(), v.size());
    return *this;
  }
  GraphBuilder& int32s(const std::string& name, std::vector<int64_t> dims, const std::vector<int32_t>& v) {
    raw(name, onnx::TensorProto::INT32, dims, v.data(), v.size() * 4);
    return *this;
  }
  GraphBuilder& int64s(const std::string& name, std::vector<int64_t> dims, const std::vector<int64_t>& v) {
    raw(name, onnx::TensorProto::INT64, dims, v.data(), v.size() * 8);
    return *this;
  }
  // Adds a node; attributes follow with attr_*.
  GraphBuilder& node(const std::string& type, std::vector<std::string> in, std::vector<std::string> out) {
    // Attributes go to this node until the next call of node(), which qdq() also makes.
    last_ = model_.mutable_graph()->add_node();
    last_->set_op_type(type);
    for (auto& s : in) last_->add_input(s);
    for (auto& s : out) last_->add_output(s);
    return *this;
  }
  GraphBuilder& attr_ints(const std::string& name, std::vector<int64_t> v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
    return *this;
  }
  GraphBuilder& attr_int(const std::string& name, int64_t v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
    return *this;
  }
  GraphBuilder& attr_string(const std::string& name, const std::string& v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
    return *this;
  }
  GraphBuilder& attr_float(const std::string& name, float v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
    return *this;
  }

  // QuantizeLinear + DequantizeLinear of `in` into `out` (int8, per tensor).
  GraphBuilder& qdq(const std::string& in, const std::string& out, float scale, int8_t zp) {
    // The helper names derive from `out`: qdq("x", "xd", ...) adds xd_s, xd_z and xd_q, so each
    // call needs a distinct `out`. The int8 zero point is what makes the quantized tensor int8.
    floats(out + "_s", {}, {scale});
    int8s(out + "_z", {}, {zp});
    node("QuantizeLinear", {in, out + "_s", out + "_z"}, {out + "_q"});
    node("DequantizeLinear", {out + "_q", out + "_s", out + "_z"}, {out});
    return *this;
  }

  const onnx::ModelProto& model() const { return model_; }
  std::string bytes() const { return model_.SerializeAsString(); }

 private:
  static void value(onnx::ValueInfoProto* v, const std::string& name, const std::vector<int64_t>& dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    // With empty dims the shape is never created, which leaves the rank unknown instead of
    // declaring a scalar.
    for (int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  void raw(const std::string& name, int type, const std::vector<int64_t>& dims, const void* data, size_t bytes) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (int64_t d : dims) t->add_dims(d);
    // Copies the bytes in host order, so the caller's vector may be a temporary; ONNX defines raw
    // data as little-endian.
    t->set_raw_data(data, bytes);
  }

  onnx::ModelProto model_;
  // Points into model_, which owns the node; null until the first node(), so attr_* must come
  // after it.
  onnx::NodeProto* last_ = nullptr;
};

// Values lie in [lo, hi), and the same seed repeats the same sequence, so a failing case can be
// rerun.
inline std::vector<float> random_floats(size_t n, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937_64 e(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(e);
  return v;
}

}  // namespace zdl_test
