/*
 * Supplies the fixtures for tests that compare ONNX models with their zdl execution. The file
 * helpers turn serialized protobufs into models or float tensors and throw std::runtime_error on
 * bad input, while ZdlRunner returns false and leaves the reason in `error`. A build first opens a
 * container, then `rebuild` makes the network from it, so a network can be built again for another
 * runtime or profile without reopening the model. A successful build has to come before `run`,
 * which binds fresh float memory to every input and output, executes once and copies the results
 * out.
 */
#include "zdl_runner.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "plan.h"

namespace zdl_test {

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  // An empty file sets the fail bit of `s` here, which does no harm: the function still returns an
  // empty string.
  s << in.rdbuf();
  return s.str();
}

onnx::ModelProto load_model(const std::string& path) {
  onnx::ModelProto m;
  if (!m.ParseFromString(read_bytes(path))) throw std::runtime_error("not a model: " + path);
  return m;
}

Tensor load_tensor(const std::string& path) {
  onnx::TensorProto t;
  if (!t.ParseFromString(read_bytes(path))) throw std::runtime_error("not a tensor: " + path);
  Tensor out;
  out.dims.assign(t.dims().begin(), t.dims().end());
  // Starting from 1 gives a scalar, which has no dims, one value. A dimension of 0 gives no
  // values, and the loop with its type check is then skipped.
  size_t n = 1;
  for (int64_t d : out.dims) n *= d;
  out.values.resize(n);
  const std::string& raw = t.raw_data();
  for (size_t i = 0; i < n; ++i) {
    switch (t.data_type()) {
      case onnx::TensorProto::FLOAT:
        if (t.has_raw_data()) {
          // Raw data already holds the float's bit pattern, so it is copied unconverted; the
          // integer cases below go through a typed variable or cast first.
          memcpy(&out.values[i], raw.data() + 4 * i, 4);
        } else {
          out.values[i] = t.float_data(i);
        }
        break;
      case onnx::TensorProto::UINT8:
        // ONNX keeps unpacked 8-bit values in int32_data. For raw bytes the cast decides the sign:
        // 0xFF becomes 255 here and -1 in the INT8 case.
        out.values[i] = t.has_raw_data() ? static_cast<uint8_t>(raw[i]) : t.int32_data(i);
        break;
      case onnx::TensorProto::INT8:
        out.values[i] = t.has_raw_data() ? static_cast<int8_t>(raw[i]) : t.int32_data(i);
        break;
      case onnx::TensorProto::INT32: {
        int32_t v = 0;
        if (t.has_raw_data()) {
          memcpy(&v, raw.data() + 4 * i, 4);
        } else {
          v = t.int32_data(i);
        }
        out.values[i] = static_cast<float>(v);
        break;
      }
      case onnx::TensorProto::INT64: {
        int64_t v = 0;
        if (t.has_raw_data()) {
          memcpy(&v, raw.data() + 8 * i, 8);
        } else {
          v = t.int64_data(i);
        }
        // A float represents integers exactly only up to 2^24 in magnitude; larger values may be
        // rounded.
        out.values[i] = static_cast<float>(v);
        break;
      }
      default:
        throw std::runtime_error("unsupported tensor type in " + path);
    }
  }
  return out;
}

// Writes the values to float_data rather than raw_data; `load_tensor` reads either form.
onnx::TensorProto float_tensor(const std::string& name, const Tensor& t) {
  onnx::TensorProto p;
  p.set_name(name);
  p.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : t.dims) p.add_dims(d);
  for (float v : t.values) p.add_float_data(v);
  return p;
}

std::vector<std::string> float_steps(const zdl::SNPE::SNPE& net) {
  std::vector<std::string> lines;
  for (const auto& s : zdl::internal::network_plan(net)) {
    // Steps without a node name belong to no node of the network, so they are dropped along with
    // the integer ones.
    if (s.int8 || s.node.empty() || s.op == "QuantizeLinear") continue;
    lines.push_back(s.node + " (" + s.op + "): " + s.kernel);
  }
  return lines;
}

bool ZdlRunner::build(const std::string& bytes, zdl::DlSystem::Runtime_t runtime,
                      zdl::DlSystem::PerformanceProfile_t profile) {
  container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!container_) {
    error = zdl::DlSystem::getLastErrorString();
    return false;
  }
  return rebuild(runtime, profile);
}

bool ZdlRunner::build_file(const std::string& path, zdl::DlSystem::Runtime_t runtime,
                           zdl::DlSystem::PerformanceProfile_t profile) {
  container_ = zdl::DlContainer::IDlContainer::open(path);
  if (!container_) {
    error = zdl::DlSystem::getLastErrorString();
    return false;
  }
  return rebuild(runtime, profile);
}

bool ZdlRunner::rebuild(zdl::DlSystem::Runtime_t runtime, zdl::DlSystem::PerformanceProfile_t profile) {
  // The old network goes first, so a failed build leaves `net_` null. The container stays, and
  // another `rebuild` may follow.
  net_.reset();
  zdl::SNPE::SNPEBuilder builder(container_.get());
  net_ = builder.setOutputLayers({})
             .setRuntimeProcessor(runtime)
             .setUseUserSuppliedBuffers(true)
             .setPerformanceProfile(profile)
             .build();
  if (!net_) {
    error = zdl::DlSystem::getLastErrorString();
    return false;
  }
  return true;
}

// `net_` must hold a built network. The buffers live only for this call, so nothing carries over
// from one run to the next.
bool ZdlRunner::run(const std::vector<std::vector<float>>& inputs, std::vector<Tensor>* outputs) {
  zdl::DlSystem::UserBufferEncodingFloat encoding;
  auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  // Holding pointers keeps each GuardedFloats at its address while the vector grows; the user
  // buffers and `out_memory` refer to those addresses.
  std::vector<std::unique_ptr<GuardedFloats>> memory;
  std::vector<std::unique_ptr<zdl::DlSystem::IUserBuffer>> buffers;
  zdl::DlSystem::UserBufferMap in_map, out_map;
  // The memory of a tensor of `dims`, bound to `name` in `map`; null when the factory refuses it.
  auto bind = [&](const char* name, const zdl::DlSystem::TensorShape& dims,
                  zdl::DlSystem::UserBufferMap* map) -> GuardedFloats* {
    // A shape of rank 0 still gets one stride and, with `count` at 1, one float.
    std::vector<size_t> strides(dims.rank() ? dims.rank() : 1, sizeof(float));
    size_t count = 1;
    for (size_t i = 0; i < dims.rank(); ++i) count *= dims[i];
    // Strides are in bytes and filled from the innermost dimension outwards. For dims 2, 3, 4 the
    // last stays 4, the middle becomes 4 * 4 = 16 and the first 16 * 3 = 48; the buffer takes 24
    // floats, or 96 bytes.
    for (size_t i = dims.rank(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    memory.push_back(std::make_unique<GuardedFloats>(count));
    auto b = factory.createUserBuffer(memory.back()->data(), count * sizeof(float), strides, &encoding);
    if (!b) return nullptr;
    map->add(name, b.get());
    // The map was given a raw pointer, so `buffers` keeps the object alive until `execute` has
    // finished.
    buffers.push_back(std::move(b));
    return memory.back().get();
  };
  const auto in_names = *net_->getInputTensorNames();
  const auto out_names = *net_->getOutputTensorNames();
  if (in_names.size() != inputs.size()) {
    error = "network has " + std::to_string(in_names.size()) + " inputs";
    return false;
  }
  for (size_t i = 0; i < in_names.size(); ++i) {
    GuardedFloats* m = bind(in_names.at(i), *net_->getInputDimensions(in_names.at(i)), &in_map);
    if (!m) {
      error = zdl::DlSystem::getLastErrorString();
      return false;
    }
    // Copies no more than the buffer holds; surplus input values are ignored.
    std::copy_n(inputs[i].begin(), std::min(inputs[i].size(), m->size()), m->data());
  }
  outputs->assign(out_names.size(), Tensor());
  std::vector<GuardedFloats*> out_memory;
  for (size_t j = 0; j < out_names.size(); ++j) {
    const auto dims = (*net_->getInputOutputBufferAttributes(out_names.at(j)))->getDims();
    for (size_t d = 0; d < dims.rank(); ++d) (*outputs)[j].dims.push_back(dims[d]);
    GuardedFloats* m = bind(out_names.at(j), dims, &out_map);
    if (!m) {
      error = zdl::DlSystem::getLastErrorString();
      return false;
    }
    // Prefilling with an unlikely value makes output elements that the network never wrote stand
    // out in the results.
    std::fill(m->data(), m->data() + m->size(), -12345.0f);
    out_memory.push_back(m);
  }
  if (!net_->execute(in_map, out_map)) {
    error = zdl::DlSystem::getLastErrorString();
    return false;
  }
  // The guarded memory is freed on return, so the values are copied into the caller's tensors,
  // whose dims were set while binding.
  for (size_t j = 0; j < out_memory.size(); ++j)
    (*outputs)[j].values.assign(out_memory[j]->data(), out_memory[j]->data() + out_memory[j]->size());
  return true;
}

}  // namespace zdl_test
