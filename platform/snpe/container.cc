// Opening network files: ONNX models parsed with the protobuf classes.

#include "container.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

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

std::string tensor_problem(const onnx::TensorProto& t, const uint64_t* raw_size) {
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
  if (raw_size != nullptr || t.has_raw_data()) {
    const uint64_t bytes = raw_size != nullptr ? *raw_size : t.raw_data().size();
    if (bytes != count * esize) {
      return "holds " + std::to_string(bytes) + " bytes, its shape needs " + std::to_string(count * esize);
    }
  } else if (static_cast<uint64_t>(typed_count(t)) != count) {
    return "holds " + std::to_string(typed_count(t)) + " values, its shape needs " + std::to_string(count);
  }
  return std::string();
}

bool check_initializer(const onnx::TensorProto& t, const uint64_t* raw_size) {
  if (t.name().empty()) return fail("open container", "initializer without a name");
  const std::string problem = tensor_problem(t, raw_size);
  if (!problem.empty()) return fail("open container", "initializer '" + t.name() + "' " + problem);
  return true;
}

FileTensors::~FileTensors() {
  close(fd_);
}

bool FileTensors::holds(const onnx::TensorProto& tensor, size_t* size) const {
  auto it = at_.find(&tensor);
  if (it == at_.end()) return false;
  *size = static_cast<size_t>(it->second.second);
  return true;
}

bool FileTensors::read(const onnx::TensorProto& tensor, std::string* bytes, std::string* why) const {
  auto it = at_.find(&tensor);
  if (it == at_.end()) return *why = "initializer '" + tensor.name() + "' is not in the network file", false;
  struct stat now;
  if (fstat(fd_, &now) != 0 || now.st_size != st_.st_size || now.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != st_.st_mtim.tv_nsec) {
    return *why = "the network file has changed since it was opened (open it again)", false;
  }
  bytes->resize(static_cast<size_t>(it->second.second));
  size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t n = pread(fd_, &(*bytes)[have], bytes->size() - have, static_cast<off_t>(it->second.first + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return *why = "cannot read initializer '" + tensor.name() + "' from the network file", false;
    have += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Checks `model` as parsed (`raw_sizes`: for each initializer, the size of its raw bytes when
// they are left in the file, or -1) and makes the container of it.
std::unique_ptr<OnnxContainer> check_model(onnx::ModelProto model, const std::vector<int64_t>& raw_sizes) {
  const std::string what = "open container";
  if (!model.has_graph()) return fail(what, "the model has no graph"), nullptr;
  const auto& g = model.graph();
  std::set<std::string> constants;
  for (int i = 0; i < g.initializer_size(); ++i) {
    const auto& t = g.initializer(i);
    const uint64_t size = i < static_cast<int>(raw_sizes.size()) ? static_cast<uint64_t>(raw_sizes[i]) : 0;
    const bool in_file = i < static_cast<int>(raw_sizes.size()) && raw_sizes[i] >= 0;
    if (!check_initializer(t, in_file ? &size : nullptr)) return nullptr;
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

std::unique_ptr<DlContainer::IDlContainer> parse(const uint8_t* buffer, size_t size) {
  const std::string what = "open container";
  if (buffer == nullptr || size == 0) return fail(what, "no bytes"), nullptr;
  if (size > static_cast<size_t>(INT_MAX))
    return fail(what, "file of " + std::to_string(size) + " bytes is too large"), nullptr;
  onnx::ModelProto model;
  if (!model.ParseFromArray(buffer, static_cast<int>(size))) {
    return fail(what, "the bytes are not an ONNX model"), nullptr;
  }
  return check_model(std::move(model), {});
}

// Reading a network file's messages field by field, through a window of the file: the raw bytes
// of the larger initializers are skipped (their place is noted), everything else is merged into
// the messages as protobuf would parse it.
class FileScan {
 public:
  FileScan(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // Merges the model in bytes [0, size) into `model`, noting for each initializer where its raw
  // bytes are (`raw`: offset and size, size -1 when it holds its own).
  bool model(onnx::ModelProto* model, std::vector<std::pair<uint64_t, int64_t>>* raw) {
    return fields(0, size_, [&](const Field& f) {
      if (f.number == 7 && f.wire == 2) return graph(f.payload, f.end, model->mutable_graph(), raw);
      return merge(f, model);
    });
  }

 private:
  // Raw bytes at least this large stay in the file.
  static constexpr uint64_t kLeftInFile = 4096;
  static constexpr size_t kWindow = size_t{1} << 20;

  struct Field {
    uint64_t number = 0, begin = 0, payload = 0, end = 0;
    int wire = 0;
  };

  bool graph(uint64_t begin, uint64_t end, onnx::GraphProto* g, std::vector<std::pair<uint64_t, int64_t>>* raw) {
    return fields(begin, end, [&](const Field& f) {
      if (f.number != 5 || f.wire != 2) return merge(f, g);
      std::pair<uint64_t, int64_t> at{0, -1};
      onnx::TensorProto* t = g->add_initializer();
      const bool ok = fields(f.payload, f.end, [&](const Field& tf) {
        if (tf.number == 9 && tf.wire == 2 && tf.end - tf.payload >= kLeftInFile) {
          at = {tf.payload, static_cast<int64_t>(tf.end - tf.payload)};
          t->clear_raw_data();
          return true;
        }
        if (tf.number == 9) at = {0, -1};  // a later raw_data of its own replaces it
        return merge(tf, t);
      });
      raw->push_back(at);
      return ok;
    });
  }

  // Calls `each` with every field of the message in [begin, end); false when the bytes are not
  // a message or `each` returns false.
  template <typename F>
  bool fields(uint64_t begin, uint64_t end, F&& each) {
    uint64_t at = begin;
    while (at < end) {
      Field f;
      f.begin = at;
      uint64_t tag;
      if (!varint(&at, end, &tag)) return false;
      f.number = tag >> 3;
      f.wire = static_cast<int>(tag & 7);
      if (f.number == 0) return false;
      uint64_t v;
      switch (f.wire) {
        case 0:
          if (!varint(&at, end, &v)) return false;
          break;
        case 1:
        case 5: {
          const uint64_t n = f.wire == 1 ? 8 : 4;
          if (end - at < n) return false;
          at += n;
          break;
        }
        case 2:
          if (!varint(&at, end, &v) || v > end - at) return false;
          f.payload = at;
          at += v;
          break;
        default:  // groups: not written by any exporter
          return false;
      }
      f.end = at;
      if (!each(f)) return false;
    }
    return true;
  }

  bool varint(uint64_t* at, uint64_t end, uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (*at >= end) return false;
      const uint8_t* b = bytes(*at, 1);
      if (b == nullptr) return false;
      ++*at;
      *v |= static_cast<uint64_t>(*b & 0x7f) << shift;
      if (!(*b & 0x80)) return true;
    }
    return false;
  }

  template <typename M>
  bool merge(const Field& f, M* message) {
    const uint8_t* p = bytes(f.begin, f.end - f.begin);
    if (p == nullptr) return false;
    google::protobuf::io::CodedInputStream in(p, static_cast<int>(f.end - f.begin));
    return message->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
  }

  // `n` bytes at `at` of the file, valid until the next call; null when the file ends first.
  const uint8_t* bytes(uint64_t at, uint64_t n) {
    if (at >= start_ && at + n <= start_ + window_.size()) return window_.data() + (at - start_);
    window_.resize(std::max<uint64_t>(n, std::min<uint64_t>(kWindow, size_ - at)));
    size_t have = 0;
    while (have < window_.size()) {
      const ssize_t r = pread(fd_, &window_[have], window_.size() - have, static_cast<off_t>(at + have));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    window_.resize(have);
    start_ = at;
    return have >= n ? window_.data() : nullptr;
  }

  int fd_;
  uint64_t size_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
};

}  // namespace
}  // namespace internal

namespace DlContainer {

std::unique_ptr<IDlContainer> IDlContainer::open(const uint8_t* buffer, size_t size) {
  return internal::parse(buffer, size);
}

std::unique_ptr<IDlContainer> IDlContainer::open(const std::string& filename) {
  // Only a regular file is read, and no more than its size: a fifo or a device (/dev/zero) would
  // block or never end. The larger initializers' bytes stay in the file, which the container
  // keeps open (see FileTensors).
  const std::string what = "open container";
  const int fd = ::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return internal::fail(what, "cannot read '" + filename + "'"), nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return internal::fail(what, "'" + filename + "' is not a regular file"), nullptr;
  }
  auto file = std::make_unique<internal::FileTensors>(fd, st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return internal::fail(what, "no bytes"), nullptr;
  if (size > static_cast<uint64_t>(INT_MAX))
    return internal::fail(what, "file of " + std::to_string(size) + " bytes is too large"), nullptr;
  onnx::ModelProto model;
  std::vector<std::pair<uint64_t, int64_t>> raw;
  if (!internal::FileScan(fd, size).model(&model, &raw) || !model.IsInitialized())
    return internal::fail(what, "the bytes are not an ONNX model"), nullptr;
  std::vector<int64_t> sizes;
  for (const auto& r : raw) sizes.push_back(r.second);
  auto container = internal::check_model(std::move(model), sizes);
  if (!container) return nullptr;
  // The tensors' addresses are final once the model is in the container.
  const auto& inits = container->model().graph().initializer();
  for (int i = 0; i < inits.size() && i < static_cast<int>(raw.size()); ++i)
    if (raw[i].second >= 0) file->add(&inits[i], raw[i].first, static_cast<uint64_t>(raw[i].second));
  container->set_file(std::move(file));
  return container;
}

}  // namespace DlContainer
}  // namespace zdl
