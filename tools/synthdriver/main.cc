// synthdriver: the synthetic driver from the command line.
//
//   synthdriver scenes [--rhd] [--first I] [--count N] [--size WxH] [MIX]
//       prints N random scenes (numbers I to I + N - 1), one line each, in the scene-file format;
//       with the options of a mix (MIX: --rhd-every, --infrared, --photos, --photo-share), the
//       scenes that `samples` renders
//   synthdriver render [--size WxH] [--photos SET] SCENES OUT
//       renders every scene of the file SCENES into OUT: Y4M when OUT ends in .y4m, else raw I420
//       (SET: the photo set the scenes' photographs come from)
//   synthdriver samples [--first I] [--count N] [--rhd-every K] [--infrared P] [--photos SET --photo-share Q]
//       writes training samples to standard output: random scenes I to I + N - 1 (every K-th one
//       right-hand drive, K = 0: none; a share P of them seen by the infrared camera, a share Q
//       with a photograph of SET, see photo_scene) rendered at 1928 x 1208 and prepared exactly as
//       the daemon prepares a frame; each sample is the network input as 307200 bytes (the input
//       value is (byte - 128) / 128) followed by 16 little-endian floats: face, position x, y,
//       pitch, yaw, roll, left and right eye visible, left and right eye closed, sunglasses,
//       right-hand drive, photograph (1: pose, eyes and sunglasses are not known), infrared, 0, 0
//       (the network-view truth)
//   synthdriver act
//       prints the episodes of the demo driver's act, one a line: start and end in seconds, then
//       the episode's name; the last line is "length L" (the act repeats every L seconds)
//   synthdriver tensor [--rhd] [--size WxH] FRAME OUT
//       writes the daemon's network input for the raw I420 frame FRAME to OUT (307200 floats)
//
// The preparation is the daemon's own code (dmonitoring_eval_frame), run with a network stand-in
// that keeps its input instead of running a network.

#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "act.h"
#include "common/usage.h"
#include "inferd/models/dmonitoring.h"
#include "synthdriver.h"

namespace {

using synthdriver::Scene;

const char kUsage[] =
    "usage: synthdriver scenes [--rhd] [--first I] [--count N] [--size WxH] [MIX]\n"
    "         prints N random scenes (I to I + N - 1), one line each, in the scene-file format\n"
    "       synthdriver render [--size WxH] [--photos SET] SCENES OUT\n"
    "         renders every scene of the file SCENES into OUT: Y4M when OUT ends in .y4m, else raw I420\n"
    "       synthdriver samples [--first I] [--count N] [MIX]\n"
    "         writes training samples (network input and truth) to standard output\n"
    "       synthdriver tensor [--rhd] [--size WxH] FRAME OUT\n"
    "         writes the daemon's network input for the raw I420 frame FRAME to OUT (307200 floats)\n"
    "       synthdriver act\n"
    "         prints the demo act's episodes (start and end in seconds, name) and its length\n"
    "MIX: [--rhd-every K] [--infrared P] [--photos SET --photo-share Q]\n"
    "         K: every K-th scene right-hand drive; P, Q: shares (0 to 1) of infrared and photographed scenes\n"
    "SET: a photo set file (tools/trainer/photos.py, doc/photographs.md)\n";

struct Options {
  bool rhd = false;
  uint64_t first = 0, count = 1;
  uint64_t rhd_every = 0;
  double infrared = 0, photo_share = 0;
  std::string photos;
  int width = 1928, height = 1208;
  std::vector<std::string> files;
};

// A wrong argument: what is wrong, then the usage, on standard error; false.
bool bad(const char* what, const char* value) {
  usage::fail("synthdriver", kUsage, 2, "%s '%s'", what, value);
  return false;
}

bool parse(int argc, char** argv, Options* o) {
  static const struct option longopts[] = {
      {"rhd", no_argument, nullptr, 'R'},          {"first", required_argument, nullptr, 'f'},
      {"count", required_argument, nullptr, 'c'},  {"rhd-every", required_argument, nullptr, 'k'},
      {"size", required_argument, nullptr, 's'},   {"infrared", required_argument, nullptr, 'i'},
      {"photos", required_argument, nullptr, 'p'}, {"photo-share", required_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    char* end = nullptr;
    char tail = 0;
    switch (c) {
      case 'R':
        o->rhd = true;
        break;
      case 'f':
        o->first = strtoull(optarg, &end, 10);
        if (*end || !*optarg) return bad("--first takes a number, not", optarg);
        break;
      case 'c':
        o->count = strtoull(optarg, &end, 10);
        if (*end || !*optarg || o->count > 10000000) return bad("--count takes 0 to 10000000, not", optarg);
        break;
      case 'k':
        o->rhd_every = strtoull(optarg, &end, 10);
        if (*end || !*optarg) return bad("--rhd-every takes a number, not", optarg);
        break;
      case 'i':
      case 'q': {
        const double share = strtod(optarg, &end);
        if (*end || !*optarg || !(share >= 0 && share <= 1)) {
          return bad(
              c == 'i' ? "--infrared takes a share from 0 to 1, not" : "--photo-share takes a share from 0 to 1, not",
              optarg);
        }
        (c == 'i' ? o->infrared : o->photo_share) = share;
        break;
      }
      case 'p':
        o->photos = optarg;
        break;
      case 's':
        if (sscanf(optarg, "%dx%d%c", &o->width, &o->height, &tail) != 2 || o->width < 2 || o->height < 2 ||
            o->width % 2 || o->height % 2 || o->width > 16384 || o->height > 16384) {
          return bad("--size takes an even WxH up to 16384x16384, not", optarg);
        }
        break;
      case 'h':
        usage::help(kUsage);
      default:  // getopt said what is wrong
        usage::fail("synthdriver", kUsage, 2, nullptr);
        return false;
    }
  }
  for (int i = optind; i < argc; i++) o->files.push_back(argv[i]);
  return true;
}

// Keeps the prepared input instead of running a network.
class Capture : public RunModel {
 public:
  void addRecurrent(float*, int) override {}
  void addDesire(float*, int) override {}
  void addTrafficConvention(float*, int) override {}
  void execute(float* net_input_buf, int buf_size) override { input.assign(net_input_buf, net_input_buf + buf_size); }
  std::vector<float> input;
};

// The daemon's preparation of frames, with the hand of drive set by the caller.
class Preparation {
 public:
  Preparation() {
    // The state reads the hand of drive from a parameter store; this one is empty and goes away
    // again, and the hand is set per frame below.
    char dir[] = "/tmp/synthdriver_params_XXXXXX";
    const bool made = mkdtemp(dir) != nullptr;
    if (made) setenv("PARAMS_ROOT", dir, 1);
    auto capture = std::make_unique<Capture>();
    capture_ = capture.get();
    dmonitoring_init(&state_, std::move(capture));
    if (made) std::filesystem::remove_all(dir);
  }
  ~Preparation() { dmonitoring_free(&state_); }
  const std::vector<float>& run(std::vector<uint8_t>& frame, int width, int height, bool rhd) {
    state_.is_rhd = rhd;
    dmonitoring_eval_frame(&state_, frame.data(), width, height);
    return capture_->input;
  }

 private:
  DMonitoringModelState state_;
  Capture* capture_;  // owned by state_
};

bool write_all(FILE* f, const void* data, size_t n) {
  return fwrite(data, 1, n, f) == n;
}

// The photo set of --photos (none without it); false after saying what was wrong.
bool load_photos(const Options& o, std::vector<synthdriver::Photo>* photos) {
  std::string error;
  if (o.photos.empty() || synthdriver::read_photos(o.photos, photos, &error)) return true;
  fprintf(stderr, "synthdriver: %s\n", error.c_str());
  return false;
}

// A fraction in [0, 1) drawn from a sample's number, one stream per use.
double share_of(uint64_t i, uint64_t stream) {
  uint64_t z = i * 0x9e3779b97f4a7c15ULL + stream * 0xd1b54a32d192ed03ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
}

// Scene number i of the options' mix: the hand of drive, the infrared camera and photographs.
Scene mixed_scene(const Options& o, uint64_t i, int width, int height, const std::vector<synthdriver::Photo>& photos) {
  const bool rhd = o.rhd || (o.rhd_every > 0 && i % o.rhd_every == o.rhd_every - 1);
  Scene s = share_of(i, 1) < o.photo_share ? synthdriver::photo_scene(i, width, height, rhd, photos)
                                           : synthdriver::random_scene(i, width, height, rhd);
  s.infrared = share_of(i, 2) < o.infrared;
  return s;
}

// The photo set of --photos, and that --photo-share has one; false after saying what was wrong.
bool mix_photos(const Options& o, std::vector<synthdriver::Photo>* photos) {
  if (!load_photos(o, photos)) return false;
  if (o.photo_share > 0 && photos->empty()) return fputs("synthdriver: --photo-share needs --photos\n", stderr), false;
  return true;
}

int scenes(const Options& o) {
  std::vector<synthdriver::Photo> photos;
  if (!mix_photos(o, &photos)) return 2;
  for (uint64_t i = o.first; i < o.first + o.count; i++) {
    printf("%s\n", synthdriver::format_scene(mixed_scene(o, i, o.width, o.height, photos)).c_str());
  }
  return 0;
}

int render(const Options& o) {
  if (o.files.size() != 2) return usage::fail("synthdriver", kUsage, 2, "render takes SCENES and OUT");
  std::vector<Scene> list;
  std::vector<synthdriver::Photo> photos;
  std::string error;
  if (!synthdriver::read_scenes(o.files[0], &list, &error) || !load_photos(o, &photos) ||
      !(error = synthdriver::missing_photo(list, photos)).empty()) {
    if (!error.empty()) fprintf(stderr, "synthdriver: %s\n", error.c_str());
    return 1;
  }
  FILE* f = fopen(o.files[1].c_str(), "wb");
  if (!f) return fprintf(stderr, "synthdriver: failed to open %s: %s\n", o.files[1].c_str(), strerror(errno)), 1;
  const bool y4m = o.files[1].size() > 4 && o.files[1].compare(o.files[1].size() - 4, 4, ".y4m") == 0;
  bool ok = !y4m || fprintf(f, "YUV4MPEG2 W%d H%d F20:1 Ip A1:1 C420jpeg\n", o.width, o.height) > 0;
  std::vector<uint8_t> frame(static_cast<size_t>(o.width) * o.height * 3 / 2);
  for (const Scene& s : list) {
    synthdriver::render(s, o.width, o.height, frame.data(), nullptr, 1, &photos);
    ok = ok && (!y4m || fputs("FRAME\n", f) >= 0) && write_all(f, frame.data(), frame.size());
  }
  ok = fclose(f) == 0 && ok;
  if (!ok) return fprintf(stderr, "synthdriver: failed to write %s\n", o.files[1].c_str()), 1;
  return 0;
}

int samples(const Options& o) {
  constexpr int W = 1928, H = 1208;
  std::vector<synthdriver::Photo> photos;
  if (!mix_photos(o, &photos)) return 2;
  Preparation prep;
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3 / 2);
  std::vector<uint8_t> bytes(NET_INPUT_SIZE);
  for (uint64_t i = o.first; i < o.first + o.count; i++) {
    const Scene s = mixed_scene(o, i, W, H, photos);
    const bool rhd = s.rhd;
    // Only the crop reaches the network.
    const Rect crop = dmonitoring_crop_rect(W, H, rhd);
    synthdriver::render(s, W, H, frame.data(), &crop, 1, &photos);
    const std::vector<float>& input = prep.run(frame, W, H, rhd);
    for (int k = 0; k < NET_INPUT_SIZE; k++) bytes[k] = static_cast<uint8_t>(std::lround(input[k] * 128 + 128));
    const synthdriver::Truth t = synthdriver::truth(s, W, H);
    const float record[16] = {t.face,
                              t.position[0],
                              t.position[1],
                              t.orientation[0],
                              t.orientation[1],
                              t.orientation[2],
                              t.eye_visible[0],
                              t.eye_visible[1],
                              t.eye_closed[0],
                              t.eye_closed[1],
                              t.sunglasses,
                              rhd ? 1.0f : 0.0f,
                              s.photo >= 0 ? 1.0f : 0.0f,
                              s.infrared ? 1.0f : 0.0f,
                              0,
                              0};
    if (!write_all(stdout, bytes.data(), bytes.size()) || !write_all(stdout, record, sizeof(record))) {
      fprintf(stderr, "synthdriver: failed to write a sample: %s\n", strerror(errno));
      return 1;
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

int act() {
  for (const synthdriver::Episode& e : synthdriver::act_episodes()) printf("%g %g %s\n", e.start, e.end, e.name);
  printf("length %g\n", synthdriver::act_length());
  return 0;
}

int tensor(const Options& o) {
  if (o.files.size() != 2) return usage::fail("synthdriver", kUsage, 2, "tensor takes FRAME and OUT");
  std::vector<uint8_t> frame(static_cast<size_t>(o.width) * o.height * 3 / 2);
  std::ifstream in(o.files[0], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    fprintf(stderr, "synthdriver: %s holds no %dx%d I420 frame\n", o.files[0].c_str(), o.width, o.height);
    return 1;
  }
  if (!dmonitoring_frame_fits(o.width, o.height, o.rhd)) {
    fprintf(stderr, "synthdriver: a %dx%d frame does not hold the crop\n", o.width, o.height);
    return 1;
  }
  Preparation prep;
  const std::vector<float>& input = prep.run(frame, o.width, o.height, o.rhd);
  std::ofstream out(o.files[1], std::ios::binary | std::ios::trunc);
  if (!out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4))) {
    fprintf(stderr, "synthdriver: failed to write %s\n", o.files[1].c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage::fail("synthdriver", kUsage, 2, "no command given");
  const std::string cmd = argv[1];
  if (usage::is_help(argv[1])) usage::help(kUsage);
  Options o;
  std::vector<char*> args(argv + 1, argv + argc);
  args[0] = argv[0];  // the options after the command; getopt names the program in its messages
  if (!parse(static_cast<int>(args.size()), args.data(), &o)) return 2;
  if (cmd == "scenes" && o.files.empty()) return scenes(o);
  if (cmd == "render") return render(o);
  if (cmd == "samples" && o.files.empty()) return samples(o);
  if (cmd == "tensor") return tensor(o);
  if (cmd == "act" && o.files.empty()) return act();
  if (cmd != "scenes" && cmd != "samples" && cmd != "act")
    return usage::fail("synthdriver", kUsage, 2, "unknown command '%s'", argv[1]);
  return usage::fail("synthdriver", kUsage, 2, "%s takes no files", argv[1]);
}
