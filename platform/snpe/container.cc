// Opening network files: ONNX models parsed with the protobuf classes.

#include "container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "error.h"

namespace zdl {
namespace internal {
namespace {

// Largest element count accepted for one tensor (4 GiB of floats): keeps every byte count of a
// tensor inside size_t arithmetic without overflow checks at each use.
constexpr uint64_t kMaxElements = uint64_t{1} << 30;

bool element_size(int32_t type, size_t* size) {
  switch (type) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
      *size = 4;
      return true;
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL:
      *size = 1;
      return true;
    case onnx::TensorProto::INT64:
      *size = 8;
      return true;
    default:
      return false;
  }
}

// Number of elements the typed repeated field of `tensor` holds for its type.
int64_t typed_count(const onnx::TensorProto& t) {
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      return t.float_data_size();
    case onnx::TensorProto::INT64:
      return t.int64_data_size();
    default:  // int8, uint8, bool and int32 are carried in int32_data
      return t.int32_data_size();
  }
}

bool check_value_info(const onnx::ValueInfoProto& info, const char* kind) {
  const std::string what = "open container";
  const std::string name = "'" + info.name() + "'";
  if (info.name().empty()) return fail(what, std::string(kind) + " without a name");
  if (!info.type().has_tensor_type()) return fail(what, std::string(kind) + " " + name + " is not a tensor");
  const auto& tt = info.type().tensor_type();
  if (tt.elem_type() != onnx::TensorProto::FLOAT && tt.elem_type() != onnx::TensorProto::UINT8 &&
      tt.elem_type() != onnx::TensorProto::INT8) {
    return fail(what, std::string(kind) + " " + name + " has element type " + std::to_string(tt.elem_type()) +
                          ", not float or 8-bit");
  }
  if (!tt.has_shape()) return fail(what, std::string(kind) + " " + name + " has no shape");
  uint64_t count = 1;
  for (const auto& d : tt.shape().dim()) {
    if (!d.has_dim_value() || d.dim_value() <= 0) {
      return fail(what, std::string(kind) + " " + name + " has a dimension that is not a positive number");
    }
    // Checked before multiplying: a product past 64 bits would wrap to a small count.
    if (count > kMaxElements / static_cast<uint64_t>(d.dim_value()))
      return fail(what, std::string(kind) + " " + name + " is too large");
    count *= static_cast<uint64_t>(d.dim_value());
  }
  return true;
}

}  // namespace

std::string tensor_problem(const onnx::TensorProto& t) {
  size_t esize = 0;
  if (!element_size(t.data_type(), &esize)) return "has unsupported element type " + std::to_string(t.data_type());
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return "keeps its data in another file";
  uint64_t count = 1;
  for (int64_t d : t.dims()) {
    if (d < 0) return "has a negative dimension";
    // Checked before multiplying: a product past 64 bits would wrap to a small count.
    if (d > 0 && count > kMaxElements / static_cast<uint64_t>(d)) return "is too large";
    count *= static_cast<uint64_t>(d);
  }
  if (t.has_raw_data()) {
    if (t.raw_data().size() != count * esize) {
      return "holds " + std::to_string(t.raw_data().size()) + " bytes, its shape needs " +
             std::to_string(count * esize);
    }
  } else if (static_cast<uint64_t>(typed_count(t)) != count) {
    return "holds " + std::to_string(typed_count(t)) + " values, its shape needs " + std::to_string(count);
  }
  return std::string();
}

bool check_initializer(const onnx::TensorProto& t) {
  if (t.name().empty()) return fail("open container", "initializer without a name");
  const std::string problem = tensor_problem(t);
  if (!problem.empty()) return fail("open container", "initializer '" + t.name() + "' " + problem);
  return true;
}

namespace {

std::unique_ptr<DlContainer::IDlContainer> parse(const uint8_t* buffer, size_t size) {
  const std::string what = "open container";
  if (buffer == nullptr || size == 0) return fail(what, "no bytes"), nullptr;
  if (size > static_cast<size_t>(INT_MAX))
    return fail(what, "file of " + std::to_string(size) + " bytes is too large"), nullptr;
  onnx::ModelProto model;
  if (!model.ParseFromArray(buffer, static_cast<int>(size))) {
    return fail(what, "the bytes are not an ONNX model"), nullptr;
  }
  if (!model.has_graph()) return fail(what, "the model has no graph"), nullptr;
  const auto& g = model.graph();
  std::set<std::string> constants;
  for (const auto& t : g.initializer()) {
    if (!check_initializer(t)) return nullptr;
    if (!constants.insert(t.name()).second) return fail(what, "initializer '" + t.name() + "' given twice"), nullptr;
  }
  int inputs = 0;
  for (const auto& in : g.input()) {
    if (constants.count(in.name())) continue;  // older exporters list initializers as inputs too
    if (!check_value_info(in, "input")) return nullptr;
    ++inputs;
  }
  if (inputs == 0) return fail(what, "the graph has no inputs"), nullptr;
  if (g.output_size() == 0) return fail(what, "the graph has no outputs"), nullptr;
  for (const auto& out : g.output()) {
    if (out.name().empty()) return fail(what, "output without a name"), nullptr;
  }
  return std::make_unique<OnnxContainer>(std::move(model));
}

}  // namespace
}  // namespace internal

namespace DlContainer {

std::unique_ptr<IDlContainer> IDlContainer::open(const uint8_t* buffer, size_t size) {
  return internal::parse(buffer, size);
}

std::unique_ptr<IDlContainer> IDlContainer::open(const std::string& filename) {
  // Only a regular file is read, and no more than its size: a fifo or a device (/dev/zero) would
  // block or never end.
  const std::string what = "open container";
  const int fd = ::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return internal::fail(what, "cannot read '" + filename + "'"), nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return internal::fail(what, "'" + filename + "' is not a regular file"), nullptr;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = read(fd, &data[have], data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(have);
  return internal::parse(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace DlContainer
}  // namespace zdl
