#pragma once

// Memory for the caller's buffers in tests and fuzzers: the floats end exactly where an
// inaccessible page begins, so an engine kernel (built without the sanitizers) that touches
// memory past the end of a buffer faults at once instead of passing by luck.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace zdl_test {

class GuardedFloats {
 public:
  explicit GuardedFloats(size_t n) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (n * sizeof(float) + page - 1) / page * page + page;
    void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map guarded memory");
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
      munmap(base_, span_);
      throw std::runtime_error("cannot protect a guard page");
    }
    data_ = reinterpret_cast<float*>(base_ + span_ - page - n * sizeof(float));
  }
  ~GuardedFloats() { munmap(base_, span_); }
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;

  float* data() const { return data_; }
  size_t size() const { return n_; }

 private:
  size_t n_, span_ = 0;
  char* base_ = nullptr;
  float* data_ = nullptr;
};

}  // namespace zdl_test
