// The frame preparation checked against a plain reference of the crop, mirror and packing rules.

#include <gtest/gtest.h>
#include <libyuv.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/param_name.h"
#include "inferd/models/dmonitoring.h"

namespace {

// Stands in for the network: keeps a copy of every input and writes fixed outputs.
class CapturingRunner : public RunModel {
 public:
  // The pointer is borrowed, and execute() writes OUTPUT_SIZE floats through it, so the array must
  // outlive the runner. The tests pass the output array of the state that takes over the runner.
  explicit CapturingRunner(float* output) : output_(output) {}
  void addRecurrent(float*, int) override {}
  void addDesire(float*, int) override {}
  void addTrafficConvention(float*, int) override {}
  // Copies the input because the caller's buffer is reused for the next frame. The outputs are
  // multiples of 0.25, which a float holds exactly, so tests may compare them with ==: output 12
  // is 0 and output 38 is 6.5.
  void execute(float* net_input_buf, int buf_size) override {
    last_input.assign(net_input_buf, net_input_buf + buf_size);
    executions++;
    for (int i = 0; i < OUTPUT_SIZE; i++) output_[i] = 0.25f * i - 3;
  }
  std::vector<float> last_input;
  int executions = 0;

 private:
  float* output_;
};

// ---- the reference: one pixel at a time, straight from the rules

struct Image {  // an I420 image of w x h, planes tightly packed, in a buffer of w * h * 3 / 2 bytes
  // With an odd height the planes do not fill the buffer. At 358 x 717, V starts at byte 320768
  // and its 358 rows of 179 end at 384850, which leaves 179 of the 385029 bytes as room for one
  // more chroma row.
  int w, h;
  std::vector<uint8_t> data;
  Image(int w_, int h_) : w(w_), h(h_), data(static_cast<size_t>(w_) * h_ * 3 / 2, 0) {}
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + w * h; }
  uint8_t* v() { return u() + (w / 2) * (h / 2); }
};

// Noise makes a shifted row, column or plane show up as a mismatch. The mt19937 sequence is fixed
// by the C++ standard, so a failing seed gives the same bytes on another run.
Image make_frame(int w, int h, uint32_t seed) {
  Image f(w, h);
  std::mt19937 rng(seed);
  for (auto& b : f.data) b = rng() & 0xff;
  return f;
}

// Copies whole pairs of rows, so the last luma row of an odd-height crop and the spare chroma row
// keep the zeros from the constructor. Odd offsets round down for chroma: x0 = 1011 starts at
// chroma column 505.
Image reference_crop(Image& frame, int x0, int y0, int w, int h) {
  Image c(w, h);
  for (int r = 0; r < (h / 2) * 2; r++)
    for (int col = 0; col < w; col++) c.y()[r * w + col] = frame.y()[(y0 + r) * frame.w + x0 + col];
  for (int r = 0; r < h / 2; r++)
    for (int col = 0; col < w / 2; col++) {
      c.u()[r * (w / 2) + col] = frame.u()[(y0 / 2 + r) * (frame.w / 2) + x0 / 2 + col];
      c.v()[r * (w / 2) + col] = frame.v()[(y0 / 2 + r) * (frame.w / 2) + x0 / 2 + col];
    }
  return c;
}

// Mirrors each plane left to right. An image of odd height has (h + 1) / 2 chroma rows for the image
// operations, so the last U row overlaps the first V row, read and written plane by plane, Y, U, V.
Image reference_mirror(Image& src) {
  Image dst(src.w, src.h);
  auto mirror_plane = [](const uint8_t* s, uint8_t* d, int w, int rows) {
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < w; c++) d[r * w + c] = s[r * w + (w - 1 - c)];
  };
  // For 717 rows this is 359. Row 358 of U is then row 0 of V, and row 358 of V is the spare row,
  // which ends exactly at the end of the buffer.
  const int crows = (src.h + 1) / 2;
  mirror_plane(src.y(), dst.y(), src.w, src.h);
  mirror_plane(src.u(), dst.u(), src.w / 2, crows);
  mirror_plane(src.v(), dst.v(), src.w / 2, crows);
  return dst;
}

// Builds the expected network input: crop, mirror for right-hand drive, scale into a window on a
// black canvas, then split into six normalised planes.
std::vector<float> reference_input(Image& frame, bool rhd) {
  int x0, y0, w, h;
  if (frame.w == 1928) {
    // Height 1208 gives y0 = 604 - 358 - 144 = 102. Height 1207 gives 101, an odd row, so the
    // chroma crop starts at row 50.
    w = 358, h = 717, y0 = frame.h / 2 - 717 / 2 - 144, x0 = rhd ? 415 : 1011;
  } else {
    // Other widths use the full height and a strip of 372 columns at one edge: at width 1152 it
    // starts at column 780, or at 0 for right-hand drive.
    w = 372, h = frame.h, y0 = 0, x0 = rhd ? 0 : frame.w - 372;
  }
  Image crop = reference_crop(frame, x0, y0, w, h);
  // Mirroring has to come before the scaling: the window sits at the left edge of the canvas, and
  // flipping the finished canvas would move it to the right edge.
  if (rhd) crop = reference_mirror(crop);

  Image canvas(320, 640);
  for (int i = 0; i < 320 * 640; i++) canvas.y()[i] = 16;
  for (int i = 0; i < 160 * 320 * 2; i++) canvas.u()[i] = 128;
  // The window starts 96 luma rows down, hence 48 chroma rows. Values are later compared for
  // equality, so the scaler, the filter and the source and target sizes all affect whether the
  // test passes.
  libyuv::I420Scale(crop.y(), w, crop.u(), w / 2, crop.v(), w / 2, w, h, canvas.y() + 96 * 320, 320,
                    canvas.u() + 48 * 160, 160, canvas.v() + 48 * 160, 160, 272, 448, libyuv::kFilterBilinear);

  // Dividing by 128 is exact in a float, so no tolerance is needed: 0 becomes -1 and 255 becomes
  // 0.9921875.
  auto norm = [](uint8_t b) { return static_cast<float>((b - 128.0) / 128.0); };
  std::vector<float> out(6 * 51200);
  for (int r = 0; r < 320; r++)
    for (int c = 0; c < 160; c++) {
      const int i = r * 160 + c;
      // The four luma planes take each 2 x 2 block column by column: top left, bottom left, top
      // right, bottom right. Swapping planes 1 and 2 would transpose the block.
      out[0 * 51200 + i] = norm(canvas.y()[(2 * r) * 320 + 2 * c]);
      out[1 * 51200 + i] = norm(canvas.y()[(2 * r + 1) * 320 + 2 * c]);
      out[2 * 51200 + i] = norm(canvas.y()[(2 * r) * 320 + 2 * c + 1]);
      out[3 * 51200 + i] = norm(canvas.y()[(2 * r + 1) * 320 + 2 * c + 1]);
      out[4 * 51200 + i] = norm(canvas.u()[r * 160 + c]);
      out[5 * 51200 + i] = norm(canvas.v()[r * 160 + c]);
    }
  return out;
}

// ---- the fixture

class Preprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    // dmonitoring_init() is given no path, so the environment is what leads it to this test's
    // store. The last argument replaces the value left by an earlier test.
    setenv("PARAMS_ROOT", root_.c_str(), 1);
    Params store(root_);  // lays the store out afresh for every test
  }
  void TearDown() override {
    // IsRhdOnlyForExactlyOne uses states of its own and leaves this one uninitialised, so the
    // teardown goes by m.
    if (state_.m) dmonitoring_free(&state_);
  }

  // Call before Init(), which settles is_rhd. A failed ASSERT here returns from this helper and
  // marks the test failed, but does not stop the test's own body.
  void StoreIsRhd(const std::string& value) { ASSERT_EQ(Params(root_).put("IsRHD", value), 0); }
  void Init() {
    auto runner = std::make_unique<CapturingRunner>(state_.output);
    // The raw pointer is taken before the move, which hands ownership to the state. It must not be
    // used once dmonitoring_free() has run.
    runner_ = runner.get();
    dmonitoring_init(&state_, std::move(runner));
  }
  std::vector<float> Eval(Image& frame) {
    last_ = dmonitoring_eval_frame(&state_, frame.data.data(), frame.w, frame.h);
    return runner_->last_input;
  }

  // Must stay declared before root_, whose initialiser uses it: members are initialised in
  // declaration order.
  testsupport::ScratchDir scratch_{"inferd_preprocess"};
  const std::string root_ = scratch_ / "params";
  DMonitoringModelState state_;
  CapturingRunner* runner_ = nullptr;
  DMonitoringResult last_ = {};
};

struct FrameCase {
  int width, height;
  const char* is_rhd;  // value stored for "IsRHD", or null for none
};

// "1928x1208_IsRHD_1": the frame size and the stored value ("unset", "empty" or the value).
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << "_IsRHD_" << (!c.is_rhd ? "unset" : *c.is_rhd ? c.is_rhd : "empty");
}

class PreprocessCases : public Preprocess, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(PreprocessCases, MatchesReference) {
  const FrameCase c = GetParam();
  if (c.is_rhd) StoreIsRhd(c.is_rhd);
  Init();
  const bool rhd = c.is_rhd && std::string(c.is_rhd) == "1";
  ASSERT_EQ(state_.is_rhd, rhd);
  for (uint32_t seed : {1u, 2u}) {  // the second frame runs over reused buffers
    Image frame = make_frame(c.width, c.height, seed * 7919 + c.width + c.height);
    const std::vector<float> input = Eval(frame);
    const std::vector<float> expected = reference_input(frame, rhd);
    ASSERT_EQ(input.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < input.size(); i++) {
      // The counter sits behind the &&, so it counts every mismatch while the first five are
      // printed. A wrong table could otherwise report up to 307200 lines.
      if (input[i] != expected[i] && mismatches++ < 5) {
        ADD_FAILURE() << "plane " << i / 51200 << " row " << (i % 51200) / 160 << " col " << i % 160 << ": " << input[i]
                      << " != " << expected[i];
      }
    }
    EXPECT_EQ(mismatches, 0u) << "seed " << seed;
  }
  EXPECT_EQ(runner_->executions, 2);
}

// The sizes cover an odd crop top (1207), a crop starting at row 0 (1004), odd crop heights (717,
// 865, 481), and a frame exactly as wide as its crop and just six rows high.
INSTANTIATE_TEST_SUITE_P(Frames, PreprocessCases,
                         ::testing::Values(FrameCase{1928, 1208, nullptr}, FrameCase{1928, 1208, "1"},
                                           FrameCase{1928, 1207, "1"}, FrameCase{1928, 1004, "0"},
                                           FrameCase{1152, 864, nullptr}, FrameCase{1152, 864, "1"},
                                           FrameCase{1152, 865, "1"}, FrameCase{1152, 865, nullptr},
                                           FrameCase{372, 6, "1"}, FrameCase{640, 481, ""}),
                         testsupport::PrintedName());

struct RectCase {
  int width, height;
  bool rhd;
  Rect rect;
};

// The expected rectangles are literals, so this check does not depend on the arithmetic in
// reference_input().
TEST(CropRect, Table) {
  const RectCase cases[] = {
      {1928, 1208, false, {1011, 102, 358, 717}}, {1928, 1208, true, {415, 102, 358, 717}},
      {1928, 1004, false, {1011, 0, 358, 717}},   {1152, 864, false, {780, 0, 372, 864}},
      {1152, 864, true, {0, 0, 372, 864}},        {372, 10, false, {0, 0, 372, 10}},
  };
  for (const auto& c : cases) {
    const Rect r = dmonitoring_crop_rect(c.width, c.height, c.rhd);
    EXPECT_EQ(r.x, c.rect.x) << c.width << "x" << c.height;
    EXPECT_EQ(r.y, c.rect.y) << c.width << "x" << c.height;
    EXPECT_EQ(r.w, c.rect.w) << c.width << "x" << c.height;
    EXPECT_EQ(r.h, c.rect.h) << c.width << "x" << c.height;
  }
}

// At width 1928 the limit is height 1004: 1003 would put the crop top at 501 - 358 - 144 = -1. A
// height of 1 has no full chroma row. At 40000 x 40000 the pixel count fits a 32-bit int, but the
// 2.4 billion bytes of the frame do not.
TEST(FrameFits, Table) {
  struct {
    int width, height;
    bool fits;
  } cases[] = {{1928, 1208, true}, {1928, 1004, true},    {1928, 1003, false},   {1928, 0, false}, {1152, 864, true},
               {372, 2, true},     {372, 1, false},       {371, 864, false},     {0, 0, false},    {-1928, 1208, false},
               {1152, -4, false},  {40000, 40000, false}, {1928, 1 << 30, false}};
  for (const auto& c : cases) {
    for (bool rhd : {false, true}) {
      EXPECT_EQ(dmonitoring_frame_fits(c.width, c.height, rhd), c.fits) << c.width << "x" << c.height << " rhd " << rhd;
    }
  }
}

TEST_F(Preprocess, IsRhdOnlyForExactlyOne) {
  const struct {
    const char* value;
    bool rhd;
  } cases[] = {{"1", true}, {"1\n", false}, {"true", false}, {"", false}, {"0", false}, {"11", false}};
  for (const auto& c : cases) {
    StoreIsRhd(c.value);
    DMonitoringModelState s;
    dmonitoring_init(&s, std::make_unique<CapturingRunner>(s.output));
    EXPECT_EQ(s.is_rhd, c.rhd) << "IsRHD = \"" << c.value << "\"";
    dmonitoring_free(&s);
  }
}

// A store that cannot be opened ends the process: guessing left-hand drive would give a
// right-hand-drive car the passenger's side.
TEST(ParameterStore, UnusableStoreEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the store is opened anew
  // On Linux errno 20 is ENOTDIR: /dev/null is not a directory, so nothing can be created below
  // it. Should the initialisation return, exit(0) makes the expected status 1 fail.
  EXPECT_EXIT(
      {
        setenv("PARAMS_ROOT", "/dev/null/params", 1);
        DMonitoringModelState s;
        dmonitoring_init(&s, std::make_unique<CapturingRunner>(s.output));
        exit(0);
      },
      testing::ExitedWithCode(1), "failed to open the parameter store: Failed to ensure params path, errno=20");
}

TEST_F(Preprocess, MissingParameterIsLeftHandDrive) {
  Init();
  EXPECT_FALSE(state_.is_rhd);
}

// The table maps a byte b to (b - 128) / 128. The canvas is checked before a frame has run: 320 *
// 640 = 204800 luma bytes of 16, then 102400 chroma bytes of 128.
TEST_F(Preprocess, TableAndBlackCanvas) {
  Init();
  EXPECT_EQ(state_.tensor[0], -1.0f);
  EXPECT_EQ(state_.tensor[128], 0.0f);
  EXPECT_EQ(state_.tensor[255], 0.9921875f);
  EXPECT_EQ(state_.tensor[16], -0.875f);
  ASSERT_EQ(state_.resized_buf.size(), 307200u);
  for (size_t i = 0; i < state_.resized_buf.size(); i++) {
    ASSERT_EQ(state_.resized_buf[i], i < 204800 ? 16 : 128) << "byte " << i;
  }
}

// Whatever the frame holds, the network sees black outside the 272 x 448 window.
TEST_F(Preprocess, BordersStayBlack) {
  StoreIsRhd("1");
  Init();
  for (uint32_t seed = 0; seed < 3; seed++) {
    Image frame = make_frame(1928, 1208, seed);
    const std::vector<float> in = Eval(frame);
    for (int r = 0; r < 320; r++) {
      for (int c = 0; c < 160; c++) {
        // luma phases of canvas row 2r/2r+1, columns 2c/2c+1; the window is rows 96..543, columns 0..271
        const bool outside = r < 48 || r >= 272 || c >= 136;
        if (!outside) continue;
        // One test of r and c serves all six planes, because chroma has half the canvas
        // resolution, as the luma phases do. Black luma is (16 - 128) / 128 = -0.875 and neutral
        // chroma is 0.
        for (int p = 0; p < 4; p++) ASSERT_EQ(in[p * 51200 + r * 160 + c], -0.875f) << p << " " << r << " " << c;
        for (int p = 4; p < 6; p++) ASSERT_EQ(in[p * 51200 + r * 160 + c], 0.0f) << p << " " << r << " " << c;
      }
    }
  }
}

TEST_F(Preprocess, UniformFrameFillsWindowWithItsValue) {
  Init();
  Image frame(1152, 864);
  std::fill(frame.data.begin(), frame.data.begin() + 1152 * 864, 200);
  std::fill(frame.data.begin() + 1152 * 864, frame.data.end(), 60);
  const std::vector<float> in = Eval(frame);
  // This is canvas row 320, column 120. Scaling a uniform image leaves its values alone, so luma
  // is 72 / 128 = 0.5625 and chroma -68 / 128 = -0.53125.
  const int r = 160, c = 60;  // inside the window
  for (int p = 0; p < 4; p++) EXPECT_EQ(in[p * 51200 + r * 160 + c], (200 - 128) / 128.0f);
  for (int p = 4; p < 6; p++) EXPECT_EQ(in[p * 51200 + r * 160 + c], (60 - 128) / 128.0f);
}

TEST_F(Preprocess, ResultIsDecodedFromTheOutputs) {
  Init();
  Image frame = make_frame(1928, 1208, 5);
  Eval(frame);
  EXPECT_EQ(last_.face_orientation[0], -3.0f);
  EXPECT_EQ(last_.face_prob, 0.25f * 12 - 3);
  EXPECT_EQ(last_.occluded_prob, 0.25f * 38 - 3);
  EXPECT_GE(last_.dsp_execution_time, 0.0f);
  EXPECT_EQ(state_.net_input_buf.size(), 307200u);
  EXPECT_EQ(state_.cropped_buf.size(), 385029u);
}

// ---- crop and buffer helpers

TEST(CropYuv, OddHeightLeavesLastRowAndExtraChromaUntouched) {
  Image frame = make_frame(1928, 1208, 9);
  std::vector<uint8_t> buf;
  auto [y, u, v] = get_yuv_buf(buf, 358, 717);
  ASSERT_EQ(buf.size(), 385029u);
  crop_yuv(frame.data.data(), 1928, 1208, y, u, v, Rect{1011, 102, 358, 717});
  Image ref = reference_crop(frame, 1011, 102, 358, 717);
  EXPECT_EQ(buf, ref.data);
  // 717 / 2 * 2 = 716 rows are copied, so row 716 keeps the zeros of the new buffer.
  for (int c = 0; c < 358; c++) ASSERT_EQ(y[716 * 358 + c], 0);
  // 179 = 358 / 2 bytes, the spare chroma row behind V.
  for (size_t i = buf.size() - 179; i < buf.size(); i++) ASSERT_EQ(buf[i], 0);
}

TEST(YuvBuffers, GetBufferGrowsWithZerosAndNeverShrinks) {
  std::vector<float> b;
  float* p = get_buffer(b, 10);
  ASSERT_EQ(b.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], 0.0f);
  p[3] = 5;
  p = get_buffer(b, 4);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(p[3], 5.0f);
  // Growing may move the storage, so the pointer has to be taken again; the old contents move
  // along and the new tail is zero.
  p = get_buffer(b, 20);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(p[3], 5.0f);
  EXPECT_EQ(p[19], 0.0f);
}

TEST(YuvBuffers, YuvPlanes) {
  const struct {
    int w, h;
    size_t size, u, v;
  } cases[] = {
      {320, 640, 307200, 204800, 256000}, {358, 717, 385029, 256686, 320768}, {372, 865, 482670, 321780, 402132}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buf;
    auto [y, u, v] = get_yuv_buf(buf, c.w, c.h);
    EXPECT_EQ(buf.size(), c.size);
    EXPECT_EQ(y, buf.data());
    EXPECT_EQ(static_cast<size_t>(u - y), c.u);
    EXPECT_EQ(static_cast<size_t>(v - y), c.v);
  }
}

TEST(YuvBuffers, InitYuvBufPaintsBlack) {
  std::vector<uint8_t> buf;
  init_yuv_buf(buf, 6, 4);
  EXPECT_EQ(buf,
            std::vector<uint8_t>({16, 16, 16, 16, 16, 16, 16,  16,  16,  16,  16,  16,  16,  16,  16,  16,  16,  16,
                                  16, 16, 16, 16, 16, 16, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}));
}

}  // namespace
