#pragma once

// The last-error text of the SDK, per thread.

#include <string>

namespace zdl {
namespace internal {

// Records `text` as this thread's last-error text.
void set_error(const std::string& text);

// Records "failed to <what>: <reason>" and returns false, for `return fail(...)` chains.
bool fail(const std::string& what, const std::string& reason);

}  // namespace internal
}  // namespace zdl
