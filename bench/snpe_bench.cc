// Median latency of the default network on the CPU (float) and DSP (8-bit) engines, on one core
// and on every core, each against a baseline measured in the same loop: the same network built
// by hand as an XNNPACK subgraph (float, or 8-bit with the same quantisation), fed the same
// NCHW input through a transposition to NHWC on the same threads, with the same number of
// threads.
//
// Counters: sdk_ms and baseline_ms (medians of 64 runs each), ratio = sdk_ms / baseline_ms,
// subgraph_ms (the baseline's subgraph alone, without the transposition), max_diff between the
// two outputs. The reported time is the mean of the SDK's runs.

#include <benchmark/benchmark.h>
#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "build.h"
#include "common/timing.h"
#include "dmnet.h"

namespace {

// Turns a failed XNNPACK status into an exception that names the step, so the graph-building code
// below can run straight through without a check after each call.
void ok(xnn_status s, const char* what) {
  if (s != xnn_status_success) throw std::runtime_error(std::string("xnnpack: ") + what);
}

// The default network as one XNNPACK subgraph, NHWC.
class Baseline {
 public:
  // Walks the network's ops in order and adds one XNNPACK node for each, then turns the finished
  // subgraph into a runtime. An op looks up its inputs in ids, so the tensors it reads must be the
  // network input or the output of an earlier op. With q set, the same walk builds the 8-bit graph
  // from the network's quantisation parameters.
  Baseline(const dmnet::Net& net, bool q, size_t threads) {
    ok(xnn_initialize(nullptr), "initialize");
    // With one thread the pool stays null, and both the runtime and transpose() then work on the
    // calling thread.
    if (threads > 1) pool_ = pthreadpool_create(threads);
    xnn_subgraph_t g = nullptr;
    // Reserves two external value ids, 0 for the input and 1 for the output; invoke() binds memory
    // to these two.
    ok(xnn_create_subgraph(2, 0, &g), "subgraph");
    // Maps a tensor index of the network to its XNNPACK value id. Entries are filled as tensors
    // are defined, and the float graph points its first and last entries straight at the external
    // values.
    std::vector<uint32_t> ids(net.shapes.size());
    auto dims = [&](int t) {
      const dmnet::Shape& s = net.shapes[t];
      return std::vector<size_t>{1, static_cast<size_t>(s.h), static_cast<size_t>(s.w), static_cast<size_t>(s.c)};
    };
    // Defines an intermediate tensor: null data and no external id leave its storage to the
    // runtime.
    auto value = [&](int t) {
      const auto d = dims(t);
      if (!q) {
        ok(xnn_define_tensor_value(g, xnn_datatype_fp32, 4, d.data(), nullptr, XNN_INVALID_VALUE_ID, 0, &ids[t]),
           "value");
      } else {
        ok(xnn_define_quantized_tensor_value(g, xnn_datatype_qint8, net.quant[t].zero_point, net.quant[t].scale, 4,
                                             d.data(), nullptr, XNN_INVALID_VALUE_ID, 0, &ids[t]),
           "value");
      }
    };
    // External float input and output; the 8-bit graph converts at both ends.
    const auto in_dims = dims(0);
    ok(xnn_define_tensor_value(g, xnn_datatype_fp32, 4, in_dims.data(), nullptr, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT,
                               &in_id_),
       "input");
    const size_t out_dims[2] = {1, dmnet::kOutputs};
    ok(xnn_define_tensor_value(g, xnn_datatype_fp32, 2, out_dims, nullptr, 1, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, &out_id_),
       "output");
    // Tensor 0 needs its own 8-bit value and a convert node in the quantised graph, whereas the
    // float graph can read the external input directly.
    if (q) {
      value(0);
      ok(xnn_define_convert(g, in_id_, ids[0], 0), "convert");
    } else {
      ids[0] = in_id_;
    }
    for (size_t i = 0; i < net.ops.size(); ++i) {
      const dmnet::Op& op = net.ops[i];
      const bool last = op.out == net.output;
      if (last && !q) {
        // The last fully connected layer writes the external output, as [1, 39].
        ids[op.out] = out_id_;
      } else if (last) {
        // The last tensor gets two dimensions rather than the four that value() would give it, to
        // match the shape of the external output it is converted into.
        const size_t d[2] = {1, dmnet::kOutputs};
        ok(xnn_define_quantized_tensor_value(g, xnn_datatype_qint8, net.quant[op.out].zero_point,
                                             net.quant[op.out].scale, 2, d, nullptr, XNN_INVALID_VALUE_ID, 0,
                                             &ids[op.out]),
           "value");
      } else {
        value(op.out);
      }
      // A ReLU is not a node of its own: it becomes a lower output bound of 0 on the op before it.
      // Without one the range is unbounded on both sides.
      const float lo = op.relu ? 0.0f : -INFINITY;
      const float hi = INFINITY;
      switch (op.kind) {
        case dmnet::Op::CONV:
        case dmnet::Op::FC: {
          uint32_t w_id, b_id;
          const bool conv = op.kind == dmnet::Op::CONV;
          std::vector<size_t> wd = conv
                                       ? std::vector<size_t>{static_cast<size_t>(op.cout), static_cast<size_t>(op.k),
                                                             static_cast<size_t>(op.k), static_cast<size_t>(op.cin)}
                                       : std::vector<size_t>{static_cast<size_t>(op.cout), static_cast<size_t>(op.cin)};
          const size_t bd[1] = {static_cast<size_t>(op.cout)};
          // OIHW -> OHWI
          auto ohwi = [&](auto src) {
            using T = typename decltype(src)::value_type;
            std::vector<T> dst(src.size());
            // Moves the input channel from second place to last. With cin = 2 and k = 3, the
            // weight at o = 0, c = 1, y = 0, x = 2 goes from index (1 * 3 + 0) * 3 + 2 = 11 to (0
            // * 3 + 2) * 2 + 1 = 5. When k is 1 both formulas reduce to o * cin + c and the order
            // does not change.
            for (int o = 0; o < op.cout; ++o)
              for (int c = 0; c < op.cin; ++c)
                for (int y = 0; y < op.k; ++y)
                  for (int x = 0; x < op.k; ++x)
                    dst[((static_cast<size_t>(o) * op.k + y) * op.k + x) * op.cin + c] =
                        src[((static_cast<size_t>(o) * op.cin + c) * op.k + y) * op.k + x];
            return dst;
          };
          if (!q) {
            // XNNPACK keeps the pointer to static data instead of copying it, so the weights live
            // in a member for as long as the runtime. Growing the outer vector moves the inner
            // ones without moving their heap storage, which keeps earlier data() pointers valid.
            f32_.push_back(ohwi(op.w));
            ok(xnn_define_tensor_value(g, xnn_datatype_fp32, wd.size(), wd.data(), f32_.back().data(),
                                       XNN_INVALID_VALUE_ID, 0, &w_id),
               "weights");
            f32_.push_back(op.b);
            ok(xnn_define_tensor_value(g, xnn_datatype_fp32, 1, bd, f32_.back().data(), XNN_INVALID_VALUE_ID, 0, &b_id),
               "bias");
          } else {
            const dmnet::QuantisedWeights qw = dmnet::quantise_weights(net, i);
            // qw ends with this block, so everything XNNPACK will point to is first copied into
            // the members.
            s8_.push_back(ohwi(qw.w));
            i32_.push_back(qw.b);
            const float in_scale = net.quant[op.in0].scale;
            if (conv) {
              // Convolutions have one weight scale per output channel, which is dimension 0 of the
              // OHWI weights. The scale array is passed by pointer too, so it is stored alongside
              // the weights.
              f32_.push_back(qw.w_scale);
              ok(xnn_define_channelwise_quantized_tensor_value(g, xnn_datatype_qcint8, f32_.back().data(), 4, 0,
                                                               wd.data(), s8_.back().data(), XNN_INVALID_VALUE_ID, 0,
                                                               &w_id),
                 "weights");
              // A bias is added to sums of input times weight, so its scale must be the product of
              // those two scales. With an input scale of 0.5 and a weight scale of 0.02 the bias
              // scale is 0.01, and a stored 300 means 3.0.
              f32_.emplace_back(qw.w_scale.size());
              for (size_t o = 0; o < qw.w_scale.size(); ++o) f32_.back()[o] = in_scale * qw.w_scale[o];
              ok(xnn_define_channelwise_quantized_tensor_value(g, xnn_datatype_qcint32, f32_.back().data(), 1, 0, bd,
                                                               i32_.back().data(), XNN_INVALID_VALUE_ID, 0, &b_id),
                 "bias");
            } else {
              // Fully connected weights use one scale for the whole tensor, so only w_scale[0] is
              // read, here and for the bias.
              ok(xnn_define_quantized_tensor_value(g, xnn_datatype_qint8, 0, qw.w_scale[0], 2, wd.data(),
                                                   s8_.back().data(), XNN_INVALID_VALUE_ID, 0, &w_id),
                 "weights");
              ok(xnn_define_quantized_tensor_value(g, xnn_datatype_qint32, 0, in_scale * qw.w_scale[0], 1, bd,
                                                   i32_.back().data(), XNN_INVALID_VALUE_ID, 0, &b_id),
                 "bias");
            }
          }
          if (conv) {
            // Padding is the same on all four sides, kernel and stride are square, and the ones
            // after the strides are dilation (two) and a single group.
            ok(xnn_define_convolution_2d(g, op.pad, op.pad, op.pad, op.pad, op.k, op.k, op.stride, op.stride, 1, 1, 1,
                                         op.cin, op.cout, lo, hi, ids[op.in0], w_id, b_id, ids[op.out], 0),
               "conv");
          } else {
            ok(xnn_define_fully_connected(g, lo, hi, ids[op.in0], w_id, b_id, ids[op.out], 0), "fc");
          }
          break;
        }
        case dmnet::Op::MAXPOOL:
          ok(xnn_define_max_pooling_2d(g, op.pad, op.pad, op.pad, op.pad, op.k, op.k, op.stride, op.stride, 1, 1,
                                       -INFINITY, INFINITY, ids[op.in0], ids[op.out], 0),
             "maxpool");
          break;
        case dmnet::Op::ADD:
          ok(xnn_define_add2(g, lo, hi, ids[op.in0], ids[op.in1], ids[op.out], 0), "add");
          break;
        case dmnet::Op::GLOBAL_POOL:
          ok(xnn_define_global_average_pooling_2d(g, -INFINITY, INFINITY, ids[op.in0], ids[op.out], 0), "gap");
          break;
      }
    }
    if (q) ok(xnn_define_convert(g, ids[net.output], out_id_, 0), "convert");
    // The runtime no longer needs the subgraph once created, so the subgraph is deleted at once;
    // the static weight data must stay.
    ok(xnn_create_runtime_v2(g, pool_, 0, &runtime_), "runtime");
    xnn_delete_subgraph(g);
    // XNNPACK kernels may read a little past the end of an input, hence the XNN_EXTRA_BYTES of
    // padding after the last pixel.
    nhwc_.resize(static_cast<size_t>(dmnet::kChannels) * dmnet::kHeight * dmnet::kWidth +
                 XNN_EXTRA_BYTES / sizeof(float));
  }
  // The runtime goes first because it was created on the pool and must not outlive it.
  ~Baseline() {
    xnn_delete_runtime(runtime_);
    if (pool_) pthreadpool_destroy(pool_);
  }

  // The daemon's NCHW planes into the subgraph's NHWC input, in blocks of pixels on the same
  // threads as the subgraph.
  void transpose(const float* nchw) {
    // The job can live on the stack because pthreadpool_parallelize_1d returns only after the last
    // block is done.
    struct Job {
      const float* in;
      float* out;
    } job{nchw, nhwc_.data()};
    // Captures nothing, so that it converts to the plain function pointer the pool takes. Each
    // task writes its own range of pixels, so the tasks need no locking. With 3 channels and 100
    // pixels, channel 2 of pixel 5 moves from index 2 * 100 + 5 = 205 to 5 * 3 + 2 = 17.
    auto block = [](void* ctx, size_t task) {
      const Job* j = static_cast<const Job*>(ctx);
      const size_t c = dmnet::kChannels, hw = static_cast<size_t>(dmnet::kHeight) * dmnet::kWidth;
      const size_t p0 = task * kBlock, p1 = std::min(hw, p0 + kBlock);
      for (size_t ch = 0; ch < c; ++ch)
        for (size_t p = p0; p < p1; ++p) j->out[p * c + ch] = j->in[ch * hw + p];
    };
    // Rounds up so that a partial last block is included: 5000 pixels give 3 blocks, the last
    // covering 4096 to 4999 through the min in the lambda.
    const size_t blocks = (static_cast<size_t>(dmnet::kHeight) * dmnet::kWidth + kBlock - 1) / kBlock;
    if (pool_) {
      pthreadpool_parallelize_1d(pool_, block, &job, blocks, 0);
    } else {
      for (size_t i = 0; i < blocks; ++i) block(&job, i);
    }
  }
  // Runs the subgraph on whatever transpose() last left in nhwc_, so transpose() must come first
  // for new input. Setup is repeated only when the output pointer changes; the input binding stays
  // valid because nhwc_ is not resized after construction.
  void invoke(float* out) {
    if (out != bound_) {
      const xnn_external_value ext[2] = {{in_id_, nhwc_.data()}, {out_id_, out}};
      ok(xnn_setup_runtime(runtime_, 2, ext), "setup");
      bound_ = out;
    }
    ok(xnn_invoke_runtime(runtime_), "invoke");
  }

 private:
  pthreadpool_t pool_ = nullptr;
  xnn_runtime_t runtime_ = nullptr;
  uint32_t in_id_ = 0, out_id_ = 0;
  // These three hold the weights, biases and per-channel scales the runtime points into; their
  // contents must not change or be freed before the runtime is deleted.
  std::vector<std::vector<float>> f32_;
  std::vector<std::vector<int8_t>> s8_;
  std::vector<std::vector<int32_t>> i32_;
  std::vector<float> nhwc_;
  // The output address of the last successful setup; null at first, so the first invoke() binds
  // the buffers.
  float* bound_ = nullptr;
  // Pixels per transposition task, not floats or bytes.
  static constexpr size_t kBlock = 2048;
};

// The network through the SDK, bound as the runner binds it.
enum class Cores { ONE, HALF, ALL };

zdl::DlSystem::PerformanceProfile_t profile_of(Cores cores) {
  return cores == Cores::ALL    ? zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE
         : cores == Cores::HALF ? zdl::DlSystem::PerformanceProfile_t::BALANCED
                                : zdl::DlSystem::PerformanceProfile_t::POWER_SAVER;
}

// The baseline runs on as many threads as the profile gives the stand-in.
size_t thread_count(Cores cores) {
  return static_cast<size_t>(zdl::internal::threads_for(profile_of(cores)));
}

// Serialises the network to ONNX bytes, opens them as a container, builds an engine from it and
// binds one input and one output user buffer. After that run() only swaps the input address, and
// the result appears in output.
class Sdk {
 public:
  Sdk(const dmnet::Net& net, bool q, Cores cores) : bytes_(dmnet::to_onnx(net, q).SerializeAsString()) {
    container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    if (!container_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    zdl::SNPE::SNPEBuilder b(container_.get());
    snpe_ =
        b.setOutputLayers({})
            .setRuntimeProcessor(q ? zdl::DlSystem::Runtime_t::DSP_FIXED8_TF : zdl::DlSystem::Runtime_t::CPU_FLOAT32)
            .setUseUserSuppliedBuffers(true)
            .setPerformanceProfile(profile_of(cores))
            .build();
    if (!snpe_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    zdl::DlSystem::UserBufferEncodingFloat enc;
    auto& f = zdl::SNPE::SNPEFactory::getUserBufferFactory();
    const size_t n = static_cast<size_t>(dmnet::kChannels) * dmnet::kHeight * dmnet::kWidth;
    // Strides are in bytes, outermost dimension first, and describe NCHW floats. For 2 channels of
    // 2 x 3 pixels, n is 12 and the strides are 48, 24, 12 and 4. The address stays null until
    // run() supplies one.
    in_ = f.createUserBuffer(
        nullptr, n * 4, std::vector<size_t>{n * 4, 4 * dmnet::kHeight * dmnet::kWidth, 4 * dmnet::kWidth, 4}, &enc);
    // The address of output is fixed here, so that vector must not be resized or replaced later.
    // It is declared before the other members and is therefore already constructed at this point.
    out_ = f.createUserBuffer(output.data(), dmnet::kOutputs * 4, std::vector<size_t>{dmnet::kOutputs * 4, 4}, &enc);
    const auto in_names = *snpe_->getInputTensorNames();
    const auto out_names = *snpe_->getOutputTensorNames();
    // The maps receive plain pointers; in_ and out_ keep ownership of the buffers.
    in_map_.add(in_names.at(0), in_.get());
    out_map_.add(out_names.at(0), out_.get());
  }
  // The input must hold a full set of NCHW planes, kChannels * kHeight * kWidth floats, and stay
  // alive for the call.
  void run(float* input) {
    in_->setBufferAddress(input);
    if (!snpe_->execute(in_map_, out_map_)) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
  }
  std::vector<float> output = std::vector<float>(dmnet::kOutputs);

 private:
  std::string bytes_;
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
  std::unique_ptr<zdl::SNPE::SNPE> snpe_;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> in_, out_;
  zdl::DlSystem::UserBufferMap in_map_, out_map_;
};

// Built and calibrated once, on the first call, then shared read-only, so every benchmark measures
// the same network. It is deliberately kept until the process ends.
const dmnet::Net& network() {
  static const dmnet::Net* net = [] {
    auto* n = new dmnet::Net(dmnet::make());
    dmnet::calibrate(n);
    return n;
  }();
  return *net;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the two
// middle values: for 64 samples, sorted elements 31 and 32. At least one sample is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Builds both engines from the same network and thread count, feeds them the same input, and
// collects per-run times whose medians become the counters.
void BM_Engine(benchmark::State& state, bool q, Cores cores) {
  const size_t threads = thread_count(cores);
  Sdk sdk(network(), q, cores);
  Baseline base(network(), q, threads);
  std::vector<float> input = dmnet::sample_input(dmnet::kSeed);
  std::vector<float> base_out(dmnet::kOutputs);
  // The baseline's first invoke() also does its buffer setup. base_out keeps its address
  // afterwards, so setup stays out of the timed runs.
  for (int i = 0; i < 3; ++i) {  // warm up both
    sdk.run(input.data());
    base.transpose(input.data());
    base.invoke(base_out.data());
  }
  // Runs alternate in blocks, not one by one: two pools of every core, each spinning for a
  // while after its work, would otherwise compete with each other. The first runs of a block
  // (while the other pool winds down) are not counted.
  constexpr int kBlock = 10, kSkip = 2;
  // Milliseconds per counted run: s for the SDK, b for transposition plus subgraph, g for the
  // subgraph alone. Eight iterations with 10 - 2 counted runs each give 64 samples in each vector.
  std::vector<double> s, b, g;
  for (auto _ : state) {
    double sdk_total = 0;
    for (int i = 0; i < kBlock; ++i) {
      const double t0 = millis_since_boot();
      sdk.run(input.data());
      const double t1 = millis_since_boot();
      if (i >= kSkip) s.push_back(t1 - t0), sdk_total += t1 - t0;
    }
    for (int i = 0; i < kBlock; ++i) {
      // Three timestamps split the run: t1 to t3 is the full baseline, t2 to t3 the subgraph
      // without the transposition.
      const double t1 = millis_since_boot();
      base.transpose(input.data());
      const double t2 = millis_since_boot();
      base.invoke(base_out.data());
      const double t3 = millis_since_boot();
      if (i >= kSkip) b.push_back(t3 - t1), g.push_back(t3 - t2);
    }
    // Reports the mean counted SDK run, in seconds as the library expects: 8 runs totalling 40 ms
    // give 40 / 8 / 1000 = 0.005.
    state.SetIterationTime(sdk_total / (kBlock - kSkip) / 1000.0);
  }
  float diff = 0;
  // Compares the outputs of the last run on each side; both saw the same input throughout, so the
  // values belong together.
  for (int i = 0; i < dmnet::kOutputs; ++i) diff = std::max(diff, std::fabs(sdk.output[i] - base_out[i]));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["sdk_ms"] = median(s);
  state.counters["baseline_ms"] = median(b);
  state.counters["subgraph_ms"] = median(g);
  // Below 1 means the SDK is faster than the baseline including its transposition.
  state.counters["ratio"] = median(s) / median(b);
  state.counters["max_diff"] = diff;
}

// The three profiles: HIGH_PERFORMANCE (at most 3 threads, see builder.cc), BALANCED (2) and
// POWER_SAVER (1).
BENCHMARK_CAPTURE(BM_Engine, cpu_float_1core, false, Cores::ONE)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
// Manual timing makes the reported time come from SetIterationTime, which leaves out the
// baseline's runs and the skipped ones. The boolean picks the 8-bit variant on both sides at once.
BENCHMARK_CAPTURE(BM_Engine, dsp_int8_1core, true, Cores::ONE)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Engine, cpu_float_halfcores, false, Cores::HALF)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Engine, dsp_int8_halfcores, true, Cores::HALF)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Engine, cpu_float_allcores, false, Cores::ALL)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Engine, dsp_int8_allcores, true, Cores::ALL)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
