// The helpers of the engine's own kernels: every tile of every run exactly once, whatever the
// number of tiles and helpers, runs back to back and after the helpers have gone to sleep.

#include "lower/tile_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using zdl::internal::TilePool;

TEST(TilePool, RunsEveryTileOnce) {
  for (int helpers : {0, 1, 2, 5}) {
    TilePool pool(helpers);
    EXPECT_EQ(pool.helpers(), static_cast<size_t>(helpers));
    for (size_t n : {0, 1, 2, 3, 7, 64, 1000}) {
      for (int run = 0; run < 20; ++run) {
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << helpers << " helpers, tile " << i << " of " << n;
      }
    }
  }
}

// The helpers share the work: each tile waits (within a generous bound) until two tiles have
// been inside at once, which the calling thread alone never achieves.
TEST(TilePool, HelpersTakeTiles) {
  TilePool pool(2);
  std::atomic<int> inside{0}, most{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pool.run(64, [&](size_t) {
    const int now = inside.fetch_add(1) + 1;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    while (most.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    inside.fetch_sub(1);
  });
  EXPECT_GE(most.load(), 2);
}

// After the helpers have fallen asleep (no run for a while), the next run still finishes,
// and a pool is destroyed cleanly whether its helpers sleep or poll.
TEST(TilePool, WakesSleepingHelpers) {
  TilePool pool(3);
  std::atomic<size_t> sum{0};
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.run(100, [&](size_t i) { sum.fetch_add(i); });
  }
  EXPECT_EQ(sum.load(), 3u * 4950u);
  TilePool busy(2);
  busy.run(10, [](size_t) {});
}

}  // namespace
