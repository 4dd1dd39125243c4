// Gemm and MatMul on the float engine: a fully connected layer for constant 2D weights, a host
// matrix product (numpy semantics) for anything else MatMul accepts.

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Fully connected: rows of `a` (last dim K) times kernel [N, K], plus bias [N] (may be empty).
bool Lowering::emit_fc(const ir::Node& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias,
                       int64_t N, Value* out, Activation act) {
  a = as_float(a);
  const Value& in = T(a);
  const int64_t K = in.shape.back();
  const size_t batch = static_cast<size_t>(numel(in.shape) / K);
  const int is = in.storage, os = alloc(out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_fully_connected_nc_f32(
      K, N, K, N, kernel_nk.data(), bias.empty() ? nullptr : bias.data(), act.min, act.max, 0, &op);
  return add_op(n, st, op, "fully_connected_nc_f32", [net = net_.get(), op, batch, is, os] {
    return xnn_setup_fully_connected_nc_f32(op, batch, net->F(is), net->F(os), net->pool());
  });
}

int64_t fc_source_row(const Value& a, bool hwc, int64_t k) {
  // Input position k of the stored (h, w, c) order reads ONNX feature (c, h, w).
  if (!hwc) return k;
  const int64_t ch = k % a.c, q = k / a.c;
  return ch * a.h * a.w + q;
}

bool Lowering::fc_params(const ir::Node& n, bool matmul, FcParams* p, bool* host) {
  *host = false;
  int& a = p->a;
  int& b = p->b;
  int& c = p->c;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  if (!matmul && has_input(n, 2) && !lookup(n, 2, &c)) return false;
  const auto as = T(a).shape, bs = T(b).shape;
  p->alpha = matmul ? 1.0f : attr_float(n, "alpha", 1.0f);
  p->beta = matmul ? 1.0f : attr_float(n, "beta", 1.0f);
  const bool ta = !matmul && attr_int(n, "transA", 0) != 0;
  p->tb = !matmul && attr_int(n, "transB", 0) != 0;
  if (!matmul && (as.size() != 2 || bs.size() != 2)) return node_fail(n, "needs 2D inputs");
  if (as.empty() || bs.empty()) return node_fail(n, "needs inputs of rank 1 or more");
  if (T(a).is_const) return node_fail(n, "needs a non-constant first input");
  if (!T(b).is_const || bs.size() > 2 || as.size() == 1 || bs.size() == 1 || ta) {
    if (!matmul) return node_fail(n, "needs constant weights [K, N] without transA");
    *host = true;
    return true;
  }
  // Kernel [N, K] with rows permuted for a flattened channel-last input.
  const int64_t K = as.back();
  const int64_t N = p->tb ? bs[0] : bs[1];
  p->K = K, p->N = N;
  if ((p->tb ? bs[1] : bs[0]) != K) return node_fail(n, "cannot multiply " + dims_text(as) + " by " + dims_text(bs));
  if (T(a).layout == Layout::NHWC && !order_is_plain(T(a))) a = as_plain(a);
  p->hwc = T(a).layout == Layout::FLAT_HWC && !order_is_plain(T(a));
  const Value& at = T(a);
  p->kernel.resize(N * K);
  const std::vector<float>& bd = T(b).data;
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) {
      const int64_t src = fc_source_row(at, p->hwc, k);
      p->kernel[o * K + k] = p->alpha * (p->tb ? bd[o * K + src] : bd[src * N + o]);
    }
  drop_elements(b);
  p->out_shape = as;
  p->out_shape.back() = N;
  if (c >= 0) {
    if (!T(c).is_const) return node_fail(n, "needs a constant bias");
    const auto cs = T(c).shape;
    std::vector<int64_t> bshape;
    if (!broadcast_shape(p->out_shape, cs, &bshape) || bshape != p->out_shape) {
      return node_fail(n, "has a bias " + dims_text(cs) + " that does not broadcast to " + dims_text(p->out_shape));
    }
    if (numel(cs) == 1) {
      p->bias.assign(N, p->beta * T(c).data[0]);
    } else if (numel(cs) == N && cs.back() == N) {
      p->bias = T(c).data;
      for (float& v : p->bias) v *= p->beta;
    } else {
      p->extra = c;
    }
  }
  return true;
}

bool Lowering::f32_gemm_from(const ir::Node& n, FcParams& p) {
  Value out;
  out.shape = p.out_shape;
  if (p.extra < 0) {
    if (!emit_fc(n, p.a, p.kernel, p.bias, p.N, &out, activation_of(n))) return false;
    return define_out(n, std::move(out));
  }
  Value prod = out;
  if (!emit_fc(n, p.a, p.kernel, {}, p.N, &prod, Activation())) return false;
  const int pid = add_value(std::move(prod));
  Value scaled_c = T(p.extra);
  for (float& v : scaled_c.data) v *= p.beta;
  scaled_c.storage = -1;
  const int cid = add_value(std::move(scaled_c));
  if (!emit_binary(n, '+', pid, cid, &out, activation_of(n))) return false;
  return define_out(n, std::move(out));
}

namespace {

// Row `o` (N floats) of a product: the sum over k of a[k] times row k of `b` (N floats apart),
// each element summed from zero in the order of k, a product and a sum at a time (no fused
// multiply-add), so the same bits in any width. Strips of 32 columns are kept in registers
// across k where the CPU has AVX.
#if defined(__x86_64__)
__attribute__((target("avx")))
#endif
void matmul_row(const float* a, const float* b, float* o, int64_t K, int64_t N) {
  int64_t col = 0;
#if defined(__x86_64__)
  for (; col + 32 <= N; col += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t k = 0; k < K; ++k) {
      const __m256 x = _mm256_set1_ps(a[k]);
      const float* row = b + k * N + col;
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, _mm256_loadu_ps(row)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(x, _mm256_loadu_ps(row + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(x, _mm256_loadu_ps(row + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(x, _mm256_loadu_ps(row + 24)));
    }
    _mm256_storeu_ps(o + col, s0);
    _mm256_storeu_ps(o + col + 8, s1);
    _mm256_storeu_ps(o + col + 16, s2);
    _mm256_storeu_ps(o + col + 24, s3);
  }
  for (; col + 8 <= N; col += 8) {
    __m256 s = _mm256_setzero_ps();
    for (int64_t k = 0; k < K; ++k)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(a[k]), _mm256_loadu_ps(b + k * N + col)));
    _mm256_storeu_ps(o + col, s);
  }
#endif
  for (; col < N; ++col) {
    float s = 0.0f;
    for (int64_t k = 0; k < K; ++k) s += a[k] * b[k * N + col];
    o[col] = s;
  }
}

}  // namespace

bool Lowering::f32_host_matmul(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  const auto as = T(a).shape, bs = T(b).shape;
  // numpy matmul: promote rank-1 operands, broadcast batch dims.
  std::vector<int64_t> sa = as, sb = bs;
  if (sa.size() == 1) sa.insert(sa.begin(), 1);
  if (sb.size() == 1) sb.push_back(1);
  const int64_t M = sa[sa.size() - 2], K = sa.back(), N = sb.back();
  if (sb[sb.size() - 2] != K) return node_fail(n, "cannot multiply " + dims_text(as) + " by " + dims_text(bs));
  std::vector<int64_t> ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2), batch;
  if (!broadcast_shape(ba, bb, &batch)) return node_fail(n, "cannot broadcast the batch dimensions");
  Value out;
  out.shape = batch;
  if (as.size() > 1) out.shape.push_back(M);
  if (bs.size() > 1) out.shape.push_back(N);
  a = as_plain(a);
  b = as_plain(b);
  const int sa_id = T(a).storage, sb_id = T(b).storage, so = alloc(&out);
  const int64_t nb = numel(batch);
  if (nb > (1 << 20)) return node_fail(n, "has more than 2^20 matrices to multiply");
  auto offsets = [](const std::vector<int64_t>& shape, const std::vector<int64_t>& full, int64_t mat) {
    // Offset (in matrices) of each broadcast batch index into an operand of batch `shape`.
    std::vector<int64_t> off(numel(full));
    for (int64_t i = 0; i < numel(full); ++i) {
      int64_t rem = i, o = 0, stride = 1;
      std::vector<int64_t> idx(full.size());
      for (size_t d = full.size(); d-- > 0;) {
        idx[d] = rem % full[d];
        rem /= full[d];
      }
      const size_t lead = full.size() - shape.size();
      for (size_t d = shape.size(); d-- > 0;) {
        o += (shape[d] == 1 ? 0 : idx[d + lead]) * stride;
        stride *= shape[d];
      }
      off[i] = o * mat;
    }
    return off;
  };
  const std::vector<int64_t> oa = offsets(ba, batch, M * K), ob = offsets(bb, batch, K * N);
  // One task per output row (the same sums in the same order on any number of threads): the row
  // is the sum over k of A[r][k] times row k of B, added in order along contiguous rows.
  add_host("host_matmul", [net = net_.get(), sa_id, sb_id, so, nb, M, K, N, oa, ob] {
    const float* A = net->F(sa_id);
    const float* B = net->F(sb_id);
    float* O = net->F(so);
    net->parallel(static_cast<size_t>(nb * M), [&](size_t task) {
      const int64_t i = static_cast<int64_t>(task) / M, r = static_cast<int64_t>(task) % M;
      const float* a = A + oa[i] + r * K;
      const float* b = B + ob[i];
      matmul_row(a, b, O + (i * M + r) * N, K, N);
    });
  });
  return finish_activation(n, std::move(out));
}

bool Lowering::f32_gemm(const ir::Node& n) {
  FcParams p;
  bool host;
  if (!fc_params(n, false, &p, &host)) return false;
  return f32_gemm_from(n, p);
}

bool Lowering::f32_matmul(const ir::Node& n) {
  FcParams p;
  bool host;
  if (!fc_params(n, true, &p, &host)) return false;
  return host ? f32_host_matmul(n) : f32_gemm_from(n, p);
}

}  // namespace internal
}  // namespace zdl
