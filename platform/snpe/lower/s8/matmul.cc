// Gemm and MatMul on the 8-bit engine: int8 input, per-tensor symmetric int8 weights, output
// into a QuantizeLinear. On CPUs with the byte dot-product instructions the layer runs on the
// kernels of s8/dot.h (the same results), elsewhere on XNNPACK's.

#include <cmath>
#include <memory>

#include "lower/lowering.h"
#include "lower/s8/dot.h"

namespace zdl {
namespace internal {

// Gemm and MatMul share one lowering; the flag only changes how fc_params reads the node.
bool Lowering::s8_gemm(const ir::Node& n) {
  return s8_gemm_or_matmul(n, false);
}
bool Lowering::s8_matmul(const ir::Node& n) {
  return s8_gemm_or_matmul(n, true);
}

// Matches the chain after the product's QuantizeLinear: a DequantizeLinear, an Add of one constant
// row and a second QuantizeLinear. Each link must be the sole reader of the one before, because
// the values in between will not be stored. `b` is to be used only when this returns true.
bool Lowering::s8_bias_after(const QuantTarget& qt, const std::vector<int64_t>& shape, BiasAfter* b) {
  const int dq = sole_reader(node(qt.node).output(0));
  if (dq < 0 || node(dq).op_type() != "DequantizeLinear" || shape.empty()) return false;
  QuantParams qp;
  // The DequantizeLinear must undo exactly the quantisation just made. `qt.zero_point` is in
  // signed terms, so a uint8 zero point of 130 is compared as 130 - 128 = 2.
  if (!quant_params(node(dq), -1, &qp) || qp.scales.size() != 1 || qp.scales[0] != qt.scale ||
      qp.type != (qt.u8 ? onnx::TensorProto::UINT8 : onnx::TensorProto::INT8) ||
      qp.zps[0] - (qt.u8 ? 128 : 0) != qt.zero_point) {
    return false;
  }
  const int add = sole_reader(node(dq).output(0));
  // An Add with a finite activation bound is refused, since s8_dot_add_after has no argument for
  // one.
  if (add < 0 || node(add).op_type() != "Add" || node(add).input_size() != 2 || !std::isinf(node(add).act_min) ||
      !std::isinf(node(add).act_max)) {
    return false;
  }
  const ir::Node& a = node(add);
  const int c = find_value(a.input(0) == node(dq).output(0) ? a.input(1) : a.input(0));
  const int64_t n = shape.back();
  // The constant must be a single row of `n` values that leaves the product's shape as it is: {1,
  // n} fits an output {m, n}, while {n, 1} with n above 1 does not.
  if (c < 0 || !T(c).is_const || static_cast<int64_t>(T(c).data.size()) != n || T(c).shape.size() > shape.size() ||
      T(c).shape.empty() || T(c).shape.back() != n || !quantize_target(a, &b->qt)) {
    return false;
  }
  b->dq = dq, b->add = add;
  b->row = T(c).data;
  return true;
}

bool Lowering::s8_gemm_or_matmul(const ir::Node& n, bool matmul) {
  FcParams p;
  bool host;
  if (!fc_params(n, matmul, &p, &host)) return false;
  if (host) return f32_host_matmul(n);
  QuantTarget qt;
  const Value& at = T(p.a);
  const Value& bt = T(p.b);
  // The integer kernels take one weight scale and no weight zero point, so other weights go to the
  // float path. `const_q` is tested before the weights' quantisation is read.
  if (p.extra >= 0 || p.alpha != 1.0f || at.deq_of < 0 || !bt.const_q || bt.q_scales.size() != 1 || bt.q_zps[0] != 0 ||
      bt.const_type != onnx::TensorProto::INT8 || !quantize_target(n, &qt)) {
    return f32_gemm_from(n, p);
  }
  const int64_t K = p.K, N = p.N;
  const Value& qin = T(at.deq_of);
  const float ws = bt.q_scales[0];
  // The unit of a sum of input times weight integers, and so of the bias added to it. Scales of
  // 0.05 and 0.02 give 0.001; an output scale of 0.1 then makes the ratio tested below 0.01.
  const double bscale = static_cast<double>(qin.scale) * ws;
  if (!requantisable(bscale / qt.scale)) return f32_gemm_from(n, p);
  // Rearranges the weights to one row of K per output. With N = 2, K = 3, `tb` false and `src`
  // equal to k, output 1 and input 1 take q_ints[1 * 2 + 1] into qk[1 * 3 + 1].
  std::vector<int8_t> qk(N * K);
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) {
      const int64_t src = fc_source_row(at, p.hwc, k);
      qk[o * K + k] = static_cast<int8_t>(p.tb ? bt.q_ints[o * K + src] : bt.q_ints[src * N + o]);
    }
  // Without a bias the zeros stand; one value that quantise_bias rejects sends the whole layer to
  // float.
  std::vector<int32_t> qb(N, 0);
  for (int64_t o = 0; o < N && !p.bias.empty(); ++o)
    if (!quantise_bias(p.bias[o], bscale, &qb[o])) return f32_gemm_from(n, p);
  const Activation act = activation_of(n);
  Value out;
  out.shape = p.out_shape;
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const size_t batch = numel(at.shape) / K;
  const int is = qin.storage, os = alloc(&qo);
  // The dot kernels keep their scale as a float, so the range is tested again on the value rounded
  // to float.
  const float fscale = qin.scale * ws / qt.scale;
  if (s8_dot_available() && requantisable(fscale)) {
    auto packed =
        std::make_shared<S8DotWeights>(s8_dot_pack(qk.data(), N, K, qb.data(), qin.zero_point, &ws, 1, qin.scale,
                                                   qt.scale, qt.zero_point, qclamp(act.min, qt), qclamp(act.max, qt)));
    BiasAfter after;
    if (s8_bias_after(qt, p.out_shape, &after)) {
      // The product, its bias row and the second quantisation in one pass: the product's own
      // integers are never stored.
      s8_dot_add_after(packed.get(), after.row.data(), qt.scale, after.qt.scale, after.qt.zero_point);
      // The three nodes between the product and the last QuantizeLinear get a value with a shape
      // but no storage of its own.
      Value placeholder;
      placeholder.shape = p.out_shape;
      if (!define_absorbed(qt.node, placeholder) || !define_absorbed(after.dq, placeholder) ||
          !define_absorbed(after.add, placeholder)) {
        return false;
      }
      // From here the result belongs to the second QuantizeLinear. The buffer allocated above
      // still fits, as the Add keeps the shape; only its scale and zero point change.
      qt = after.qt;
      qo.scale = qt.scale, qo.zero_point = qt.zero_point, qo.from_u8 = qt.u8;
    }
    std::shared_ptr<const S8DotWeights> w = std::move(packed);
    // The cut is fixed now, from the row count and the pool's threads, and the step reuses it on
    // each run.
    const S8DotTasks tasks = s8_dot_tasks(*w, batch, s8_dot_threads(net_->pool()));
    add_s8_host("dot_fully_connected_s8", [net = net_.get(), w, tasks, batch, is, os] {
      const int8_t* in = net->Q(is);
      int8_t* out = net->Q(os);
      net->parallel(tasks.count(), [&](size_t t) {
        const size_t k = w->k;
        // Rows are read straight from the input, row i at in + i * K, so no scratch is passed.
        // Tasks cover separate blocks of rows or groups of panels and can run in parallel without
        // sharing outputs.
        s8_dot_run_task(
            *w, tasks, t, batch, [in, k](size_t i, int8_t*) { return in + i * k; }, out, w->n, nullptr);
      });
    });
    return define_quantized(qt, std::move(qo));
  }
  // Reached when the dot kernels cannot be used. A following bias Add is not merged here, so `qt`
  // is still the product's own quantisation. XNNPACK packs the weights and bias while creating the
  // operator, so the local vectors may go afterwards.
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_fully_connected_nc_qs8(K, N, K, N, static_cast<int8_t>(qin.zero_point), qin.scale,
                                                          ws, qk.data(), qb.data(), static_cast<int8_t>(qt.zero_point),
                                                          qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
  if (!add_s8_op(st, op, "fully_connected_nc_qs8", [net = net_.get(), op, batch, is, os] {
        return xnn_setup_fully_connected_nc_qs8(op, batch, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_gemm_from(n, p);
  }
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
