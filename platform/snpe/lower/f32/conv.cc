// Convolution on the float engine (grouped and depthwise included; a BatchNormalization and
// activations after it were merged by the passes).

#include <algorithm>
#include <cmath>
#include <memory>

#include "lower/f32/conv_kernels.h"
#include "lower/f32/depthwise_kernels.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Fills `p` from the node's inputs and attributes and checks them against each other; on a misfit
// it reports through node_fail and returns false. It looks at the weights' shape but leaves
// `kernel` empty, which f32_conv_from takes as the sign to convert the weights itself.
bool Lowering::conv_params(const ir::Node& n, ConvParams* p) {
  int b = -1;
  if (!lookup(n, 0, &p->x) || !lookup(n, 1, &p->w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  const Value& xt = T(p->x);
  const Value& wt = V(p->w);
  if (xt.shape.size() != 4) return node_fail(n, "needs a 4D input (2D convolution), got " + dims_text(xt.shape));
  if (!wt.is_const) return node_fail(n, "needs constant weights");
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  const auto xs = xt.shape, ws = wt.shape;
  p->N = xs[0], p->C = xs[1], p->IH = xs[2], p->IW = xs[3];
  p->group = attr_int(n, "group", 1);
  if (ws.size() != 4 || ir::checked_count(ws) < 0) return node_fail(n, "needs 4D weights, got " + dims_text(ws));
  p->M = ws[0];
  // The test for a group below 1 comes first so that the remainders never divide by zero. With C =
  // 32, M = 64 and group = 4, the weights must have 32 / 4 = 8 input channels.
  if (p->group < 1 || p->C % p->group || p->M % p->group || ws[1] != p->C / p->group) {
    return node_fail(n, "has weights " + dims_text(ws) + " that do not fit input " + dims_text(xs) + " with group " +
                            std::to_string(p->group));
  }
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != p->M)
    return node_fail(n, "has a bias that is not one per output channel");
  // kernel_shape is optional: without it the window size comes from the weights, and when present
  // it must agree with them.
  std::vector<int64_t> k = attr_ints(n, "kernel_shape");
  if (k.empty()) k = {ws[2], ws[3]};
  if (k.size() != 2 || k[0] != ws[2] || k[1] != ws[3])
    return node_fail(n, "has kernel_shape that disagrees with its weights");
  std::string why;
  if (!window_geometry(p->IH, p->IW, k, attr_ints(n, "strides"), attr_ints(n, "dilations"), attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), false, &p->g, &why)) {
    return node_fail(n, why);
  }
  // Channels per group: C = 32, M = 64 and group = 4 give cin = 8 and cout = 16.
  p->cin = p->C / p->group, p->cout = p->M / p->group;
  // A missing bias becomes M zeros, so the kernels can read one value per output channel without a
  // case of their own.
  p->bias.assign(p->M, 0.0f);
  if (b >= 0) p->bias = T(b).data;
  return true;
}

// Reorders the weights from [M, cin, kh, kw] to [M, kh, kw, cin], the order both the engine's
// kernels and XNNPACK take. The drop must stay last, because `w` refers to the elements being
// dropped.
void Lowering::conv_kernel(ConvParams* p) {
  const std::vector<float>& w = T(p->w).data;  // read first: its file bytes are freed before the kernel exists
  p->kernel.resize(p->M * p->cin * p->g.kh * p->g.kw);
  oihw_to_ohwi(w.data(), p->kernel.data(), p->M, p->cin, p->g.kh, p->g.kw);
  drop_elements(p->w);
}

// Lowers a convolution whose parameters are already checked, either to one of the engine's own
// kernels or to an XNNPACK operator. A caller may arrive with `p.kernel` already filled; otherwise
// it is converted here.
bool Lowering::f32_conv_from(const ir::Node& n, ConvParams& p) {
  if (p.kernel.empty()) conv_kernel(&p);
  const Activation act = activation_of(n);
  const ConvGeometry& g = p.g;
  ConvKernelShape s;
  s.n = p.N, s.ih = p.IH, s.iw = p.IW, s.c = p.C, s.m = p.M;
  s.kh = g.kh, s.kw = g.kw, s.sh = g.sh, s.sw = g.sw, s.dh = g.dh, s.dw = g.dw, s.pt = g.pt, s.pl = g.pl;
  s.oh = g.oh, s.ow = g.ow, s.min = act.min, s.max = act.max;
  // Depthwise convolutions (a group per channel, one output channel each) have a kernel of their
  // own; it is chosen where the dense one is (elsewhere XNNPACK's is faster than its plain form).
  const bool depthwise = p.group == p.C && p.M == p.C && F32ConvKernel::available() && F32DepthwiseKernel::suits(s);
  // Grouped convolutions that are not depthwise always go to XNNPACK, since the dense kernel takes
  // a single group.
  const bool own = depthwise || (p.group == 1 && F32ConvKernel::available() && F32ConvKernel::suits(s));
  // A float input still channel-first (the graph's input) is read in place where the kernel can.
  const Value& xt = T(p.x);
  ConvKernelShape first = s;
  first.nchw = true;
  // This must be settled before a kernel is built: the packing order of the weights and the
  // meaning of the input pointers both follow `nchw`, and the Winograd form refuses a
  // channel-first input.
  s.nchw = own && !depthwise && !xt.is_const && xt.elem == Elem::F32 && xt.deq_of < 0 && xt.layout == Layout::PLAIN &&
           F32ConvKernel::suits_nchw(first);
  const int x = s.nchw ? p.x : as_nhwc(p.x);
  Value out;
  out.shape = {p.N, p.M, p.g.oh, p.g.ow};
  out.layout = Layout::NHWC;
  const int is = T(x).storage, os = alloc(&out);
  if (own) {
    // A HardSwish or SiLU that alone reads the convolution is computed in its last stage (one pass
    // over memory less), and so is a residual Add that alone reads it (the same sums), with the
    // Add's activation.
    std::vector<std::string> absorbed;
    // Stays -1 without a residual Add; the kernel then gets a null `skip` and adds nothing.
    int skip_storage = -1;
    // Runs before the kernels are constructed because it writes the activation into `s`, which
    // they copy. The residual Add is tried only when no activation was absorbed: the kernel sums
    // the skip tensor in before its activation, so an Add after one would be computed in the wrong
    // order.
    const int post = activation_after(n, &s, &absorbed);
    const int add = post >= 0 || depthwise ? -1 : residual_add(n, out);
    if (add >= 0) {
      const ir::Node& a = node(add);
      const int skip = find_value(a.input(a.input(0) == n.output(0) ? 1 : 0));
      skip_storage = T(skip).storage;
      // Overwriting the range loses nothing: residual_add accepts only a convolution whose own
      // range is unbounded.
      s.min = a.act_min, s.max = a.act_max;
      absorbed.push_back(a.label());
      absorbed.insert(absorbed.end(), a.merged.begin(), a.merged.end());
    }
    // 3x3 windows of stride 1 take fewer multiplications through tile transforms.
    const bool winograd = !depthwise && F32WinogradKernel::suits(s);
    // Shared ownership lets the step below keep the kernel, with its packed weights, after this
    // function returns.
    std::shared_ptr<const F32ConvTiles> k;
    if (depthwise) {
      k = std::make_shared<const F32DepthwiseKernel>(s, p.kernel.data(), p.bias.data());
    } else if (winograd) {
      k = std::make_shared<const F32WinogradKernel>(s, p.kernel.data(), p.bias.data());
    } else {
      k = std::make_shared<const F32ConvKernel>(s, p.kernel.data(), p.bias.data());
    }
    add_host(
        depthwise  ? "dwconv2d_nhwc_f32"
        : winograd ? "conv2d_nhwc_f32_winograd"
        : s.nchw   ? "conv2d_nchw_in_f32_fma"
                   : "conv2d_nhwc_f32_fma",
        [net = net_.get(), k, is, os, skip_storage] {
          // Storage indices are turned into addresses at run time, inside the step, rather than
          // captured as pointers while lowering.
          const float* in = net->F(is);
          const float* skip = skip_storage >= 0 ? net->F(skip_storage) : nullptr;
          float* o = net->F(os);
          // Tiles cover separate pixels or separate blocks of output channels, so they can run in
          // parallel without locking.
          net->parallel(k->tiles(), [&](size_t t) { k->run_tile(t, in, o, skip); });
        },
        absorbed);
    // The result is defined for the last node it includes: the activation or product, the Add, or
    // the convolution itself when nothing was absorbed.
    if (post >= 0) return define_absorbed(post, std::move(out));
    return add >= 0 ? define_absorbed(add, std::move(out)) : define_out(n, std::move(out));
  }
  xnn_operator_t op = nullptr;
  // Here cin and cout count channels per group, while C and M are the distances between pixels in
  // the input and output. Nothing is absorbed on this path, so a following HardSwish or Add keeps
  // its own step.
  const xnn_status st =
      xnn_create_convolution2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, p.group, p.cin,
                                        p.cout, p.C, p.M, p.kernel.data(), p.bias.data(), act.min, act.max, 0, &op);
  const size_t ih = p.IH, iw = p.IW, nb = p.N;
  if (!add_op(n, st, op, "convolution2d_nhwc_f32", [net = net_.get(), op, nb, ih, iw, is, os] {
        return xnn_setup_convolution2d_nhwc_f32(op, nb, ih, iw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

// Returns the index of an Add that the convolution can take into its last stage, or -1. The
// convolution must have no clamp of its own, because the kernel applies its range after the sum,
// not before it.
int Lowering::residual_add(const ir::Node& n, const Value& out) {
  if (int8_engine() || n.act_min != -INFINITY || n.act_max != INFINITY) return -1;
  const int add = sole_reader(n.output(0));
  if (add < 0) return -1;
  const ir::Node& a = node(add);
  if (a.op_type() != "Add" || a.input_size() != 2 || a.input(0) == a.input(1)) return -1;
  const int skip = find_value(a.input(a.input(0) == n.output(0) ? 1 : 0));
  // The other operand must already have a value, since the convolution's step will read it.
  if (skip < 0) return -1;
  const Value& t = T(skip);
  // The kernel reads the skip tensor at the same offsets as it writes the output, so layout and
  // shape must match exactly; a broadcasting Add is left alone.
  return !t.is_const && t.deq_of < 0 && t.elem == Elem::F32 && t.layout == Layout::NHWC && t.storage >= 0 &&
                 t.shape == out.shape
             ? add
             : -1;
}

// Looks for a HardSwish or SiLU that can be computed with the convolution, records it in `s` and
// its labels in `absorbed`, and returns the node whose output the kernel will then produce. On -1
// both are left unchanged.
int Lowering::activation_after(const ir::Node& n, ConvKernelShape* s, std::vector<std::string>* absorbed) {
  const std::string& y = n.output(0);
  // A graph output must keep its value from before the activation, so nothing may be absorbed
  // behind it.
  if (int8_engine() || std::find(graph_.outputs.begin(), graph_.outputs.end(), y) != graph_.outputs.end()) return -1;
  auto it = consumers_.find(y);
  if (it == consumers_.end()) return -1;
  const std::vector<int>& readers = it->second;
  auto take = [&](int i) {
    const ir::Node& t = node(i);
    absorbed->push_back(t.label());
    absorbed->insert(absorbed->end(), t.merged.begin(), t.merged.end());
  };
  if (readers.size() == 1 && node(readers[0]).op_type() == "HardSwish") {
    const ir::Node& h = node(readers[0]);
    s->hard_swish = true;
    // HardSwish is x * clamp(x / 6 + 0.5, 0, 1): x = 3 gives 3 * 1 = 3, x = -3 gives 0, and x = 1
    // gives about 0.667. The node's own range is applied last, to the product.
    s->hs_alpha = 1.0f / 6, s->hs_beta = 0.5f, s->hs_min = h.act_min, s->hs_max = h.act_max;
    take(readers[0]);
    return readers[0];
  }
  // x * HardSigmoid(x), as the framework writes a HardSwish before opset 14, or x * Sigmoid(x)
  // (SiLU): the convolution's output read by the two nodes alone, the second one's by the
  // product alone.
  if (readers.size() != 2) return -1;
  auto gate = [&](int i) { return node(i).op_type() == "HardSigmoid" || node(i).op_type() == "Sigmoid"; };
  // The two readers may be listed in either order. If neither is a gate, `hi` is simply the second
  // reader and the gate test below rejects it.
  const bool first = gate(readers[0]);
  const int hi = readers[first ? 0 : 1], mi = readers[first ? 1 : 0];
  const ir::Node& h = node(hi);
  const ir::Node& m = node(mi);
  // A gate with an activation of its own is refused because the kernel has no clamp to apply
  // between the gate and the product.
  if (!gate(hi) || h.input(0) != y || h.has_activation() || sole_reader(h.output(0)) != mi) return -1;
  if (m.op_type() != "Mul" || m.input_size() != 2 || m.input(m.input(0) == y ? 1 : 0) != h.output(0)) return -1;
  if (h.op_type() == "Sigmoid") {
    s->silu = true;
  } else {
    const float alpha = attr_float(h, "alpha", 0.2f), beta = attr_float(h, "beta", 0.5f);
    // Returning here, before `s` is touched, leaves the HardSigmoid to its own lowering, which
    // reports the bad value.
    if (!std::isfinite(alpha) || !std::isfinite(beta)) return -1;
    s->hard_swish = true;
    s->hs_alpha = alpha, s->hs_beta = beta;
  }
  s->hs_min = m.act_min, s->hs_max = m.act_max;
  take(hi);
  take(mi);
  // The gate's result no longer exists separately, so it is marked as done here; the product is
  // left to the caller, which defines the output for it.
  done_[hi] = true;
  return mi;
}

bool Lowering::f32_conv(const ir::Node& n) {
  ConvParams p;
  return conv_params(n, &p) && f32_conv_from(n, p);
}

}  // namespace internal
}  // namespace zdl

namespace zdl {
namespace internal {

// Lowers a transposed convolution through XNNPACK. Its weights are laid out as [C, M / group, kh,
// kw], so the first dimension must match the input's channels, and the output count is derived
// from the second.
bool Lowering::f32_conv_transpose(const ir::Node& n) {
  int x, w, b = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  const auto xs = T(x).shape, ws = T(w).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input (2D transposed convolution), got " + dims_text(xs));
  if (!T(w).is_const) return node_fail(n, "needs constant weights");
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  const int64_t group = attr_int(n, "group", 1);
  if (ws.size() != 4 || group < 1 || ws[0] != xs[1] || xs[1] % group)
    return node_fail(n, "has weights " + dims_text(ws) + " that do not fit input " + dims_text(xs));
  // With 32 input channels, group = 2 and weights [32, 8, 4, 4], gic is 16, goc is 8 and M is 16.
  const int64_t gic = xs[1] / group, goc = ws[1], M = goc * group, kh = ws[2], kw = ws[3];
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != M)
    return node_fail(n, "has a bias that is not one per output channel");
  DeconvGeometry g;
  std::string why;
  if (!deconv_geometry(n, xs[2], xs[3], kh, kw, &g, &why)) return node_fail(n, why);
  // Weights [in, out / group, kh, kw] -> [group, out / group, kh, kw, in / group].
  const std::vector<float>& wd = T(w).data;
  std::vector<float> kernel(wd.size());
  // Inside these loops `g` is the group index and hides the geometry of the same name. With one
  // group, gic = goc = 2 and a 1x1 window, o = 1 and i = 0 move the weight at index 1 to index 2.
  for (int64_t g = 0; g < group; ++g)
    for (int64_t o = 0; o < goc; ++o)
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t xx = 0; xx < kw; ++xx)
          for (int64_t i = 0; i < gic; ++i)
            kernel[((((g * goc + o) * kh + y) * kw + xx) * gic) + i] =
                wd[(((g * gic + i) * goc + o) * kh + y) * kw + xx];
  std::vector<float> bias = b >= 0 ? T(b).data : std::vector<float>(M, 0.0f);
  x = as_nhwc(x);
  Value out;
  out.shape = {xs[0], M, g.oh, g.ow};
  out.layout = Layout::NHWC;
  const Activation act = activation_of(n);
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st =
      xnn_create_deconvolution2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, kh, kw, g.sh, g.sw, g.dh, g.dw, group, gic, goc,
                                          xs[1], M, kernel.data(), bias.data(), act.min, act.max, 0, &op);
  // These sizes are copied into locals because the setup step captures them by value and runs
  // after this function has returned.
  const size_t nb = xs[0], ih = xs[2], iw = xs[3];
  const uint32_t ah = g.ah, aw = g.aw;
  if (!add_op(n, st, op, "deconvolution2d_nhwc_f32", [net = net_.get(), op, nb, ih, iw, ah, aw, is, os] {
        return xnn_setup_deconvolution2d_nhwc_f32(op, nb, ih, iw, ah, aw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
