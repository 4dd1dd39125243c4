// The renderer's promises: the bytes of a region are those of the whole frame, whatever the
// threads; truth follows the daemon's crop and mirror; scene lines survive a round trip and bad
// ones are refused with a reason; photo sets are read or refused with a reason, and photographs
// show where the head is; the infrared camera is grey and lights what is near it.

#include "synthdriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "act.h"

namespace {

using synthdriver::Scene;

// Both are even, so each chroma plane is exactly 964 by 604 and a frame takes 1928 * 1208 * 3 / 2
// = 3493536 bytes.
constexpr int W = 1928, H = 1208;

// Renders into a new buffer already set to fill, so a byte that render() leaves alone keeps that
// value and can be told from a drawn one. A null region stands for the whole frame.
std::vector<uint8_t> frame_of(const Scene& s, const Rect* region = nullptr, int threads = 1, uint8_t fill = 0,
                              const std::vector<synthdriver::Photo>* photos = nullptr) {
  std::vector<uint8_t> f(static_cast<size_t>(W) * H * 3 / 2, fill);
  synthdriver::render(s, W, H, f.data(), region, threads, photos);
  return f;
}

// Mean luma of the square of side 2 * half around (x, y).
double luma_around(const std::vector<uint8_t>& f, float x, float y, int half) {
  double sum = 0;
  // The square is half open, from -half to half - 1 around the centre, so half = 4 sums 64
  // samples, which is the divisor 4 * 4 * 4. It has to lie inside the frame.
  for (int r = static_cast<int>(y) - half; r < static_cast<int>(y) + half; r++) {
    for (int c = static_cast<int>(x) - half; c < static_cast<int>(x) + half; c++)
      sum += f[static_cast<size_t>(r) * W + c];
  }
  return sum / (4.0 * half * half);
}

// Two photographs: a face-like picture (dark eyes and mouth on a bright oval) and a flat patch.
std::vector<synthdriver::Photo> two_photos() {
  synthdriver::Photo face, flat;
  face.width = face.height = flat.width = flat.height = 24;
  face.face = true;
  face.grey.assign(24 * 24, 60);
  flat.grey.assign(24 * 24, 128);
  for (int r = 0; r < 24; r++) {
    for (int c = 0; c < 24; c++) {
      // 11.5 is the middle of pixels 0 to 23. In row 11, column 2 gives dx = -0.95 and is inside
      // the oval; column 1 gives -1.05 and stays background.
      const float dx = (c - 11.5f) / 10, dy = (r - 11.5f) / 11;
      if (dx * dx + dy * dy < 1) face.grey[r * 24 + c] = 200;
    }
  }
  for (int c : {7, 8, 15, 16}) face.grey[9 * 24 + c] = face.grey[10 * 24 + c] = 20;
  // The mouth's middle is at 18 of 24 rows, a quarter of the height below the centre. The
  // photograph test samples there with s.size * 0.25f, so the two must move together.
  for (int r = 16; r < 20; r++) {
    for (int c = 8; c < 16; c++) face.grey[r * 24 + c] = 30;
  }
  // The order matters: the tests ask for the face as photograph 0 and for the flat patch as
  // photograph 1.
  return {face, flat};
}

TEST(SynthDriver, RegionAndThreadsGiveTheWholeFramesBytes) {
  for (bool rhd : {false, true}) {
    const Scene s = synthdriver::random_scene(3, W, H, rhd);
    const std::vector<uint8_t> whole = frame_of(s);
    // 1208 rows do not divide evenly by 5, nor by the 3 threads used for the region below, so
    // uneven shares of the picture are covered too.
    EXPECT_EQ(frame_of(s, nullptr, 5), whole);
    const Rect crop = dmonitoring_crop_rect(W, H, rhd);
    // The whole frame started from zeros and this one from 0xAB, so equal bytes inside the crop
    // were really drawn and not left over from the fill.
    const std::vector<uint8_t> part = frame_of(s, &crop, 3, 0xAB);
    size_t outside_untouched = 0;
    for (int plane = 0; plane < 3; plane++) {
      const int sub = plane == 0 ? 1 : 2, pw = W / sub, ph = H / sub;
      // The planes follow one another: luma from 0, the first chroma plane from 2329024, the
      // second 964 * 604 = 582256 bytes later.
      const size_t base = plane == 0 ? 0 : static_cast<size_t>(W) * H + (plane - 1) * static_cast<size_t>(pw) * ph;
      for (int r = 0; r < ph; r++) {
        for (int c = 0; c < pw; c++) {
          const size_t i = base + static_cast<size_t>(r) * pw + c;
          // A chroma sample stands for two columns and two rows, so its place is scaled back to
          // luma pixels. The - 1 takes in the chroma column that starts one pixel left of an odd
          // crop.x; luma column crop.x - 1 is then held to the whole frame's bytes as well.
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
    // Single bytes outside may differ from the fill, but more than a third of the buffer must
    // still hold it. A renderer that ignored the region and drew everything would fail here.
    EXPECT_GT(outside_untouched, static_cast<size_t>(W) * H / 2);
  }
}

TEST(SynthDriver, SameSceneSameBytesAndTheFaceShows) {
  Scene s = synthdriver::random_scene(11, W, H, false);
  // Set by hand, so the test does not depend on whether this seed draws a driver.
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
    // Distances are in crop sizes from the crop's centre: 0.75 - 0.5 = 0.25 across and 0.25 - 0.5
    // = -0.25 down. With rhd the sideways place, yaw and roll change sign, while height and pitch
    // do not.
    const float sign = rhd ? -1.0f : 1.0f;
    EXPECT_FLOAT_EQ(t.position[0], sign * 0.25f);
    EXPECT_FLOAT_EQ(t.position[1], -0.25f);
    EXPECT_FLOAT_EQ(t.orientation[0], -0.2f);
    EXPECT_FLOAT_EQ(t.orientation[1], sign * 0.3f);
    EXPECT_FLOAT_EQ(t.orientation[2], sign * 0.1f);
    // The mirror also swaps the eyes: the closed left eye is entry 0 without rhd and entry 1 with
    // it.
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
  // Compared as text, so digits that the format does not write cannot fail the round trip.
  EXPECT_EQ(synthdriver::format_scene(back), synthdriver::format_scene(s));
  EXPECT_EQ(back.rhd, true);
  struct Bad {
    const char* line;
    const char* why;
  };
  // After the first, each line is a well-formed scene with one thing wrong, so the reason can come
  // from that alone. The reasons are looked up as parts of the message, which leaves its other
  // words free.
  const Bad bad[] = {
      {"1 2 3", "expected 13 to 16 numbers"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 9", "not 0 or 1"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 1 -2", "neither -1 nor"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 1 3 2", "not 0 or 1"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 1 3 1 0", "expected 13 to 16 numbers"},
      {"1 900 300 150 0 0 0 0 0 0 0 1 2 1 x", "expected 13 to 16 numbers"},
      {"2 900 300 150 0 0 0 0 0 0 0 1 2", "not 0 or 1"},
      {"1 900 300 0 0 0 0 0 0 0 0 1 2", "size is not positive"},
      {"1 nan 300 150 0 0 0 0 0 0 0 1 2", "expected 13 to 16 numbers"},
      {"1 1e30 300 150 0 0 0 0 0 0 0 1 2", "finite number"},
      {"1 900 300 150 0 2.5 0 0 0 0 0 1 2", "angle"},
      {"1 900 300 150 0 0 0 0 0 0 0 99999999999 2", "32 bits"},
  };
  for (const Bad& b : bad) {
    // Cleared for each line, or the last line's reason could satisfy the search when this one
    // gives none.
    why.clear();
    EXPECT_FALSE(synthdriver::parse_scene(b.line, &back, &why)) << b.line;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.line << ": " << why;
  }
  // The optional fields: written only as far as one differs from its default, read back the same.
  for (int fields : {13, 14, 15, 16}) {
    Scene o = s;
    o.infrared = fields == 14 || fields == 16;
    // With 15 fields infrared is back at its default, yet it must still be written: the fields are
    // known by their position, and photo comes after it.
    o.photo = fields >= 15 ? 7 : -1;
    o.alone = fields == 16;
    const std::string line = synthdriver::format_scene(o);
    // One space between fields, so 12 spaces make 13 fields; a trailing or double space would fail
    // here.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' ') + 1, fields) << line;
    ASSERT_TRUE(synthdriver::parse_scene(line, &back, &why)) << why;
    EXPECT_EQ(back.infrared, o.infrared);
    EXPECT_EQ(back.photo, o.photo);
    EXPECT_EQ(back.alone, o.alone);
    EXPECT_EQ(synthdriver::format_scene(back), line);
  }
}

TEST(SynthDriver, PhotoSetsAreReadOrRefusedWithAReason) {
  const std::string path = "/tmp/synthdriver_test_photos_" + std::to_string(getpid()) + ".pgm";
  auto read = [&](const std::string& bytes, std::vector<synthdriver::Photo>* photos, std::string* why) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_photos() opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return synthdriver::read_photos(path, photos, why);
  };
  std::vector<synthdriver::Photo> photos;
  std::string why;
  // The first picture's 3 * 2 bytes run straight into the next header; the second has its header
  // split over other lines and a newline after its pixels. The reader must accept both.
  const std::string two = "P5\n# face\n3 2\n255\nabcdef" + std::string("P5 # no face\n2 2 255\nwxyz\n");
  ASSERT_TRUE(read(two, &photos, &why)) << why;
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_TRUE(photos[0].face);
  EXPECT_EQ(photos[0].width, 3);
  EXPECT_EQ(photos[0].height, 2);
  EXPECT_EQ(std::string(photos[0].grey.begin(), photos[0].grey.end()), "abcdef");
  EXPECT_FALSE(photos[1].face);
  EXPECT_EQ(std::string(photos[1].grey.begin(), photos[1].grey.end()), "wxyz");
  struct Bad {
    std::string bytes;
    const char* why;
  };
  // The pixel counts matter here: 4 by 4 promises 16 bytes and only 4 follow. In the last row two
  // good photographs come first, so the message must count from one and name the third.
  const Bad bad[] = {
      {"", "holds no photograph"},
      {"P6\n# face\n2 2\n255\n012345678901", "not a binary 8-bit PGM"},
      {"P5\n# face\n2 2\n65535\n01234567", "not a binary 8-bit PGM"},
      {"P5\n2 2\n255\n0123", "neither \"# face\" nor \"# no face\""},
      {"P5\n# face\n1 2\n255\n01", "2 to 4096 pixels"},
      {"P5\n# face\n2x 2\n255\n0123", "2 to 4096 pixels"},
      {"P5\n# face\n4 4\n255\n0123", "cut short"},
      {two + "garbage", "photograph 3: not a binary"},
  };
  for (const Bad& b : bad) {
    photos.clear();
    why.clear();
    EXPECT_FALSE(read(b.bytes, &photos, &why)) << b.bytes;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.bytes << ": " << why;
  }
  unlink(path.c_str());
  why.clear();
  EXPECT_FALSE(synthdriver::read_photos(path, &photos, &why));
  EXPECT_NE(why.find("failed to open"), std::string::npos) << why;

  std::vector<Scene> scenes(2);
  // Photographs count from 0 and scenes in the message from 1: a set of two holds 0 and 1, so 2 is
  // missing from the second scene. The first scene asks for none.
  scenes[1].photo = 2;
  EXPECT_EQ(synthdriver::missing_photo(scenes, two_photos()), "scene 2 shows photograph 2 of a set of 2");
  scenes[1].photo = 1;
  EXPECT_EQ(synthdriver::missing_photo(scenes, two_photos()), "");
}

TEST(SynthDriver, APhotographShowsAtTheHeadsPlaceAndOnlyThere) {
  const std::vector<synthdriver::Photo> photos = two_photos();
  Scene empty = synthdriver::random_scene(21, W, H, false);
  empty.face = false;
  const std::vector<uint8_t> seat = frame_of(empty);
  for (bool alone : {true, false}) {
    Scene s = empty;
    s.face = true;
    s.alone = alone;
    // Without roll the mouth is straight below the centre, where the darkness check looks for it.
    s.roll = 0;
    s.photo = 0;
    const std::vector<uint8_t> with = frame_of(s, nullptr, 1, 0, &photos);
    EXPECT_EQ(frame_of(s, nullptr, 4, 0, &photos), with);
    // The photograph's bright oval at the centre, its dark mouth below it.
    EXPECT_GT(luma_around(with, s.x, s.y, 4), luma_around(seat, s.x, s.y, 4) + 20) << alone;
    // The picture has 30 at the mouth and 200 on the oval, so three quarters leaves wide room for
    // lighting. The smaller square keeps the sample within the mouth.
    EXPECT_LT(luma_around(with, s.x, s.y + s.size * 0.25f, 2), 0.75 * luma_around(with, s.x, s.y, 4)) << alone;
    // Away from the head: the empty seat's bytes alone; below it the driver's body unless alone.
    EXPECT_EQ(with[10 * W + 10], seat[10 * W + 10]);
    const size_t chest = static_cast<size_t>(s.y + s.size * 1.5f) * W + static_cast<size_t>(s.x);
    // One comparison covers both passes: the chest byte must equal the empty seat's when alone is
    // set and must differ when it is not.
    EXPECT_EQ(with[chest] == seat[chest], alone) << alone;
  }
  // A photograph without a face lies on the empty seat.
  Scene patch = empty;
  patch.photo = 1;
  const std::vector<uint8_t> with = frame_of(patch, nullptr, 1, 0, &photos);
  EXPECT_NE(luma_around(with, patch.x, patch.y, 4), luma_around(seat, patch.x, patch.y, 4));
}

TEST(SynthDriver, PhotoScenesDrawTheirKindOfPhotograph) {
  const std::vector<synthdriver::Photo> photos = two_photos();
  int faces = 0, alone = 0, others = 0;
  for (uint64_t i = 0; i < 200; i++) {
    // The loop index is the seed and its parity the seat side, so both sides get 100 scenes and a
    // rerun sees the same ones.
    const Scene s = synthdriver::photo_scene(i, W, H, i % 2, photos);
    ASSERT_GE(s.photo, 0);
    EXPECT_EQ(s.face, photos[s.photo].face) << i;
    EXPECT_EQ(s.rhd, i % 2 == 1);
    EXPECT_TRUE(s.face || s.alone);
    EXPECT_FALSE(s.sunglasses || s.left_closed || s.right_closed);
    faces += s.face;
    alone += s.face && s.alone;
    others += !s.face;
  }
  // Each of the 200 scenes counts as a face or as another, and alone is a part of the faces. The
  // bounds are loose, to catch a kind that is missing or rare and not to fix exact shares.
  EXPECT_GT(faces, 100);
  EXPECT_GT(alone, 30);
  EXPECT_GT(others, 30);
}

TEST(SynthDriver, TheInfraredCameraIsGreyAndLightsWhatIsNear) {
  const Rect crop = dmonitoring_crop_rect(W, H, false);
  Scene s = synthdriver::random_scene(8, W, H, false);
  s.face = true;
  s.sunglasses = false;
  s.infrared = true;
  s.size = crop.w * 0.34f;
  const std::vector<uint8_t> far = frame_of(s);
  const size_t chroma = static_cast<size_t>(W / 2) * (H / 2);
  // Both chroma planes are sampled, about 1170 bytes. A step of 997 is 33 more than a row of 964,
  // so the samples wander over the columns. 128 is chroma without colour.
  for (size_t i = 0; i < 2 * chroma; i += 997) {
    ASSERT_NEAR(far[static_cast<size_t>(W) * H + i], 128, 1) << "chroma byte " << i;
  }
  Scene colour = s;
  colour.infrared = false;
  EXPECT_NE(frame_of(colour), far);
  // The same driver closer to the camera (a larger head) is lit more; the cabin is not.
  Scene near = s;
  near.size = crop.w * 0.56f;
  const std::vector<uint8_t> close = frame_of(near);
  // The offset grows with each head's own size, so the same part of the face is compared in both
  // pictures.
  EXPECT_GT(luma_around(close, s.x, s.y + s.size * 0.1f, 4), luma_around(far, s.x, s.y + s.size * 0.1f, 4) + 15);
  EXPECT_EQ(close[10 * W + 10], far[10 * W + 10]);
}

// The act plays its episodes at their times, and is attentive around them: head near the road,
// eyes open but for short blinks, in the seat.
TEST(SynthDriver, TheActPlaysItsEpisodesAtTheirTimes) {
  using synthdriver::EpisodeKind;
  for (bool rhd : {false, true}) {
    // Started afresh for each seat side, since the drift is measured within one side; the distance
    // between the two seats would otherwise pass for movement.
    float min_x = 1e9f, max_x = -1e9f;
    for (const synthdriver::Episode& e : synthdriver::act_episodes()) {
      // Time sharing alternates between glances and the road, so the middle of the episode could
      // fall in either. The middle of its first glance is surely aside.
      const double mid = e.kind == EpisodeKind::TIME_SHARING ? e.start + e.glance / 2 : (e.start + e.end) / 2;
      const Scene s = synthdriver::moving_scene(mid, W, H, rhd);
      const synthdriver::Truth t = synthdriver::truth(s, W, H);
      switch (e.kind) {
        case EpisodeKind::LONG_GLANCE:
          // Taken from the truth and not from the scene, because yaw there is in the mirrored
          // view: one signed constant then holds for both seat sides.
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
          EXPECT_FLOAT_EQ(t.orientation[1], synthdriver::kDownYaw);
          // Halfway through the lead the glasses must already be on.
          EXPECT_TRUE(synthdriver::moving_scene(e.start + e.lead / 2, W, H, rhd).sunglasses);
          break;
        case EpisodeKind::EMPTY_SEAT:
          EXPECT_FALSE(s.face);
          break;
      }
    }
    // Between the episodes.
    double closed = 0, frames = 0;
    // Twenty frames a second over the whole act. The time is computed from the index, so no
    // rounding error builds up over many steps.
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
    // Of 100 attentive frames, between 3 and 8 may have both eyes closed: blinks must occur, but
    // must not look like sleep.
    EXPECT_GT(closed / frames, 0.03) << "blinks";
    EXPECT_LT(closed / frames, 0.08) << "blinks";
    EXPECT_GT(max_x - min_x, 60.0f);
  }
}

}  // namespace
