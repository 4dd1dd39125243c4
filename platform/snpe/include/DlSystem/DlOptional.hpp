#pragma once

#include <type_traits>
#include <utility>

namespace zdl {
namespace DlSystem {

// A value that may be absent; SDK queries return it, absent meaning the query failed.
// For a pointer type T, `->` reaches the pointee directly (`opt->method()`); the pointee's
// owner is stated by the query that returns it.
template <typename T>
class Optional {
 public:
  Optional() = default;
  Optional(const T& value) : present_(true), value_(value) {}        // NOLINT: implicit by design
  Optional(T&& value) : present_(true), value_(std::move(value)) {}  // NOLINT

  explicit operator bool() const { return present_; }

  // Preconditions for the accessors: the value is present. On a temporary, `*` yields the value
  // itself, so `const auto& v = *query();` stays valid.
  const T& operator*() const& { return value_; }
  T& operator*() & { return value_; }
  T operator*() && { return std::move(value_); }

  template <typename U = T, typename std::enable_if<!std::is_pointer<U>::value, int>::type = 0>
  const U* operator->() const {
    return &value_;
  }
  template <typename U = T, typename std::enable_if<std::is_pointer<U>::value, int>::type = 0>
  U operator->() const {
    return value_;
  }

 private:
  bool present_ = false;
  T value_{};
};

}  // namespace DlSystem
}  // namespace zdl
