// Turns a warped YUV 4:2:0 image of TRANSFORMED_WIDTH x TRANSFORMED_HEIGHT (W x H) bytes into the
// network's floats, eight elements per work item.
//
// Values: byte x becomes (x - 128) * 0.0078125, the table the driver-monitoring preparation uses,
// so 0 -> -1.0, 128 -> 0.0, 255 -> 0.9921875 (exact in single precision).
//
// Order, also the driver-monitoring preparation's: the luma as its four 2 x 2 phases, each a
// (W/2) x (H/2) plane in row-major order,
//   phase 0: even rows, even columns    phase 1: odd rows, even columns
//   phase 2: even rows, odd columns     phase 3: odd rows, odd columns
// then the U plane, then the V plane, (W/2) x (H/2) each. One frame is W*H + 2*(W/2)*(H/2) floats.

#if (TRANSFORMED_WIDTH % 8) != 0 || (TRANSFORMED_HEIGHT % 2) != 0 || \
    ((TRANSFORMED_WIDTH / 2) * (TRANSFORMED_HEIGHT / 2)) % 8 != 0
#error "the image must be a multiple of 8 pixels wide, of even height, and its chroma planes a multiple of 8 bytes"
#endif

#define UV_SIZE ((TRANSFORMED_WIDTH / 2) * (TRANSFORMED_HEIGHT / 2))

inline float8 to_floats(uchar8 v) {
  return convert_float8(v) * 0.0078125f - 1.0f;
}

// One work item per 8 bytes of a luma row: their even columns go to phase 0 (even rows) or 1
// (odd rows), their odd columns to phase 2 or 3, four consecutive elements each.
__kernel void loadys(__global const uchar* Y, __global float* out, int out_offset) {
  const int gid = get_global_id(0);
  const int row = gid / (TRANSFORMED_WIDTH / 8);
  const int group = gid % (TRANSFORMED_WIDTH / 8);
  const float8 f = to_floats(vload8(0, Y + row * TRANSFORMED_WIDTH + group * 8));
  const int odd_row = row & 1;
  __global float* even_cols = out + out_offset + odd_row * UV_SIZE + (row / 2) * (TRANSFORMED_WIDTH / 2) + group * 4;
  vstore4(f.even, 0, even_cols);
  vstore4(f.odd, 0, even_cols + 2 * UV_SIZE);
}

// One chroma plane, row-major, eight bytes per work item.
__kernel void loaduv(__global const uchar* in, __global float* out, int out_offset) {
  const int gid = get_global_id(0);
  vstore8(to_floats(vload8(gid, in)), gid, out + out_offset);
}

// Moves the newer of the two frames, floats [N, 2N), to the front, [0, N).
__kernel void copy(__global float* inout, int in_offset) {
  const int gid = get_global_id(0);
  vstore8(vload8(gid, inout + in_offset), gid, inout);
}
