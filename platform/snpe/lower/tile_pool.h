#pragma once

// Helper threads that share the tiles of one piece of work with the calling thread. A run ends
// when its last tile is done, whatever the helpers are doing: a helper the kernel does not
// schedule (the device busy with other processes) takes no tile and holds up nothing, unlike a
// pool whose every worker must check in before the work counts as done.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zdl {
namespace internal {

class TilePool {
 public:
  explicit TilePool(int helpers);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  // Runs fn(0) .. fn(n - 1), each exactly once, on the calling thread and the helpers; returns
  // when all are done. One run at a time.
  void run(size_t n, const std::function<void(size_t)>& fn);
  size_t helpers() const { return threads_.size(); }

 private:
  struct Job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0}, done{0};
  };
  static void work(Job* job);
  void helper();

  std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<Job> job_;  // the latest run's (guarded by mu_)
  std::atomic<uint64_t> generation_{0};
  int sleeping_ = 0;   // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace internal
}  // namespace zdl
