// The renderer's promises: the bytes of a region are those of the whole frame, whatever the
// threads; truth follows the daemon's crop and mirror; scene lines survive a round trip and bad
// ones are refused with a reason.

#include "synthdriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "act.h"

namespace {

using synthdriver::Scene;

constexpr int W = 1928, H = 1208;

std::vector<uint8_t> frame_of(const Scene& s, const Rect* region = nullptr, int threads = 1, uint8_t fill = 0) {
  std::vector<uint8_t> f(static_cast<size_t>(W) * H * 3 / 2, fill);
  synthdriver::render(s, W, H, f.data(), region, threads);
  return f;
}

TEST(SynthDriver, RegionAndThreadsGiveTheWholeFramesBytes) {
  for (bool rhd : {false, true}) {
    const Scene s = synthdriver::random_scene(3, W, H, rhd);
    const std::vector<uint8_t> whole = frame_of(s);
    EXPECT_EQ(frame_of(s, nullptr, 5), whole);
    const Rect crop = dmonitoring_crop_rect(W, H, rhd);
    const std::vector<uint8_t> part = frame_of(s, &crop, 3, 0xAB);
    size_t outside_untouched = 0;
    for (int plane = 0; plane < 3; plane++) {
      const int sub = plane == 0 ? 1 : 2, pw = W / sub, ph = H / sub;
      const size_t base = plane == 0 ? 0 : static_cast<size_t>(W) * H + (plane - 1) * static_cast<size_t>(pw) * ph;
      for (int r = 0; r < ph; r++) {
        for (int c = 0; c < pw; c++) {
          const size_t i = base + static_cast<size_t>(r) * pw + c;
          const bool inside =
              c * sub >= crop.x - 1 && c * sub < crop.x + crop.w && r * sub >= crop.y && r * sub < crop.y + crop.h;
          if (inside) {
            ASSERT_EQ(part[i], whole[i]) << "plane " << plane << " row " << r << " column " << c;
          } else if (part[i] == 0xAB) {
            outside_untouched++;
          }
        }
      }
    }
    EXPECT_GT(outside_untouched, static_cast<size_t>(W) * H / 2);
  }
}

TEST(SynthDriver, SameSceneSameBytesAndTheFaceShows) {
  Scene s = synthdriver::random_scene(11, W, H, false);
  s.face = true;
  EXPECT_EQ(frame_of(s), frame_of(s));
  Scene empty = s;
  empty.face = false;
  const std::vector<uint8_t> a = frame_of(s), b = frame_of(empty);
  // The face changes the picture around its centre, and only near it.
  const size_t centre = static_cast<size_t>(s.y) * W + static_cast<size_t>(s.x);
  EXPECT_NE(a[centre], b[centre]);
  EXPECT_EQ(a[10 * W + 10], b[10 * W + 10]);
}

TEST(SynthDriver, TruthIsInTheNetworksMirroredView) {
  Scene s;
  s.face = true;
  s.yaw = 0.3f;
  s.roll = 0.1f;
  s.pitch = -0.2f;
  s.left_closed = true;
  for (bool rhd : {false, true}) {
    s.rhd = rhd;
    const Rect r = dmonitoring_crop_rect(W, H, rhd);
    s.x = r.x + r.w * 0.75f;  // right of the crop's centre in the picture
    s.y = r.y + r.h * 0.25f;
    const synthdriver::Truth t = synthdriver::truth(s, W, H);
    const float sign = rhd ? -1.0f : 1.0f;
    EXPECT_FLOAT_EQ(t.position[0], sign * 0.25f);
    EXPECT_FLOAT_EQ(t.position[1], -0.25f);
    EXPECT_FLOAT_EQ(t.orientation[0], -0.2f);
    EXPECT_FLOAT_EQ(t.orientation[1], sign * 0.3f);
    EXPECT_FLOAT_EQ(t.orientation[2], sign * 0.1f);
    EXPECT_EQ(t.eye_closed[0], rhd ? 0.0f : 1.0f);
    EXPECT_EQ(t.eye_closed[1], rhd ? 1.0f : 0.0f);
  }
  s.face = false;
  const synthdriver::Truth none = synthdriver::truth(s, W, H);
  EXPECT_EQ(none.face, 0.0f);
  EXPECT_EQ(none.eye_visible[0], 0.0f);
}

TEST(SynthDriver, SceneLines) {
  const Scene s = synthdriver::random_scene(5, W, H, true);
  Scene back;
  std::string why;
  ASSERT_TRUE(synthdriver::parse_scene(synthdriver::format_scene(s), &back, &why)) << why;
  EXPECT_EQ(synthdriver::format_scene(back), synthdriver::format_scene(s));
  EXPECT_EQ(back.rhd, true);
  struct Bad {
    const char* line;
    const char* why;
  };
  const Bad bad[] = {
      {"1 2 3", "expected 13 numbers"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 9", "expected 13 numbers"},
      {"2 900 300 150 0 0 0 0 0 0 0 1 2", "not 0 or 1"},
      {"1 900 300 0 0 0 0 0 0 0 0 1 2", "size is not positive"},
      {"1 nan 300 150 0 0 0 0 0 0 0 1 2", "expected 13 numbers"},
      {"1 1e30 300 150 0 0 0 0 0 0 0 1 2", "finite number"},
      {"1 900 300 150 0 2.5 0 0 0 0 0 1 2", "angle"},
      {"1 900 300 150 0 0 0 0 0 0 0 99999999999 2", "32 bits"},
  };
  for (const Bad& b : bad) {
    why.clear();
    EXPECT_FALSE(synthdriver::parse_scene(b.line, &back, &why)) << b.line;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.line << ": " << why;
  }
}

// The act plays its episodes at their times, and is attentive around them: head near the road,
// eyes open but for short blinks, in the seat.
TEST(SynthDriver, TheActPlaysItsEpisodesAtTheirTimes) {
  using synthdriver::EpisodeKind;
  for (bool rhd : {false, true}) {
    float min_x = 1e9f, max_x = -1e9f;
    for (const synthdriver::Episode& e : synthdriver::act_episodes()) {
      const double mid = e.kind == EpisodeKind::TIME_SHARING ? e.start + e.glance / 2 : (e.start + e.end) / 2;
      const Scene s = synthdriver::moving_scene(mid, W, H, rhd);
      const synthdriver::Truth t = synthdriver::truth(s, W, H);
      switch (e.kind) {
        case EpisodeKind::LONG_GLANCE:
          EXPECT_FLOAT_EQ(t.orientation[1], synthdriver::kFarYaw) << e.name;
          break;
        case EpisodeKind::TIME_SHARING:
          EXPECT_FLOAT_EQ(t.orientation[1], synthdriver::kAsideYaw) << e.name;
          EXPECT_LT(std::fabs(synthdriver::moving_scene(e.start + e.glance + 0.3, W, H, rhd).yaw), 0.1f)
              << "back on the road between the glances";
          break;
        case EpisodeKind::MICROSLEEP:
        case EpisodeKind::SLEEP:
          EXPECT_TRUE(s.left_closed && s.right_closed) << e.name;
          break;
        case EpisodeKind::SUNGLASSES_HEAD_DOWN:
          EXPECT_TRUE(s.sunglasses);
          EXPECT_FLOAT_EQ(s.pitch, synthdriver::kDownPitch);
          EXPECT_TRUE(synthdriver::moving_scene(e.start + e.lead / 2, W, H, rhd).sunglasses);
          break;
        case EpisodeKind::EMPTY_SEAT:
          EXPECT_FALSE(s.face);
          break;
      }
    }
    // Between the episodes.
    double closed = 0, frames = 0;
    for (int i = 0; i < static_cast<int>(synthdriver::act_length() * 20); i++) {
      const double at = i / 20.0;
      bool inside = false;
      for (const synthdriver::Episode& e : synthdriver::act_episodes()) inside |= at >= e.start && at < e.end;
      if (inside) continue;
      const Scene s = synthdriver::moving_scene(at, W, H, rhd);
      EXPECT_TRUE(s.face && !s.sunglasses) << at;
      EXPECT_LT(std::fabs(s.yaw), 0.1f) << at;
      EXPECT_LT(std::fabs(s.pitch), 0.1f) << at;
      closed += s.left_closed && s.right_closed;
      frames++;
      min_x = std::min(min_x, s.x);
      max_x = std::max(max_x, s.x);
    }
    EXPECT_GT(closed / frames, 0.03) << "blinks";
    EXPECT_LT(closed / frames, 0.08) << "blinks";
    EXPECT_GT(max_x - min_x, 60.0f);
  }
}

}  // namespace
