#pragma once

// The parsed network file: an ONNX model, checked for consistency at open.

#include <onnx/onnx_pb.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "DlContainer/IDlContainer.hpp"
#include "graph/ir.h"

namespace zdl {
namespace internal {

// The raw bytes of the larger initializers of a network file opened by name: left in the file
// (the container keeps it open) and read with pread when a build asks for them, so that the
// weights are not held in memory beside what the build makes of them. A build fails cleanly
// when the file has changed since it was opened.
class FileTensors : public ir::TensorFile {
 public:
  FileTensors(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~FileTensors() override;
  FileTensors(const FileTensors&) = delete;
  FileTensors& operator=(const FileTensors&) = delete;
  // The bytes of `tensor` are `size` bytes at `offset` of the file.
  void add(const onnx::TensorProto* tensor, uint64_t offset, uint64_t size) { at_[tensor] = {offset, size}; }
  bool holds(const onnx::TensorProto& tensor, size_t* size) const override;
  bool read(const onnx::TensorProto& tensor, std::string* bytes, std::string* why) const override;

 private:
  int fd_;
  struct stat st_;
  std::map<const onnx::TensorProto*, std::pair<uint64_t, uint64_t>> at_;
};

class OnnxContainer : public DlContainer::IDlContainer {
 public:
  explicit OnnxContainer(onnx::ModelProto model) : model_(std::move(model)) {}
  const onnx::ModelProto& model() const { return model_; }
  // Where the bytes of the initializers without data of their own are; null when every
  // initializer holds its own.
  const ir::TensorFile* file() const { return file_.get(); }
  void set_file(std::unique_ptr<FileTensors> file) { file_ = std::move(file); }

 private:
  onnx::ModelProto model_;
  std::unique_ptr<FileTensors> file_;
};

// Checks what a network build relies on in `tensor`: a known element type, dimensions that are
// not negative, and stored data that matches their product (`raw_size`: the size of its raw
// bytes when they are kept in the file). Returns false with the last-error text otherwise.
bool check_initializer(const onnx::TensorProto& tensor, const uint64_t* raw_size = nullptr);

// What is wrong with `tensor` as a constant (its element type, dimensions or stored data), in
// words that follow its name ("has a negative dimension"), or empty when it is usable.
std::string tensor_problem(const onnx::TensorProto& tensor, const uint64_t* raw_size = nullptr);

}  // namespace internal
}  // namespace zdl
