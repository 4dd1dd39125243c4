#pragma once

// The synthetic driver: renders driver-camera frames (tightly packed I420) whose content is known
// exactly, for the trainer of the default network, for the camera stand-in and for the tests.
//
// A scene is one frame's truth in the camera's picture: whether a driver sits in the seat, where
// the face is and how large, how the head is turned, which eyes are closed, sunglasses, the hand of
// drive (which side of the car the seat is on), and seeds for everything random (the car, the
// person, the light, the sensor noise). Rendering is a pure function of the scene and the frame
// size: the same scene gives the same bytes on every machine (integer hashing, no library random
// generator, no threads).
//
// Besides its own cartoon face, the renderer composites real photographs (grey, from a photo set)
// at the head's place, and it renders either a colour camera or an infrared one: grey, with the
// skin and eyes as near infrared shows them and the camera's own illumination falling off with
// distance.
//
// Head angles follow the picture: yaw > 0 turns the nose toward the picture's right, pitch > 0
// raises it, roll > 0 tilts the head clockwise as seen in the picture. The driver's left eye is
// the one on the picture's right (the driver faces the camera).

#include <cstdint>
#include <string>
#include <vector>

#include "inferd/models/dmonitoring.h"

namespace synthdriver {

struct Scene {
  bool face = true;                    // a driver sits in the seat
  float x = 0, y = 0;                  // centre of the face, frame pixels
  float size = 160;                    // width of the head, frame pixels
  float pitch = 0, yaw = 0, roll = 0;  // radians
  bool left_closed = false;            // the driver's own left eye
  bool right_closed = false;           // the driver's own right eye
  bool sunglasses = false;
  bool rhd = false;       // right-hand drive: the seat is on the picture's left
  uint32_t seed = 1;      // car, person and light
  uint32_t noise = 0;     // sensor noise of this frame
  bool infrared = false;  // an infrared camera with its own illumination instead of a colour one
  // A photograph of the photo set at the head's place (its centre at x, y, its width about `size`,
  // turned by the roll), with a look of its own drawn from the seeds; -1: the rendered face. With
  // `face` it is the head of the rendered driver, unless `alone`; without `face` (a photograph
  // that shows no face) it lies alone on the empty seat.
  int photo = -1;
  bool alone = false;  // no driver's body under the photograph
};

// A grey photograph: width * height bytes, row by row; `face` when it shows a face.
struct Photo {
  int width = 0, height = 0;
  bool face = false;
  std::vector<uint8_t> grey;
};

// Photo sets: binary PGM images (P5, maxval 255) one after the other in one file, each with the
// comment line "# face" or "# no face" in its header. False with `error` saying what was wrong
// when the file is unusable or holds no photograph.
bool read_photos(const std::string& path, std::vector<Photo>* photos, std::string* error);
// The first scene that names a photograph the set does not hold, as an error text; empty when
// every scene's photograph is there.
std::string missing_photo(const std::vector<Scene>& scenes, const std::vector<Photo>& photos);

// What the daemon's network should report for a scene, in the network's own view: positions are
// relative to the daemon's crop rectangle, and for right-hand drive the crop is mirrored, so x,
// yaw and roll change sign and the two eyes change places.
struct Truth {
  float face;            // 1 with a driver, else 0
  float position[2];     // face centre in the crop: x right, y down, each -0.5 to 0.5 over the crop
  float orientation[3];  // pitch, yaw, roll in radians
  float eye_visible[2];  // left, right: an eye the camera can see (face present, no sunglasses)
  float eye_closed[2];   // left, right: that eye is closed (meaningful where it is visible)
  float sunglasses;      // 1 with sunglasses on a present face
};

// Renders `s` into `i420` (width * height * 3 / 2 bytes; width and height even and positive).
// With a `region`, only its pixels (its rectangle widened to even bounds) are written, with exactly
// the bytes the whole frame has there; the rest of `i420` is left as it was. `threads` bands of
// rows are rendered at once; the bytes do not depend on it. A scene with a photograph needs the
// set that holds it in `photos` (see missing_photo).
void render(const Scene& s, int width, int height, uint8_t* i420, const Rect* region = nullptr, int threads = 1,
            const std::vector<Photo>* photos = nullptr);

// The network-view truth of `s` in a frame of this size.
Truth truth(const Scene& s, int width, int height);

// A random scene for training and testing, drawn from `seed` alone: a driver (in 82 of 100 scenes)
// anywhere a driver's face plausibly is in the daemon's crop, at any plausible turn of the head,
// with eyes open, closed or one of each, and sometimes sunglasses.
Scene random_scene(uint64_t seed, int width, int height, bool rhd);

// A random scene with a photograph of `photos` (which holds faces and photographs without one),
// drawn from `seed` alone: a face photographed as the rendered driver's head (4 in 10), a face
// alone on the empty seat (3 in 10), or a photograph without a face on the empty seat. The
// camera, the seat and the place and size of the head are those of random_scene.
Scene photo_scene(uint64_t seed, int width, int height, bool rhd, const std::vector<Photo>& photos);

// The demo's driver at `t` seconds of its act (act.h): attentive stretches with the scripted
// episodes between them; the act repeats every act_length() seconds.
Scene moving_scene(double t, int width, int height, bool rhd);

// The daemon's crop, or the whole frame when the frame is too small to hold it: where the seat is.
Rect seat_region(int width, int height, bool rhd);

// Scene files: one scene a line, 13 to 16 fields separated by blanks, in the order
//   face x y size pitch yaw roll left_closed right_closed sunglasses rhd seed noise [infrared [photo [alone]]]
// (flags 0 or 1, angles in radians, photo -1 or an index into the photo set). Fields left out keep
// their defaults; format_scene writes only as many as differ from them. Empty lines and lines
// starting with '#' are skipped.
std::string format_scene(const Scene& s);
// Parses one line; false (with `error` saying what was wrong) when it is not a scene.
bool parse_scene(const std::string& line, Scene* s, std::string* error);
// Reads a scene file; false with `error` naming the file and line when it is unusable or empty.
bool read_scenes(const std::string& path, std::vector<Scene>* scenes, std::string* error);

}  // namespace synthdriver
