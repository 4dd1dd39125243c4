// The thread count of the CPU and 8-bit engines: the choice among counts driven with made-up run
// times (where it settles, what it probes, how it backs off and follows the load), and real
// networks giving the very same bits on every count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dmnet.h"
#include "lower/network.h"
#include "onnx_builder.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::Runtime_t;
using zdl::internal::ThreadChoice;

// Under ThreadSanitizer every access of a kernel on a worker is checked (and reported, then
// dropped: the pool's hand-over is invisible to it), which makes the large networks take minutes:
// there the small one alone, with fewer runs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(ThreadChoice, LadderHalvesTheCoresDownToOne) {
  const std::map<int, std::vector<int>> cases = {
      {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}, {4, {1, 2, 4}}, {6, {1, 2, 3, 6}}, {15, {1, 2, 4, 8, 15}}, {0, {1}}};
  for (const auto& [most, counts] : cases) EXPECT_EQ(ThreadChoice::ladder(most), counts) << most;
}

// A ThreadChoice over the counts of 15 cores, run against made-up times: `ms(count)` is what a
// whole run on `count` threads takes. A probe past its give-up point costs what the network
// makes it cost: the give-up time, then the rest at the chosen count (counted here as a whole
// run there).
class Drive {
 public:
  Drive() : choice(ThreadChoice::ladder(15)) {}
  void runs(int n, const std::function<double(int)>& ms) {
    for (int i = 0; i < n; ++i) {
      const size_t chosen = choice.chosen();
      const size_t level = choice.next();
      ASSERT_LE(level > chosen ? level - chosen : chosen - level, 1u)
          << "run " << ran.size() << ": only the counts next to the chosen one are tried";
      const int count = choice.counts()[level];
      // A little deterministic noise, as real runs have.
      seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
      double t = ms(count) * (0.96 + 0.08 * static_cast<double>(seed_ >> 40) / static_cast<double>(1ull << 24));
      if (t > choice.give_up_ms(level)) t = choice.give_up_ms(level) + ms(choice.counts()[chosen]);
      cost += t;
      choice.record(level, t);
      ran.push_back(count);
      chosen_after.push_back(choice.counts()[choice.chosen()]);
    }
  }
  int runs_on(int count, size_t from, size_t to) const {
    return static_cast<int>(std::count(ran.begin() + from, ran.begin() + to, count));
  }
  // The run numbers at `count` from `from` on.
  std::vector<size_t> when(int count, size_t from) const {
    std::vector<size_t> at;
    for (size_t i = from; i < ran.size(); ++i)
      if (ran[i] == count) at.push_back(i);
    return at;
  }
  int chosen() const { return choice.counts()[choice.chosen()]; }

  ThreadChoice choice;
  std::vector<int> ran, chosen_after;
  double cost = 0;

 private:
  uint64_t seed_ = 1;
};

// Quiet device: every thread helps, all the cores are fastest.
double quiet(int count) {
  return 1.0 + 12.0 / count;
}
// Half the cores busy: 4 threads are fastest, 8 collapse, 15 collapse worse.
double busy(int count) {
  return count <= 4 ? 1.5 + 12.0 / count : count == 8 ? 40.0 : 150.0;
}

TEST(ThreadChoice, ClimbsFromAFewThreadsToTheFastestCountAndStays) {
  Drive d;
  d.runs(1, quiet);
  EXPECT_EQ(d.ran[0], 4) << "the first run takes the count that is safe on a busy device";
  d.runs(99, quiet);
  EXPECT_EQ(d.chosen(), 15);
  const size_t settled =
      static_cast<size_t>(std::find(d.chosen_after.begin(), d.chosen_after.end(), 15) - d.chosen_after.begin());
  EXPECT_LT(settled, 30u) << "runs before the choice reached all the cores";
  d.runs(1000, quiet);
  // Only the count below is tried from there, every 16 runs (it loses, though not by far).
  EXPECT_GE(d.runs_on(15, 100, 1100), 1000 - 1000 / ThreadChoice::kProbeEvery - 2);
  EXPECT_EQ(d.runs_on(15, 100, 1100) + d.runs_on(8, 100, 1100), 1000);
  EXPECT_EQ(d.chosen(), 15);
}

TEST(ThreadChoice, FollowsTheLoadDownAndBackUp) {
  Drive d;
  d.runs(200, quiet);
  ASSERT_EQ(d.chosen(), 15);
  d.runs(100, busy);
  EXPECT_EQ(d.chosen(), 4) << "load arrived";
  // Each collapse costs at most a few times the chosen count's median (the give-up), and the
  // collapsing count is tried less and less often.
  d.runs(2000, busy);
  EXPECT_EQ(d.chosen(), 4);
  EXPECT_EQ(d.runs_on(15, 400, 2300), 0) << "15 is not next to 4";
  EXPECT_LE(d.runs_on(8, 400, 2300), 2000 / ThreadChoice::kLongestWait + 6) << "8 threads keep losing badly";
  d.runs(3 * ThreadChoice::kLongestWait, quiet);
  EXPECT_EQ(d.chosen(), 15) << "load gone";
}

// A storm: every count twice as slow, 8 and more collapsing. When it passes, the chosen count
// is suddenly much faster than when the counts above lost: they are tried again at once instead
// of after their long waits.
TEST(ThreadChoice, ComesBackUpSoonAfterAStormThatSlowedEveryCount) {
  auto storm = [](int count) { return count <= 4 ? 2 * quiet(count) : count == 8 ? 60.0 : 200.0; };
  Drive d;
  d.runs(200, quiet);
  ASSERT_EQ(d.chosen(), 15);
  d.runs(2000, storm);
  ASSERT_EQ(d.chosen(), 4);
  const size_t calm = d.ran.size();
  d.runs(100, quiet);
  const size_t back = static_cast<size_t>(std::find(d.chosen_after.begin() + calm, d.chosen_after.end(), 15) -
                                          (d.chosen_after.begin() + calm));
  EXPECT_LT(back, 40u) << "runs before all the cores again (the longest wait is " << ThreadChoice::kLongestWait << ")";
}

TEST(ThreadChoice, ProbesThatLoseBadlyWaitTwiceAsLongAndCloseOnesDoNot) {
  // 4 threads fastest; 8 lose badly (more than 1.5 times), 2 only a little.
  auto ms = [](int count) { return count == 4 ? 10.0 : count == 2 ? 11.0 : count == 8 ? 30.0 : 80.0; };
  Drive d;
  d.runs(3000, ms);
  ASSERT_EQ(d.chosen(), 4);
  const std::vector<size_t> eight = d.when(8, 0), two = d.when(2, 100);
  ASSERT_GE(eight.size(), 6u);
  for (size_t i = 2; i < eight.size(); ++i) {
    const size_t gap = eight[i] - eight[i - 1], before = eight[i - 1] - eight[i - 2];
    EXPECT_GE(gap, std::min<size_t>(2 * before, ThreadChoice::kLongestWait) - 2) << "probe " << i;
    EXPECT_LE(gap, ThreadChoice::kLongestWait + 3u) << "probe " << i;
  }
  ASSERT_GE(two.size(), 100u);
  for (size_t i = 1; i < two.size(); ++i)
    EXPECT_LE(two[i] - two[i - 1], ThreadChoice::kProbeEvery + 3u) << "probe of 2 threads " << i;
}

TEST(ThreadChoice, SuddenSlownessTriesTheCountBelowAtOnceAndProbesGiveUp) {
  Drive d;
  d.runs(200, quiet);
  ASSERT_EQ(d.chosen(), 15);
  EXPECT_EQ(d.choice.give_up_ms(d.choice.chosen()), HUGE_VAL) << "the chosen count never gives up";
  const double median = 1.0 + 12.0 / 15;
  EXPECT_NEAR(d.choice.give_up_ms(d.choice.chosen() - 1), ThreadChoice::kGiveUp * median, 0.1 * median);
  // Whatever the probes did before, a run at 15 ten times as slow as usual makes the next run
  // try 8 threads.
  const size_t at = d.ran.size();
  d.runs(1, [](int count) { return count == 15 ? 18.0 : quiet(count); });
  ASSERT_EQ(d.ran[at], 15);
  d.runs(1, quiet);
  EXPECT_EQ(d.ran[at + 1], 8);
}

// Made-up steps: a large one (far faster on the pool), one too small for the workers, and a
// small one the workers still speed up.
TEST(StepChoice, SmallStepsRunAloneWhereThatIsFasterAndTriesBackOff) {
  zdl::internal::StepChoice c(3, 1);
  const double pool_ms[3] = {0.2, 0.005, 0.004}, alone_ms[3] = {1.2, 0.001, 0.02};
  int alone_runs[3] = {0, 0, 0};
  for (int run = 0; run < 2000; ++run) {
    c.start(0);
    for (size_t i = 0; i < 3; ++i) {
      const bool alone = c.alone(i);
      if (run >= 1000) alone_runs[i] += alone;
      c.record(i, alone, alone ? alone_ms[i] : pool_ms[i]);
    }
  }
  EXPECT_EQ(alone_runs[0], 0) << "a large step is never tried alone";
  EXPECT_GE(alone_runs[1], 1000 - 1000 / zdl::internal::StepChoice::kLongestWait - 4) << "the small step runs alone";
  EXPECT_LE(alone_runs[2], 1000 / zdl::internal::StepChoice::kLongestWait + 4)
      << "tries alone of the step the pool speeds up, backed off";
  EXPECT_GE(alone_runs[2], 1) << "but still made now and then";
}

// Each count has its own pool times: the same step may run alone on 8 threads and on the pool
// on 2.
TEST(StepChoice, EachCountHasItsOwnChoice) {
  zdl::internal::StepChoice c(1, 2);
  auto pool_ms = [](size_t level) { return level == 0 ? 0.003 : 0.008; };
  const double alone_ms = 0.005;
  int alone_runs[2] = {0, 0};
  for (int run = 0; run < 400; ++run) {
    const size_t level = run % 2;
    c.start(level);
    const bool alone = c.alone(0);
    if (run >= 200) alone_runs[level] += alone;
    c.record(0, alone, alone ? alone_ms : pool_ms(level));
  }
  // 100 runs at each count from run 200 on.
  EXPECT_LE(alone_runs[0], 8);
  EXPECT_GE(alone_runs[1], 92);
}

// A small transformer block: layer normalisation, attention (MatMul of two computed operands,
// Softmax on the last axis), a GELU written with Erf, the residual and a mean over the last axis.
onnx::ModelProto attention_block() {
  const int64_t T = 96, D = 64;
  zdl_test::GraphBuilder g(17);
  g.input("x", {1, T, D});
  g.floats("gamma", {D}, zdl_test::random_floats(D, 11)).floats("beta", {D}, zdl_test::random_floats(D, 12));
  for (const char* w : {"Wq", "Wk", "Wv"})
    g.floats(w, {D, D}, zdl_test::random_floats(D * D, static_cast<unsigned>(w[1])));
  g.floats("half", {}, {0.5f}).floats("one", {}, {1.0f}).floats("rsqrt2", {}, {0.70710678f});
  g.node("LayerNormalization", {"x", "gamma", "beta"}, {"n"}).attr_int("axis", -1);
  g.node("MatMul", {"n", "Wq"}, {"q"}).node("MatMul", {"n", "Wk"}, {"k"}).node("MatMul", {"n", "Wv"}, {"v"});
  g.node("Transpose", {"k"}, {"kt"}).attr_ints("perm", {0, 2, 1});
  g.node("MatMul", {"q", "kt"}, {"s"}).node("Softmax", {"s"}, {"p"}).attr_int("axis", -1);
  g.node("MatMul", {"p", "v"}, {"a"});
  g.node("Mul", {"a", "rsqrt2"}, {"ar"}).node("Erf", {"ar"}, {"e"}).node("Add", {"e", "one"}, {"e1"});
  g.node("Mul", {"a", "e1"}, {"g0"}).node("Mul", {"g0", "half"}, {"g"});
  g.node("Add", {"g", "x"}, {"r"}).node("ReduceMean", {"r"}, {"y"}).attr_ints("axes", {-1});
  g.output("y");
  return g.model();
}

struct Net {
  std::string name;
  std::function<onnx::ModelProto()> model;
  Runtime_t runtime;
  std::vector<float> input;
};

std::vector<Net> networks() {
  const Net attention = {"attention_block", attention_block, Runtime_t::CPU_FLOAT32,
                         zdl_test::random_floats(96 * 64, 23)};
  if (kThreadSanitizer) return {attention};
  static const dmnet::Net* dm = [] {
    auto* n = new dmnet::Net(dmnet::make());
    dmnet::calibrate(n);
    return n;
  }();
  return {
      {"default_float", [] { return dmnet::to_onnx(*dm, false); }, Runtime_t::CPU_FLOAT32, dmnet::sample_input(21)},
      {"default_quantised", [] { return dmnet::to_onnx(*dm, true); }, Runtime_t::DSP_FIXED8_TF,
       dmnet::sample_input(22)},
      attention,
  };
}

std::vector<float> run_on(zdl_test::ZdlRunner* r, int count, const std::vector<float>& input) {
  auto* net = dynamic_cast<zdl::internal::Network*>(r->net());
  EXPECT_TRUE(net && net->pin_threads(count)) << count;
  std::vector<zdl_test::Tensor> out;
  EXPECT_TRUE(r->run({input}, &out)) << r->error;
  return out.empty() ? std::vector<float>() : out[0].values;
}

// Every count of the ladder of this machine's cores, in an order that sets the operators up
// again at each change, and the choice left to itself, give the same bits.
TEST(Threads, EveryCountGivesTheSameBits) {
  for (const Net& n : networks()) {
    SCOPED_TRACE(n.name);
    zdl_test::ZdlRunner r;
    ASSERT_TRUE(r.build(n.model(), n.runtime)) << r.error;
    auto* net = dynamic_cast<zdl::internal::Network*>(r.net());
    ASSERT_NE(net, nullptr);
    const std::vector<float> one = run_on(&r, 1, n.input);
    ASSERT_FALSE(one.empty());
    const std::vector<int> counts = net->thread_counts();
    std::vector<int> order(counts.rbegin(), counts.rend());
    order.insert(order.end(), counts.begin(), counts.end());
    for (int count : order) {
      const std::vector<float> got = run_on(&r, count, n.input);
      ASSERT_EQ(got.size(), one.size());
      EXPECT_EQ(std::memcmp(got.data(), one.data(), one.size() * sizeof(float)), 0) << count << " threads";
    }
    EXPECT_FALSE(net->pin_threads(counts.back() + 1)) << "not a count of the ladder";
    ASSERT_TRUE(net->pin_threads(0));
    std::vector<zdl_test::Tensor> out;
    for (int i = 0; i < (kThreadSanitizer ? 8 : 40); ++i) {
      ASSERT_TRUE(r.run({n.input}, &out)) << r.error;
      ASSERT_EQ(std::memcmp(out[0].values.data(), one.data(), one.size() * sizeof(float)), 0)
          << "run " << i << " on " << zdl::internal::network_threads(*r.net()) << " threads";
    }
  }
}

}  // namespace
