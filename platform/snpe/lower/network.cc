// Running a lowered network: binding the caller's buffers, setting operators up when they move,
// and the steps in order.

#include "lower/network.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "error.h"
#include "graph/ir.h"

namespace zdl {
namespace internal {

using DlSystem::IBufferAttributes;
using DlSystem::Optional;
using DlSystem::StringList;
using DlSystem::TensorShape;
using DlSystem::UserBufferEncoding;
using DlSystem::UserBufferEncodingFloat;
using DlSystem::UserBufferMap;

namespace {

// Runs a lowered network on the caller's buffers and answers queries about its inputs and outputs.
// execute takes the buffer addresses into ext_, inputs in the leading slots and outputs behind
// them, then sets the operators up where needed and runs steps_ in order. ThreadChoice is asked
// before the steps whether to use the pool and is told the elapsed time after a run that succeeds;
// run_pool_ carries its answer to operators and to host kernels that call parallel. These members
// change without a lock, so one Network takes one execute at a time.
class BufferAttributes : public IBufferAttributes {
 public:
  explicit BufferAttributes(TensorShape dims) : dims_(std::move(dims)) {}
  const TensorShape& getDims() const override { return dims_; }
  const UserBufferEncoding& getEncoding() const override { return encoding_; }

 private:
  TensorShape dims_;
  UserBufferEncodingFloat encoding_;
};

}  // namespace

namespace {

#if defined(__SANITIZE_THREAD__)
#define GAZERD_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GAZERD_TSAN_HANDOFF 1
#endif
#endif

#ifdef GAZERD_TSAN_HANDOFF
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handoff_acquire(void* at) {
  __tsan_acquire(at);
}
void handoff_release(void* at) {
  __tsan_release(at);
}
#else
void handoff_acquire(void*) {}
void handoff_release(void*) {}
#endif

// Takes its argument by value, so sorting leaves the caller's history in order of age, which
// record relies on. The list must not be empty; with an even count the upper middle wins, so {1,
// 2, 3, 4} gives 3.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

ThreadChoice::ThreadChoice(std::vector<int> counts) : counts_(std::move(counts)), levels_(counts_.size()) {
  // Start from the count that is safe on a busy device (see builder.cc) and climb from there.
  while (cur_ + 1 < counts_.size() && counts_[cur_ + 1] <= 4) ++cur_;
}

std::vector<int> ThreadChoice::ladder(int most) {
  std::vector<int> counts;
  for (int n = std::max(1, most);; n = (n + 1) / 2) {
    counts.insert(counts.begin(), n);
    if (n == 1) return counts;
  }
}

double ThreadChoice::best() const {
  return levels_[cur_].recent.empty() ? HUGE_VAL : median_of(levels_[cur_].recent);
}

size_t ThreadChoice::next() {
  const bool warm = levels_[cur_].recent.size() >= kWarm;
  // The neighbours, a probe that just won first (to confirm it), else in turns.
  size_t order[2] = {SIZE_MAX, SIZE_MAX};
  if (cur_ + 1 < counts_.size()) order[up_first_ ? 0 : 1] = cur_ + 1;
  if (cur_ > 0) order[up_first_ ? 1 : 0] = cur_ - 1;
  if (order[1] != SIZE_MAX && levels_[order[1]].wins > 0) std::swap(order[0], order[1]);
  size_t pick = cur_;
  for (size_t n : order) {
    if (n == SIZE_MAX) continue;
    Level& l = levels_[n];
    if (l.wait > 0) {
      --l.wait;
    } else if (warm && pick == cur_) {
      pick = n;
      up_first_ = n < cur_;
    }
  }
  return pick;
}

double ThreadChoice::give_up_ms(size_t level) const {
  return level == cur_ ? HUGE_VAL : kGiveUp * best();
}

void ThreadChoice::record(size_t level, double ms) {
  Level& l = levels_[level];
  if (level == cur_) {
    if (l.recent.size() >= kWarm && ms > kSuddenlySlow * best() && cur_ > 0) levels_[cur_ - 1].wait = 0;
    l.recent.push_back(ms);
    if (l.recent.size() > kKept) l.recent.erase(l.recent.begin());
    for (size_t n : {cur_ - 1, cur_ + 1}) {
      if (n >= counts_.size() || levels_[n].every == kProbeEvery) continue;
      if (l.recent.size() >= kWarm && best() < kQuieter * levels_[n].lost_to) {
        levels_[n].every = kProbeEvery;
        levels_[n].wait = 0;
      }
    }
    return;
  }
  const double chosen = best();
  const size_t previous = cur_;
  l.recent.push_back(ms);
  if (l.recent.size() > 2) l.recent.erase(l.recent.begin());
  if (ms < kWin * chosen) {
    if (++l.wins >= 2) {
      // The choice moves; the count it leaves is a neighbour now, probed after the usual wait.
      levels_[cur_].wait = levels_[cur_].every = kProbeEvery;
      levels_[cur_].wins = 0;
      cur_ = level;
      l.wins = 0;
      l.every = kProbeEvery;
      // The machine changed: the other count next to the new choice loses the back-off it had.
      const size_t far = level > previous ? level + 1 : level - 1;
      if (far < counts_.size()) {
        levels_[far].every = kProbeEvery;
        levels_[far].wait = std::min(levels_[far].wait, kProbeEvery);
      }
    } else {
      l.wait = 0;  // try it again at once
    }
    return;
  }
  l.wins = 0;
  const bool badly = ms > kLostBadly * chosen;
  l.every = badly ? std::min(2 * l.every, kLongestWait) : kProbeEvery;
  l.wait = l.every;
  if (badly) l.lost_to = chosen;
}

StepChoice::StepChoice(size_t steps, size_t levels)
    : steps_(steps),
      alone_ms_(steps, -1.0),
      pool_ms_(steps * levels, -1.0),
      try_(steps, false),
      wait_(steps, 0),
      every_(steps, 1) {}

void StepChoice::start(size_t level) {
  level_ = level;
  std::fill(try_.begin(), try_.end(), false);
  size_t tries = 0;
  for (size_t k = 0; k < steps_ && tries < kTriesPerRun; ++k, next_ = (next_ + 1) % steps_) {
    const size_t i = next_;
    // A step that runs alone is small: trying it on the pool costs little.
    if (!faster_alone(i) && !(pool_ms(i) >= 0 && pool_ms(i) < kSmallMs)) continue;
    if (wait_[i] > 0) {
      --wait_[i];
      continue;
    }
    try_[i] = true;
    ++tries;
  }
}

bool StepChoice::faster_alone(size_t step) const {
  return alone_ms_[step] >= 0 && pool_ms(step) >= 0 && alone_ms_[step] < pool_ms(step);
}

void StepChoice::record(size_t step, bool alone, double ms) {
  double& avg = alone ? alone_ms_[step] : pool_ms(step);
  if (try_[step]) {
    // A try that lost against the other way's average puts the next off twice as long.
    const double other = alone ? pool_ms(step) : alone_ms_[step];
    const bool lost = other >= 0 && ms >= other;
    every_[step] = lost ? std::min(2 * every_[step], kLongestWait) : 1;
    wait_[step] = every_[step];
  }
  avg = avg < 0 ? ms : kKeep * avg + (1 - kKeep) * ms;
}

Network::Network(int threads)
    : choice_(ThreadChoice::ladder(threads)),
      pools_(choice_.counts().size(), nullptr),
      spinning_(choice_.counts().size(), false) {}

pthreadpool_t Network::pool_of(size_t level) {
  const int count = choice_.counts()[level];
  if (count > 1 && pools_[level] == nullptr) {
    // The workers start with every signal blocked and keep it so: a signal sent to the process
    // (SIGTERM) then goes to one of the program's own threads, which wait for it or handle it,
    // not to a worker asleep until the next run.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pools_[level] = pthreadpool_create(static_cast<size_t>(count));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return pools_[level];
}

void Network::sleep_workers(pthreadpool_t keep) {
  for (size_t i = 0; i < pools_.size(); ++i) {
    if (!spinning_[i] || pools_[i] == keep) continue;
    pthreadpool_parallelize_1d(
        pools_[i], [](void*, size_t) {}, nullptr, pthreadpool_get_threads_count(pools_[i]),
        PTHREADPOOL_FLAG_YIELD_WORKERS);
    spinning_[i] = false;
  }
}

bool Network::pin_threads(int count) {
  if (count == 0) return pinned_ = -1, true;
  const auto& counts = choice_.counts();
  const auto it = std::find(counts.begin(), counts.end(), count);
  if (it == counts.end()) return false;
  pinned_ = static_cast<int>(it - counts.begin());
  return true;
}

Network::~Network() {
  for (auto& s : steps_)
    if (s.op) xnn_delete_operator(s.op);
  for (pthreadpool_t p : pools_)
    if (p) pthreadpool_destroy(p);
}

Optional<TensorShape> Network::getInputDimensions(const char* name) const {
  const Port* p = find(inputs_, name);
  // The comma operator drops the result of fail, called to record the error, and returns the empty
  // Optional.
  if (!p)
    return fail("get input dimensions", std::string("no input named '") + (name ? name : "") + "'"),
           Optional<TensorShape>();
  return p->attributes->getDims();
}

Optional<const IBufferAttributes*> Network::getInputOutputBufferAttributes(const char* name) const {
  const Port* p = find(inputs_, name);
  if (!p) p = find(outputs_, name);
  if (!p) {
    fail("get buffer attributes", std::string("no tensor named '") + (name ? name : "") + "'");
    return Optional<const IBufferAttributes*>();
  }
  return static_cast<const IBufferAttributes*>(p->attributes.get());
}

int Network::new_storage(size_t bytes) {
  storages_.emplace_back();
  // XNNPACK kernels may read up to XNN_EXTRA_BYTES past the last element, so the padding must be
  // real memory. Callers get an index because storages_ can reallocate as it grows, which ends the
  // life of a Storage reference taken earlier.
  storages_.back().bytes.assign(bytes + XNN_EXTRA_BYTES, 0);
  return static_cast<int>(storages_.size()) - 1;
}

int Network::new_value_storage(size_t bytes) {
  storages_.emplace_back();
  Storage& s = storages_.back();
  s.planned = true;
  // Every value keeps the kernels' read-ahead and starts at a cache line.
  s.size = (bytes + XNN_EXTRA_BYTES + 63) / 64 * 64;
  s.first = s.last = steps_.size();
  return static_cast<int>(storages_.size()) - 1;
}

size_t Network::unplanned_value_bytes() const {
  size_t total = 0;
  for (const Storage& s : storages_)
    if (s.planned) total += s.size;
  return total;
}

size_t Network::plan_values() {
  std::vector<int> order;
  for (size_t i = 0; i < storages_.size(); ++i)
    if (storages_[i].planned) order.push_back(static_cast<int>(i));
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return storages_[a].size > storages_[b].size; });
  std::vector<int> placed;
  size_t end = 0;
  for (int id : order) {
    Storage& s = storages_[id];
    // The blocks already placed that are alive at the same time, by offset.
    std::vector<std::pair<size_t, size_t>> busy;
    for (int o : placed) {
      const Storage& t = storages_[o];
      if (t.first <= s.last && s.first <= t.last) busy.emplace_back(t.offset, t.offset + t.size);
    }
    std::sort(busy.begin(), busy.end());
    size_t offset = 0;
    for (const auto& b : busy) {
      if (offset + s.size <= b.first) break;
      offset = std::max(offset, b.second);
    }
    s.offset = offset;
    end = std::max(end, offset + s.size);
    placed.push_back(id);
  }
  arena_.assign(end, 0);
  return end;
}

void Network::parallel(size_t n, const std::function<void(size_t)>& fn) {
  if (!run_pool_) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // The pool hands the parts to its workers and waits for them through atomics of its own that a
  // thread sanitizer does not see: the hand-off is told to it here, once for every part, so that
  // it sees each part start after the caller's writes and end before the caller reads on.
  struct Call {
    const std::function<void(size_t)>* fn;
    char handoff;
  } call{&fn, 0};
  handoff_release(&call.handoff);
  pthreadpool_parallelize_1d(
      run_pool_,
      [](void* c, size_t i) {
        auto* call = static_cast<Call*>(c);
        handoff_acquire(&call->handoff);
        (*call->fn)(i);
        handoff_release(&call->handoff);
      },
      &call, n, 0);
  handoff_acquire(&call.handoff);
}

void Network::add_step(Step step, PlanStep what) {
  // Both lists grow together, so that plan_[i] describes steps_[i] and mark_last_int8 reaches the
  // step just added.
  steps_.push_back(std::move(step));
  plan_.push_back(std::move(what));
}

Optional<StringList> Network::names(const std::vector<Port>& ports) {
  StringList list;
  for (const auto& p : ports) list.append(p.name.c_str());
  return list;
}

const Network::Port* Network::find(const std::vector<Port>& ports, const char* name) {
  if (!name) return nullptr;
  for (const auto& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

void Network::add_port(std::vector<Port>* ports, const std::string& name, const std::vector<int64_t>& shape) {
  Port p;
  p.name = name;
  p.shape = shape;
  std::vector<size_t> dims(shape.begin(), shape.end());
  p.attributes = std::make_unique<BufferAttributes>(TensorShape(dims));
  ports->push_back(std::move(p));
}

// Fills the slots from first_slot on in port order; ext_ must already have its size from finish. A
// failure midway leaves earlier slots overwritten, which bind_all undoes.
bool Network::bind(const UserBufferMap& map, const std::vector<Port>& ports, int first_slot, const char* kind) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    DlSystem::IUserBuffer* b = map.getUserBuffer(p.name.c_str());
    const std::string what = "execute network";
    if (!b) return fail(what, std::string("no user buffer bound to ") + kind + " '" + p.name + "'");
    if (b->getEncoding().getElementType() != UserBufferEncoding::ElementType_t::FLOAT) {
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' is not float");
    }
    const size_t need = static_cast<size_t>(ir::checked_count(p.shape)) * sizeof(float);
    // The size must match exactly, so a larger buffer is refused too: a tensor of shape [1, 3,
    // 224, 224] needs 150528 * 4 = 602112 bytes.
    if (b->getSize() != need) {
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' holds " +
                            std::to_string(b->getSize()) + " bytes, the tensor " + ir::dims_text(p.shape) + " needs " +
                            std::to_string(need));
    }
    if (!b->getBuffer())
      return fail(what, std::string("the user buffer of ") + kind + " '" + p.name + "' has no memory");
    ext_[first_slot + i] = b->getBuffer();
  }
  return true;
}

bool Network::bind_all(const UserBufferMap& input, const UserBufferMap& output) {
  // The copy makes binding all or nothing: if the second output is refused, the inputs and the
  // first output return to their former addresses as well.
  const std::vector<void*> before = ext_;
  if (!bind(input, inputs_, 0, "input") || !bind(output, outputs_, static_cast<int>(inputs_.size()), "output")) {
    ext_ = before;
    return false;
  }
  return true;
}

bool Network::execute(const UserBufferMap& input, const UserBufferMap& output) {
  if (!bind_all(input, output)) return false;
  const size_t level = pinned_ >= 0 ? static_cast<size_t>(pinned_) : choice_.next();
  // The first run on new threads (their stacks, their first wake-up) says little about the
  // count: it is not recorded, and the count is tried again at its next turn.
  const bool made = pools_[level] == nullptr;
  pthreadpool_t pool = pool_of(level);
  // (A pool that cannot be made leaves the count to the calling thread, and its runs count.)
  const bool fresh = made && pool != nullptr;
  // Operators read only the network's own memory (inputs are converted into it first), but may
  // write straight into an output buffer: bind them again when one of those moves, and when the
  // run has another thread count (an operator splits its work for the count it is set up with).
  const bool moved = !std::equal(ext_.begin() + inputs_.size(), ext_.end(), bound_.begin() + inputs_.size());
  if (!set_up_ || moved || setup_level_ != level) {
    setup_pool_ = pool;
    for (auto& s : steps_) {
      if (!s.op) continue;
      const xnn_status status = s.setup();
      if (status != xnn_status_success) {
        set_up_ = false;
        return fail("execute network", "operator setup refused (XNNPACK status " + std::to_string(status) + ")");
      }
    }
    set_up_ = true;
    setup_level_ = level;
    bound_ = ext_;
  }
  // Workers of another count left spinning would take the cores from this run's.
  sleep_workers(pool);
  const double t0 = now_ms();
  if (!run_steps(level, fresh)) return false;
  const double t1 = now_ms();
  if (timing_) ++times_.runs;
  if (pinned_ < 0 && !fresh) choice_.record(level, t1 - t0);
  // The workers would spin for a while waiting for more work. Between runs a frame apart they
  // sleep instead, leaving the cores to the other processes; runs that follow each other at once
  // (a batch of inputs, one network after another) keep them spinning for the next, which spares
  // every run the waking of its workers.
  const bool back_to_back = t0 - last_end_ms_ < kBackToBackMs;
  last_end_ms_ = t1;
  if (!back_to_back) sleep_workers(nullptr);
  return true;
}

bool Network::run_steps(size_t level, bool fresh) {
  // Operators run the same parts in the same order on any number of threads: the results do
  // not depend on the count, nor on a change of count halfway, nor on which steps run alone.
  run_pool_ = pools_[level];
  spinning_[level] = spinning_[level] || run_pool_ != nullptr;
  double give_up = pinned_ >= 0 ? HUGE_VAL : choice_.give_up_ms(level);
  if (!step_choice_) step_choice_ = std::make_unique<StepChoice>(steps_.size(), choice_.counts().size());
  bool choose_steps = run_pool_ != nullptr && !fresh;
  if (choose_steps) step_choice_->start(level);
  const bool clock = timing_ || give_up != HUGE_VAL || choose_steps;
  pthreadpool_t pool = run_pool_;
  const double t0 = now_ms();
  double start = t0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    const bool alone = choose_steps && step_choice_->alone(i);
    run_pool_ = alone ? nullptr : pool;
    if (s.host) {
      s.host();
    } else if (xnn_run_operator(s.op, run_pool_) != xnn_status_success) {
      run_pool_ = pool;
      return fail("execute network", "an operator failed to run");
    }
    run_pool_ = pool;
    if (!clock) continue;
    const double end = now_ms();
    if (timing_) times_.ms[i] += end - start;
    if (choose_steps) step_choice_->record(i, alone, end - start);
    start = end;
    if (give_up != HUGE_VAL && end - t0 > give_up) {
      // A probe that has already lost badly: the rest of the run goes back to the chosen count,
      // every step on its pool (the steps' times are of this count).
      const size_t chosen = choice_.chosen();
      pool = run_pool_ = pool_of(chosen);
      sleep_workers(pool);
      spinning_[chosen] = spinning_[chosen] || pool != nullptr;
      give_up = HUGE_VAL;
      choose_steps = false;
    }
  }
  return true;
}

std::vector<PlanStep> network_plan(const SNPE::SNPE& net) {
  // An SNPE of another class has no plan to show and yields an empty list.
  const auto* n = dynamic_cast<const Network*>(&net);
  return n ? n->plan() : std::vector<PlanStep>();
}

ValueMemory network_value_memory(const SNPE::SNPE& net) {
  ValueMemory m;
  const auto* n = dynamic_cast<const Network*>(&net);
  if (n == nullptr) return m;
  m.peak = n->value_bytes();
  m.separate = n->unplanned_value_bytes();
  return m;
}

bool network_time_steps(SNPE::SNPE& net, bool on) {
  auto* n = dynamic_cast<Network*>(&net);
  if (n == nullptr) return false;
  n->time_steps(on);
  return true;
}

StepTimes network_step_times(const SNPE::SNPE& net) {
  const auto* n = dynamic_cast<const Network*>(&net);
  return n ? n->step_times() : StepTimes();
}

int network_threads(const SNPE::SNPE& net) {
  const auto* n = dynamic_cast<const Network*>(&net);
  return n ? n->threads() : 0;
}

}  // namespace internal
}  // namespace zdl
