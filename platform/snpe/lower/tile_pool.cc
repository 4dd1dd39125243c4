#include "lower/tile_pool.h"

namespace zdl {
namespace internal {

namespace {

// A helper polls this often (some tens of microseconds) for the next run before it sleeps:
// enough for back-to-back steps, and soon out of the way of other threads. Waking it costs the
// run nothing but the call that wakes it: the run does not wait for it.
constexpr int kPolls = 2000;
// The caller polls its helpers' last tiles this often before it yields the core between polls.
constexpr int kCallerPolls = 2000;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

TilePool::TilePool(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { helper(); });
}

TilePool::~TilePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TilePool::work(Job* job) {
  for (;;) {
    const size_t i = job->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job->n) return;
    (*job->fn)(i);
    job->done.fetch_add(1, std::memory_order_release);
  }
}

void TilePool::run(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_.empty() || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  bool sleepers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = job;
    generation_.fetch_add(1, std::memory_order_release);
    sleepers = sleeping_ > 0;
  }
  if (sleepers) wake_.notify_all();
  work(job.get());
  // Only tiles a helper has taken are left; `fn` is not called again once all are done, so a
  // helper that comes late finds nothing to take and never touches it.
  for (int polls = 0; job->done.load(std::memory_order_acquire) < n; ++polls) {
    if (polls < kCallerPolls) {
      relax();
    } else {
      std::this_thread::yield();
    }
  }
}

void TilePool::helper() {
  uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < kPolls && generation_.load(std::memory_order_acquire) == seen; ++i) relax();
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++sleeping_;
      wake_.wait(lock, [&] { return stop_ || generation_.load(std::memory_order_relaxed) != seen; });
      --sleeping_;
      if (stop_) return;
      seen = generation_.load(std::memory_order_relaxed);
      job = job_;
    }
    work(job.get());
  }
}

}  // namespace internal
}  // namespace zdl
