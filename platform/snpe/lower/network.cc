// Running a lowered network: binding the caller's buffers, setting operators up when they move,
// and the steps in order.

#include "lower/network.h"

#include <signal.h>
#include <time.h>

#include <algorithm>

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

bool ThreadChoice::use_pool() {
  ++runs_;
  for (int m : {1, 0})
    if (times_[m].size() < 3) return m == 1;
  const bool pool = median_of(times_[1]) <= median_of(times_[0]);
  return runs_ % kProbeEvery == 0 ? !pool : pool;
}

void ThreadChoice::record(bool pool, double ms) {
  std::vector<double>& t = times_[pool ? 1 : 0];
  t.push_back(ms);
  if (static_cast<int>(t.size()) > kKept) t.erase(t.begin());
}

Network::Network(int threads) {
  if (threads > 1) {
    // The workers start with every signal blocked and keep it so: a signal sent to the process
    // (SIGTERM) then goes to one of the program's own threads, which wait for it or handle it,
    // not to a worker asleep until the next run.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pool_ = pthreadpool_create(static_cast<size_t>(threads));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  run_pool_ = pool_;
}

Network::~Network() {
  for (auto& s : steps_)
    if (s.op) xnn_delete_operator(s.op);
  if (pool_) pthreadpool_destroy(pool_);
}

Optional<TensorShape> Network::getInputDimensions(const char* name) const {
  const Port* p = find(inputs_, name);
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
  pthreadpool_parallelize_1d(
      run_pool_, [](void* f, size_t i) { (*static_cast<const std::function<void(size_t)>*>(f))(i); },
      const_cast<std::function<void(size_t)>*>(&fn), n, 0);
}

void Network::add_step(Step step, PlanStep what) {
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
  const std::vector<void*> before = ext_;
  if (!bind(input, inputs_, 0, "input") || !bind(output, outputs_, static_cast<int>(inputs_.size()), "output")) {
    ext_ = before;
    return false;
  }
  return true;
}

bool Network::execute(const UserBufferMap& input, const UserBufferMap& output) {
  if (!bind_all(input, output)) return false;
  // Operators read only the network's own memory (inputs are converted into it first), but may
  // write straight into an output buffer: bind them again when one of those moves.
  const bool moved = !std::equal(ext_.begin() + inputs_.size(), ext_.end(), bound_.begin() + inputs_.size());
  for (auto& s : steps_) {
    if (!s.op || (set_up_ && !moved)) continue;
    const xnn_status status = s.setup();
    if (status != xnn_status_success) {
      return fail("execute network", "operator setup refused (XNNPACK status " + std::to_string(status) + ")");
    }
  }
  set_up_ = true;
  bound_ = ext_;
  // Operators run the same parts in the same order on any number of threads: the results do
  // not depend on the choice.
  const bool use_pool = pool_ && choice_.use_pool();
  run_pool_ = use_pool ? pool_ : nullptr;
  const double t0 = now_ms();
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    const double start = timing_ ? now_ms() : 0.0;
    if (s.host) {
      s.host();
    } else if (xnn_run_operator(s.op, run_pool_) != xnn_status_success) {
      return fail("execute network", "an operator failed to run");
    }
    if (timing_) times_.ms[i] += now_ms() - start;
  }
  const double t1 = now_ms();
  if (timing_) ++times_.runs;
  if (pool_) choice_.record(use_pool, t1 - t0);
  // The workers would spin for a while waiting for more work. Between runs a frame apart they
  // sleep instead, leaving the cores to the other processes; runs that follow each other at once
  // (a batch of inputs, one network after another) keep them spinning for the next, which spares
  // every run the waking of its workers.
  const bool back_to_back = t0 - last_end_ms_ < kBackToBackMs;
  last_end_ms_ = t1;
  if (pool_ && !back_to_back && (use_pool || workers_spinning_)) {
    pthreadpool_parallelize_1d(
        pool_, [](void*, size_t) {}, nullptr, pthreadpool_get_threads_count(pool_), PTHREADPOOL_FLAG_YIELD_WORKERS);
    workers_spinning_ = false;
  } else if (use_pool) {
    workers_spinning_ = true;
  }
  return true;
}

std::vector<PlanStep> network_plan(const SNPE::SNPE& net) {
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

}  // namespace internal
}  // namespace zdl
