// camera_replay: a stand-in for the camera daemon. Serves frames over the vision IPC as the
// server "lensd" (or another name), stream VISION_STREAM_DRIVER and, when asked, the road
// streams, from a raw I420 file or a Y4M file (looped, scaled to the stream size when the
// sizes differ), from the synthetic driver (moving in the seat, or playing a scene file of known
// truth) or from a synthetic moving test picture. Stops cleanly on SIGINT or SIGTERM.

#include <getopt.h>
#include <libyuv.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/timing.h"
#include "common/usage.h"
#include "synthdriver.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

// Set by the signal handler and read by main's loop and sleep_until, so one request ends both the
// wait and the loop. It is atomic because the handler can interrupt the code that reads it at any
// instruction.
std::atomic<bool> do_exit{false};

// Sets the flag and nothing more, since a signal handler may call very few library functions. The
// closing message and the destructors are left to main, which returns normally once its loop sees
// the flag.
void on_signal(int) {
  do_exit = true;
}

// The defaults quoted here are held in Options and the limits are checked in parse_options; a
// change to either has to be made in both places.
const char kUsage[] =
    "usage: camera_replay [options] [FILE]\n"
    "Serves camera frames over the vision IPC until SIGINT or SIGTERM.\n"
    "FILE is a Y4M video (4:2:0) or raw I420 frames, played in a loop; without FILE the\n"
    "synthetic driver moves in the seat, playing its act (synthdriver act) and keeping to the\n"
    "clock: frame id i shows the act at i / FPS seconds, and ids it could not make in time are\n"
    "skipped. Frames of another size are scaled.\n"
    "  --rate FPS        frames per second (default 20)\n"
    "  --road            also offer the road streams (3 and 5) with the same picture\n"
    "  --buffers N       buffers in each stream's ring, 1 to 127 (default 4)\n"
    "  --size WxH        stream size (default 1928x1208)\n"
    "  --input-size WxH  frame size of a raw I420 FILE (default: the stream size)\n"
    "  --name NAME       server name (default lensd)\n"
    "  --frames N        stop after N frames (default 0: never)\n"
    "  --scene FILE      play the synthetic driver's scenes of FILE in a loop, frame id i showing\n"
    "                    scene i modulo their count (lines of: face x y size pitch yaw roll\n"
    "                    left_closed right_closed sunglasses rhd seed noise [infrared [photo\n"
    "                    [alone]]])\n"
    "  --photos SET      the photo set (PGM images) that the scenes' photographs come from\n"
    "  --rhd             the moving synthetic driver sits on the right-hand-drive side\n"
    "  --infrared        the moving synthetic driver is seen by an infrared camera (grey, lit by\n"
    "                    the camera's own light)\n"
    "  --pattern         serve the moving test picture instead of the driver\n"
    "With ZMQ set in the environment the frame packets go over ZeroMQ (TCP port 9000 + stream)\n"
    "and the name must be lensd; otherwise over the shared-memory bus.\n";

// Accepts exactly "WxH". The extra %c catches trailing text: "64x48" converts two items and
// passes, "64x48p" converts three and fails. Both sides must be even, because the chroma planes
// are half as wide and half as high. w and h may already be overwritten when this returns false,
// so callers must not go on with them.
bool parse_size(const char* text, int* w, int* h) {
  char tail = 0;
  return sscanf(text, "%dx%d%c", w, h, &tail) == 2 && *w > 0 && *h > 0 && *w % 2 == 0 && *h % 2 == 0 && *w <= 16384 &&
         *h <= 16384;
}

// One full-size luma plane plus two chroma planes of a quarter each: 64x48 gives 3072 + 2 * 768 =
// 4608 bytes. Exact only for even sides, which parse_size and the Y4M header check both enforce.
size_t i420_size(int w, int h) {
  return static_cast<size_t>(w) * h * 3 / 2;
}

// Where frames come from. next writes one I420 frame of the source's own size into dst.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // dst must have room for i420_size(width, height) bytes. The planes are written without padding,
  // in the order Y, U, V.
  virtual bool next(uint8_t* dst) = 0;
  // A source that follows the clock shows in frame id i the picture of i / rate seconds; the
  // frames it could not make in time are skipped (seek is called with the id to show next).
  virtual void seek(uint64_t /*frame*/) {}
  // Read by main before each frame: when true, main may jump ahead in the frame ids and calls
  // seek; when false, ids go up by one and the source simply advances with each next.
  bool follows_clock = false;
  // Must be final once the source is built: main reads them once to decide on scaling and to size
  // its staging buffer.
  int width = 0, height = 0;
  std::string description;
};

// A diagonal gradient that drifts, with a bright square crossing the picture.
class SyntheticSource : public FrameSource {
 public:
  SyntheticSource(int w, int h) {
    width = w;
    height = h;
    description = "synthetic test picture";
  }
  bool next(uint8_t* dst) override {
    const int w = width, h = height;
    // A sixth of the height, but at least 8 pixels: 201 for a height of 1208, 8 for a height of
    // 48.
    const int box = std::max(8, h / 6);
    // Moves 12 pixels a frame and wraps before the square would leave the picture. At 64x48 the
    // range is 64 - 8 = 56, so frame 5 puts it at 60 % 56 = 4. The max keeps the modulus above
    // zero when the picture is no wider than the square.
    const int box_x = static_cast<int>((frame_ * 12) % static_cast<uint64_t>(std::max(1, w - box)));
    const int box_y = h / 3;
    uint8_t* y = dst;
    for (int r = 0; r < h; r++) {
      uint8_t* row = y + static_cast<size_t>(r) * w;
      // The cast keeps the low 8 bits, so the gradient wraps from 255 to 0. Every pixel outside
      // the square gains 3 per frame, which makes each frame differ from the one before it.
      for (int c = 0; c < w; c++) row[c] = static_cast<uint8_t>((c + r) / 4 + frame_ * 3);
      // Drawn over the gradient just written to this row. The min stops the memset at the row's
      // end when the picture is narrower than the square.
      if (r >= box_y && r < box_y + box) memset(row + box_x, 235, std::min(box, w - box_x));
    }
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    for (int r = 0; r < h / 2; r++) {
      for (int c = 0; c < w / 2; c++) {
        // U rises from left to right and V from top to bottom, from 96 to just under 160. With 32
        // chroma columns the last one is 96 + 31 * 64 / 32 = 158.
        u[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>(96 + (c * 64) / (w / 2));
        v[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>(96 + (r * 64) / (h / 2));
      }
    }
    frame_++;
    return true;
  }

 private:
  uint64_t frame_ = 0;
};

// The synthetic driver: the scenes of a list in order, looped, or (without a list) the driver
// moving in the seat, at the stream's own size.
class DriverSource : public FrameSource {
 public:
  // An empty scene list selects the moving driver. From here on the member scenes_ has to be
  // asked, as the parameter has been moved from.
  DriverSource(int w, int h, std::vector<synthdriver::Scene> scenes, bool rhd, double rate,
               std::vector<synthdriver::Photo> photos = {}, bool infrared = false)
      : scenes_(std::move(scenes)), photos_(std::move(photos)), rhd_(rhd), infrared_(infrared), rate_(rate) {
    width = w;
    height = h;
    description = scenes_.empty() ? std::string("the synthetic driver, moving") + (infrared_ ? ", infrared" : "")
                                  : "the synthetic driver, " + std::to_string(scenes_.size()) + " scenes";
    // The moving driver keeps its act in time however slowly frames are made; a scene list shows
    // every scene.
    follows_clock = scenes_.empty();
  }
  // Sets the frame that the following next shows. next also advances the count by itself, so for a
  // source that is not sought the frames run on from 0.
  void seek(uint64_t frame) override { frame_ = frame; }
  bool next(uint8_t* dst) override {
    synthdriver::Scene s;
    if (scenes_.empty()) {
      // The act's time comes from the frame number, not from a clock: frame 40 at 20 frames/s is
      // the act at 2 s. The same id therefore asks for the same moment in every run.
      s = synthdriver::moving_scene(static_cast<double>(frame_) / rate_, width, height, rhd_);
      // Set after moving_scene, whose result replaces the whole scene. The noise value changes
      // with the frame number and repeats for the same id.
      s.noise = static_cast<uint32_t>(frame_);
      s.infrared = infrared_;
    } else {
      // Loops without any reset: with 3 scenes, frame 7 shows scene 7 % 3 = 1, counted from 0.
      // main's ids also start at 0 and skip none here, so the frame id alone tells which scene is
      // on view.
      s = scenes_[frame_ % scenes_.size()];
    }
    // A few threads keep a full frame well within a frame period.
    synthdriver::render(s, width, height, dst, nullptr, 4, &photos_);
    frame_++;
    return true;
  }

 private:
  std::vector<synthdriver::Scene> scenes_;
  std::vector<synthdriver::Photo> photos_;
  // This and infrared_ apply to the moving driver only; a scene from a list is rendered with the
  // values it carries.
  bool rhd_;
  bool infrared_;
  double rate_;
  uint64_t frame_ = 0;
};

// Frames one after the other in a file, from `data_start` on, each optionally preceded by a
// header line (Y4M "FRAME..."); at the end it starts over.
class FileSource : public FrameSource {
 public:
  // Closes the file on open's early error returns too, since the half-built object is destroyed
  // there. f_ is null when fopen itself failed.
  ~FileSource() override {
    if (f_) fclose(f_);
  }
  // Opens path; a Y4M header sets the size, otherwise frames are raw I420 of w x h. Prints
  // what was wrong and returns null when the file is not usable.
  static std::unique_ptr<FileSource> open(const std::string& path, int w, int h) {
    // The constructor is private, so that a source can only come from open with its file checked;
    // std::make_unique could not reach it, hence the plain new.
    auto s = std::unique_ptr<FileSource>(new FileSource);
    s->f_ = fopen(path.c_str(), "rb");
    if (!s->f_) {
      fprintf(stderr, "camera_replay: failed to open %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
    char magic[10] = {};
    // A file shorter than 10 bytes counts as raw here and is turned down later for holding no
    // complete frame.
    bool y4m = fread(magic, 1, 10, s->f_) == 10 && memcmp(magic, "YUV4MPEG2 ", 10) == 0;
    if (y4m) {
      if (!s->read_y4m_header(path)) return nullptr;
    } else {
      // The 10 bytes read for the check belong to the first raw frame, so reading must start again
      // at 0.
      rewind(s->f_);
      s->width = w;
      s->height = h;
      s->description = path + " (raw I420 " + std::to_string(w) + "x" + std::to_string(h) + ")";
    }
    // The place every loop returns to: 0 for raw frames, the byte after the header line for Y4M.
    s->data_start_ = ftell(s->f_);
    // One whole frame at least, or looping would spin.
    std::vector<uint8_t> probe(i420_size(s->width, s->height));
    if (!s->read_frame(probe.data())) {
      fprintf(stderr, "camera_replay: %s holds no complete %dx%d frame\n", path.c_str(), s->width, s->height);
      return nullptr;
    }
    // The probe used up the first frame; without this seek, playback would begin with the second.
    fseek(s->f_, s->data_start_, SEEK_SET);
    return s;
  }

  bool next(uint8_t* dst) override {
    if (read_frame(dst)) return true;
    // Reached at the end of the file, also when it ends in a partial frame. The partial bytes
    // already in dst are overwritten by the complete first frame, so a cut-off tail is dropped and
    // the caller sees no gap. Seeking clears the end-of-file state as well.
    fseek(f_, data_start_, SEEK_SET);  // loop
    return read_frame(dst);
  }

 private:
  FileSource() = default;

  // Parses what follows the magic, which open has already consumed, up to the newline, and leaves
  // the file at the first FRAME line. y4m_ is set only on success, and read_frame depends on it to
  // expect those lines.
  bool read_y4m_header(const std::string& path) {
    char line[1024];
    if (!fgets(line, sizeof(line), f_) || strchr(line, '\n') == nullptr) {
      fprintf(stderr, "camera_replay: %s: Y4M header too long or cut short\n", path.c_str());
      return false;
    }
    std::string colorspace = "420jpeg";
    // Just the size and the colour space matter; other parameters, such as the frame rate in
    // F30:1, are passed over because --rate sets the pace. A header without a C parameter keeps
    // the 420jpeg default.
    for (char* tok = strtok(line, " \n"); tok; tok = strtok(nullptr, " \n")) {
      if (tok[0] == 'W') width = atoi(tok + 1);
      if (tok[0] == 'H') height = atoi(tok + 1);
      if (tok[0] == 'C') colorspace = tok + 1;
    }
    // The same limits as in parse_size. A missing W or H leaves 0 and is refused here too.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 16384 || height > 16384) {
      fprintf(stderr, "camera_replay: %s: unusable Y4M frame size %dx%d\n", path.c_str(), width, height);
      return false;
    }
    // The prefix test refuses formats such as 444 or 422. The search for "p1" refuses the high bit
    // depths, such as 420p10 and 420p12, whose samples take two bytes, while 420paldv still
    // passes.
    if (colorspace.compare(0, 3, "420") != 0 || colorspace.find("p1") != std::string::npos) {
      fprintf(stderr, "camera_replay: %s: Y4M colour space C%s is not 8-bit 4:2:0\n", path.c_str(), colorspace.c_str());
      return false;
    }
    y4m_ = true;
    description = path + " (Y4M " + std::to_string(width) + "x" + std::to_string(height) + ")";
    return true;
  }

  // Reads the next frame at the file's current position. False covers the end of the file, a short
  // frame and a missing FRAME line alike; next answers all of them by starting over.
  bool read_frame(uint8_t* dst) {
    if (y4m_) {
      char header[256];
      // The line is read through its newline, so parameters after FRAME are skipped and the pixel
      // data starts right behind it.
      if (!fgets(header, sizeof(header), f_) || strncmp(header, "FRAME", 5) != 0) return false;
    }
    size_t n = i420_size(width, height);
    return fread(dst, 1, n, f_) == n;
  }

  FILE* f_ = nullptr;
  bool y4m_ = false;
  long data_start_ = 0;
};

// What parse_options fills in; the initial values are the defaults. An input_w of 0 means
// --input-size was not given, which works as a marker because parse_size refuses 0.
struct Options {
  double rate = 20;
  bool road = false;
  int buffers = 4;
  int width = 1928, height = 1208;
  int input_w = 0, input_h = 0;
  std::string name = "lensd";
  uint64_t frames = 0;
  std::string file;
  std::string scene;
  std::string photos;
  bool rhd = false;
  bool infrared = false;
  bool pattern = false;
};

// Checks each value as it is read, and the combinations after the loop, so that the order of
// options does not matter. On a mistake it reports through usage::fail; the ", false" turns that
// into this function's result, on which main exits with status 2.
bool parse_options(int argc, char** argv, Options* o) {
  static const struct option longopts[] = {{"rate", required_argument, nullptr, 'r'},
                                           {"road", no_argument, nullptr, 'R'},
                                           {"buffers", required_argument, nullptr, 'b'},
                                           {"size", required_argument, nullptr, 's'},
                                           {"input-size", required_argument, nullptr, 'i'},
                                           {"name", required_argument, nullptr, 'n'},
                                           {"frames", required_argument, nullptr, 'f'},
                                           {"scene", required_argument, nullptr, 'S'},
                                           {"photos", required_argument, nullptr, 'p'},
                                           {"rhd", no_argument, nullptr, 'H'},
                                           {"infrared", no_argument, nullptr, 'I'},
                                           {"pattern", no_argument, nullptr, 'P'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  int c;
  // Only -h exists as a short option. The letters in the table are just the values the switch
  // tells the long options apart by.
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'r':
        o->rate = strtod(optarg, &end);
        // Written as a negated range so that "nan", which strtod accepts, is refused too: every
        // comparison with it is false.
        if (*end || !(o->rate > 0 && o->rate <= 1000))
          return usage::fail("camera_replay", kUsage, 2, "bad --rate"), false;
        break;
      case 'R':
        o->road = true;
        break;
      case 'b':
        o->buffers = static_cast<int>(strtol(optarg, &end, 10));
        if (*end || o->buffers < 1 || o->buffers >= VISIONIPC_MAX_FDS) {
          return usage::fail("camera_replay", kUsage, 2, "--buffers takes 1 to %d", VISIONIPC_MAX_FDS - 1), false;
        }
        break;
      case 's':
        if (!parse_size(optarg, &o->width, &o->height)) {
          return usage::fail("camera_replay", kUsage, 2, "bad --size (even WxH)"), false;
        }
        break;
      case 'i':
        if (!parse_size(optarg, &o->input_w, &o->input_h)) {
          return usage::fail("camera_replay", kUsage, 2, "bad --input-size (even WxH)"), false;
        }
        break;
      case 'n':
        o->name = optarg;
        if (o->name.empty() || o->name.find('/') != std::string::npos) {
          return usage::fail("camera_replay", kUsage, 2, "bad --name"), false;
        }
        break;
      case 'f':
        o->frames = strtoull(optarg, &end, 10);
        if (*end) return usage::fail("camera_replay", kUsage, 2, "bad --frames"), false;
        break;
      case 'S':
        o->scene = optarg;
        break;
      case 'p':
        o->photos = optarg;
        break;
      case 'H':
        o->rhd = true;
        break;
      case 'I':
        o->infrared = true;
        break;
      case 'P':
        o->pattern = true;
        break;
      case 'h':
        usage::help(kUsage);
      default:  // getopt said what is wrong
        return usage::fail("camera_replay", kUsage, 2, nullptr), false;
    }
  }
  if (optind < argc) o->file = argv[optind++];
  if (optind < argc)
    return usage::fail("camera_replay", kUsage, 2, "one FILE at most, not also '%s'", argv[optind]), false;
  // Each term is 0 or 1, so the sum counts the picture sources asked for. None is fine and selects
  // the moving driver.
  if ((!o->file.empty()) + (!o->scene.empty()) + o->pattern > 1) {
    return usage::fail("camera_replay", kUsage, 2, "FILE, --scene and --pattern exclude each other"), false;
  }
  if (!o->photos.empty() && o->scene.empty()) {
    return usage::fail("camera_replay", kUsage, 2, "--photos goes with --scene"), false;
  }
  if (o->infrared && (!o->file.empty() || !o->scene.empty() || o->pattern)) {
    return usage::fail("camera_replay", kUsage, 2, "--infrared is for the moving driver (scenes say it each)"), false;
  }
  if (messaging_use_zmq() && o->name != "lensd") {
    return usage::fail("camera_replay", kUsage, 2, "with ZMQ set the server name must be lensd"), false;
  }
  // Done after all options are read, since --size may follow --input-size on the command line.
  if (o->input_w == 0) {
    o->input_w = o->width;
    o->input_h = o->height;
  }
  return true;
}

// Waits for an absolute time, so the work done since the last frame does not add to the period,
// and a time already past returns at once.
void sleep_until(const struct timespec& t) {
  // clock_nanosleep returns its error instead of setting errno. A signal other than the two
  // handled ones puts it back to sleep until the same t; after SIGINT or SIGTERM do_exit ends the
  // wait early.
  while (!do_exit && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) return 2;

  std::unique_ptr<FrameSource> source;
  if (opt.pattern) {
    source = std::make_unique<SyntheticSource>(opt.width, opt.height);
  } else if (!opt.scene.empty()) {
    std::vector<synthdriver::Scene> scenes;
    std::vector<synthdriver::Photo> photos;
    std::string error;
    // Stops at the first step that fails, with its message in error. missing_photo returns its
    // message, empty when every scene's photograph is there, and runs without --photos too: a
    // scene that shows a photograph is then refused against an empty set.
    if (!synthdriver::read_scenes(opt.scene, &scenes, &error) ||
        (!opt.photos.empty() && !synthdriver::read_photos(opt.photos, &photos, &error)) ||
        !(error = synthdriver::missing_photo(scenes, photos)).empty()) {
      fprintf(stderr, "camera_replay: %s\n", error.c_str());
      return 1;
    }
    source =
        std::make_unique<DriverSource>(opt.width, opt.height, std::move(scenes), opt.rhd, opt.rate, std::move(photos));
  } else if (opt.file.empty()) {
    source = std::make_unique<DriverSource>(opt.width, opt.height, std::vector<synthdriver::Scene>{}, opt.rhd, opt.rate,
                                            std::vector<synthdriver::Photo>{}, opt.infrared);
  } else {
    source = FileSource::open(opt.file, opt.input_w, opt.input_h);
    if (!source) return 1;
  }

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<VisionStreamType> streams = {VISION_STREAM_DRIVER};
  // The driver stream stays first: main renders into bufs[0] and copies from there to the others.
  if (opt.road) streams.insert(streams.end(), {VISION_STREAM_ROAD, VISION_STREAM_WIDE_ROAD});

  VisionIpcServer server(opt.name);
  // All rings have the same picture size, which the copy of first->len bytes in the loop relies
  // on. They are created before the listener starts, so a client finds every stream in place.
  for (VisionStreamType t : streams) server.create_buffers(t, opt.buffers, false, opt.width, opt.height);
  server.start_listener();

  printf("camera_replay: serving \"%s\" stream%s", opt.name.c_str(), streams.size() > 1 ? "s" : "");
  for (VisionStreamType t : streams) printf(" %d", static_cast<int>(t));
  printf(" at %dx%d I420, %d buffers, %g frames/s, from %s\n", opt.width, opt.height, opt.buffers, opt.rate,
         source->description.c_str());
  // Output that goes to a file or pipe is buffered in blocks; without the flush this line would
  // not show until much later.
  fflush(stdout);

  // Only a file can differ from the stream's size; the other sources are built with it. The
  // staging buffer stays empty when nothing is scaled.
  const bool scale = source->width != opt.width || source->height != opt.height;
  std::vector<uint8_t> staging(scale ? i420_size(source->width, source->height) : 0);
  const int sw = source->width, sh = source->height;

  const int64_t period_ns = static_cast<int64_t>(1e9 / opt.rate);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  // Kept apart from next, which may be moved after a stall: the ids of a clock-following source
  // are counted from this fixed point throughout.
  const struct timespec start = next;
  std::vector<VisionBuf*> bufs(streams.size());
  uint32_t frame_id = 0;
  uint64_t sent = 0;
  // --frames counts frames sent, not ids, which can run ahead of it when frames are skipped.
  for (; !do_exit && (opt.frames == 0 || sent < opt.frames); frame_id++, sent++) {
    if (source->follows_clock) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t elapsed_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
      // The number of whole periods since the start: at 20 frames/s a period is 50 ms, so 170 ms
      // gives 3, and ids 1 and 2 are skipped if the last one sent was 0.
      const uint64_t due = static_cast<uint64_t>(elapsed_ns / period_ns);
      // Moves forward only, so an id is never sent twice. A value beyond 32 bits is left out, as
      // the cast would make it wrap.
      if (due > frame_id && due <= UINT32_MAX) frame_id = static_cast<uint32_t>(due);
      source->seek(frame_id);
    }
    VisionIpcBufExtra extra = {};
    extra.frame_id = frame_id;
    extra.timestamp_sof = nanos_since_boot();

    for (size_t i = 0; i < streams.size(); i++) bufs[i] = server.get_buffer(streams[i]);
    VisionBuf* first = bufs[0];
    if (!scale) {
      // Renders straight into the shared buffer, sparing a copy. This needs the buffer's U and V
      // planes to follow Y without padding, the way next writes them.
      source->next(first->y);
    } else {
      source->next(staging.data());
      const uint8_t* y = staging.data();
      const uint8_t* u = y + static_cast<size_t>(sw) * sh;
      const uint8_t* v = u + static_cast<size_t>(sw / 2) * (sh / 2);
      libyuv::I420Scale(y, sw, u, sw / 2, v, sw / 2, sw, sh, first->y, opt.width, first->u, opt.width / 2, first->v,
                        opt.width / 2, opt.width, opt.height, libyuv::kFilterBilinear);
    }
    // The road streams show the same picture in buffers of their own.
    for (size_t i = 1; i < bufs.size(); i++) memcpy(bufs[i]->addr, first->addr, first->len);
    // Taken after the copies, so the span from timestamp_sof covers making the picture for all
    // streams.
    extra.timestamp_eof = nanos_since_boot();
    for (VisionBuf* buf : bufs) {
      buf->set_frame_id(frame_id);
      server.send(buf, &extra);
    }

    // Paced on the monotonic clock; after a stall the schedule restarts rather than bursting.
    next.tv_nsec += period_ns % 1000000000;
    // Carries whole seconds over: 10.98 s plus 50 ms gives 1030000000 ns, which becomes 11 s and,
    // after the next line, 30000000 ns. The order matters, as the remainder must be taken after
    // the carry is read.
    next.tv_sec += period_ns / 1000000000 + next.tv_nsec / 1000000000;
    next.tv_nsec %= 1000000000;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds only, so the restart comes at a lag somewhere between 1 and 2 s: 10.9
    // to 12.0 restarts, 10.0 to 11.9 does not. A smaller lag is made up by frames sent without a
    // wait.
    if (now.tv_sec - next.tv_sec > 1) next = now;
    sleep_until(next);
  }

  printf("camera_replay: stopped after %llu frames\n", static_cast<unsigned long long>(sent));
  fflush(stdout);
  return 0;
}
