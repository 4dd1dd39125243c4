// Projective warp of one 8-bit plane.
//
// Every output pixel (x, y) reads the input at the position the 3 x 3 matrix M (row-major) gives
// for the homogeneous point (x, y, 1):
//   X = M0 x + M1 y + M2,  Y = M3 x + M4 y + M5,  W = M6 x + M7 y + M8,  position (X / W, Y / W),
// pixel coordinates naming pixel centres. The value there is sampled bilinearly from the four
// neighbouring pixels, each neighbour clamped to the plane's edges (so positions outside the plane
// repeat its border), and the result is rounded to the nearest byte, halves up. A point at
// infinity (W = 0) reads the pixel at (0, 0).
//
// Planes are tightly packed bytes: a plane of `rows` x `cols` starts at byte `offset` of its buffer
// with rows `step` bytes apart. The host passes the plane's width as both `step` and `cols`.

__kernel void warpPerspective(__global const uchar* src, int src_step, int src_offset, int src_rows, int src_cols,
                              __global uchar* dst, int dst_step, int dst_offset, int dst_rows, int dst_cols,
                              __global const float* M) {
  const int dx = get_global_id(0);
  const int dy = get_global_id(1);
  if (dx >= dst_cols || dy >= dst_rows) return;

  const float X0 = M[0] * dx + M[1] * dy + M[2];
  const float Y0 = M[3] * dx + M[4] * dy + M[5];
  float W = M[6] * dx + M[7] * dy + M[8];
  W = W != 0.0f ? 1.0f / W : 0.0f;

  // Beyond one pixel outside, every neighbour clamps to the border anyway: bounding the position
  // first keeps the integer conversions in range (fmax sends NaN to a border as well), and makes
  // the truncation of sx + 1 its floor plus one, which is cheaper than floor on some devices.
  const float sx = fmin(fmax(X0 * W, -1.0f), (float)src_cols);
  const float sy = fmin(fmax(Y0 * W, -1.0f), (float)src_rows);
  const float fx0 = (float)((int)(sx + 1.0f) - 1);
  const float fy0 = (float)((int)(sy + 1.0f) - 1);
  const float ax = sx - fx0;
  const float ay = sy - fy0;

  const int x0 = clamp((int)fx0, 0, src_cols - 1);
  const int x1 = clamp((int)fx0 + 1, 0, src_cols - 1);
  const int y0 = clamp((int)fy0, 0, src_rows - 1);
  const int y1 = clamp((int)fy0 + 1, 0, src_rows - 1);

  __global const uchar* row0 = src + src_offset + y0 * src_step;
  __global const uchar* row1 = src + src_offset + y1 * src_step;
  const float top = mix((float)row0[x0], (float)row0[x1], ax);
  const float bottom = mix((float)row1[x0], (float)row1[x1], ax);
  const float v = mix(top, bottom, ay);

  // v lies within [0, 255]: the blend never leaves the range of its neighbours.
  dst[dst_offset + dy * dst_step + dx] = (uchar)(v + 0.5f);
}
