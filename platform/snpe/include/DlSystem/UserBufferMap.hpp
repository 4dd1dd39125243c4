#pragma once

#include <map>
#include <string>

#include "DlSystem/IUserBuffer.hpp"
#include "DlSystem/StringList.hpp"

namespace zdl {
namespace DlSystem {

// Tensor names bound to user buffers. The map does not own the buffers: each must outlive
// every execute that uses the map.
class UserBufferMap {
 public:
  // Binds `buffer` to tensor `name`, replacing an earlier binding of that name.
  void add(const char* name, IUserBuffer* buffer) { buffers_[name ? name : ""] = buffer; }
  void remove(const char* name) { buffers_.erase(name ? name : ""); }
  void clear() { buffers_.clear(); }
  size_t size() const { return buffers_.size(); }

  // The buffer bound to `name`, or null.
  IUserBuffer* getUserBuffer(const char* name) const {
    auto it = buffers_.find(name ? name : "");
    return it == buffers_.end() ? nullptr : it->second;
  }

  StringList getUserBufferNames() const {
    StringList names;
    for (const auto& entry : buffers_) names.append(entry.first.c_str());
    return names;
  }

 private:
  std::map<std::string, IUserBuffer*> buffers_;
};

}  // namespace DlSystem
}  // namespace zdl
