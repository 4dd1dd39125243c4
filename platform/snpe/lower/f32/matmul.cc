// Gemm and MatMul on the float engine: a fully connected layer for constant 2D weights, a host
// matrix product (numpy semantics) for anything else MatMul accepts.

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lower/f32/gemm.h"
#include "lower/f32/row_kernels.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

// Fully connected: rows of `a` (last dim K) times kernel [N, K], plus bias [N] (may be empty).
bool Lowering::emit_fc(const ir::Node& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias,
                       int64_t N, Value* out, Activation act) {
  return emit_fc(n, a, kernel_nk, bias, N, out, act, -1, {});
}

bool Lowering::emit_fc(const ir::Node& n, int a, const std::vector<float>& kernel_nk, const std::vector<float>& bias,
                       int64_t N, Value* out, Activation act, int add_storage, const std::vector<std::string>& absorbed,
                       const GeluChain* gelu) {
  a = as_float(a);
  const Value& in = T(a);
  const int64_t K = in.shape.back();
  const size_t batch = static_cast<size_t>(numel(in.shape) / K);
  const int is = in.storage, os = alloc(out);
  if (F32Gemm::available()) {
    GemmGelu g;
    if (gelu) g.div = gelu->div, g.add = gelu->add, g.mul = gelu->mul;
    auto fc = std::make_shared<const F32FullyConnected>(batch, K, N, kernel_nk.data(), bias, act.min, act.max,
                                                        gelu ? &g : nullptr);
    add_host(
        "host_fully_connected",
        [net = net_.get(), fc, is, os, add_storage] {
          const float* x = net->F(is);
          const float* skip = add_storage >= 0 ? net->F(add_storage) : nullptr;
          float* o = net->F(os);
          net->parallel(fc->tasks(), [&](size_t t) { fc->run_task(t, x, o, skip); });
        },
        absorbed);
    return true;
  }
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_fully_connected_nc_f32(
      K, N, K, N, kernel_nk.data(), bias.empty() ? nullptr : bias.data(), act.min, act.max, 0, &op);
  return add_op(n, st, op, "fully_connected_nc_f32", [net = net_.get(), op, batch, is, os] {
    return xnn_setup_fully_connected_nc_f32(op, batch, net->F(is), net->F(os), net->pool());
  });
}

// Example with c = 3, h = w = 2: stored position 5 gives ch = 2 and q = 1 (row 0, column 1), so it
// reads ONNX feature 2 * 4 + 1 = 9.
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
  const auto as = T(a).shape, bs = V(b).shape;
  p->alpha = matmul ? 1.0f : attr_float(n, "alpha", 1.0f);
  p->beta = matmul ? 1.0f : attr_float(n, "beta", 1.0f);
  const bool ta = !matmul && attr_int(n, "transA", 0) != 0;
  p->tb = !matmul && attr_int(n, "transB", 0) != 0;
  if (!matmul && (as.size() != 2 || bs.size() != 2)) return node_fail(n, "needs 2D inputs");
  if (as.empty() || bs.empty()) return node_fail(n, "needs inputs of rank 1 or more");
  if (T(a).is_const) return node_fail(n, "needs a non-constant first input");
  if (!V(b).is_const || bs.size() > 2 || as.size() == 1 || bs.size() == 1 || ta) {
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

void Lowering::fc_kernel(FcParams* p) {
  const int64_t K = p->K, N = p->N;
  const std::vector<float>& bd = T(p->b).data;  // read first: its file bytes are freed before the kernel exists
  const Value& at = T(p->a);
  p->kernel.resize(N * K);
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) {
      const int64_t src = fc_source_row(at, p->hwc, k);
      p->kernel[o * K + k] = p->alpha * (p->tb ? bd[o * K + src] : bd[src * N + o]);
    }
  drop_elements(p->b);
}

bool Lowering::residual_chain(FcParams& p, int* last, Value* out, int* skip_storage, std::vector<std::string>* absorbed,
                              std::vector<int>* inner) {
  // Nodes that only give the product's bytes another shape: Reshapes by a constant shape and
  // Transposes that keep the order, or that turn a row-major [N, H, W, C] into a channel-last
  // [N, C, H, W].
  int cur = *last;
  std::vector<int64_t> shape = p.out_shape;
  bool nhwc = false;
  std::vector<int> through;
  for (;;) {
    const int r = sole_reader(node(cur).output(0));
    if (r < 0 || done_[r] || node(r).has_activation() || node(r).input(0) != node(cur).output(0)) break;
    const ir::Node& m = node(r);
    std::vector<int64_t> next;
    if (m.op_type() == "Reshape" && !nhwc && m.input_size() == 2) {
      const int sh = find_value(m.input(1));
      std::string why;
      if (sh < 0 || !T(sh).is_const ||
          !passes::reshape_target(shape, T(sh).data, attr_int(m, "allowzero", 0) != 0, &next, &why)) {
        break;
      }
    } else if (m.op_type() == "Transpose" && !nhwc) {
      std::vector<int64_t> perm;
      if (!transpose_perm(m, shape.size(), &perm)) break;
      for (int64_t d : perm) next.push_back(shape[d]);
      if (!keeps_order(shape, perm)) {
        if (perm != std::vector<int64_t>{0, 3, 1, 2}) break;
        nhwc = true;
      }
    } else {
      break;
    }
    through.push_back(r);
    cur = r;
    shape = next;
  }
  // The ONNX index of the element at position e of the product's memory.
  const auto onnx_index = [&](size_t e) {
    if (!nhwc) return e;
    const size_t c = shape[1], h = shape[2], w = shape[3];
    const size_t ch = e % c, pix = e / c, x = pix % w, y = (pix / w) % h, b = pix / (w * h);
    return ((b * c + ch) * h + y) * w + x;
  };
  const auto other = [&](int i, int from) {
    return find_value(node(i).input(node(i).input(0) == node(from).output(0) ? 1 : 0));
  };
  // A per-column scale, folded into the weights and the bias.
  std::vector<float> scale;
  int at = cur;
  const int mul = chain_reader(cur, "Mul");
  if (mul >= 0 && node(mul).input_size() == 2) {
    const int c = other(mul, cur);
    std::vector<int64_t> b;
    if (c >= 0 && T(c).is_const && broadcast_shape(T(c).shape, shape, &b) && b == shape) {
      const size_t count = numel(shape), N = static_cast<size_t>(p.N);
      scale.resize(N);
      bool per_column = true;
      for (size_t e = 0; e < count && per_column; ++e) {
        const float v = T(c).data[ir::broadcast_offset(onnx_index(e), T(c).shape, shape)];
        if (e < N) scale[e] = v;
        per_column = scale[e % N] == v;
      }
      if (per_column) {
        at = mul;
      } else {
        scale.clear();
      }
    }
  }
  const int res = chain_reader(at, "Add");
  if (res < 0 || node(res).input_size() != 2 || node(res).input(0) == node(res).input(1)) return true;
  const int r = other(res, at);
  if (r < 0) return true;
  const Value& t = T(r);
  const bool laid_alike = nhwc ? t.layout == Layout::NHWC : t.layout == Layout::PLAIN || order_is_plain(t);
  if (t.is_const || t.deq_of >= 0 || t.elem != Elem::F32 || t.storage < 0 || t.shape != shape || !laid_alike)
    return true;
  if (!scale.empty()) {
    const size_t N = static_cast<size_t>(p.N), K = static_cast<size_t>(p.K);
    for (size_t j = 0; j < N; ++j) {
      for (size_t k = 0; k < K; ++k) p.kernel[j * K + k] *= scale[j];
      if (!p.bias.empty()) p.bias[j] *= scale[j];
    }
    through.push_back(mul);
  }
  through.push_back(res);
  for (int i : through) {
    absorbed->push_back(node(i).label());
    inner->push_back(i);
  }
  *skip_storage = t.storage;
  *last = res;
  out->shape = shape;
  out->layout = nhwc ? Layout::NHWC : Layout::PLAIN;
  return true;
}

bool Lowering::f32_gemm_from(const ir::Node& n, FcParams& p) {
  if (p.kernel.empty()) fc_kernel(&p);
  Value out;
  out.shape = p.out_shape;
  if (p.extra < 0 && !int8_engine() && F32Gemm::available() && !n.has_activation()) {
    // The bias Add that follows a MatMul, and an Add of a computed value of the product's shape
    // (a residual sum), are summed in by the product's own kernel.
    int last = node_index(n);
    std::vector<std::string> absorbed;
    std::vector<int> inner;  // absorbed nodes before the last
    const auto operand = [&](int i) {
      return find_value(node(i).input(node(i).input(0) == node(last).output(0) ? 1 : 0));
    };
    const int plus = chain_reader(last, "Add");
    if (plus >= 0 && n.op_type() == "MatMul" && p.bias.empty() && node(plus).input_size() == 2) {
      const int c = operand(plus);
      if (c >= 0 && T(c).is_const && T(c).shape.size() <= p.out_shape.size() && numel(T(c).shape) == p.N &&
          T(c).shape.back() == p.N) {
        p.bias = T(c).data;
        absorbed.push_back(node(plus).label());
        inner.push_back(plus);
        last = plus;
      }
    }
    int skip_storage = -1;
    // Then either the error-function GELU of the result or a residual sum.
    GeluChain gelu;
    // (The product goes to the chain's Div and its Mul, and nowhere else.)
    int div = -1;
    const std::string& prod = node(last).output(0);
    const auto readers = consumers_.find(prod);
    if (readers != consumers_.end() && readers->second.size() == 2 && !ir::is_graph_output(graph_, prod))
      for (int r : readers->second)
        if (node(r).op_type() == "Div" && node(r).input(0) == prod) div = r;
    const bool has_gelu = div >= 0 && match_gelu(div, &gelu) &&
                          (readers->second[0] == gelu.times_x || readers->second[1] == gelu.times_x);
    if (has_gelu) {
      for (int i : {div, gelu.erf, gelu.plus, gelu.times_x, gelu.half}) {
        absorbed.push_back(node(i).label());
        inner.push_back(i);
      }
      last = gelu.half;
    }
    if (!has_gelu && !residual_chain(p, &last, &out, &skip_storage, &absorbed, &inner)) return false;
    if (!emit_fc(n, p.a, p.kernel, p.bias, p.N, &out, Activation(), skip_storage, absorbed, has_gelu ? &gelu : nullptr))
      return false;
    for (int i : inner)
      if (i != last) absorb(i);
    return last == node_index(n) ? define_out(n, std::move(out)) : define_absorbed(last, std::move(out));
  }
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
  // A B left in the order of its input [..., N, K] by a Transpose (f32_transpose) is packed from it.
  const bool b_nk = swapped_last_two.count(n.input(1)) > 0;
  // An A left undivided by a Div (f32_binary): the products are divided instead.
  const auto undiv = undivided.find(n.input(0));
  const bool divide = undiv != undivided.end();
  const float divisor = divide ? undiv->second : 1.0f;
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
  if (F32Gemm::available()) {
    // Each B is packed into panels (one task per matrix), then the products run in tasks of a
    // matrix's row chunk by panel; every element is summed in the order of k in any task.
    const auto gemm = std::make_shared<const F32Gemm>(K, N);
    const size_t packed = gemm->packed_size(), panels = gemm->panels();
    const auto scratch = std::make_shared<std::vector<float>>(static_cast<size_t>(nb) * packed);
    // A Softmax along the last axis that alone reads the product runs on each finished chunk of
    // rows, the tasks taking whole rows then.
    int softmax = -1;
    if (!n.has_activation() && !int8_engine()) {
      const int r = chain_reader(node_index(n), "Softmax");
      const int64_t rank = static_cast<int64_t>(out.shape.size());
      int64_t axis = r < 0 ? 0 : attr_int(node(r), "axis", opset() >= 13 ? -1 : 1);
      if (axis < 0) axis += rank;
      if (r >= 0 && axis == rank - 1) softmax = r;
    }
    const bool rows_softmax = softmax >= 0;
    const size_t kChunk = rows_softmax ? F32Gemm::kRows : 4 * F32Gemm::kRows;
    const size_t row_chunks = (M + kChunk - 1) / kChunk, task_panels = rows_softmax ? 1 : panels;
    std::vector<std::string> absorbed;
    if (rows_softmax) absorbed.push_back(node(softmax).label());
    add_host(
        "host_matmul_packed",
        [net = net_.get(), gemm, scratch, sa_id, sb_id, so, nb, M, K, N, oa, ob, packed, panels, row_chunks, kChunk,
         b_nk, rows_softmax, task_panels, divide, divisor] {
          const float* A = net->F(sa_id);
          const float* B = net->F(sb_id);
          float* O = net->F(so);
          float* P = scratch->data();
          net->parallel(static_cast<size_t>(nb), [&](size_t i) {
            if (b_nk) {
              gemm->pack_nk(B + ob[i], P + i * packed);
            } else {
              gemm->pack_kn(B + ob[i], N, P + i * packed);
            }
          });
          net->parallel(static_cast<size_t>(nb) * row_chunks * task_panels, [&](size_t task) {
            const size_t p = task % task_panels, rc = (task / task_panels) % row_chunks,
                         i = task / (task_panels * row_chunks);
            const size_t m0 = rc * kChunk, m1 = std::min<size_t>(M, m0 + kChunk);
            float* o = O + i * M * N;
            const size_t p0 = rows_softmax ? 0 : p, p1 = rows_softmax ? panels : p + 1;
            gemm->run(P + i * packed, nullptr, A + oa[i], K, o, N, nullptr, m0, m1, p0, p1, -INFINITY, INFINITY);
            if (divide) {
              const size_t c0 = p0 * F32Gemm::kPanel, c1 = std::min<size_t>(N, p1 * F32Gemm::kPanel);
              for (size_t r = m0; r < m1; ++r)
                for (size_t c = c0; c < c1; ++c) o[r * N + c] /= divisor;
            }
            if (rows_softmax)
              for (size_t r = m0; r < m1; ++r) rows::softmax(o + r * N, o + r * N, N);
          });
        },
        absorbed);
    if (rows_softmax) return define_absorbed(softmax, std::move(out));
    return finish_activation(n, std::move(out));
  }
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
  // `host` can be ignored: for Gemm, fc_params fails where it would otherwise set it.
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
