/*
 * Holds one error text per thread, which each recorded failure replaces and reading leaves in
 * place.
 */
#include "error.h"

#include "DlSystem/DlError.hpp"

namespace zdl {
namespace internal {
namespace {
thread_local std::string last_error;
}  // namespace

void set_error(const std::string& text) {
  last_error = text;
}

bool fail(const std::string& what, const std::string& reason) {
  set_error("failed to " + what + ": " + reason);
  return false;
}

}  // namespace internal

namespace DlSystem {
const char* getLastErrorString() {
  // The pointer may dangle once this thread records another error.
  return internal::last_error.c_str();
}
}  // namespace DlSystem
}  // namespace zdl
