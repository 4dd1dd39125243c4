// camera_replay as a user runs it: a real process serving frames that a vision IPC client
// receives, from the synthetic picture, Y4M and raw I420 files, and refusing unusable input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/timing.h"
#include "tessel/visionipc/tests/test_util.h"
#include "tessel/visionipc/visionipc_client.h"

namespace {

using testsupport::unique_name;

// A camera_replay process with its standard output and error in one file.
class Camera {
 public:
  // Starts the process at once, with the environment of that moment. Callers need not pass --name,
  // but then nothing is remembered for the destructor to clean up.
  explicit Camera(const std::vector<std::string>& args) : out_("/tmp/" + unique_name("camera_replay_test") + ".out") {
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--name") name_ = args[i + 1];
    }
    testsupport::Child::Options options;
    options.out_file = out_;
    options.err_file = out_;
    child_ = testsupport::Child(testsupport::bin_path("camera_replay"), args, options);
  }
  ~Camera() {
    // Comes first, so that the process is gone before its output file and its server's traces are
    // removed.
    child_ = testsupport::Child();  // killed if still running
    unlink(out_.c_str());
    // What the server left behind: its socket and its streams' queues.
    if (!name_.empty()) vipc_test::remove_server_traces(name_);
  }
  // Exit status after `sig` (0: none sent), or -1 when it did not end within 10 s.
  int Stop(int sig = SIGTERM) {
    if (sig) child_.signal(sig);
    // Polls for no longer than 10 s, so a hung process fails the test instead of blocking it.
    const int status = child_.wait(10000);
    if (status == -1) return -1;
    // Death by a signal is reported the way shells do it. A camera without its handler would end
    // with 128 + 15 = 143 on SIGTERM, so the 0 that the tests expect proves that it stopped on its
    // own terms.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Reads the file afresh on each call, so it can be used while the process runs. camera_replay
  // flushes its opening and closing lines, so they are there to be found.
  std::string Output() {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string out_;
  std::string name_;
  testsupport::Child child_;
};

bool ConnectWithin(VisionIpcClient& client, int ms) {
  // The server needs time to come up, so failed attempts are repeated: 10000 ms allows 500 tries
  // with 20 ms between them. Less than 20 ms would allow none.
  for (int i = 0; i < ms / 20; i++) {
    if (client.connect(false)) return true;
    usleep(20 * 1000);
  }
  return false;
}

// Writes frames of w x h whose planes are filled with (Y, U, V) values, optionally as Y4M.
std::string WriteFrames(int w, int h, const std::vector<int>& y_values, bool y4m, const char* colorspace = "C420jpeg") {
  // The caller has to remove the file. An empty y_values list yields an empty raw file, or a Y4M
  // file with nothing but its header.
  std::string path = "/tmp/" + unique_name("camera_replay_frames") + (y4m ? ".y4m" : ".yuv");
  std::ofstream f(path, std::ios::binary);
  if (y4m) f << "YUV4MPEG2 W" << w << " H" << h << " F30:1 Ip A1:1 " << colorspace << "\n";
  for (int yv : y_values) {
    if (y4m) f << "FRAME\n";
    f << std::string(static_cast<size_t>(w) * h, static_cast<char>(yv));
    // Both chroma planes in one go, each a quarter of the luma size: 3072 + 1536 = 4608 bytes for
    // 64x48, the size camera_replay reads per frame.
    f << std::string(static_cast<size_t>(w) * h / 2, static_cast<char>(128));
  }
  return path;
}

TEST(CameraReplay, SyntheticPictureWithIncreasingIdsAndBootTimestamps) {
  std::string name = unique_name("camtest");
  Camera cam({"--name", name, "--size", "64x48", "--rate", "100"});
  unsetenv("ZMQ");
  VisionIpcClient client(name, VISION_STREAM_DRIVER, false);
  ASSERT_TRUE(ConnectWithin(client, 10000)) << cam.Output();
  EXPECT_EQ(client.num_buffers, 4);
  EXPECT_EQ(client.buffers[0].width, 64u);

  uint32_t last_id = 0;
  int last_y = -1;
  int changes = 0;
  for (int k = 0; k < 10; k++) {
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = client.recv(&extra, 2000);
    ASSERT_NE(buf, nullptr);
    if (k > 0) {
      // No step of exactly 1 is asked for: without FILE, --scene or --pattern the moving driver is
      // served, which skips the ids it could not make in time.
      EXPECT_GT(extra.frame_id, last_id);
    }
    last_id = extra.frame_id;
    // Read after the frame arrived, so both timestamps must lie before it, and less than 10 s
    // before it. That ties them to the clock this process reads.
    uint64_t now = nanos_since_boot();
    EXPECT_LE(extra.timestamp_sof, extra.timestamp_eof);
    EXPECT_LE(extra.timestamp_eof, now);
    EXPECT_GT(extra.timestamp_sof, now - 10'000'000'000ULL);
    // The first frame has nothing to be compared with, hence the -1. Ten frames give nine
    // comparisons, and more than five must differ, which leaves room for neighbours that happen to
    // match.
    if (last_y >= 0 && buf->y[0] != last_y) changes++;
    last_y = buf->y[0];
  }
  EXPECT_GT(changes, 5) << "the picture moves";
  EXPECT_EQ(cam.Stop(SIGTERM), 0);
  EXPECT_NE(cam.Output().find("camera_replay: stopped after"), std::string::npos);
}

TEST(CameraReplay, TheMovingDriverThroughTheInfraredCamera) {
  std::string name = unique_name("camtest");
  Camera cam({"--name", name, "--infrared", "--rate", "10"});
  VisionIpcClient client(name, VISION_STREAM_DRIVER, false);
  ASSERT_TRUE(ConnectWithin(client, 10000)) << cam.Output();
  VisionBuf* buf = client.recv(nullptr, 5000);
  ASSERT_NE(buf, nullptr) << cam.Output();
  // Grey: every chroma byte within rounding of 128, the luma not flat.
  const size_t luma = buf->width * buf->height;
  int off = 0;
  // The chroma planes follow the luma directly and together hold half as many bytes, so this loop
  // visits every U and V sample.
  for (size_t i = 0; i < luma / 2; i++) off += std::abs(buf->y[luma + i] - 128) > 1;
  EXPECT_EQ(off, 0);
  // The start of the middle row against a pixel of the top row; at the default 1928x1208 the first
  // is row 604, column 0.
  EXPECT_NE(buf->y[luma / 2], buf->y[10]);
  EXPECT_EQ(cam.Stop(SIGTERM), 0);
  EXPECT_NE(cam.Output().find("the synthetic driver, moving, infrared"), std::string::npos) << cam.Output();
}

TEST(CameraReplay, RoadStreamsWhenAsked) {
  std::string name = unique_name("camtest");
  Camera cam({"--name", name, "--size", "64x48", "--road", "--buffers", "2"});
  // Each stream has its own ring and is connected to separately, so the --buffers value is checked
  // on all three.
  for (VisionStreamType t : {VISION_STREAM_DRIVER, VISION_STREAM_ROAD, VISION_STREAM_WIDE_ROAD}) {
    VisionIpcClient client(name, t, false);
    ASSERT_TRUE(ConnectWithin(client, 10000)) << t;
    EXPECT_EQ(client.num_buffers, 2);
    EXPECT_NE(client.recv(nullptr, 2000), nullptr);
  }
  VisionIpcClient other(name, VISION_STREAM_RGB_BACK, false);
  // One attempt is enough, because the loop before has shown that the server is up; the failure
  // means the stream is not offered.
  EXPECT_FALSE(other.connect(false));
  // SIGINT here and SIGTERM elsewhere, so both handlers are exercised.
  EXPECT_EQ(cam.Stop(SIGINT), 0);
}

// Files: each frame's Y value tells which one it is; they loop, and are scaled when the
// stream is larger.
TEST(CameraReplay, FramesFromFilesInALoop) {
  struct Case {
    const char* what;
    int w, h;
    bool y4m;
  };
  // The 32x24 file goes through the staging buffer and the scaler; the two of the stream's size
  // are read straight into the shared buffer.
  const Case cases[] = {{"Y4M", 64, 48, true}, {"Y4M scaled up", 32, 24, true}, {"raw I420", 64, 48, false}};
  const std::vector<int> values = {10, 20, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = WriteFrames(c.w, c.h, values, c.y4m);
    std::string name = unique_name("camtest");
    // A deep ring, so that a client slowed down by a busy machine still reads each frame before
    // the camera fills its buffer again.
    std::vector<std::string> args = {"--name", name, "--size", "64x48", "--rate", "50", "--buffers", "100", file};
    // A raw file has no header to give its size. The option goes in front, which leaves FILE as
    // the last argument.
    if (!c.y4m) args.insert(args.begin(), {"--input-size", std::to_string(c.w) + "x" + std::to_string(c.h)});
    Camera cam(args);
    VisionIpcClient client(name, VISION_STREAM_DRIVER, false);
    ASSERT_TRUE(ConnectWithin(client, 10000)) << cam.Output();
    for (int k = 0; k < 8; k++) {
      VisionIpcBufExtra extra = {};
      VisionBuf* buf = client.recv(&extra, 2000);
      ASSERT_NE(buf, nullptr);
      // Taken from the id and not from k, since the client may connect after the first frames have
      // gone by. Files skip no ids, so id 7 shows values[7 % 3] = 20. Eight frames in a row are
      // more than two rounds of three, so the loop back to the start is covered.
      int want = values[extra.frame_id % values.size()];
      EXPECT_EQ(buf->y[0], want) << extra.frame_id;
      // The last luma byte, index 3071. Scaling a flat plane leaves it flat, so the same value
      // holds for the enlarged file.
      EXPECT_EQ(buf->y[64 * 48 - 1], want) << extra.frame_id;
      // Shows that U starts where it should: with a wrong offset, luma values such as 10 would
      // turn up here.
      EXPECT_EQ(buf->u[0], 128);
    }
    EXPECT_EQ(cam.Stop(), 0);
    unlink(file.c_str());
  }
}

TEST(CameraReplay, StopsByItselfAfterTheFramesAsked) {
  std::string name = unique_name("camtest");
  Camera cam({"--name", name, "--size", "64x48", "--rate", "200", "--frames", "5"});
  // No signal is sent, so the process must end by itself, and it must do so with no client ever
  // connected.
  EXPECT_EQ(cam.Stop(0), 0);
  EXPECT_NE(cam.Output().find("stopped after 5 frames"), std::string::npos) << cam.Output();
}

TEST(CameraReplay, UnusableInputIsRefused) {
  // Called with no frames just to get a path; the stream opened below truncates the file and
  // writes the short content.
  std::string short_raw = WriteFrames(64, 48, {}, false);
  {
    std::ofstream f(short_raw, std::ios::binary);
    f << std::string(100, 'x');  // less than one frame
  }
  std::string c444 = WriteFrames(64, 48, {10}, true, "C444");
  std::string no_size = "/tmp/" + unique_name("camera_replay_frames") + ".y4m";
  {
    std::ofstream f(no_size, std::ios::binary);
    // Neither W nor H is given, so the size stays 0x0 and is refused before any frame is read.
    f << "YUV4MPEG2 F30:1\nFRAME\n";
  }
  std::string bad_scene = "/tmp/" + unique_name("camera_replay_scenes") + ".txt";
  {
    std::ofstream f(bad_scene);
    f << "# one good scene, then a bad one\n1 1190 330 160 0 0 0 0 0 0 0 7 1\n1 1190 330 160 0 0 0 0 0 0\n";
  }
  // A scene with photograph 1 of a set that holds one photograph; a set that is cut short.
  std::string photo_scene = "/tmp/" + unique_name("camera_replay_photo_scene") + ".txt";
  // All 16 numbers, the last three being infrared 0, photo 1 and alone 1. Refusing photograph 1 of
  // a set of one means that scenes count photographs from 0.
  std::ofstream(photo_scene) << "1 1190 330 160 0 0 0 0 0 0 0 7 1 0 1 1\n";
  std::string one_photo = "/tmp/" + unique_name("camera_replay_photos") + ".pgm";
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // any camera reads it. A 2x2 picture needs exactly these 4 bytes, while the 4x4 one below needs
  // 16 and gets 4.
  std::ofstream(one_photo, std::ios::binary) << "P5\n# face\n2 2\n255\nabcd";
  std::string short_photo = "/tmp/" + unique_name("camera_replay_short_photos") + ".pgm";
  std::ofstream(short_photo, std::ios::binary) << "P5\n# face\n4 4\n255\nabcd";
  struct Case {
    std::vector<std::string> args;
    // 2 for a command line that parse_options refuses, 1 for input that main finds unusable
    // afterwards. --pattern with the bad scene file gives 2 because the options are judged before
    // the file is opened.
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"/nonexistent/video.y4m"}, 1, "failed to open /nonexistent/video.y4m"},
      {{"--size", "64x48", short_raw}, 1, "holds no complete 64x48 frame"},
      {{c444}, 1, "is not 8-bit 4:2:0"},
      {{no_size}, 1, "unusable Y4M frame size"},
      {{"--rate", "0"}, 2, "bad --rate"},
      {{"--size", "63x48"}, 2, "bad --size"},
      {{"--buffers", "128"}, 2, "--buffers takes 1 to 127"},
      {{"--bogus"}, 2, "usage: camera_replay"},
      {{"--scene", bad_scene}, 1, ":3: expected 13 to 16 numbers"},
      {{"--scene", photo_scene, "--photos", one_photo}, 1, "scene 1 shows photograph 1 of a set of 1"},
      {{"--scene", photo_scene}, 1, "scene 1 shows photograph 1 of a set of 0"},
      {{"--scene", photo_scene, "--photos", short_photo}, 1, "photograph 1: cut short"},
      {{"--photos", one_photo}, 2, "--photos goes with --scene"},
      {{"--infrared", "--scene", photo_scene}, 2, "--infrared is for the moving driver"},
      {{"--scene", "/nonexistent/scenes.txt"}, 1, "failed to open /nonexistent/scenes.txt"},
      {{"--pattern", "--scene", bad_scene}, 2, "exclude each other"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // A name of its own for each run keeps the cases apart and lets Camera clean up after it.
    args.insert(args.begin(), {"--name", unique_name("camtest")});
    Camera cam(args);
    // Sends no signal: a refusal has to end the process, and a camera that served the bad input
    // would run into the 10 s limit and return -1.
    EXPECT_EQ(cam.Stop(0), c.status) << c.says;
    EXPECT_NE(cam.Output().find(c.says), std::string::npos) << cam.Output();
  }
  {
    // On ZeroMQ the endpoints are fixed ports of lensd.
    setenv("ZMQ", "1", 1);
    Camera cam({"--name", unique_name("camtest")});
    // The process was started by the constructor and keeps its own copy of the variable, so it can
    // be cleared here at once and does not reach later tests.
    unsetenv("ZMQ");
    EXPECT_EQ(cam.Stop(0), 2);
    EXPECT_NE(cam.Output().find("the server name must be lensd"), std::string::npos) << cam.Output();
  }
  for (const std::string& f : {short_raw, c444, no_size, bad_scene, photo_scene, one_photo, short_photo})
    unlink(f.c_str());
}

}  // namespace
