#include "synthdriver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/check.h"
#include "inferd/models/dmonitoring.h"

namespace synthdriver {

namespace {

constexpr float kPi = 3.14159265358979f;

uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// A small counter-based generator: the same numbers everywhere, for scenes and for people.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 40) / 16777216.0f; }
  bool chance(float p) { return uniform(0, 1) < p; }

 private:
  uint64_t s_;
};

struct Rgb {
  float r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb scale(const Rgb& a, float k) {
  return {a.r * k, a.g * k, a.b * k};
}

// Everything about a scene that does not change from pixel to pixel.
struct Look {
  // The car.
  float interior;     // grey level of the cabin
  Rgb tint;           // colour cast of the cabin
  float window_edge;  // where the side window starts, as a fraction of the width, on the seat's side
  float window_low;   // its lower edge, as a fraction of the height
  float outside;      // brightness through the windows
  float seat_x;       // centre of the driver's seat, pixels
  float seat_y;       // top of its headrest, pixels
  float seat_w;       // width of the headrest
  float other_seat_x;
  float texture[17][17];  // coarse value noise over the picture
  // The person.
  Rgb skin, hair, iris, clothes;
  float aspect;    // head height over width
  float eye_dx;    // eye spacing
  float light[3];  // direction of the key light
  // The camera.
  float gain, offset, noise_sigma;
  // What the eyes, the mouth and sunglasses look like to this camera.
  Rgb pupil, sclera, lips, lens, glint;
  Rgb sky;  // colour cast of the light through the windows
  // Infrared only: how brightly the camera's own light shows what is near it (the driver) and the
  // cabin further back.
  float near_light = 1, far_light = 1;
  // A photograph at the head's place: its width over the head's, its own turn on top of the roll,
  // brightness, contrast, blur radius (in the photograph's pixels), the strength of its own noise,
  // and how much of the skin's colour it takes on; mirrored or not.
  float photo_scale = 1, photo_turn = 0;
  bool photo_mirror = false;
  float photo_gain = 1, photo_contrast = 1, photo_blur = 0, photo_noise = 0, photo_tint = 0;
};

Look make_look(const Scene& s, int width, int height) {
  Rng rng(0x5eed0000ULL ^ (static_cast<uint64_t>(s.seed) << 20) ^ s.seed);
  Look k;
  k.interior = rng.uniform(35, 105);
  k.tint = {rng.uniform(0.9f, 1.1f), rng.uniform(0.92f, 1.05f), rng.uniform(0.9f, 1.12f)};
  k.window_edge = rng.uniform(0.72f, 0.86f);
  k.window_low = rng.uniform(0.38f, 0.55f);
  k.outside = rng.uniform(120, 245);
  const Rect r = dmonitoring_crop_rect(width, height, s.rhd);
  const float mirror_x = s.rhd ? -1.0f : 1.0f;
  k.seat_x = r.x + r.w * 0.5f + mirror_x * rng.uniform(-0.08f, 0.08f) * r.w;
  k.seat_y = r.y + r.h * rng.uniform(0.12f, 0.25f);
  k.seat_w = r.w * rng.uniform(0.42f, 0.6f);
  k.other_seat_x = width - k.seat_x;
  for (auto& row : k.texture)
    for (float& v : row) v = rng.uniform(-1, 1);
  const float tone = rng.uniform(0, 1);
  k.skin = mix({232, 190, 160}, {95, 62, 45}, tone);
  const Rgb hairs[] = {{25, 20, 18}, {70, 45, 25}, {150, 110, 60}, {200, 170, 110}, {120, 120, 120}};
  k.hair = hairs[rng.next() % 5];
  const Rgb irises[] = {{70, 45, 25}, {40, 30, 20}, {70, 100, 130}, {80, 110, 70}};
  k.iris = irises[rng.next() % 4];
  k.clothes = {rng.uniform(15, 200), rng.uniform(15, 200), rng.uniform(15, 200)};
  k.aspect = rng.uniform(1.2f, 1.38f);
  k.eye_dx = rng.uniform(0.34f, 0.4f);
  const float lx = rng.uniform(-0.8f, 0.8f), ly = rng.uniform(-0.2f, 0.7f), lz = 1;
  const float ln = std::sqrt(lx * lx + ly * ly + lz * lz);
  k.light[0] = lx / ln;
  k.light[1] = ly / ln;
  k.light[2] = lz / ln;
  k.gain = rng.uniform(0.5f, 1.3f);
  k.offset = rng.uniform(-12, 12);
  k.noise_sigma = rng.uniform(0.5f, 7);
  k.pupil = {12, 10, 10};
  k.sclera = {235, 228, 222};
  k.lips = mix(k.skin, {150, 50, 55}, 0.5f);
  k.lens = {22, 24, 28};
  k.glint = {90, 95, 100};
  k.sky = {0.92f, 0.97f, 1.05f};
  // Draws of their own, so that a colour scene without a photograph looks as it always did.
  Rng more(0x1f0700ULL ^ (static_cast<uint64_t>(s.seed) << 24) ^ (s.seed * 0x9e3779b9ULL));
  if (s.infrared) {
    // Near infrared: skin of any tone reflects much of it and looks bright and even; irises look
    // light, pupils dark, hair and clothes some grey of their own; the cabin and the world outside
    // are grey, and most sunglasses still look dark.
    const float skin = more.uniform(150, 215);
    k.skin = {skin, skin, skin};
    const float hair = more.uniform(35, 140);
    k.hair = {hair, hair, hair};
    const float iris = more.uniform(120, 185);
    k.iris = {iris, iris, iris};
    const float clothes = more.uniform(20, 200);
    k.clothes = {clothes, clothes, clothes};
    k.pupil = {10, 10, 10};
    k.sclera = {205, 205, 205};
    k.lips = scale(k.skin, 0.88f);
    k.lens = {30, 30, 30};
    k.glint = {95, 95, 95};
    k.sky = {1, 1, 1};
    k.tint = {1, 1, 1};
    k.interior = more.uniform(40, 120);
    k.outside = more.uniform(30, 235);
    // Light from beside the lens falls off with the square of the distance: a driver closer to
    // the camera (a larger head) is lit more, the seats behind much less.
    const Rect r = dmonitoring_crop_rect(width, height, s.rhd);
    const float near = s.size / (r.w * 0.45f);
    k.near_light = std::min(1.5f, std::max(0.6f, near * near)) * more.uniform(0.8f, 1.15f);
    k.far_light = more.uniform(0.25f, 0.55f);
    k.gain = more.uniform(0.8f, 1.2f);
    k.noise_sigma = more.uniform(1, 6);
  }
  if (s.photo >= 0) {
    k.photo_scale = more.uniform(0.78f, 1.0f);
    k.photo_turn = more.uniform(-0.12f, 0.12f);
    k.photo_gain = more.uniform(0.65f, 1.35f);
    k.photo_contrast = more.uniform(0.6f, 1.4f);
    k.photo_blur = more.uniform(0, 1.2f);
    k.photo_noise = more.uniform(0, 10);
    k.photo_tint = s.infrared ? 0 : more.uniform(0.3f, 1);
    k.photo_mirror = more.chance(0.5f);
  }
  return k;
}

// A photograph as this scene shows it: brightness, contrast, blur and noise applied once, as
// floats in byte units, ready to be sampled.
struct ShownPhoto {
  int w = 0, h = 0;
  std::vector<float> v;
  float at(float col, float row) const {  // bilinear, clamped at the edges
    col = std::min(static_cast<float>(w - 1), std::max(0.0f, col));
    row = std::min(static_cast<float>(h - 1), std::max(0.0f, row));
    const int c0 = std::min(w - 2, static_cast<int>(col)), r0 = std::min(h - 2, static_cast<int>(row));
    const float fc = col - c0, fr = row - r0;
    const float* p = &v[static_cast<size_t>(r0) * w + c0];
    return (p[0] * (1 - fc) + p[1] * fc) * (1 - fr) + (p[w] * (1 - fc) + p[w + 1] * fc) * fr;
  }
};

ShownPhoto show_photo(const Photo& p, const Look& k, uint32_t seed) {
  ShownPhoto out;
  out.w = p.width;
  out.h = p.height;
  const size_t n = p.grey.size();
  double sum = 0;
  for (uint8_t b : p.grey) sum += b;
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  std::vector<float> a(n);
  for (size_t i = 0; i < n; i++) {
    const uint32_t h = hash32(static_cast<uint32_t>(i) * 2654435761U ^ seed);
    const float noise = k.photo_noise * (static_cast<float>(h & 0xffff) / 65535.0f - 0.5f) * 2;
    a[i] = ((p.grey[i] - mean) * k.photo_contrast + mean) * k.photo_gain + noise;
  }
  // A small blur: a 3 x 3 binomial kernel mixed in by the blur radius (one pass reaches about a
  // pixel; a radius above one takes a second pass).
  out.v = a;
  for (float left = k.photo_blur; left > 0; left -= 1) {
    const float t = std::min(1.0f, left);
    for (int r = 0; r < out.h; r++) {
      for (int c = 0; c < out.w; c++) {
        float acc = 0;
        for (int dr = -1; dr <= 1; dr++) {
          for (int dc = -1; dc <= 1; dc++) {
            const int rr = std::min(out.h - 1, std::max(0, r + dr)), cc = std::min(out.w - 1, std::max(0, c + dc));
            acc += a[static_cast<size_t>(rr) * out.w + cc] * ((dr == 0 ? 2 : 1) * (dc == 0 ? 2 : 1)) / 16.0f;
          }
        }
        out.v[static_cast<size_t>(r) * out.w + c] = a[static_cast<size_t>(r) * out.w + c] * (1 - t) + acc * t;
      }
    }
    a = out.v;
  }
  return out;
}

// Where the photograph covers the pixel: its colour and how much of it shows (0 to 1, an ellipse
// inscribed in the photograph with a soft rim, so that it blends into what lies under it).
float photo_pixel(const ShownPhoto& p, const Look& k, const Scene& s, float px, float py, Rgb* out) {
  const float pw = s.size * k.photo_scale, ph = pw * p.h / p.w;
  const float turn = s.roll + k.photo_turn;
  const float cr = std::cos(turn), sr = std::sin(turn);
  const float dx = px - s.x, dy = py - s.y;
  const float u = (dx * cr + dy * sr) / pw, v = (-dx * sr + dy * cr) / ph;  // -0.5 to 0.5 inside
  const float e = 4 * (u * u + v * v);
  if (e >= 1) return 0;
  const float alpha = std::min(1.0f, (1 - e) / 0.3f);
  const float g = p.at(((k.photo_mirror ? -u : u) + 0.5f) * p.w - 0.5f, (v + 0.5f) * p.h - 0.5f);
  // The grey of the photograph, tinted toward the skin's colour at the same brightness.
  const float skin_y = std::max(1.0f, 0.299f * k.skin.r + 0.587f * k.skin.g + 0.114f * k.skin.b);
  const Rgb tinted = scale(k.skin, g / skin_y);
  *out = mix({g, g, g}, tinted, k.photo_tint);
  return alpha;
}

// The empty cabin behind the driver.
Rgb background(const Look& k, const Scene& s, int width, int height, int px, int py, bool* outside) {
  const float nx = static_cast<float>(px) / width, ny = static_cast<float>(py) / height;
  // Bilinear value noise over a 16 x 16 grid.
  const float gx = nx * 16, gy = ny * 16;
  const int ix = std::min(15, static_cast<int>(gx)), iy = std::min(15, static_cast<int>(gy));
  const float fx = gx - ix, fy = gy - iy;
  const float tex = (k.texture[iy][ix] * (1 - fx) + k.texture[iy][ix + 1] * fx) * (1 - fy) +
                    (k.texture[iy + 1][ix] * (1 - fx) + k.texture[iy + 1][ix + 1] * fx) * fy;
  float v = k.interior * (1.1f - 0.35f * ny) + 9 * tex;
  // Headliner.
  if (ny < 0.1f) v = k.interior * 1.5f + 6 * tex;
  // Side window on the seat's side, its lower edge rising toward the back.
  const float side = s.rhd ? 1 - nx : nx;
  const bool window = side > k.window_edge && ny > 0.08f && ny < k.window_low - 0.1f * (side - k.window_edge);
  // Rear window in the middle.
  const bool rear = nx > 0.38f && nx < 0.62f && ny > 0.1f && ny < 0.3f;
  *outside = window || rear;
  if (window || rear) {
    const float o = k.outside * (window ? 1.0f : 0.7f) * (1 - 0.3f * ny) + 12 * tex;
    return {o * k.sky.r, o * k.sky.g, o * k.sky.b};
  }
  Rgb c = scale(k.tint, v);
  // Headrests and seat backs: the driver's and the other front seat.
  for (float sx : {k.seat_x, k.other_seat_x}) {
    const float dx = (px - sx) / (k.seat_w * 0.5f);
    const float dy = (py - k.seat_y) / (k.seat_w * 0.45f);
    const bool headrest = dx * dx * dx * dx + (dy - 1) * (dy - 1) * (dy - 1) * (dy - 1) < 1;
    const bool back =
        py > k.seat_y + k.seat_w * 0.95f && std::fabs(px - sx) < k.seat_w * (0.85f + 0.001f * (py - k.seat_y));
    if (headrest || back) c = scale(k.tint, k.interior * 0.55f + 5 * tex);
  }
  return c;
}

// The person in the seat: the torso, the neck and the head; false where the pixel shows none.
bool person(const Look& k, const Scene& s, float px, float py, const float rot[4], Rgb* out) {
  const float half = s.size * 0.5f;
  const float dx = px - s.x, dy = py - s.y;
  // Head: undo the roll, then look at the ellipsoid's visible surface.
  const float cr = rot[0], sr = rot[1];
  const float u = (dx * cr + dy * sr) / half;
  const float v = -(-dx * sr + dy * cr) / half;
  const float b = k.aspect, c = 0.95f;
  const float q = 1 - u * u - (v / b) * (v / b);
  if (q > 0) {
    const float z = c * std::sqrt(q);
    // Into the head's own frame: un-yaw, then un-pitch.
    const float cy = rot[2], sy = rot[3];
    const float cp = std::cos(s.pitch), sp = std::sin(s.pitch);
    const float x1 = u * cy - z * sy, z1 = u * sy + z * cy;
    const float y2 = v * cp - z1 * sp, z2 = v * sp + z1 * cp;
    const float fx = x1, fy = y2 / b, fz = z2 / c;
    // Lambert shading with the key light, normal of the ellipsoid in camera space.
    float nx = u, ny = v / (b * b), nz = z / (c * c);
    const float nn = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= nn;
    ny /= nn;
    nz /= nn;
    const float shade = 0.35f + 0.75f * std::max(0.0f, nx * k.light[0] + ny * k.light[1] + nz * k.light[2]);
    Rgb col = k.skin;
    const float hairline = 0.5f - 0.45f * std::max(0.0f, 0.65f - fz);
    if (fy > hairline + 0.04f * std::sin(fx * 9)) {
      col = k.hair;
    } else if (fz > 0.05f) {
      const float ey = 0.1f;
      for (int side = -1; side <= 1; side += 2) {
        const float ex = side * k.eye_dx;
        const bool closed = side > 0 ? s.left_closed : s.right_closed;
        const float ax = (fx - ex) / 0.2f, ay = (fy - ey) / 0.11f;
        const float e2 = ax * ax + ay * ay;
        // Brow.
        const float by = fy - (ey + 0.18f + 0.04f * (1 - ax * ax));
        if (std::fabs(ax) < 1.15f && std::fabs(by) < 0.028f) col = scale(k.hair, 0.9f);
        if (s.sunglasses) {
          const float lx = (fx - ex) / 0.25f, ly = (fy - ey + 0.01f) / 0.17f;
          if (lx * lx + ly * ly < 1) col = k.lens;
          if (lx * lx + ly * ly < 0.05f && side < 0) col = k.glint;  // a glint
        } else if (e2 < 1) {
          if (closed) {
            col = std::fabs(fy - ey) < 0.03f ? scale(k.skin, 0.3f) : scale(k.skin, 0.75f);
          } else {
            const float ir = std::sqrt((fx - ex) * (fx - ex) + (fy - ey) * (fy - ey));
            col = ir < 0.04f ? k.pupil : ir < 0.085f ? k.iris : k.sclera;
            if (ay > 0.7f) col = scale(k.skin, 0.45f);  // upper lid
          }
        }
      }
      if (s.sunglasses && std::fabs(fy - 0.12f) < 0.022f && std::fabs(fx) < k.eye_dx - 0.22f) col = k.lens;
      // Nose: a lit ridge, a shadow under the tip, two nostrils.
      if (std::fabs(fx) < 0.06f && fy < 0.02f && fy > -0.22f) col = scale(col, 1.08f);
      if (std::fabs(fx) < 0.13f && fy < -0.22f && fy > -0.3f) col = scale(col, 0.82f);
      for (int side = -1; side <= 1; side += 2) {
        const float ax = (fx - side * 0.065f) / 0.035f, ay = (fy + 0.27f) / 0.02f;
        if (ax * ax + ay * ay < 1) col = scale(k.skin, 0.3f);
      }
      // Mouth.
      const float mx = fx / 0.22f, my = (fy + 0.5f) / 0.055f;
      if (mx * mx + my * my < 1) col = std::fabs(my) < 0.25f ? scale(k.skin, 0.3f) : k.lips;
    }
    *out = scale(col, shade);
    return true;
  }
  // Neck.
  const float shoulders = s.y + half * k.aspect * 1.25f;
  if (std::fabs(dx) < half * 0.48f && dy > 0 && py < shoulders + half * 0.3f) {
    *out = scale(k.skin, 0.6f);
    return true;
  }
  // Torso: rounded shoulders, then straight down.
  const float tx = dx / (half * 2.6f), ty = (py - shoulders - half * 1.2f) / (half * 1.2f);
  if ((ty < 0 && tx * tx * tx * tx + ty * ty < 1) || (ty >= 0 && std::fabs(tx) < 1)) {
    *out = scale(k.clothes, 0.85f + 0.15f * std::cos(tx * 2));
    return true;
  }
  return false;
}

uint8_t to_byte(float v) {
  return static_cast<uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
}

}  // namespace

Rect seat_region(int width, int height, bool rhd) {
  if (dmonitoring_frame_fits(width, height, rhd)) return dmonitoring_crop_rect(width, height, rhd);
  return Rect{0, 0, width, height};
}

void render(const Scene& s, int width, int height, uint8_t* i420, const Rect* region, int threads,
            const std::vector<Photo>* photos) {
  const Look k = make_look(s, width, height);
  const bool has_photo = s.photo >= 0;
  // A scene naming a photograph that is not there is the caller's mistake (see missing_photo).
  CHECK(!has_photo || (photos != nullptr && static_cast<size_t>(s.photo) < photos->size()));
  const ShownPhoto shown = has_photo ? show_photo((*photos)[s.photo], k, s.seed) : ShownPhoto{};
  const bool body = s.face && !(has_photo && s.alone);
  // Pixels are independent of each other (chroma of each 2 x 2 block), so a region is rendered
  // exactly as the whole frame would have it: its rectangle, widened to even bounds.
  int rx0 = 0, ry0 = 0, rx1 = width, ry1 = height;
  if (region != nullptr) {
    rx0 = std::max(0, region->x & ~1);
    ry0 = std::max(0, region->y & ~1);
    rx1 = std::min(width, (region->x + region->w + 1) & ~1);
    ry1 = std::min(height, (region->y + region->h + 1) & ~1);
  }
  const float rot[4] = {std::cos(s.roll), std::sin(s.roll), std::cos(s.yaw), std::sin(s.yaw)};
  uint8_t* yp = i420;
  uint8_t* up = yp + static_cast<size_t>(width) * height;
  uint8_t* vp = up + static_cast<size_t>(width / 2) * (height / 2);
  // The person covers only a band of columns; elsewhere the background is all there is.
  const float reach = s.size * 1.4f;
  const int x0 = body ? std::max(0, static_cast<int>(s.x - reach)) : width;
  const int x1 = body ? std::min(width, static_cast<int>(s.x + reach) + 1) : width;
  const int top = body ? static_cast<int>(s.y - s.size * 0.5f * 1.45f) : height;
  // The photograph lies within a circle of its larger side around its centre.
  const float photo_reach = has_photo ? s.size * k.photo_scale * std::max(1.0f, 1.0f * shown.h / shown.w) : 0;
  const uint32_t frame_key = hash32(s.noise * 2654435761U + s.seed);
  // Bands of row pairs, one per thread; each pixel is the same whatever the split.
  auto band = [&](int r_begin, int r_end) {
    std::vector<Rgb> rows(static_cast<size_t>(width) * 2);
    for (int r = r_begin; r < r_end; r += 2) {
      for (int dr = 0; dr < 2; dr++) {
        const int py = r + dr;
        Rgb* row = &rows[static_cast<size_t>(dr) * width];
        for (int px = rx0; px < rx1; px++) {
          Rgb c;
          bool outside = false;
          bool near = true;
          if (px < x0 || px >= x1 || py < top || !person(k, s, px + 0.5f, py + 0.5f, rot, &c)) {
            c = background(k, s, width, height, px, py, &outside);
            near = false;
          }
          if (has_photo && std::fabs(px - s.x) < photo_reach && std::fabs(py - s.y) < photo_reach) {
            Rgb p;
            const float a = photo_pixel(shown, k, s, px + 0.5f, py + 0.5f, &p);
            if (a > 0) {
              c = mix(c, p, a);
              near = true;
              outside = false;
            }
          }
          // Exposure, a vignette, and the sensor's noise.
          const float cx = (px - width * 0.5f) / width, cy = (py - height * 0.5f) / height;
          float g = k.gain * (1 - 0.5f * (cx * cx + cy * cy));
          // The infrared camera's own light: strongest on what is near and ahead of it; the light
          // through the windows is the sun's.
          if (s.infrared && !outside) g *= (near ? k.near_light : k.far_light) / (1 + 3 * (cx * cx + cy * cy));
          const uint32_t h = hash32(static_cast<uint32_t>(py * 7919 + px) ^ frame_key);
          const float n = k.noise_sigma * ((h & 0xffff) + (h >> 16) - 65535.0f) / 26754.0f;
          row[px] = {c.r * g + k.offset + n, c.g * g + k.offset + n, c.b * g + k.offset + n};
        }
      }
      // Video-range BT.601; chroma from the mean of each 2 x 2 block.
      for (int dr = 0; dr < 2; dr++) {
        const Rgb* row = &rows[static_cast<size_t>(dr) * width];
        uint8_t* out = yp + static_cast<size_t>(r + dr) * width;
        for (int px = rx0; px < rx1; px++) {
          out[px] = to_byte(16 + 0.257f * row[px].r + 0.504f * row[px].g + 0.098f * row[px].b);
        }
      }
      uint8_t* uo = up + static_cast<size_t>(r / 2) * (width / 2);
      uint8_t* vo = vp + static_cast<size_t>(r / 2) * (width / 2);
      for (int c = rx0 / 2; c < rx1 / 2; c++) {
        const Rgb& a = rows[2 * c];
        const Rgb& b = rows[2 * c + 1];
        const Rgb& d = rows[width + 2 * c];
        const Rgb& e = rows[width + 2 * c + 1];
        const float R = (a.r + b.r + d.r + e.r) * 0.25f, G = (a.g + b.g + d.g + e.g) * 0.25f,
                    B = (a.b + b.b + d.b + e.b) * 0.25f;
        uo[c] = to_byte(128 - 0.148f * R - 0.291f * G + 0.439f * B);
        vo[c] = to_byte(128 + 0.439f * R - 0.368f * G - 0.071f * B);
      }
    }
  };
  const int pairs = (ry1 - ry0) / 2;
  const int n = std::max(1, std::min(threads, pairs));
  std::vector<std::thread> workers;
  for (int i = 1; i < n; i++) workers.emplace_back(band, ry0 + 2 * (pairs * i / n), ry0 + 2 * (pairs * (i + 1) / n));
  band(ry0, ry0 + 2 * (pairs / n));
  for (std::thread& t : workers) t.join();
}

Truth truth(const Scene& s, int width, int height) {
  Truth t = {};
  if (!s.face) return t;
  const Rect r = dmonitoring_crop_rect(width, height, s.rhd);
  const float sign = s.rhd ? -1.0f : 1.0f;
  t.face = 1;
  t.position[0] = sign * ((s.x - r.x) / r.w - 0.5f);
  t.position[1] = (s.y - r.y) / r.h - 0.5f;
  t.orientation[0] = s.pitch;
  t.orientation[1] = sign * s.yaw;
  t.orientation[2] = sign * s.roll;
  // The network's left eye is the driver's left eye as a left-hand-drive picture shows it; the
  // mirror of right-hand drive puts the driver's right eye there.
  const bool left = s.rhd ? s.right_closed : s.left_closed;
  const bool right = s.rhd ? s.left_closed : s.right_closed;
  const float visible = s.sunglasses ? 0.0f : 1.0f;
  t.eye_visible[0] = t.eye_visible[1] = visible;
  t.eye_closed[0] = left ? 1.0f : 0.0f;
  t.eye_closed[1] = right ? 1.0f : 0.0f;
  t.sunglasses = s.sunglasses ? 1.0f : 0.0f;
  return t;
}

Scene random_scene(uint64_t seed, int width, int height, bool rhd) {
  Rng rng(seed * 0x2545f4914f6cdd1dULL + 17);
  const Rect r = seat_region(width, height, rhd);
  Scene s;
  s.rhd = rhd;
  s.seed = static_cast<uint32_t>(rng.next());
  s.noise = static_cast<uint32_t>(rng.next());
  s.face = rng.chance(0.82f);
  s.size = r.w * rng.uniform(0.32f, 0.56f);
  s.x = r.x + r.w * (0.5f + rng.uniform(-0.24f, 0.24f));
  s.y = r.y + r.h * (0.5f + rng.uniform(-0.3f, 0.05f));
  s.pitch = rng.uniform(-0.4f, 0.4f);
  s.yaw = rng.uniform(-0.7f, 0.7f);
  s.roll = rng.uniform(-0.3f, 0.3f);
  const float eyes = rng.uniform(0, 1);
  s.left_closed = eyes < 0.3f || (eyes >= 0.3f && eyes < 0.38f);
  s.right_closed = eyes < 0.3f || (eyes >= 0.38f && eyes < 0.46f);
  s.sunglasses = rng.chance(0.22f);
  return s;
}

Scene photo_scene(uint64_t seed, int width, int height, bool rhd, const std::vector<Photo>& photos) {
  Scene s = random_scene(seed, width, height, rhd);
  Rng rng(seed * 0x9e3779b97f4a7c15ULL + 0x0f07);
  std::vector<int> faces, others;
  for (size_t i = 0; i < photos.size(); i++) (photos[i].face ? faces : others).push_back(static_cast<int>(i));
  const float kind = rng.uniform(0, 1);
  const bool face = !faces.empty() && (others.empty() || kind < 0.7f);
  const std::vector<int>& pool = face ? faces : others;
  if (pool.empty()) return s;
  s.photo = pool[rng.next() % pool.size()];
  s.face = face;
  s.alone = !face || kind >= 0.4f;
  // A photograph is of a face as it was taken, mostly from the front: the rendered head's pose and
  // eyes do not apply to it.
  s.pitch = s.yaw = 0;
  s.left_closed = s.right_closed = s.sunglasses = false;
  return s;
}

std::string format_scene(const Scene& s) {
  char line[320];
  // Nine significant digits: a float read back is the same float, so a scene file renders the very
  // frame its scene did.
  int n = snprintf(line, sizeof(line), "%d %.9g %.9g %.9g %.9g %.9g %.9g %d %d %d %d %u %u", s.face ? 1 : 0, s.x, s.y,
                   s.size, s.pitch, s.yaw, s.roll, s.left_closed ? 1 : 0, s.right_closed ? 1 : 0, s.sunglasses ? 1 : 0,
                   s.rhd ? 1 : 0, s.seed, s.noise);
  // The optional fields, as far as one of them differs from its default.
  const int optional = s.alone ? 3 : s.photo >= 0 ? 2 : s.infrared ? 1 : 0;
  if (optional >= 1) n += snprintf(line + n, sizeof(line) - n, " %d", s.infrared ? 1 : 0);
  if (optional >= 2) n += snprintf(line + n, sizeof(line) - n, " %d", s.photo);
  if (optional >= 3) snprintf(line + n, sizeof(line) - n, " %d", s.alone ? 1 : 0);
  return line;
}

bool parse_scene(const std::string& line, Scene* s, std::string* error) {
  std::istringstream in(line);
  int flags[5];
  float v[6];
  unsigned long long seed = 0, noise = 0;
  in >> flags[0] >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> flags[1] >> flags[2] >> flags[3] >> flags[4] >>
      seed >> noise;
  // Up to three optional fields: infrared, photo, alone.
  long long optional[3] = {0, -1, 0};
  int given = 0;
  bool ok = static_cast<bool>(in);
  for (std::string word; ok && in >> word; given++) {
    char* end = nullptr;
    errno = 0;
    if (given < 3) optional[given] = strtoll(word.c_str(), &end, 10);
    ok = given < 3 && *end == 0 && errno == 0;
  }
  if (!ok) {
    *error =
        "expected 13 to 16 numbers: face x y size pitch yaw roll left_closed right_closed sunglasses rhd seed noise "
        "[infrared [photo [alone]]]";
    return false;
  }
  if (optional[0] < 0 || optional[0] > 1 || optional[2] < 0 || optional[2] > 1) {
    *error = "a flag is not 0 or 1";
    return false;
  }
  if (optional[1] < -1 || optional[1] > 1000000) {
    *error = "the photo is neither -1 nor an index of a photo set";
    return false;
  }
  for (int f : flags) {
    if (f != 0 && f != 1) {
      *error = "a flag is not 0 or 1";
      return false;
    }
  }
  for (float x : v) {
    if (!std::isfinite(x) || std::fabs(x) > 1e5f) {
      *error = "a value is not a finite number of a plausible size";
      return false;
    }
  }
  if (v[2] <= 0) {
    *error = "the size is not positive";
    return false;
  }
  if (std::fabs(v[3]) > 1.6f || std::fabs(v[4]) > 1.6f || std::fabs(v[5]) > 1.6f) {
    *error = "an angle is beyond +-1.6 radians";
    return false;
  }
  if (seed > UINT32_MAX || noise > UINT32_MAX) {
    *error = "a seed does not fit 32 bits";
    return false;
  }
  s->face = flags[0];
  s->x = v[0];
  s->y = v[1];
  s->size = v[2];
  s->pitch = v[3];
  s->yaw = v[4];
  s->roll = v[5];
  s->left_closed = flags[1];
  s->right_closed = flags[2];
  s->sunglasses = flags[3];
  s->rhd = flags[4];
  s->seed = static_cast<uint32_t>(seed);
  s->noise = static_cast<uint32_t>(noise);
  s->infrared = optional[0] == 1;
  s->photo = static_cast<int>(optional[1]);
  s->alone = optional[2] == 1;
  return true;
}

namespace {

// One token of a PGM header, skipping blanks and comments; the comments' lines go to `comments`.
bool pgm_token(std::istream& in, std::string* token, std::string* comments) {
  token->clear();
  for (int c; (c = in.peek()) != EOF;) {
    if (c == '#' && token->empty()) {
      std::string line;
      std::getline(in, line);
      *comments += line + "\n";
    } else if (std::isspace(c)) {
      if (!token->empty()) return true;
      in.get();
    } else {
      token->push_back(static_cast<char>(in.get()));
    }
  }
  return !token->empty();
}

}  // namespace

bool read_photos(const std::string& path, std::vector<Photo>* photos, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "failed to open " + path + ": " + strerror(errno);
    return false;
  }
  for (int n = 1;; n++) {
    const std::string where = path + ": photograph " + std::to_string(n) + ": ";
    std::string magic, w, h, maxval, comments;
    if (!pgm_token(f, &magic, &comments)) break;  // nothing but blanks after the last one
    if (magic != "P5" || !pgm_token(f, &w, &comments) || !pgm_token(f, &h, &comments) ||
        !pgm_token(f, &maxval, &comments) || maxval != "255") {
      *error = where + "not a binary 8-bit PGM image (P5, maxval 255)";
      return false;
    }
    char* end = nullptr;
    const long pw = strtol(w.c_str(), &end, 10);
    const bool w_ok = *end == 0;
    const long ph = strtol(h.c_str(), &end, 10);
    if (!w_ok || *end != 0 || pw < 2 || ph < 2 || pw > 4096 || ph > 4096) {
      *error = where + "its size is not 2 to 4096 pixels a side";
      return false;
    }
    Photo p;
    if (comments.find("# face\n") != std::string::npos) {
      p.face = true;
    } else if (comments.find("# no face\n") == std::string::npos) {
      *error = where + "its header says neither \"# face\" nor \"# no face\"";
      return false;
    }
    f.get();  // the one blank after maxval
    p.width = static_cast<int>(pw);
    p.height = static_cast<int>(ph);
    p.grey.resize(static_cast<size_t>(pw) * ph);
    if (!f.read(reinterpret_cast<char*>(p.grey.data()), static_cast<std::streamsize>(p.grey.size()))) {
      *error = where + "cut short";
      return false;
    }
    photos->push_back(std::move(p));
  }
  if (photos->empty()) {
    *error = path + " holds no photograph";
    return false;
  }
  return true;
}

std::string missing_photo(const std::vector<Scene>& scenes, const std::vector<Photo>& photos) {
  for (size_t i = 0; i < scenes.size(); i++) {
    if (scenes[i].photo >= static_cast<int>(photos.size())) {
      return "scene " + std::to_string(i + 1) + " shows photograph " + std::to_string(scenes[i].photo) +
             " of a set of " + std::to_string(photos.size());
    }
  }
  return "";
}

bool read_scenes(const std::string& path, std::vector<Scene>* scenes, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "failed to open " + path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(f, line); n++) {
    if (line.empty() || line[0] == '#') continue;
    Scene s;
    std::string why;
    if (!parse_scene(line, &s, &why)) {
      *error = path + ":" + std::to_string(n) + ": " + why;
      return false;
    }
    scenes->push_back(s);
  }
  if (scenes->empty()) {
    *error = path + " holds no scene";
    return false;
  }
  return true;
}

}  // namespace synthdriver
