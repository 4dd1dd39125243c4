// The GPU engine's kernels. Every tensor is a half-float RGBA image: texel (s * W + w, n * H + h)
// holds channels 4s .. 4s + 3 of pixel (h, w) of batch n; channels past the tensor's own are 0.
// Arithmetic is in float. Constants arrive as float4 buffers named weights and biases.

__constant sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

// Lanes of slice s past channel count C set to 0.
inline float4 mask_lanes(float4 v, int s, int C) {
  const int rest = C - 4 * s;
  return (float4)(v.x, rest > 1 ? v.y : 0.0f, rest > 2 ? v.z : 0.0f, rest > 3 ? v.w : 0.0f);
}

inline float lane(float4 v, int j) { return j == 0 ? v.x : j == 1 ? v.y : j == 2 ? v.z : v.w; }

// The edge conversions write and read the buffer under their image as rows of `P` texels of four
// halves (see TEXEL below); items past `rows` rows or the image's texels per row do nothing.
#define EDGE_ITEM                                                  \
  const int x = get_global_id(0), y = get_global_id(1);            \
  if (x >= (C + 3) / 4 * W || y >= rows) return;                   \
  const int s = x / W, w = x - s * W, n = y / H, h = y - n * H;    \
  const size_t plane = (size_t)H * W;                              \
  const size_t base = ((size_t)(n * C + 4 * s) * H + h) * W + w;   \
  const int rest = C - 4 * s

// The network input (dense NCHW floats) into its image, channels padded with zeros.
kernel void zero_pad_image_float(global const float* input, global half* out, int C, int H, int W, int P, int rows) {
  EDGE_ITEM;
  float4 v = (float4)(input[base], 0.0f, 0.0f, 0.0f);
  if (rest > 1) v.y = input[base + plane];
  if (rest > 2) v.z = input[base + 2 * plane];
  if (rest > 3) v.w = input[base + 3 * plane];
  vstore_half4(v, (size_t)y * P + x, out);
}

// A network output image into dense NCHW floats.
kernel void image2d_to_buffer_float(global const half* in, global float* output, int C, int H, int W, int P,
                                    int rows) {
  EDGE_ITEM;
  const float4 v = vload_half4((size_t)y * P + x, in);
  output[base] = v.x;
  if (rest > 1) output[base + plane] = v.y;
  if (rest > 2) output[base + 2 * plane] = v.z;
  if (rest > 3) output[base + 3 * plane] = v.w;
}

// Accumulates input texel V against the 4 x 4 weights of one output slice at P.
#define MAC(ACC, V, P) ACC += (V).x * (P)[0] + (V).y * (P)[1] + (V).z * (P)[2] + (V).w * (P)[3]

// The convolutions and pooling read and write their images through the buffers under them, as
// rows of `P` texels of four halves: a texel is one vector load and conversion, with no sampler.
#define TEXEL(B, P, X, Y) vload_half4((size_t)(Y) * (P) + (X), B)
#define STORE(V, B, P, X, Y) vstore_half4(V, (size_t)(Y) * (P) + (X), B)
#define CLAMP(V) fmin(fmax(V, lo), hi)

// The dense convolutions compute four pixels along a row by sixteen output channels (four
// output slices) per work item: each weight load serves four pixels. weights: [slice group]
// [ky][kx][input channel] float16 of the group's sixteen output channels.
// Accumulates the four input channels of texel V into sixteen output channels.
#define MAC16(ACC, V, P) ACC += (V).x * (P)[0] + (V).y * (P)[1] + (V).z * (P)[2] + (V).w * (P)[3]

// Four pixels at x0 .. x0 + 3 of row y, output slices from so on: those inside the output.
inline void store16(float16 v, global half* out, int OP, int W, int SO, int so, int x, int y, float lo, float hi) {
  if (x >= W) return;
  v = fmin(fmax(v, lo), hi);
  STORE(v.lo.lo, out, OP, so * W + x, y);
  if (so + 1 < SO) STORE(v.lo.hi, out, OP, (so + 1) * W + x, y);
  if (so + 2 < SO) STORE(v.hi.lo, out, OP, (so + 2) * W + x, y);
  if (so + 3 < SO) STORE(v.hi.hi, out, OP, (so + 3) * W + x, y);
}

// 1 x 1 convolution, stride 1, no padding.
kernel void conv2d_1x1(global const half* in, int IP, global const float16* weights, global const float16* biases,
                       global half* out, int OP, int W, int H, int SI, int SO, int G, float lo, float hi) {
  const int x0 = get_global_id(0) * 4, y = get_global_id(1), g = get_global_id(2);
  if (x0 >= W || y >= H || g >= G) return;
  // Pixels past the row's end repeat its last one (computed, never stored).
  const int x1 = min(x0 + 1, W - 1), x2 = min(x0 + 2, W - 1), x3 = min(x0 + 3, W - 1);
  float16 a0 = biases[g], a1 = a0, a2 = a0, a3 = a0;
  global const float16* w = weights + (size_t)g * SI * 4;
  global const half* row = in + (size_t)y * IP * 4;
  for (int si = 0; si < SI; si++, w += 4, row += 4 * W) {
    const float4 u0 = vload_half4(x0, row), u1 = vload_half4(x1, row);
    const float4 u2 = vload_half4(x2, row), u3 = vload_half4(x3, row);
    MAC16(a0, u0, w); MAC16(a1, u1, w); MAC16(a2, u2, w); MAC16(a3, u3, w);
  }
  const int so = g * 4;
  store16(a0, out, OP, W, SO, so, x0, y, lo, hi);
  store16(a1, out, OP, W, SO, so, x0 + 1, y, lo, hi);
  store16(a2, out, OP, W, SO, so, x0 + 2, y, lo, hi);
  store16(a3, out, OP, W, SO, so, x0 + 3, y, lo, hi);
}

// Texel (x, y) of a padded input: 0 outside it.
inline float4 texel_or_zero(global const half* in, int IP, int x, int W, int y, int s) {
  return x >= 0 && x < W ? TEXEL(in, IP, s * W + x, y) : (float4)(0.0f);
}

// General convolution (strides, dilations, padding; grouped ones over block-diagonal weights).
kernel void conv2d(global const half* in, int IP, global const float16* weights, global const float16* biases,
                   global half* out, int OP, int IH, int IW, int SI, int OH, int OW, int SO, int KH, int KW, int SH,
                   int SW, int DH, int DW, int PT, int PL, int rows, int G, float lo, float hi) {
  const int ox = get_global_id(0) * 4, y = get_global_id(1), g = get_global_id(2);
  if (ox >= OW || y >= rows || g >= G) return;
  const int n = y / OH, oy = y - n * OH;
  float16 a0 = biases[g], a1 = a0, a2 = a0, a3 = a0;
  global const float16* w = weights + (size_t)g * KH * KW * SI * 4;
  const int ix0 = ox * SW - PL;
  for (int ky = 0; ky < KH; ky++) {
    const int iy = oy * SH - PT + ky * DH;
    if (iy < 0 || iy >= IH) {
      w += KW * SI * 4;
      continue;
    }
    const int r = n * IH + iy;
    for (int kx = 0; kx < KW; kx++) {
      const int ix = ix0 + kx * DW;
      for (int si = 0; si < SI; si++, w += 4) {
        const float4 u0 = texel_or_zero(in, IP, ix, IW, r, si);
        const float4 u1 = texel_or_zero(in, IP, ix + SW, IW, r, si);
        const float4 u2 = texel_or_zero(in, IP, ix + 2 * SW, IW, r, si);
        const float4 u3 = texel_or_zero(in, IP, ix + 3 * SW, IW, r, si);
        MAC16(a0, u0, w); MAC16(a1, u1, w); MAC16(a2, u2, w); MAC16(a3, u3, w);
      }
    }
  }
  const int so = g * 4;
  store16(a0, out, OP, OW, SO, so, ox, y, lo, hi);
  store16(a1, out, OP, OW, SO, so, ox + 1, y, lo, hi);
  store16(a2, out, OP, OW, SO, so, ox + 2, y, lo, hi);
  store16(a3, out, OP, OW, SO, so, ox + 3, y, lo, hi);
}

// Texel (x, y) of input row `r` of a padded input of IH x IW pixels: 0 outside it.
inline float4 tap(global const half* in, int IP, int s, int x, int y, int r, int IW, int IH) {
  return x >= 0 && x < IW && y >= 0 && y < IH ? TEXEL(in, IP, s * IW + x, r + y) : (float4)(0.0f);
}

// The same for outputs whose rows do not split into fours (the narrow deep layers of a
// network): the four pixels are consecutive in the output's row-major order and may span rows,
// so every item is full, at the cost of a window corner per pixel.
kernel void conv2d_narrow(global const half* in, int IP, global const float16* weights, global const float16* biases,
                   global half* out, int OP, int IH, int IW, int SI, int OH, int OW, int SO, int KH, int KW, int SH,
                   int SW, int DH, int DW, int PT, int PL, int pixels, int G, float lo, float hi) {
  const int p0 = get_global_id(0) * 4, g = get_global_id(1);
  if (p0 >= pixels || g >= G) return;
  // Each pixel's output row and column, the input row of its batch, and its window's corner;
  // pixels past the last one repeat it (computed, never stored).
  int4 oy, ox;
  for (int j = 0; j < 4; j++) {
    const int p = min(p0 + j, pixels - 1), y = p / OW;
    if (j == 0) { oy.s0 = y; ox.s0 = p - y * OW; }
    if (j == 1) { oy.s1 = y; ox.s1 = p - y * OW; }
    if (j == 2) { oy.s2 = y; ox.s2 = p - y * OW; }
    if (j == 3) { oy.s3 = y; ox.s3 = p - y * OW; }
  }
  const int4 n = oy / OH, r = n * IH, iy0 = (oy - n * OH) * SH - PT, ix0 = ox * SW - PL;
  float16 a0 = biases[g], a1 = a0, a2 = a0, a3 = a0;
  global const float16* w = weights + (size_t)g * KH * KW * SI * 4;
  for (int ky = 0; ky < KH; ky++) {
    const int4 iy = iy0 + ky * DH;
    for (int kx = 0; kx < KW; kx++) {
      const int4 ix = ix0 + kx * DW;
      for (int si = 0; si < SI; si++, w += 4) {
        const float4 u0 = tap(in, IP, si, ix.s0, iy.s0, r.s0, IW, IH);
        const float4 u1 = tap(in, IP, si, ix.s1, iy.s1, r.s1, IW, IH);
        const float4 u2 = tap(in, IP, si, ix.s2, iy.s2, r.s2, IW, IH);
        const float4 u3 = tap(in, IP, si, ix.s3, iy.s3, r.s3, IW, IH);
        MAC16(a0, u0, w); MAC16(a1, u1, w); MAC16(a2, u2, w); MAC16(a3, u3, w);
      }
    }
  }
  const int so = g * 4;
  store16(a0, out, OP, OW, SO, so, ox.s0, oy.s0, lo, hi);
  if (p0 + 1 < pixels) store16(a1, out, OP, OW, SO, so, ox.s1, oy.s1, lo, hi);
  if (p0 + 2 < pixels) store16(a2, out, OP, OW, SO, so, ox.s2, oy.s2, lo, hi);
  if (p0 + 3 < pixels) store16(a3, out, OP, OW, SO, so, ox.s3, oy.s3, lo, hi);
}

// Depthwise convolution: each channel with its own filter; four pixels along a row by one slice
// per item, so each filter tap is loaded once for four pixels. weights: [slice][ky][kx] float4
// of lanes.
kernel void conv2d_depthwise(global const half* in, int IP, global const float4* weights, global const float4* biases,
                             global half* out, int OP, int IH, int IW, int OH, int OW, int KH, int KW, int SH, int SW,
                             int DH, int DW, int PT, int PL, int rows, int S, float lo, float hi) {
  const int ox = get_global_id(0) * 4, y = get_global_id(1), s = get_global_id(2);
  if (ox >= OW || y >= rows || s >= S) return;
  const int n = y / OH, oy = y - n * OH;
  float4 a0 = biases[s], a1 = a0, a2 = a0, a3 = a0;
  global const float4* w = weights + (size_t)s * KH * KW;
  const int ix0 = ox * SW - PL;
  for (int ky = 0; ky < KH; ky++, w += KW) {
    const int iy = oy * SH - PT + ky * DH;
    if (iy < 0 || iy >= IH) continue;
    const int r = n * IH + iy;
    for (int kx = 0; kx < KW; kx++) {
      const float4 k = w[kx];
      const int ix = ix0 + kx * DW;
      a0 += texel_or_zero(in, IP, ix, IW, r, s) * k;
      a1 += texel_or_zero(in, IP, ix + SW, IW, r, s) * k;
      a2 += texel_or_zero(in, IP, ix + 2 * SW, IW, r, s) * k;
      a3 += texel_or_zero(in, IP, ix + 3 * SW, IW, r, s) * k;
    }
  }
  STORE(CLAMP(a0), out, OP, s * OW + ox, y);
  if (ox + 1 < OW) STORE(CLAMP(a1), out, OP, s * OW + ox + 1, y);
  if (ox + 2 < OW) STORE(CLAMP(a2), out, OP, s * OW + ox + 2, y);
  if (ox + 3 < OW) STORE(CLAMP(a3), out, OP, s * OW + ox + 3, y);
}

// Fully connected: one row by one output slice per item. weights: [input slice][output slice]
// [4 input lanes] float4 of output lanes, so that neighbouring items read neighbouring weights.
kernel void fully_connected(global const half* in, int IP, global const float4* weights, global const float4* biases,
                            global half* out, int OP, int SK, int SN, int rows, int N, float lo, float hi) {
  const int so = get_global_id(0), row = get_global_id(1);
  if (so >= SN || row >= rows) return;
  float4 acc = biases[so];
  global const float4* w = weights + (size_t)so * 4;
  for (int si = 0; si < SK; si++, w += 4 * SN) {
    const float4 v = TEXEL(in, IP, si, row);
    MAC(acc, v, w);
  }
  STORE(mask_lanes(CLAMP(acc), so, N), out, OP, so, row);
}

// Max or average pooling over a window; one pixel by one slice per item. `mode`: 0 max, 1 average
// over the cells inside the input, 2 average counting padding cells (up to PB/PR past the input).
kernel void pool2d(global const half* in, int IP, global half* out, int OP, int IH, int IW, int OH, int OW, int KH,
                   int KW, int SH, int SW, int DH, int DW, int PT, int PL, int PB, int PR, int mode, int rows, int S,
                   float lo, float hi) {
  const int ox = get_global_id(0), y = get_global_id(1), s = get_global_id(2);
  if (ox >= OW || y >= rows || s >= S) return;
  const int n = y / OH, oy = y - n * OH;
  float4 acc = mode == 0 ? (float4)(-INFINITY) : (float4)(0.0f);
  int count = 0;
  for (int ky = 0; ky < KH; ky++) {
    const int iy = oy * SH - PT + ky * DH;
    for (int kx = 0; kx < KW; kx++) {
      const int ix = ox * SW - PL + kx * DW;
      const bool inside = iy >= 0 && iy < IH && ix >= 0 && ix < IW;
      if (mode == 2 && iy < IH + PB && ix < IW + PR) count++;
      if (!inside) continue;
      const float4 v = TEXEL(in, IP, s * IW + ix, n * IH + iy);
      if (mode == 0) {
        acc = fmax(acc, v);
      } else {
        acc += v;
        if (mode == 1) count++;
      }
    }
  }
  if (mode != 0) acc = count > 0 ? acc / (float)count : (float4)(0.0f);
  STORE(CLAMP(acc), out, OP, s * OW + ox, y);
}

// Average over all pixels; one slice of one batch per item. The result is [N, C, 1, 1].
kernel void global_average_pool(global const half* in, int IP, global half* out, int OP, int H, int W, float lo,
                                float hi) {
  const int s = get_global_id(0), n = get_global_id(1);
  float4 acc = (float4)(0.0f);
  for (int h = 0; h < H; h++) {
    float4 row = (float4)(0.0f);
    for (int w = 0; w < W; w++) row += TEXEL(in, IP, s * W + w, n * H + h);
    acc += row;
  }
  STORE(CLAMP(acc / (float)(H * W)), out, OP, s, n);
}

// One operand of an element-wise operator at output position (n, s, h, w), broadcast along its
// dimensions of size 1, from the buffer under its image (rows of P texels). `dims`: its N, C, H, W.
inline float4 operand(global const half* img, int P, int4 dims, int n, int s, int h, int w) {
  const int nn = dims.x == 1 ? 0 : n, hh = dims.z == 1 ? 0 : h, ww = dims.w == 1 ? 0 : w;
  if (dims.y == 1) return (float4)(vload_half(((size_t)(nn * dims.z + hh) * P + ww) * 4, img));
  return TEXEL(img, P, s * dims.w + ww, nn * dims.z + hh);
}

// The texel (x, y) of an element-wise kernel's output of `od` (N, C, H, W); items past it return.
#define OUTPUT_TEXEL(od)                                                         \
  const int x = get_global_id(0), y = get_global_id(1);                          \
  if (x >= (od.y + 3) / 4 * od.w || y >= od.x * od.z) return;                   \
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z

inline float4 constant_operand(global const float4* c, int4 dims, int n, int s, int h, int w) {
  const int nn = dims.x == 1 ? 0 : n, hh = dims.z == 1 ? 0 : h, ww = dims.w == 1 ? 0 : w;
  const int slices = (dims.y + 3) / 4;
  if (dims.y == 1) return (float4)(c[(nn * dims.z + hh) * dims.w + ww].x);
  return c[(nn * dims.z + hh) * (dims.w * slices) + s * dims.w + ww];
}

// op: 0 add, 1 multiply, 2 subtract, 3 divide, 4 a where a >= 0 else a * b (PRelu); the
// comparisons, 1 where true and 0 where not: 5 equal, 6 less, 7 greater, 8 less or equal,
// 9 greater or equal.
inline float4 binary_op(float4 a, float4 b, int op) {
  return op == 0   ? a + b
         : op == 1 ? a * b
         : op == 2 ? a - b
         : op == 3 ? a / b
         : op == 4 ? select(a * b, a, isgreaterequal(a, (float4)(0.0f)))
         : op == 5 ? -convert_float4(isequal(a, b))
         : op == 6 ? -convert_float4(isless(a, b))
         : op == 7 ? -convert_float4(isgreater(a, b))
         : op == 8 ? -convert_float4(islessequal(a, b))
                   : -convert_float4(isgreaterequal(a, b));
}

// a (op) b over an output of `od` (N, C, H, W).
kernel void eltwise(global const half* a, int AP, global const half* b, int BP, global half* out, int OP, int4 ad,
                    int4 bd, int4 od, int op, float lo, float hi) {
  OUTPUT_TEXEL(od);
  const float4 r = binary_op(operand(a, AP, ad, n, s, h, w), operand(b, BP, bd, n, s, h, w), op);
  STORE(mask_lanes(CLAMP(r), s, od.y), out, OP, x, y);
}

// a (op) constant, or constant (op) a when `swap`.
kernel void eltwise_const(global const half* a, int AP, global const float4* weights, global half* out, int OP,
                          int4 ad, int4 wd, int4 od, int op, int swap, float lo, float hi) {
  OUTPUT_TEXEL(od);
  const float4 u = operand(a, AP, ad, n, s, h, w), c = constant_operand(weights, wd, n, s, h, w);
  const float4 r = swap ? binary_op(c, u, op) : binary_op(u, c, op);
  STORE(mask_lanes(CLAMP(r), s, od.y), out, OP, x, y);
}

// op: 0 clamp to [p0, p1], 1 leaky (slope p0), 2 sigmoid, 3 tanh, 4 hard sigmoid (alpha p0, beta p1), 5 hard swish,
// 6 sqrt, 7 reciprocal, 8 erf, 9 exp, 10 negation, 11 absolute value, 12 power p0, 13 square.
kernel void unary(global const half* in, int IP, global half* out, int OP, int W, int C, int rows, int op, float p0,
                  float p1) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= (C + 3) / 4 * W || y >= rows) return;
  const float4 v = TEXEL(in, IP, x, y);
  float4 r;
  switch (op) {
    case 0: r = fmin(fmax(v, p0), p1); break;
    case 1: r = select(v * p0, v, v >= 0.0f); break;
    case 2: r = 1.0f / (1.0f + exp(-v)); break;
    case 3: r = tanh(v); break;
    case 4: r = clamp(v * p0 + p1, 0.0f, 1.0f); break;
    case 5: r = v * clamp(v / 6.0f + 0.5f, 0.0f, 1.0f); break;
    case 6: r = sqrt(v); break;
    case 7: r = 1.0f / v; break;
    case 8: r = erf(v); break;
    case 9: r = exp(v); break;
    case 10: r = -v; break;
    case 11: r = fabs(v); break;
    case 12: r = pow(v, (float4)(p0)); break;
    default: r = v * v; break;
  }
  STORE(mask_lanes(r, x / W, C), out, OP, x, y);
}

// Element (n, c, h, w) of an image of dims d.
inline float element(read_only image2d_t img, int4 d, int n, int c, int h, int w) {
  return lane(read_imagef(img, smp, (int2)((c >> 2) * d.w + w, n * d.z + h)), c & 3);
}

// The same from the buffer under the image, rows of P texels.
inline float buffer_element(global const half* b, int P, int4 d, int n, int c, int h, int w) {
  return vload_half((((size_t)(n * d.z + h) * P + (c >> 2) * d.w + w) << 2) + (c & 3), b);
}

// The same elements in row-major order under new dims (Flatten, Reshape).
kernel void reshape(read_only image2d_t in, write_only image2d_t out, int4 id, int4 od) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    int flat = ((n * od.y + 4 * s + j) * od.z + h) * od.w + w;
    const int iw = flat % id.w;
    flat /= id.w;
    const int ih = flat % id.z;
    flat /= id.z;
    const int ic = flat % id.y;
    r[j] = element(in, id, flat / id.y, ic, ih, iw);
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// The part of a concat (0 to 3) that holds output position *p, with *p moved to the part's own
// position and *d set to the part's dims; `ends` as for concat.
inline int concat_part(int4 od, int axis, int4 ends, int4* p, int4* d) {
  const int a = axis == 0 ? p->x : axis == 1 ? p->y : axis == 2 ? p->z : p->w;
  const int i = a < ends.x ? 0 : a < ends.y ? 1 : a < ends.z ? 2 : 3;
  const int start = i == 0 ? 0 : i == 1 ? ends.x : i == 2 ? ends.y : ends.z;
  const int size = (i == 0 ? ends.x : i == 1 ? ends.y : i == 2 ? ends.z : ends.w) - start;
  *d = od;
  if (axis == 0) { d->x = size; p->x -= start; }
  if (axis == 1) { d->y = size; p->y -= start; }
  if (axis == 2) { d->z = size; p->z -= start; }
  if (axis == 3) { d->w = size; p->w -= start; }
  return i;
}

#define CONCAT_PART(i) (i == 0 ? in0 : i == 1 ? in1 : i == 2 ? in2 : in3)
#define CONCAT_PITCH(i) (i == 0 ? pitches.x : i == 1 ? pitches.y : i == 2 ? pitches.z : pitches.w)

// Up to four inputs joined along `axis` (0 N, 1 C, 2 H, 3 W); `ends`: where each input ends
// along it (unused inputs end where the last one does). Where the parts meet at texel bounds
// (any axis but the channels, or channel counts in fours) an item copies one texel; otherwise
// its four channels one by one.
kernel void concat(global const half* in0, global const half* in1, global const half* in2, global const half* in3,
                   int4 pitches, global half* out, int OP, int4 od, int axis, int4 ends) {
  OUTPUT_TEXEL(od);
  int4 d;
  if (axis != 1 || ((ends.x | ends.y | ends.z) & 3) == 0) {
    int4 p = (int4)(n, 4 * s, h, w);
    const int i = concat_part(od, axis, ends, &p, &d);
    const float4 v = TEXEL(CONCAT_PART(i), CONCAT_PITCH(i), (p.y >> 2) * d.w + p.w, p.x * d.z + p.z);
    STORE(mask_lanes(v, s, od.y), out, OP, x, y);
    return;
  }
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    int4 p = (int4)(n, 4 * s + j, h, w);
    const int i = concat_part(od, axis, ends, &p, &d);
    r[j] = buffer_element(CONCAT_PART(i), CONCAT_PITCH(i), d, p.x, p.y, p.z, p.w);
  }
  STORE(((float4)(r[0], r[1], r[2], r[3])), out, OP, x, y);
}

// Softmax over the channels of each pixel; one pixel per item.
kernel void softmax_channels(read_only image2d_t in, write_only image2d_t out, int C, int H, int W) {
  const int w = get_global_id(0), y = get_global_id(1);
  const int S = (C + 3) / 4;
  float m = -INFINITY;
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    for (int j = 0; j < 4 && 4 * s + j < C; j++) m = fmax(m, lane(v, j));
  }
  float sum = 0.0f;
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    for (int j = 0; j < 4 && 4 * s + j < C; j++) sum += exp(lane(v, j) - m);
  }
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    write_imagef(out, (int2)(s * W + w, y), mask_lanes(exp(v - m) / sum, s, C));
  }
}

// Layer normalisation of every row of C channels (the image [rows, C, 1, W] of the rows): less the
// row's mean, over the square root of its variance plus eps. Scale and bias follow as
// element-wise operators.
kernel void layer_norm_channels(read_only image2d_t in, write_only image2d_t out, int C, int H, int W, float eps) {
  const int w = get_global_id(0), y = get_global_id(1);
  const int S = (C + 3) / 4;
  float sum = 0.0f;
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    for (int j = 0; j < 4 && 4 * s + j < C; j++) sum += lane(v, j);
  }
  const float mean = sum / C;
  float sq = 0.0f;
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    for (int j = 0; j < 4 && 4 * s + j < C; j++) sq += (lane(v, j) - mean) * (lane(v, j) - mean);
  }
  const float inv = rsqrt(sq / C + eps);
  for (int s = 0; s < S; s++) {
    const float4 v = read_imagef(in, smp, (int2)(s * W + w, y));
    write_imagef(out, (int2)(s * W + w, y), mask_lanes((v - mean) * inv, s, C));
  }
}

// Constant padding of height and width: `value` outside the input, in the tensor's own channels.
kernel void pad2d(read_only image2d_t in, write_only image2d_t out, int C, int IH, int IW, int OH, int OW, int PT,
                  int PL, float value) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / OW, w = x - s * OW, n = y / OH, h = y - n * OH;
  const int ih = h - PT, iw = w - PL;
  float4 v;
  if (ih >= 0 && ih < IH && iw >= 0 && iw < IW) {
    v = read_imagef(in, smp, (int2)(s * IW + iw, n * IH + ih));
  } else {
    v = mask_lanes((float4)(value), s, C);
  }
  write_imagef(out, (int2)(x, y), v);
}

// QuantizeLinear as float: the integers round(x / scale) + zero_point (halves to even), saturated
// to [lo, hi]; they stay exact in half floats.
kernel void quantize(read_only image2d_t in, write_only image2d_t out, int W, int C, float scale, float zero_point,
                     float lo, float hi) {
  const int x = get_global_id(0), y = get_global_id(1);
  const float4 v = read_imagef(in, smp, (int2)(x, y));
  write_imagef(out, (int2)(x, y), mask_lanes(clamp(rint(v / scale) + zero_point, lo, hi), x / W, C));
}

// DequantizeLinear of such integers: (q - zero_point) * scale.
kernel void dequantize(read_only image2d_t in, write_only image2d_t out, int W, int C, float scale, float zero_point) {
  const int x = get_global_id(0), y = get_global_id(1);
  const float4 q = read_imagef(in, smp, (int2)(x, y));
  write_imagef(out, (int2)(x, y), mask_lanes((q - zero_point) * scale, x / W, C));
}

// Elements moved by an affine map (Transpose, Slice, Split): input coordinate k of output
// element p is off[k] + step[k] * p[src[k]]. With `groups` > 0 it is instead the channel
// shuffle of an [N, groups, C / groups, H, W] value transposed to [N, C / groups, groups, H, W]:
// output channel c reads input channel (c % groups) * (C / groups) + c / groups.
kernel void gather(read_only image2d_t in, write_only image2d_t out, int4 id, int4 od, int4 src, int4 off, int4 step,
                   int groups) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  const int from[4] = {src.x, src.y, src.z, src.w}, first[4] = {off.x, off.y, off.z, off.w};
  const int stride[4] = {step.x, step.y, step.z, step.w};
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    const int p[4] = {n, 4 * s + j, h, w};
    int q[4];
    for (int k = 0; k < 4; k++) q[k] = first[k] + stride[k] * p[from[k]];
    if (groups > 0) q[1] = (p[1] % groups) * (od.y / groups) + p[1] / groups;
    r[j] = element(in, id, q[0], q[1], q[2], q[3]);
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// The mean over the channels of each pixel; one pixel per item. The result is [N, 1, H, W].
kernel void reduce_mean_channels(read_only image2d_t in, write_only image2d_t out, int C, int W) {
  const int w = get_global_id(0), y = get_global_id(1);
  float4 acc = (float4)(0.0f);
  for (int s = 0; s < (C + 3) / 4; s++) acc += read_imagef(in, smp, (int2)(s * W + w, y));
  write_imagef(out, (int2)(w, y), (float4)((acc.x + acc.y + acc.z + acc.w) / (float)C, 0.0f, 0.0f, 0.0f));
}

// Transposed convolution: one pixel by one output slice per item; an output pixel gathers the
// input pixels whose strided window covers it. weights: [output slice][ky][kx][input slice][4
// input lanes] float4 of output lanes.
kernel void conv_transpose2d(read_only image2d_t in, global const float4* weights, global const float4* biases,
                             write_only image2d_t out, int IH, int IW, int SI, int OH, int OW, int KH, int KW, int SH,
                             int SW, int DH, int DW, int PT, int PL, int M, float lo, float hi) {
  const int ox = get_global_id(0), y = get_global_id(1), so = get_global_id(2);
  const int n = y / OH, oy = y - n * OH;
  float4 acc = biases[so];
  for (int ky = 0; ky < KH; ky++) {
    const int ty = oy + PT - ky * DH;
    const int iy = ty / SH;
    if (ty < 0 || ty - iy * SH != 0 || iy >= IH) continue;
    for (int kx = 0; kx < KW; kx++) {
      const int tx = ox + PL - kx * DW;
      const int ix = tx / SW;
      if (tx < 0 || tx - ix * SW != 0 || ix >= IW) continue;
      global const float4* w = weights + ((size_t)(so * KH + ky) * KW + kx) * SI * 4;
      for (int si = 0; si < SI; si++, w += 4) {
        const float4 v = read_imagef(in, smp, (int2)(si * IW + ix, n * IH + iy));
        MAC(acc, v, w);
      }
    }
  }
  write_imagef(out, (int2)(so * OW + ox, y), mask_lanes(fmin(fmax(acc, lo), hi), so, M));
}

// Resize over height and width by index tables made at build. weights: nearest, the input row
// of every output row then the input column of every output column; linear, per output row then
// per output column the lower index, the upper index and the weight of the upper one.
kernel void resize2d(read_only image2d_t in, global const float* weights, write_only image2d_t out, int IH, int IW,
                     int OH, int OW, int linear) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / OW, ox = x - s * OW, n = y / OH, oy = y - n * OH;
  const int row = n * IH, col = s * IW;
  float4 r;
  if (!linear) {
    r = read_imagef(in, smp, (int2)(col + (int)weights[OH + ox], row + (int)weights[oy]));
  } else {
    global const float* ty = weights + 3 * oy;
    global const float* tx = weights + 3 * OH + 3 * ox;
    const int y0 = row + (int)ty[0], y1 = row + (int)ty[1], x0 = col + (int)tx[0], x1 = col + (int)tx[1];
    const float4 a = read_imagef(in, smp, (int2)(x0, y0)), b = read_imagef(in, smp, (int2)(x1, y0));
    const float4 c = read_imagef(in, smp, (int2)(x0, y1)), d = read_imagef(in, smp, (int2)(x1, y1));
    const float4 top = a + (b - a) * tx[2], bot = c + (d - c) * tx[2];
    r = top + (bot - top) * ty[2];
  }
  write_imagef(out, (int2)(x, y), r);
}

// A constant in texel order (texel (x, y) at weights[y * width + x]) into its image.
kernel void weights_to_image(global const float4* weights, write_only image2d_t out) {
  const int x = get_global_id(0), y = get_global_id(1);
  write_imagef(out, (int2)(x, y), weights[(size_t)y * get_global_size(0) + x]);
}

// Coordinate k (0 N, 1 C, 2 H, 3 W) of an int4.
inline int coord(int4 v, int k) { return k == 0 ? v.x : k == 1 ? v.y : k == 2 ? v.z : v.w; }

// Matrix products of `rank` dimensions (2 to 4, numpy broadcasting of the leading ones): axis
// rank - 2 of a and out is the row, axis rank - 1 of b and out the column, K the inner size;
// an operand's axis of size 1 is broadcast. One output texel (four elements along the channel
// axis) per item: an operand whose channel axis is the output's is read a texel at a time, one
// whose channel axis is the inner or a broadcast one an element at a time, the same for all four.
kernel void matmul(read_only image2d_t a, read_only image2d_t b, write_only image2d_t out, int4 ad, int4 bd, int4 od,
                   int rank, int K) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  const int row = rank - 2, col = rank - 1;
  const int p[4] = {n, 4 * s, h, w};
  int qa[4], qb[4];
  for (int k = 0; k < 4; k++) {
    qa[k] = coord(ad, k) == 1 ? 0 : p[k];
    qb[k] = coord(bd, k) == 1 ? 0 : p[k];
  }
  const int a_texel = col != 1 && ad.y != 1, b_texel = row != 1 && bd.y != 1;
  float4 acc = (float4)(0.0f);
  for (int k = 0; k < K; k++) {
    qa[col] = k;
    qb[row] = k;
    const float4 u = a_texel ? read_imagef(a, smp, (int2)(s * ad.w + qa[3], qa[0] * ad.z + qa[2]))
                             : (float4)(element(a, ad, qa[0], qa[1], qa[2], qa[3]));
    const float4 v = b_texel ? read_imagef(b, smp, (int2)(s * bd.w + qb[3], qb[0] * bd.z + qb[2]))
                             : (float4)(element(b, bd, qb[0], qb[1], qb[2], qb[3]));
    acc += u * v;
  }
  write_imagef(out, (int2)(x, y), mask_lanes(acc, s, od.y));
}

// The mean over the axes whose `box` size is more than 1 (the output has size 1 there, the
// input the box's size); one output texel per item.
kernel void reduce_mean(read_only image2d_t in, write_only image2d_t out, int4 id, int4 od, int4 box, float scale) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    const int c = 4 * s + j;
    float acc = 0.0f;
    for (int i0 = 0; i0 < box.x; i0++)
      for (int i1 = 0; i1 < box.y; i1++)
        for (int i2 = 0; i2 < box.z; i2++)
          for (int i3 = 0; i3 < box.w; i3++) acc += element(in, id, n + i0, c + i1, h + i2, w + i3);
    r[j] = acc * scale;
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// Constant padding along any of the four axes: output element p reads input element p - before,
// `value` where that falls outside the input.
kernel void pad_nd(read_only image2d_t in, write_only image2d_t out, int4 id, int4 od, int4 before, float value) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    const int4 q = (int4)(n, 4 * s + j, h, w) - before;
    const int inside = q.x >= 0 && q.x < id.x && q.y >= 0 && q.y < id.y && q.z >= 0 && q.z < id.z && q.w >= 0 &&
                       q.w < id.w;
    r[j] = inside ? element(in, id, q.x, q.y, q.z, q.w) : value;
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// The row-major position of element (n, c, h, w) of an image of dims d.
inline int flat_of(int4 d, int n, int c, int h, int w) { return ((n * d.y + c) * d.z + h) * d.w + w; }

// The element at row-major position f of an image of dims d.
inline float element_at(read_only image2d_t img, int4 d, int f) {
  const int w = f % d.w;
  f /= d.w;
  const int h = f % d.z;
  f /= d.z;
  const int c = f % d.y;
  return element(img, d, f / d.y, c, h, w);
}

// Eight values passed as two int4s.
inline void unpack8(int4 lo, int4 hi, int* v) {
  v[0] = lo.x, v[1] = lo.y, v[2] = lo.z, v[3] = lo.w, v[4] = hi.x, v[5] = hi.y, v[6] = hi.z, v[7] = hi.w;
}

// The position an element of row-major position f of a value of up to 8 dimensions (`dims`,
// leading ones padded with 1) reads: base + the sum of its coordinates times `strides`.
inline int strided_source(int f, const int* dims, const int* strides, int base) {
  for (int k = 7; k >= 0; k--) {
    base += (f % dims[k]) * strides[k];
    f /= dims[k];
  }
  return base;
}

// Elements moved by a strided view of any rank up to 8 (Transpose, Slice and Split of values of
// more than 4 dimensions, broadcasting copies): output element p reads the input's row-major
// element base + sum(p[k] * stride[k]). Both images hold their values' elements in row-major order.
kernel void gather_nd(read_only image2d_t in, write_only image2d_t out, int4 id, int4 od, int4 dims_lo, int4 dims_hi,
                      int4 stride_lo, int4 stride_hi, int base) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  int dims[8], strides[8];
  unpack8(dims_lo, dims_hi, dims);
  unpack8(stride_lo, stride_hi, strides);
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++)
    r[j] = element_at(in, id, strided_source(flat_of(od, n, 4 * s + j, h, w), dims, strides, base));
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// Element-wise a (op) b of any rank up to 8 with numpy broadcasting: an operand's stride is 0
// along the axes it broadcasts.
kernel void eltwise_nd(read_only image2d_t a, read_only image2d_t b, write_only image2d_t out, int4 ad, int4 bd, int4 od,
                       int4 dims_lo, int4 dims_hi, int4 astride_lo, int4 astride_hi, int4 bstride_lo, int4 bstride_hi,
                       int op, float lo, float hi) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  int dims[8], as[8], bs[8];
  unpack8(dims_lo, dims_hi, dims);
  unpack8(astride_lo, astride_hi, as);
  unpack8(bstride_lo, bstride_hi, bs);
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    const int f = flat_of(od, n, 4 * s + j, h, w);
    const float u = element_at(a, ad, strided_source(f, dims, as, 0));
    const float v = element_at(b, bd, strided_source(f, dims, bs, 0));
    r[j] = fmin(fmax(binary_op((float4)(u), (float4)(v), op).x, lo), hi);
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}

// Where: element p of out is b's where a's is not 0, else c's (8-dimensional strided views of
// the three operands, 0 along what each broadcasts).
kernel void where_nd(read_only image2d_t a, read_only image2d_t b, read_only image2d_t c, write_only image2d_t out,
                     int4 ad, int4 bd, int4 cd, int4 od, int4 dims_lo, int4 dims_hi, int4 astride_lo,
                     int4 astride_hi, int4 bstride_lo, int4 bstride_hi, int4 cstride_lo, int4 cstride_hi) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int s = x / od.w, w = x - s * od.w, n = y / od.z, h = y - n * od.z;
  int dims[8], as[8], bs[8], cs[8];
  unpack8(dims_lo, dims_hi, dims);
  unpack8(astride_lo, astride_hi, as);
  unpack8(bstride_lo, bstride_hi, bs);
  unpack8(cstride_lo, cstride_hi, cs);
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && 4 * s + j < od.y; j++) {
    const int f = flat_of(od, n, 4 * s + j, h, w);
    const float pick = element_at(a, ad, strided_source(f, dims, as, 0));
    r[j] = pick != 0.0f ? element_at(b, bd, strided_source(f, dims, bs, 0))
                        : element_at(c, cd, strided_source(f, dims, cs, 0));
  }
  write_imagef(out, (int2)(x, y), (float4)(r[0], r[1], r[2], r[3]));
}
