#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace zdl {
namespace DlSystem {

using Dimension = size_t;

// A list of sizes, outermost first: a tensor's dimensions, or a buffer's byte strides.
class TensorShape {
 public:
  TensorShape() = default;
  TensorShape(std::initializer_list<Dimension> dims) : dims_(dims) {}
  TensorShape(const std::vector<Dimension>& dims) : dims_(dims) {}  // NOLINT: implicit by design
  TensorShape(const Dimension* dims, size_t rank) : dims_(dims, dims + rank) {}

  // Appends one dimension as the new innermost.
  void concatenate(Dimension dim) { dims_.push_back(dim); }

  size_t rank() const { return dims_.size(); }

  // Dimension `index`; precondition: index < rank().
  const Dimension& operator[](size_t index) const { return dims_[index]; }
  Dimension& operator[](size_t index) { return dims_[index]; }

  // All dimensions, or null when the rank is 0.
  const Dimension* getDimensions() const { return dims_.empty() ? nullptr : dims_.data(); }

  bool operator==(const TensorShape& other) const { return dims_ == other.dims_; }
  bool operator!=(const TensorShape& other) const { return dims_ != other.dims_; }

 private:
  std::vector<Dimension> dims_;
};

}  // namespace DlSystem
}  // namespace zdl
