// The GPU frame preparation on the machine's OpenCL device, against the CPU reference of
// frameprep_reference.h: the warp, the conversion into floats, and ModelFrame's two-frame input.
// The tests run in the folder whose transforms/ holds the kernel files; what ends the process
// runs in transforms_helper, in a folder of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clutil.h"
#include "common/mat.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/opencl.h"
#include "common/tests/support/param_name.h"
#include "common/util.h"
#include "inferd/models/commonmodel.h"
#include "inferd/tests/frameprep_reference.h"
#include "inferd/transforms/loadyuv.h"
#include "inferd/transforms/transform.h"

namespace {

using frameprep_reference::I420;
using frameprep_reference::random_frame;

// Both sides are even, as I420 needs: each chroma plane is 964 x 604, and a whole frame takes 1928
// * 1208 * 3 / 2 = 3493536 bytes.
constexpr int kFrameW = 1928, kFrameH = 1208;
constexpr int kModelW = ModelFrame::MODEL_WIDTH, kModelH = ModelFrame::MODEL_HEIGHT;
// Floats in one prepared frame, all three planes together: 512 * 256 for Y and 256 * 128 each for
// U and V make 196608. The network input holds two such frames, hence the many uses of 2 * kN
// below.
constexpr size_t kN = ModelFrame::MODEL_FRAME_SIZE;

// One step of the byte rounding, as a float of the network input.
constexpr float kOneStep = 1.0f / 128;

// Takes the nine elements row by row. Fewer values leave the rest zero; more than nine would write
// past m.v.
mat3 Mat(std::initializer_list<float> v) {
  mat3 m = {};
  std::copy(v.begin(), v.end(), m.v);
  return m;
}

// The reference works in double. Widening a float is exact, so both sides start from the same
// matrix and differ only in their own arithmetic.
std::vector<double> ToDouble(const mat3& m) {
  return std::vector<double>(m.v, m.v + 9);
}

// The largest difference of two byte planes, where it is, and how many bytes differ by one step.
// One step is rounding: single against double precision can put a value on the other side of a
// half. It stays rare; a rounding rule of its own (truncation, say) would make it common.
struct ByteDiff {
  // With equal planes all three fields stay 0, so `at` is still a valid index for a failure
  // message as long as the plane is not empty.
  int worst = 0;
  size_t at = 0;
  size_t one_step = 0;
};
ByteDiff Compare(const uint8_t* a, const uint8_t* b, size_t n) {
  ByteDiff d;
  for (size_t i = 0; i < n; i++) {
    // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and not 254.
    const int diff = std::abs(a[i] - b[i]);
    if (diff == 1) d.one_step++;
    // The strict comparison keeps the first position of the largest difference.
    if (diff > d.worst) {
      d.worst = diff;
      d.at = i;
    }
  }
  return d;
}

// Writes *at only when some elements differ, so the caller has to initialise it.
float MaxFloatDiff(const float* a, const float* b, size_t n, size_t* at) {
  float worst = 0;
  for (size_t i = 0; i < n; i++) {
    const float d = std::fabs(a[i] - b[i]);
    if (d > worst) {
      worst = d;
      *at = i;
    }
  }
  return worst;
}

// The reference floats of `frame` warped with `projection` into the model's image.
std::vector<float> ReferenceInput(const I420& frame, const mat3& projection) {
  // The reference warp gives bytes, and only then are they turned into floats. A rounding
  // difference in the warp therefore shows up in the floats as a whole kOneStep.
  const I420 warped = frameprep_reference::warp(frame, ToDouble(projection).data(), kModelW, kModelH);
  std::vector<float> out(kN);
  frameprep_reference::to_floats(warped, out.data());
  return out;
}

// Adds buffer handling to the OpenCL fixture. Buffers made through Buffer or Upload belong to the
// fixture, so tests don't release them and may drop the host data once the call returns.
class GpuPrep : public testsupport::OpenClTest {
 protected:
  cl_mem Buffer(size_t size, const void* data = nullptr) {
    cl_int err;
    // OpenCL accepts a host pointer only together with a flag that uses it, so the copy flag is
    // set just when there is data. The contents are copied during this call; without data they are
    // undefined until a kernel writes them.
    cl_mem m = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0), size,
                              const_cast<void*>(data), &err);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(err, CL_SUCCESS);
    buffers_.push_back(m);
    return m;
  }
  // The three planes lie one after another in img.data, so a single buffer carries the whole
  // frame, as transform_queue takes it.
  cl_mem Upload(const I420& img) { return Buffer(img.data.size(), img.data.data()); }
  template <typename T>
  std::vector<T> Read(cl_mem m, size_t count) {
    std::vector<T> out(count);
    // CL_TRUE makes the read block until the data has arrived, so `out` can be returned at once.
    // `count` is in elements of T, not in bytes.
    EXPECT_EQ(clEnqueueReadBuffer(q_, m, CL_TRUE, 0, count * sizeof(T), out.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return out;
  }
  void TearDown() override {
    // The list is empty when a test was skipped before it made a buffer, and the loop then does
    // nothing.
    for (cl_mem m : buffers_) clReleaseMemObject(m);
    OpenClTest::TearDown();
  }

  std::vector<cl_mem> buffers_;
};

// ---- the warp

struct WarpCase {
  // Names the case in the test output, through PrintTo.
  const char* name;
  // Maps a luma position of the output to one of the input, not the other way round: a scale of 3
  // shrinks the picture.
  mat3 projection;
  // Luma size of the output. Both are even, since each chroma plane is given half of each.
  int out_w, out_h;
};
// GoogleTest finds this overload by argument lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const WarpCase& c, std::ostream* os) {
  *os << c.name;
}

mat3 Rotation(double degrees, double scale, double cx, double cy, double tx, double ty) {
  // Output (x, y) -> input: rotate and scale about the output point (cx, cy), land at (tx, ty).
  const double a = degrees * M_PI / 180, c = std::cos(a) * scale, s = std::sin(a) * scale;
  // The last column is chosen so that (cx, cy) maps exactly to (tx, ty): c * cx - s * cy + (tx - c
  // * cx + s * cy) = tx, and y likewise. Rotation(30, 1.5, 256, 128, 964, 604) thus puts the
  // middle of the frame in the middle of the model image, with neighbouring output pixels 1.5
  // input pixels apart.
  return Mat({static_cast<float>(c), static_cast<float>(-s), static_cast<float>(tx - c * cx + s * cy),
              static_cast<float>(s), static_cast<float>(c), static_cast<float>(ty - s * cx - c * cy), 0, 0, 1});
}

// The numbers are picked for where they land. In beyond_every_edge x runs from -600 to 6 * 511 -
// 600 = 2466 and y from -400 to 1640, past all four borders. In perspective_wide the divisor runs
// from about 0.54 to 1.18 and never crosses zero. odd_output has even luma sides, but its chroma
// planes are 65 x 33.
const WarpCase kWarpCases[] = {
    {"identity", Mat({1, 0, 0, 0, 1, 0, 0, 0, 1}), kModelW, kModelH},
    {"scale_to_whole_frame", Mat({1928.0f / 512, 0, 0, 0, 1208.0f / 256, 0, 0, 0, 1}), kModelW, kModelH},
    {"scale_up", Mat({0.37f, 0, 800, 0, 0.41f, 500, 0, 0, 1}), kModelW, kModelH},
    {"shift", Mat({1, 0, 700.25f, 0, 1, 400.75f, 0, 0, 1}), kModelW, kModelH},
    {"rotation", Rotation(30, 1.5, 256, 128, 964, 604), kModelW, kModelH},
    {"rotation_upside_down", Mat({-1, 0, 1256, 0, -1, 628, 0, 0, 1}), kModelW, kModelH},
    {"perspective", Mat({1.2f, 0.1f, 300, 0.05f, 1.1f, 200, 0.0004f, 0.0002f, 1}), kModelW, kModelH},
    {"perspective_wide", Mat({2.5f, -0.3f, 100, 0.2f, 3, 50, -0.0007f, 0.0011f, 0.9f}), kModelW, kModelH},
    // Outside positions repeat the border.
    {"outside_left_top", Mat({1, 0, -1000, 0, 1, -800, 0, 0, 1}), kModelW, kModelH},
    {"outside_right_bottom", Mat({1, 0, 1800.5f, 0, 1, 1100.5f, 0, 0, 1}), kModelW, kModelH},
    {"beyond_every_edge", Mat({6, 0, -600, 0, 8, -400, 0, 0, 1}), kModelW, kModelH},
    {"far_outside", Mat({1, 0, 1e9f, 0, 1, -1e9f, 0, 0, 1}), kModelW, kModelH},
    // Every point at infinity reads the corner pixel.
    {"point_at_infinity", Mat({1, 0, 0, 0, 1, 0, 0, 0, 0}), kModelW, kModelH},
    // Other output sizes.
    {"small_output", Mat({3, 0.5f, 20, -0.5f, 3, 300, 0, 0, 1}), 64, 32},
    {"odd_output", Mat({2, 0, 10, 0, 2, 10, 0, 0, 1}), 130, 66},
};

class Warp : public GpuPrep, public ::testing::WithParamInterface<WarpCase> {};

TEST_P(Warp, MatchesTheReferenceWithinOneStep) {
  const WarpCase& c = GetParam();
  const I420 frame = random_frame(kFrameW, kFrameH, 17);
  Transform t;
  transform_init(&t, ctx_, device_);
  cl_mem in = Upload(frame);
  // A chroma plane has half the luma width and half its height: 512 x 256 gives 131072 bytes of Y
  // and 32768 each of U and V, and 130 x 66 gives 65 * 33 = 2145.
  const size_t y_size = static_cast<size_t>(c.out_w) * c.out_h, uv_size = (c.out_w / 2) * (c.out_h / 2);
  cl_mem y = Buffer(y_size), u = Buffer(uv_size), v = Buffer(uv_size);
  transform_queue(&t, q_, in, kFrameW, kFrameH, y, u, v, c.out_w, c.out_h, c.projection);
  // Waits for the queued kernels before the transform they belong to is destroyed, and reports a
  // failure of the queue here and not in the reads.
  ASSERT_EQ(clFinish(q_), CL_SUCCESS);
  transform_destroy(&t);

  const I420 ref = frameprep_reference::warp(frame, ToDouble(c.projection).data(), c.out_w, c.out_h);
  const struct {
    const char* plane;
    cl_mem got;
    const uint8_t* want;
    size_t size;
  } planes[] = {{"Y", y, ref.y(), y_size}, {"U", u, ref.u(), uv_size}, {"V", v, ref.v(), uv_size}};
  for (const auto& p : planes) {
    const std::vector<uint8_t> got = Read<uint8_t>(p.got, p.size);
    const ByteDiff d = Compare(got.data(), p.want, p.size);
    // The casts to int matter: a uint8_t would be printed as a character.
    EXPECT_LE(d.worst, 1) << p.plane << " at " << d.at << ": " << int(got[d.at]) << " vs " << int(p.want[d.at]);
    // At most one byte in 200 may be off by a step: 655 of the 131072 Y bytes of a full image, but
    // only 2 of the 512 in a chroma plane of small_output.
    EXPECT_LE(d.one_step, p.size / 200) << p.plane << ": bytes one step off";
  }
}

INSTANTIATE_TEST_SUITE_P(Projections, Warp, ::testing::ValuesIn(kWarpCases), testsupport::PrintedName());

// At whole-pixel positions nothing has to be interpolated, so no one-step allowance is given here.
// Comparing with the frame itself also keeps this test independent of the reference warp.
TEST_F(GpuPrep, IdentityAndWholePixelShiftsCopyExactly) {
  const I420 frame = random_frame(kFrameW, kFrameH, 5);
  Transform t;
  transform_init(&t, ctx_, device_);
  cl_mem in = Upload(frame);
  cl_mem y = Buffer(kModelW * kModelH), u = Buffer(kModelW * kModelH / 4), v = Buffer(kModelW * kModelH / 4);
  // The pairs are chroma shifts, and the luma shift is twice as large. An odd luma shift would
  // land between two chroma pixels. (500, 400) moves luma by (1000, 800), and the 512 x 256 window
  // ends at 1512 x 1056, still inside the frame.
  for (const auto& [dx, dy] : {std::pair{0, 0}, std::pair{500, 400}}) {
    transform_queue(&t, q_, in, kFrameW, kFrameH, y, u, v, kModelW, kModelH,
                    Mat({1, 0, float(2 * dx), 0, 1, float(2 * dy), 0, 0, 1}));
    // The next pass writes into the same three buffers, so the planes are read before it starts.
    const auto gy = Read<uint8_t>(y, kModelW * kModelH);
    const auto gu = Read<uint8_t>(u, kModelW * kModelH / 4);
    const auto gv = Read<uint8_t>(v, kModelW * kModelH / 4);
    // Rows are compared singly because the strides differ: 512 bytes in the output against 1928 in
    // the frame.
    for (int r = 0; r < kModelH; r++) {
      ASSERT_EQ(memcmp(&gy[r * kModelW], frame.y() + (r + 2 * dy) * kFrameW + 2 * dx, kModelW), 0) << "Y row " << r;
    }
    for (int r = 0; r < kModelH / 2; r++) {
      // Frame chroma rows are 964 bytes long. For r = 0 and the shift (500, 400) the offset is 400
      // * 964 + 500 = 386100.
      const size_t off = static_cast<size_t>(r + dy) * (kFrameW / 2) + dx;
      ASSERT_EQ(memcmp(&gu[r * kModelW / 2], frame.u() + off, kModelW / 2), 0) << "U row " << r;
      ASSERT_EQ(memcmp(&gv[r * kModelW / 2], frame.v() + off, kModelW / 2), 0) << "V row " << r;
    }
  }
  transform_destroy(&t);
}

TEST_F(GpuPrep, UndefinedPositionsReadACornerPixel) {
  const I420 frame = random_frame(kFrameW, kFrameH, 6);
  Transform t;
  transform_init(&t, ctx_, device_);
  cl_mem in = Upload(frame);
  const size_t y_size = kModelW * kModelH, uv_size = y_size / 4;
  cl_mem y = Buffer(y_size), u = Buffer(uv_size), v = Buffer(uv_size);
  // NaN times 0 is still NaN, so every output position becomes undefined, including those in the
  // first row and column.
  const float nan = std::nanf("");
  transform_queue(&t, q_, in, kFrameW, kFrameH, y, u, v, kModelW, kModelH, Mat({nan, 0, 0, 0, nan, 0, 0, 0, 1}));
  const auto gy = Read<uint8_t>(y, y_size), gu = Read<uint8_t>(u, uv_size), gv = Read<uint8_t>(v, uv_size);
  // The expected value is the first byte of each plane, the top left corner, and it has to fill
  // the entire output plane.
  EXPECT_TRUE(std::all_of(gy.begin(), gy.end(), [&](uint8_t b) { return b == frame.y()[0]; }));
  EXPECT_TRUE(std::all_of(gu.begin(), gu.end(), [&](uint8_t b) { return b == frame.u()[0]; }));
  EXPECT_TRUE(std::all_of(gv.begin(), gv.end(), [&](uint8_t b) { return b == frame.v()[0]; }));
  transform_destroy(&t);
}

// ---- the matrices

void ExpectMat(const mat3& got, const mat3& want) {
  // Checks all nine elements without stopping at the first mismatch, so a transposed or swapped
  // result can be recognised from the output.
  for (int i = 0; i < 9; i++) EXPECT_NEAR(got.v[i], want.v[i], 1e-6f) << "element " << i;
}

// Both orders are checked because they differ: the first element is 1 * 9 + 2 * 6 + 3 * 3 = 30 for
// a times b, and 9 * 1 + 8 * 4 + 7 * 7 = 90 for b times a. Swapped operands or a column-major
// reading would fail.
TEST(Matrices, Matmul3IsTheRowMajorProduct) {
  const mat3 a = Mat({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const mat3 b = Mat({9, 8, 7, 6, 5, 4, 3, 2, 1});
  const mat3 identity = Mat({1, 0, 0, 0, 1, 0, 0, 0, 1});
  ExpectMat(matmul3(a, b), Mat({30, 24, 18, 84, 69, 54, 138, 114, 90}));
  ExpectMat(matmul3(b, a), Mat({90, 114, 138, 54, 69, 84, 18, 24, 30}));
  ExpectMat(matmul3(a, identity), a);
  ExpectMat(matmul3(identity, b), b);
}

// The chroma form of a luma projection, checked on points: a chroma pixel taken to the centre of
// its luma pixels, through the projection, and back to chroma coordinates.
TEST(Matrices, ScaleBufferIsTheChromaFormOfAProjection) {
  const mat3 identity = Mat({1, 0, 0, 0, 1, 0, 0, 0, 1});
  ExpectMat(transform_scale_buffer(identity, 0.5f), identity);
  // A luma shift is half as far in chroma; a luma scale a gains the offset (a - 1) / 4.
  ExpectMat(transform_scale_buffer(Mat({1, 0, 10, 0, 1, -6, 0, 0, 1}), 0.5f), Mat({1, 0, 5, 0, 1, -3, 0, 0, 1}));
  // Traced for the scale 3: chroma pixel 0 has its luma centre at 0.5, which maps to 1.5, and (1.5
  // - 0.5) / 2 = 0.5 is the offset in chroma. The scale 2 gives (1 - 0.5) / 2 = 0.25.
  ExpectMat(transform_scale_buffer(Mat({3, 0, 0, 0, 2, 0, 0, 0, 1}), 0.5f), Mat({3, 0, 0.5f, 0, 2, 0.25f, 0, 0, 1}));

  // Two of these have a perspective row, where the chroma form must also adjust the divisor; plain
  // scales and shifts would not show an error there.
  const mat3 projections[] = {
      Mat({1.2f, 0.1f, 300, 0.05f, 1.1f, 200, 0.0004f, 0.0002f, 1}),
      Rotation(30, 1.5, 256, 128, 964, 604),
      Mat({2.5f, -0.3f, 100, 0.2f, 3, 50, -0.0007f, 0.0011f, 0.9f}),
  };
  // Applies a matrix to a point in double and divides by the third coordinate. Comparing points
  // and not elements leaves the common factor of a projective matrix free.
  auto apply = [](const mat3& m, double x, double y, double* px, double* py) {
    const double w = m.v[6] * x + m.v[7] * y + m.v[8];
    *px = (m.v[0] * x + m.v[1] * y + m.v[2]) / w;
    *py = (m.v[3] * x + m.v[4] * y + m.v[5]) / w;
  };
  for (const mat3& p : projections) {
    const mat3 uv = transform_scale_buffer(p, 0.5f);
    // The points are chroma pixels: (0, 0) and (255, 127) are opposite corners of the 256 x 128
    // plane, and (17, 90) lies off the diagonal.
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{255.0, 127.0}, std::pair{17.0, 90.0}}) {
      double lx, ly, cx, cy;
      // Chroma pixel x covers the luma pixels 2x and 2x + 1, whose centre is 2x + 0.5. The
      // expectations below undo this with (lx - 0.5) / 2.
      apply(p, 2 * x + 0.5, 2 * y + 0.5, &lx, &ly);
      apply(uv, x, y, &cx, &cy);
      // The tolerance is a thousandth of a chroma pixel, room for the matrix elements being single
      // precision.
      EXPECT_NEAR(cx, (lx - 0.5) / 2, 1e-3) << x << "," << y;
      EXPECT_NEAR(cy, (ly - 0.5) / 2, 1e-3) << x << "," << y;
    }
  }
}

// ---- the conversion

TEST_F(GpuPrep, ConversionGivesTheDaemonsOrderAndValues) {
  // Not const, because the loop below overwrites part of it. Byte value i goes to offset 7i of Y,
  // 3i of U and 5i of V, so the largest offsets are 1785, 765 and 1275, well inside the planes.
  I420 img = random_frame(kModelW, kModelH, 3);
  // Every byte value, so that the whole table is seen.
  for (int i = 0; i < 256; i++) img.y()[i * 7] = img.u()[i * 3] = img.v()[i * 5] = static_cast<uint8_t>(i);
  LoadYUVState s;
  loadyuv_init(&s, ctx_, device_, kModelW, kModelH);
  // kN / 6 is the size of one chroma plane: of six equal parts of the frame Y takes four, and U
  // and V one each.
  cl_mem y = Buffer(kModelW * kModelH, img.y()), u = Buffer(kN / 6, img.u()), v = Buffer(kN / 6, img.v());
  cl_mem out = Buffer(kN * sizeof(float));
  // Without the shift a single frame is written from the start of the buffer, so kN floats are
  // enough.
  loadyuv_queue(&s, q_, y, u, v, out, false);
  const auto got = Read<float>(out, kN);

  std::vector<float> want(kN);
  frameprep_reference::to_floats(img, want.data());
  // Exact equality, unlike in the warp tests: each output float depends on one input byte, so no
  // rounding between pixels can excuse a difference.
  for (size_t i = 0; i < kN; i++) ASSERT_EQ(got[i], want[i]) << "element " << i;
  // The table's ends and middle.
  EXPECT_EQ(frameprep_reference::to_float(0), -1.0f);
  // Byte 128 maps to exactly zero. The range is not symmetric: 0 gives -1, while 255 gives 127 /
  // 128 = 0.9921875.
  EXPECT_EQ(frameprep_reference::to_float(128), 0.0f);
  EXPECT_EQ(frameprep_reference::to_float(255), 0.9921875f);
  loadyuv_destroy(&s);
}

TEST_F(GpuPrep, ShiftMovesTheNewerFrameToTheFront) {
  const I420 img = random_frame(kModelW, kModelH, 4);
  std::vector<float> two(2 * kN);
  // The fraction marks the half a value started in, .5 for the older frame and .25 for the newer.
  // Element 0 starts as 0.5 and must end as 608.25, the value of element 196608. All of these are
  // exact in a float, so equality can be used.
  for (size_t i = 0; i < two.size(); i++) two[i] = static_cast<float>(i % 1000) + (i < kN ? 0.5f : 0.25f);
  LoadYUVState s;
  loadyuv_init(&s, ctx_, device_, kModelW, kModelH);
  cl_mem y = Buffer(kModelW * kModelH, img.y()), u = Buffer(kN / 6, img.u()), v = Buffer(kN / 6, img.v());
  cl_mem out = Buffer(two.size() * sizeof(float), two.data());
  // With the shift the second half moves to the front first, and the new frame is then written
  // behind it, so the buffer needs room for 2 * kN floats.
  loadyuv_queue(&s, q_, y, u, v, out, true);
  const auto got = Read<float>(out, 2 * kN);

  std::vector<float> want(kN);
  frameprep_reference::to_floats(img, want.data());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + kN, two.begin() + kN)) << "the older frame moved";
  EXPECT_TRUE(std::equal(got.begin() + kN, got.end(), want.begin())) << "the new frame follows";
  loadyuv_destroy(&s);
}

TEST_F(GpuPrep, ConversionIsBuiltWithRelaxedMathFlushedDenormalsAndItsSize) {
  LoadYUVState s;
  loadyuv_init(&s, ctx_, device_, kModelW, kModelH);
  cl_program prg;
  // The program is reached through one of its kernels. The query doesn't add a reference, so prg
  // isn't released here and is used only before loadyuv_destroy.
  ASSERT_EQ(clGetKernelInfo(s.loadys_krnl, CL_KERNEL_PROGRAM, sizeof(prg), &prg, nullptr), CL_SUCCESS);
  const std::string options = testsupport::cl_info_text(
      [this](cl_program p, cl_program_build_info name, size_t size, void* value, size_t* size_ret) {
        // The build query needs the device as an extra argument; the lambda supplies it, leaving
        // the usual shape of an OpenCL info call.
        return clGetProgramBuildInfo(p, device_, name, size, value, size_ret);
      },
      prg, CL_PROGRAM_BUILD_OPTIONS);
  // The trailing space makes sure that the option is a word of its own, not joined to the one
  // after it.
  EXPECT_NE(options.find("-cl-fast-relaxed-math "), std::string::npos) << options;
  EXPECT_NE(options.find("-DTRANSFORMED_WIDTH=512 -DTRANSFORMED_HEIGHT=256"), std::string::npos) << options;
  // Drivers may report the denormal option in the compiler's own words.
  EXPECT_TRUE(options.find("-cl-denorms-are-zero") != std::string::npos ||
              options.find("denormal-fp-math=positive-zero") != std::string::npos)
      << options;
  loadyuv_destroy(&s);
}

// ---- ModelFrame

class ModelFrameTest : public GpuPrep {
 protected:
  void SetUp() override {
    // Must come first, because Upload needs the context that the base class provides.
    GpuPrep::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the uploads
    // would go on with no device.
    if (IsSkipped()) return;
    frames_ = {random_frame(kFrameW, kFrameH, 101), random_frame(kFrameW, kFrameH, 202),
               random_frame(kFrameW, kFrameH, 303)};
    // Upload also records each buffer in buffers_, which releases it. frame_cl_ only keeps the
    // handles in the order of frames_ and must not release them again.
    for (const I420& f : frames_) frame_cl_.push_back(Upload(f));
  }

  void ExpectNear(const float* got, const std::vector<float>& want, const char* what) {
    // MaxFloatDiff leaves this alone when nothing differs.
    size_t at = 0;
    const float worst = MaxFloatDiff(got, want.data(), kN, &at);
    // Allows one byte step, 1 / 128 = 0.0078125, and a little slack. Two steps, 0.015625, fail.
    EXPECT_LE(worst, kOneStep * 1.0001f) << what << " differs at " << at << ": " << got[at] << " vs " << want[at];
  }

  // Turns by 12 degrees and puts the middle of the output at (1190, 560). The corners land between
  // about 830 and 1550 in x and 328 and 792 in y, so the whole image comes from inside the frame.
  const mat3 projection_ = Rotation(12, 1.3, 256, 128, 1190, 560);
  std::vector<I420> frames_;
  std::vector<cl_mem> frame_cl_;
};

TEST_F(ModelFrameTest, HostPathGivesThePreviousFrameFirst) {
  ModelFrame mf(device_, ctx_);
  const float* first = mf.prepare(frame_cl_[0], kFrameW, kFrameH, projection_, nullptr);
  ASSERT_NE(first, nullptr);
  // The front half belongs to the previous frame, and before the first call there is none, so it
  // has to be zero.
  EXPECT_TRUE(std::all_of(first, first + kN, [](float f) { return f == 0; })) << "no frame before the first";
  ExpectNear(first + kN, ReferenceInput(frames_[0], projection_), "first frame");
  // Copied, because the next prepare changes the host array behind the returned pointer.
  const std::vector<float> prepared_a(first + kN, first + 2 * kN);

  const float* second = mf.prepare(frame_cl_[1], kFrameW, kFrameH, projection_, nullptr);
  ASSERT_NE(second, nullptr);
  // Compared exactly: the older frame is moved, not computed again. Only the new half is held
  // against the CPU reference, with its tolerance.
  EXPECT_TRUE(std::equal(second, second + kN, prepared_a.begin())) << "the first frame moved to the front";
  ExpectNear(second + kN, ReferenceInput(frames_[1], projection_), "second frame");
}

TEST_F(ModelFrameTest, OutputPathShiftsOnTheGpuAndLeavesTheHostAlone) {
  std::vector<float> host_a;
  {
    ModelFrame reference_frame(device_, ctx_);
    const float* r = reference_frame.prepare(frame_cl_[0], kFrameW, kFrameH, projection_, nullptr);
    // Copied before reference_frame goes out of scope, since the returned pointer isn't usable
    // beyond the life of its ModelFrame.
    host_a.assign(r + kN, r + 2 * kN);
  }
  ModelFrame mf(device_, ctx_);
  // The first prepare shifts whatever the second half of the buffer holds to the front. Starting
  // from zeros makes that half predictable.
  const std::vector<float> zeros(2 * kN, 0.0f);
  cl_mem out = Buffer(ModelFrame::buf_size * sizeof(float), zeros.data());

  // With an output buffer the result stays on the GPU and there is no host array to return, hence
  // the null.
  EXPECT_EQ(mf.prepare(frame_cl_[0], kFrameW, kFrameH, projection_, &out), nullptr);
  auto got = Read<float>(out, 2 * kN);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kN, [](float f) { return f == 0; }));
  // Exact equality holds here because both paths run the same kernels on the same frame with the
  // same projection.
  EXPECT_TRUE(std::equal(got.begin() + kN, got.end(), host_a.begin())) << "the same frame as the host path";

  EXPECT_EQ(mf.prepare(frame_cl_[1], kFrameW, kFrameH, projection_, &out), nullptr);
  got = Read<float>(out, 2 * kN);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + kN, host_a.begin())) << "the first frame moved to the front";
  ExpectNear(got.data() + kN, ReferenceInput(frames_[1], projection_), "second frame");

  // Nothing reached the host array: the next host-path frame still follows zeros.
  const float* host = mf.prepare(frame_cl_[2], kFrameW, kFrameH, projection_, nullptr);
  // Two frames went through the output path before this one. Had either reached the host array, it
  // would now stand in this front half instead of zeros.
  EXPECT_TRUE(std::all_of(host, host + kN, [](float f) { return f == 0; }));
  ExpectNear(host + kN, ReferenceInput(frames_[2], projection_), "host frame after the output path");
}

// ---- missing or broken kernel files end the process

struct KernelFilesCase {
  const char* name;
  const char* transform;  // the file's contents: null for no file, "<good>" for the real one
  const char* loadyuv;
  const char* printed;    // a line the process prints before it ends
  const char* condition;  // the failed check
};
void PrintTo(const KernelFilesCase& c, std::ostream* os) {
  *os << c.name;
}

// Recognised by its address, not by its text, so a case has to use this constant; the same words
// written out again would be taken as file contents.
constexpr const char* kGood = "<good>";
constexpr const char* kBroken = "__kernel void warpPerspective(__global uchar* p) { p[0] = 1 }\n";  // no ';'
// Compiles without error but lacks the kernel `copy`, so the failure comes only when the kernels
// are created.
constexpr const char* kLoadyuvWithoutCopy =
    "__kernel void loadys(__global uchar* y, __global float* o, int off) {}\n"
    "__kernel void loaduv(__global uchar* y, __global float* o, int off) {}\n";

// Builds only with the conversion's options: relaxed maths and the image size.
constexpr const char* kLoadyuvCheckingItsOptions =
    "#if !defined(__FAST_RELAXED_MATH__) || TRANSFORMED_WIDTH != 512 || TRANSFORMED_HEIGHT != 256\n"
    "#error wrong options\n"
    "#endif\n"
    "__kernel void loadys(__global uchar* y, __global float* o, int off) {}\n"
    "__kernel void loaduv(__global uchar* y, __global float* o, int off) {}\n"
    "__kernel void copy(__global float* o, int off) {}\n";

const KernelFilesCase kKernelFilesCases[] = {
    {"no_files", nullptr, nullptr, "failed to read program transforms/transform.cl: missing or empty", "!src.empty()"},
    {"broken_transform", kBroken, kGood, "build failed; status=-2, log:", "0"},
    {"no_loadyuv", kGood, nullptr, "failed to read program transforms/loadyuv.cl: missing or empty", "!src.empty()"},
    {"broken_loadyuv", kGood, kBroken, "build failed; status=-2, log:", "0"},
    {"loadyuv_without_copy", kGood, kLoadyuvWithoutCopy, nullptr, "_ret&& err == CL_SUCCESS"},
    {"both_good", kGood, kGood, "ready", nullptr},
    {"loadyuv_sees_its_options", kGood, kLoadyuvCheckingItsOptions, "ready", nullptr},
};

class KernelFiles : public ::testing::TestWithParam<KernelFilesCase> {};

TEST_P(KernelFiles, EndTheProcessWithWhatWentWrong) {
  const KernelFilesCase& c = GetParam();
  testsupport::ScratchDir dir("gazerd_transforms_test");
  ASSERT_TRUE(util::create_directories(dir / "transforms", 0755));
  for (const auto& [name, contents] : {std::pair{"transform.cl", c.transform}, std::pair{"loadyuv.cl", c.loadyuv}}) {
    if (contents == nullptr) continue;
    // The good files are the ones this test's own working directory holds.
    const std::string text = contents == kGood ? util::read_file(std::string("transforms/") + name) : contents;
    // An empty file counts as missing to the program. Stopping here keeps a test run from the
    // wrong folder from looking like one of the expected failures.
    ASSERT_FALSE(text.empty());
    const std::string path = dir / (std::string("transforms/") + name);
    ASSERT_EQ(util::write_file(path.c_str(), text.data(), text.size()), 0);
  }
  // Leaves the working directory with no transforms folder at all. rmdir removes only an empty
  // folder, which holds for no_files, where loadyuv.cl is absent as well.
  if (c.transform == nullptr) rmdir((dir / "transforms").c_str());

  testsupport::Child::Options options;
  // The helper looks for transforms/ relative to its working directory, so this decides which
  // kernel files it gets.
  options.cwd = dir.path();
  options.err_file = dir / "stderr";
  testsupport::Child child(testsupport::test_path("transforms_helper"), {}, options);
  ASSERT_TRUE(child.started());
  std::string out;
  const int status = child.finish(&out);
  // Read only after finish, when the process has ended and its error output is complete.
  const std::string err = util::read_file(options.err_file);

  if (c.printed != nullptr) {
    // The added newline requires the text to run to the end of its line.
    EXPECT_NE(out.find(std::string(c.printed) + "\n"), std::string::npos) << out;
  }
  if (c.condition == nullptr) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    return;
  }
  // A failed assertion ends the process by SIGABRT, so any ordinary exit, even with an error code,
  // fails this check.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(err.find("Assertion `" + std::string(c.condition) + "' failed."), std::string::npos) << err;
  // The helper prints "ready" only after ModelFrame is built, so its absence places the failure in
  // the constructor.
  EXPECT_EQ(out.find("ready"), std::string::npos);
  // rfind from position 0 can match only at the very start, which makes this a test for the
  // prefix.
  if (c.printed != nullptr && std::string(c.printed).rfind("build failed", 0) == 0) {
    // The compiler's log follows the status line, naming the fault.
    EXPECT_NE(out.find("expected ';'"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelFiles, ::testing::ValuesIn(kKernelFilesCases), testsupport::PrintedName());

// An installed program finds the kernel files in the data folder of its installation
// (<prefix>/share/gazerd/transforms/ beside <prefix>/bin/) when its working directory has none;
// the working directory's come first.
struct InstalledKernelsCase {
  const char* name;
  const char* in_working_directory;  // transform.cl there: null for none
  const char* installed;             // the installed transform.cl: null for none
  // A full line of the helper's output, which shows which of the two files was used.
  const char* printed;
};
void PrintTo(const InstalledKernelsCase& c, std::ostream* os) {
  *os << c.name;
}

// Only transform.cl varies. In working_directory_first the broken file has to win over the good
// installed one, and the build failure proves that it was the one read.
const InstalledKernelsCase kInstalledKernelsCases[] = {
    {"installed_only", nullptr, kGood, "ready"},
    {"working_directory_first", kBroken, kGood, "build failed; status=-2, log:"},
    {"neither", nullptr, nullptr, "failed to read program transforms/transform.cl: missing or empty"},
};

class InstalledKernels : public ::testing::TestWithParam<InstalledKernelsCase> {};

TEST_P(InstalledKernels, AreFoundBesideTheProgram) {
  const InstalledKernelsCase& c = GetParam();
  testsupport::ScratchDir prefix("gazerd_transforms_test");
  const std::string data = prefix / "share/gazerd/transforms";
  ASSERT_TRUE(util::create_directories(prefix / "bin", 0755));
  ASSERT_TRUE(util::create_directories(data, 0755));
  // Made for every case, so in installed_only the folder exists but is empty: an existing folder
  // alone must not stop the search for the installed files.
  ASSERT_TRUE(util::create_directories(prefix / "work/transforms", 0755));
  std::error_code ec;
  // The data folder is looked up from the place of the program itself, so the helper has to run
  // from a bin/ beside share/.
  std::filesystem::copy_file(testsupport::test_path("transforms_helper"), prefix / "bin/transforms_helper", ec);
  ASSERT_FALSE(ec) << ec.message();
  // A failed ASSERT inside the lambda marks the test as failed but leaves only the lambda, and the
  // test goes on.
  auto put = [](const std::string& path, const char* contents) {
    if (contents == nullptr) return;
    const std::string text = contents == kGood ? util::read_file("transforms/transform.cl") : contents;
    ASSERT_EQ(util::write_file(path.c_str(), text.data(), text.size()), 0);
  };
  put(data + "/transform.cl", c.installed);
  put(prefix / "work/transforms/transform.cl", c.in_working_directory);
  const std::string loadyuv = util::read_file("transforms/loadyuv.cl");
  // Installed in each case and never put in the working directory, so installed_only takes both
  // kernel files from the data folder.
  ASSERT_EQ(util::write_file((data + "/loadyuv.cl").c_str(), loadyuv.data(), loadyuv.size()), 0);

  testsupport::Child::Options options;
  options.cwd = prefix / "work";
  options.err_file = prefix / "stderr";
  testsupport::Child child(prefix / "bin/transforms_helper", {}, options);
  ASSERT_TRUE(child.started());
  std::string out;
  // The status isn't needed: some cases end well and others abort, and the printed line tells them
  // apart.
  child.finish(&out);
  EXPECT_NE(out.find(std::string(c.printed) + "\n"), std::string::npos) << out << util::read_file(options.err_file);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledKernels, ::testing::ValuesIn(kInstalledKernelsCases),
                         testsupport::PrintedName());

// A buffer shorter than the frame it is said to hold, or an output of one frame where two are
// written, would have the kernels read or write past its end: the process ends instead.
TEST(ShortBuffers, EndTheProcessBeforeAnyKernelRuns) {
  // Each condition is the text of the failing assertion, compared character by character, so a
  // change to the check in the code has to be repeated here. The short frame has 3493535 bytes
  // where 3493536 are needed; the short output has 196608 * 4 = 786432 where two frames need
  // 1572864.
  const std::pair<const char*, const char*> cases[] = {
      {"short-frame", "in_width > 1 && in_height > 1 && in_size >= static_cast<size_t>(in_width) * in_height * 3 / 2"},
      {"short-output", "out_size >= (do_shift ? 2 : 1) * static_cast<size_t>(frame_size) * sizeof(float)"},
  };
  for (const auto& [mode, condition] : cases) {
    // Adds the mode to any failure message in this pass of the loop.
    SCOPED_TRACE(mode);
    testsupport::ScratchDir dir("gazerd_transforms_test");
    testsupport::Child::Options options;
    options.err_file = dir / "stderr";  // the working directory stays this test's, with its kernels
    testsupport::Child child(testsupport::test_path("transforms_helper"), {mode}, options);
    ASSERT_TRUE(child.started());
    std::string out;
    const int status = child.finish(&out);
    const std::string err = util::read_file(options.err_file);
    // "ready" must appear and "prepared" must not, which places the abort inside prepare and not
    // in the build. The helper flushes "ready" at once, so the abort can't lose it.
    EXPECT_NE(out.find("ready\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("prepared"), std::string::npos) << out;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(err.find("Assertion `" + std::string(condition) + "' failed."), std::string::npos) << err;
  }
}

}  // namespace
