#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zdl {
namespace DlSystem {

// An ordered list of names (tensor or layer names). Copies are deep.
class StringList {
 public:
  StringList() = default;
  explicit StringList(size_t length) : names_(length) {}

  void append(const char* name) { names_.emplace_back(name ? name : ""); }

  // The name at `index`, or "" when `index` is out of range. The pointer stays valid while the
  // list lives and is not modified.
  const char* at(size_t index) const { return index < names_.size() ? names_[index].c_str() : ""; }

  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
};

}  // namespace DlSystem
}  // namespace zdl
