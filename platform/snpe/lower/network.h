#pragma once

// The runnable network a lowering produces: memory for every value, and a list of steps (engine
// operators bound to that memory, or host kernels) run in order on the network's threads.

#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SNPE/SNPE.hpp"
#include "plan.h"

namespace zdl {
namespace internal {

struct Storage {
  std::vector<uint8_t> bytes;  // a constant's own memory (with XNNPACK's read-ahead padding)
  int ext = -1;                // >= 0: the user buffer of external slot `ext` instead
  bool written = false;        // produced by a step (not a constant)
  bool read_back = false;      // also read by its producer, vector-wide past the last element
  // A value's memory is planned by lifetime: `size` bytes at `offset` of the value arena, alive
  // from step `first` (its first writer) to step `last` (its last reader).
  bool planned = false;
  size_t size = 0, offset = 0, first = 0, last = 0;
};

struct Step {
  xnn_operator_t op = nullptr;
  std::function<xnn_status()> setup;  // binds `op` to the current addresses
  std::function<void()> host;         // a host kernel instead of an operator
};

// How many threads a run uses. Every operator ends only when each of its threads has looked at
// it, so a thread that the kernel does not schedule (the device busy with other processes) holds
// up every operator of the run: the best count depends on what the machine gives at the moment.
// The choice keeps the recent run times of the chosen count and runs it; now and then it tries a
// count next to it instead (a probe). A probe that beats the chosen count's median is tried again
// at once, and a second win in a row moves the choice there. A probe that loses badly waits twice
// as long for the next one (up to kLongestWait runs); a run of the chosen count that is suddenly
// much slower (load arriving) brings the probe of the count below forward, and a chosen count
// that has become much faster than when a neighbour lost badly (load gone) brings that
// neighbour's probe forward. The network gives a
// probe up halfway once it has cost kGiveUp times the chosen median: the rest of that run goes
// back to the chosen count.
class ThreadChoice {
 public:
  // `counts`: the thread counts to choose from, ascending (1: the calling thread alone).
  explicit ThreadChoice(std::vector<int> counts);
  // The counts for at most `most` threads: `most`, halved (rounded up) down to 1.
  static std::vector<int> ladder(int most);
  // The level (index into counts()) of the next run.
  size_t next();
  // The run at `level` took `ms`.
  void record(size_t level, double ms);
  // How long a run at `level` may take before the rest of it goes back to the chosen count:
  // infinite unless `level` is a probe.
  double give_up_ms(size_t level) const;
  size_t chosen() const { return cur_; }
  const std::vector<int>& counts() const { return counts_; }

  static constexpr size_t kKept = 5;            // recent times of the chosen count
  static constexpr size_t kWarm = 3;            // times the chosen count needs before a probe
  static constexpr int kProbeEvery = 16;        // runs between probes of a neighbour at first...
  static constexpr int kLongestWait = 256;      // ... and at most, after probes that lost badly
  static constexpr double kWin = 0.97;          // a probe wins below this share of the chosen median
  static constexpr double kLostBadly = 1.5;     // and loses badly above this multiple of it
  static constexpr double kGiveUp = 3.0;        // a probe run is given up at this multiple
  static constexpr double kSuddenlySlow = 2.0;  // a run of the chosen count this much above its median
  static constexpr double kQuieter = 0.7;       // the chosen median this much below the one a probe lost to

 private:
  struct Level {
    std::vector<double> recent;  // the chosen level's last kKept run times; a probe's last two
    int wait = 0;                // runs until this level, next to the chosen one, is probed
    int every = kProbeEvery;     // the wait after a probe
    int wins = 0;                // probes in a row that beat the chosen count
    double lost_to = 0;          // the chosen median when this level's probe last lost badly
  };
  double best() const;
  std::vector<int> counts_;
  std::vector<Level> levels_;
  size_t cur_ = 0;
  bool up_first_ = true;  // neighbours due at once take turns
};

// Which steps of a run on several threads go to the calling thread alone. A step too small to
// gain from the workers loses more to handing its parts out and waiting for every worker than it
// saves (a matrix product or a convolution over one pixel, an activation of a few channels). Each
// step keeps a moving average of its time alone and of its time on each count's pool, and runs
// the faster way. Each run tries up to kTriesPerRun steps (in turn) the other way to keep both
// times current, only steps small enough that a try costs little: those that run alone, and
// those that take less than kSmallMs on the pool. A try that loses puts the step's next off for
// twice as many turns (up to kLongestWait).
class StepChoice {
 public:
  StepChoice(size_t steps, size_t levels);
  // Starts a run at `level`.
  void start(size_t level);
  // Whether `step` of the run runs alone.
  bool alone(size_t step) const { return faster_alone(step) != try_[step]; }
  // `step` took `ms`, alone or on the run's pool.
  void record(size_t step, bool alone, double ms);

  static constexpr size_t kTriesPerRun = 4;
  static constexpr double kSmallMs = 0.01;
  static constexpr int kLongestWait = 64;
  static constexpr double kKeep = 0.7;  // weight of the average against the new time

 private:
  bool faster_alone(size_t step) const;
  double& pool_ms(size_t step) { return pool_ms_[level_ * steps_ + step]; }
  double pool_ms(size_t step) const { return pool_ms_[level_ * steps_ + step]; }
  size_t steps_, level_ = 0, next_ = 0;
  std::vector<double> alone_ms_, pool_ms_;  // -1: not measured yet
  std::vector<bool> try_;                   // tried the other way in this run
  std::vector<int> wait_, every_;           // turns until the next try alone, and after it
};

class Network : public SNPE::SNPE {
 public:
  explicit Network(int threads);
  ~Network() override;

  DlSystem::Optional<DlSystem::StringList> getInputTensorNames() const override { return names(inputs_); }
  DlSystem::Optional<DlSystem::StringList> getOutputTensorNames() const override { return names(outputs_); }
  DlSystem::Optional<DlSystem::TensorShape> getInputDimensions(const char* name) const override;
  DlSystem::Optional<DlSystem::TensorShape> getInputDimensions() const override {
    return inputs_[0].attributes->getDims();
  }
  DlSystem::Optional<const DlSystem::IBufferAttributes*> getInputOutputBufferAttributes(
      const char* name) const override;
  bool execute(const DlSystem::UserBufferMap& input, const DlSystem::UserBufferMap& output) override;

  // Building.
  // The pool operators are set up for: the one of the count of the run (null for the calling
  // thread alone). Operators set up for one count may run on another (see execute).
  pthreadpool_t pool() const { return setup_pool_; }
  int new_storage(size_t bytes);
  // Memory of a value of `bytes` that the steps from the next one on write: placed by
  // plan_values(), sharing the arena with values whose lifetimes it does not overlap.
  int new_value_storage(size_t bytes);
  size_t step_count() const { return steps_.size(); }
  // Value `id` is read up to step `last` (or to the end: SIZE_MAX).
  void extend_life(int id, size_t last) {
    Storage& s = storages_[id];
    if (s.planned && last > s.last) s.last = last;
  }
  // Places every value (largest first, at the lowest offset free over its lifetime) and makes
  // the arena; returns its size in bytes, the peak value memory.
  size_t plan_values();
  size_t value_bytes() const { return arena_.size(); }
  size_t unplanned_value_bytes() const;
  Storage& storage(int id) { return storages_[id]; }
  void* addr(int id) {
    const Storage& s = storages_[id];
    if (s.ext >= 0) return ext_[s.ext];
    return s.planned ? arena_.data() + s.offset : const_cast<uint8_t*>(s.bytes.data());
  }
  float* F(int id) { return static_cast<float*>(addr(id)); }
  int8_t* Q(int id) { return static_cast<int8_t*>(addr(id)); }
  // Runs fn(0) .. fn(n - 1) on the network's threads.
  void parallel(size_t n, const std::function<void(size_t)>& fn);
  void add_step(Step step, PlanStep what);
  void add_input(const std::string& name, const std::vector<int64_t>& shape) { add_port(&inputs_, name, shape); }
  void add_output(const std::string& name, const std::vector<int64_t>& shape) { add_port(&outputs_, name, shape); }
  int input_slot(size_t i) const { return static_cast<int>(i); }
  int output_slot(size_t j) const { return static_cast<int>(inputs_.size() + j); }
  void finish() {
    ext_.assign(inputs_.size() + outputs_.size(), nullptr);
    bound_ = ext_;
  }
  bool is_ext_storage(int id) const { return storages_[id].ext >= 0; }
  const std::vector<PlanStep>& plan() const { return plan_; }
  void mark_last_int8() { plan_.back().int8 = true; }
  void time_steps(bool on) {
    timing_ = on;
    times_.runs = 0;
    times_.ms.assign(on ? steps_.size() : 0, 0.0);
  }
  const StepTimes& step_times() const { return times_; }
  // The thread count that the recent runs chose (and the next run uses unless it probes).
  int threads() const { return choice_.counts()[choice_.chosen()]; }
  // Runs every later run on `count` threads (0: back to the choice); false when `count` is not
  // one of the choice's counts.
  bool pin_threads(int count);
  const std::vector<int>& thread_counts() const { return choice_.counts(); }

 protected:
  // Takes the caller's memory of every input and output from the maps into the external slots,
  // checking element type and size; false with the last-error text (and the slots as they
  // were) otherwise.
  bool bind_all(const DlSystem::UserBufferMap& input, const DlSystem::UserBufferMap& output);
  void* ext(int slot) const { return ext_[slot]; }
  size_t input_count() const { return inputs_.size(); }
  size_t output_count() const { return outputs_.size(); }

 private:
  struct Port {
    std::string name;
    std::vector<int64_t> shape;
    std::unique_ptr<DlSystem::IBufferAttributes> attributes;
  };
  static DlSystem::Optional<DlSystem::StringList> names(const std::vector<Port>& ports);
  static const Port* find(const std::vector<Port>& ports, const char* name);
  static void add_port(std::vector<Port>* ports, const std::string& name, const std::vector<int64_t>& shape);
  bool bind(const DlSystem::UserBufferMap& map, const std::vector<Port>& ports, int first_slot, const char* kind);

  // The pool of a level, created at its first run (null for one thread).
  pthreadpool_t pool_of(size_t level);
  // Puts the workers of every pool but `keep` that may be spinning to sleep.
  void sleep_workers(pthreadpool_t keep);
  // `fresh`: the level's threads are new (their times say little).
  bool run_steps(size_t level, bool fresh);

  ThreadChoice choice_;
  std::unique_ptr<StepChoice> step_choice_;  // made at the first run, when every step is known
  std::vector<pthreadpool_t> pools_;         // one per level of choice_
  std::vector<bool> spinning_;               // the pool's workers may be spinning (used since they slept)
  pthreadpool_t setup_pool_ = nullptr;
  pthreadpool_t run_pool_ = nullptr;
  size_t setup_level_ = SIZE_MAX;  // the level the operators are set up for
  int pinned_ = -1;                // pin_threads()' level
  std::vector<Port> inputs_, outputs_;
  std::vector<Storage> storages_;
  std::vector<uint8_t> arena_;  // the values' memory (plan_values)
  std::vector<Step> steps_;
  std::vector<PlanStep> plan_;  // one per step
  std::vector<void*> ext_;      // current user memory of each external slot
  std::vector<void*> bound_;    // the memory the operators were last set up with
  bool set_up_ = false;
  // When the last run ended; a run that starts less than kBackToBackMs later leaves the workers
  // spinning for the next (see execute).
  static constexpr double kBackToBackMs = 1.0;
  double last_end_ms_ = -1e9;
  bool timing_ = false;
  StepTimes times_;
};

}  // namespace internal
}  // namespace zdl
