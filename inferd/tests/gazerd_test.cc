// The daemon as a process: real camera servers (the test's own, and the camera stand-in), the real
// gazerd binary, and a real bus subscriber, all in a private namespace of the test.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/params.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/param_name.h"
#include "common/timing.h"
#include "inferd/models/dmonitoring.h"
#include "inferd/runners/snpemodel.h"
#include "inferd/tests/onnx_net.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

using testsupport::Child;

constexpr int W = 1928, H = 1208;
const std::string kRoot = "/tmp/e2e";
const std::string kNet = kRoot + "/models/dmonitoring_model_q.dlc";

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Whether this process may raise priorities: real root, outside any user namespace.
bool can_raise_priority() {
  std::istringstream map(read_all("/proc/self/uid_map"));
  unsigned long long inside, outside, count;
  return geteuid() == 0 && map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295ULL;
}

// The nice value of a running process (field 19 of its stat line).
int nice_of(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && rest >> field; i++) {
  }
  return std::stoi(field);
}

// A binary of the build in a process of its own, its output and errors in `log`.
Child StartLogged(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& log, const std::vector<std::string>& env = {}) {
  Child::Options options(env);
  options.cwd = cwd;
  options.out_file = log;
  options.err_file = log;
  return Child(testsupport::bin_path(program), args, options);
}

// Waits until the process handles all of these signals (its exit handler is installed).
bool WaitHandles(pid_t pid, std::vector<int> sigs, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("SigCgt:");
    if (p != std::string::npos) {
      const unsigned long long mask = std::stoull(status.substr(p + 7), nullptr, 16);
      bool all = true;
      for (int s : sigs) all = all && (mask >> (s - 1) & 1);
      if (all) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One driverState event as read from the bus.
struct Published {
  uint32_t frame_id;
  float model_time, dsp_time;
  std::vector<float> raw;
  DMonitoringResult res;
};

class Subscriber {
 public:
  Subscriber() : ctx_(Context::create()), sock_(SubSocket::create(ctx_.get(), "driverState")) {}
  bool ok() const { return sock_ != nullptr; }
  std::optional<Published> Next(int timeout_ms) {
    sock_->setTimeout(timeout_ms);
    std::unique_ptr<Message> m(sock_->receive());
    if (!m) return std::nullopt;
    std::vector<capnp::word> words(m->getSize() / 8 + 1);
    memcpy(words.data(), m->getData(), m->getSize());
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    auto ds = reader.getRoot<tessel::Event>().getDriverState();
    Published p = {};
    p.frame_id = ds.getFrameId();
    p.model_time = ds.getModelExecutionTime();
    p.dsp_time = ds.getDspExecutionTime();
    for (size_t i = 0; i + 4 <= ds.getRawPredictions().size(); i += 4) {
      float v;
      memcpy(&v, ds.getRawPredictions().begin() + i, 4);
      p.raw.push_back(v);
    }
    auto fo = ds.getFaceOrientation(), fos = ds.getFaceOrientationStd();
    for (unsigned i = 0; i < 3 && i < fo.size() && i < fos.size(); i++) {
      p.res.face_orientation[i] = fo[i];
      p.res.face_orientation_meta[i] = fos[i];
    }
    auto fp = ds.getFacePosition(), fps = ds.getFacePositionStd();
    for (unsigned i = 0; i < 2 && i < fp.size() && i < fps.size(); i++) {
      p.res.face_position[i] = fp[i];
      p.res.face_position_meta[i] = fps[i];
    }
    p.res.face_prob = ds.getFaceProb();
    p.res.left_eye_prob = ds.getLeftEyeProb();
    p.res.right_eye_prob = ds.getRightEyeProb();
    p.res.left_blink_prob = ds.getLeftBlinkProb();
    p.res.right_blink_prob = ds.getRightBlinkProb();
    p.res.sg_prob = ds.getSunglassesProb();
    p.res.poor_vision = ds.getPoorVision();
    p.res.partial_face = ds.getPartialFace();
    p.res.distracted_pose = ds.getDistractedPose();
    p.res.distracted_eyes = ds.getDistractedEyes();
    p.res.occluded_prob = ds.getOccludedProb();
    p.res.dsp_execution_time = p.dsp_time;
    return p;
  }
  void Drain() {
    while (Next(300)) {
    }
  }

 private:
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<SubSocket> sock_;
};

// A camera server of the test's own: frames of its choosing with frame ids of its choosing.
class Camera {
 public:
  Camera(int width, int height) : server_("lensd") {
    server_.create_buffers(VISION_STREAM_DRIVER, 4, false, width, height);
    server_.start_listener();
  }
  void Send(const std::vector<uint8_t>& frame, uint32_t frame_id) {
    VisionBuf* buf = server_.get_buffer(VISION_STREAM_DRIVER);
    memcpy(buf->addr, frame.data(), std::min(frame.size(), buf->len));
    VisionIpcBufExtra extra = {};
    extra.frame_id = frame_id;
    extra.timestamp_sof = nanos_since_boot();
    extra.timestamp_eof = extra.timestamp_sof;
    server_.send(buf, &extra);
  }

 private:
  VisionIpcServer server_;
};

// Frames whose two candidate driver crops differ: the right-hand-drive crop (columns 415 to 772) is
// bright on its left half and dark on its right half, the left-hand-drive one (1011 to 1368) grey.
std::vector<uint8_t> two_sided_frame(uint8_t shade = 0) {
  std::vector<uint8_t> f(static_cast<size_t>(W) * H * 3 / 2, 128);
  for (int r = 0; r < H; r++) {
    uint8_t* row = f.data() + static_cast<size_t>(r) * W;
    for (int c = 415; c < 594; c++) row[c] = 235 - shade;
    for (int c = 594; c < 773; c++) row[c] = 16 + shade;
    for (int c = 1011; c < 1369; c++) row[c] = 100 + shade;
  }
  return f;
}

// Output 12 (face probability) sees the left half of plane 0, output 21 (left eye) its right half,
// output 30 (right eye) the whole of plane 4; the rest are fixed.
std::string test_network() {
  std::vector<float> bias(OUTPUT_SIZE);
  for (int i = 0; i < OUTPUT_SIZE; i++) bias[i] = (i - 19) / 16.0f;
  bias[12] = bias[21] = bias[30] = 0;
  return testnet::halves_network({1, 6, 320, 160}, bias,
                                 {{0, 0, 12, 0.5f}, {0, 1, 21, 0.5f}, {4, 0, 30, 0.5f}, {4, 1, 30, 0.5f}});
}

class Gazerd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::isolate(testsupport::Network::kShared);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    ASSERT_EQ(system(("mkdir -p " + kRoot + "/models " + kRoot + "/run/gazerd " + kRoot + "/params").c_str()), 0);
    ASSERT_TRUE(testnet::write_file(kNet, test_network()));
    setenv("PARAMS_ROOT", (kRoot + "/params").c_str(), 1);
  }

  std::unique_ptr<Child> StartGazerd(std::vector<std::string> env = {"SEND_RAW_PRED=1"}) {
    auto p = std::make_unique<Child>(StartLogged("gazerd", {}, kRoot + "/run/gazerd", kRoot + "/gazerd.log", env));
    EXPECT_TRUE(WaitHandles(p->pid(), {SIGINT, SIGTERM, SIGPWR}));
    return p;
  }
  std::string GazerdLog() { return read_all(kRoot + "/gazerd.log"); }

  // What the daemon should publish for this frame: the same model, run here.
  std::vector<float> Expected(const std::vector<uint8_t>& frame, int width = W, int height = H) {
    DMonitoringModelState s;
    dmonitoring_init(&s, std::unique_ptr<RunModel>());
    s.m = std::make_unique<SNPEModel>(kNet.c_str(), s.output, OUTPUT_SIZE, USE_DSP_MODEL);
    std::vector<uint8_t> copy = frame;
    dmonitoring_eval_frame(&s, copy.data(), width, height);
    std::vector<float> out(s.output, s.output + OUTPUT_SIZE);
    dmonitoring_free(&s);
    return out;
  }

  // Sends `frame` every 100 ms until the daemon publishes; then drains what is left over.
  // Frames of id 1 until the daemon answers, then one frame of its own id whose event comes
  // after those of every warm-up frame: a daemon slower than the frames (a sanitizer build, a
  // loaded machine) is still evaluating one when the first event arrives, and a pause would
  // only guess how long it takes.
  void WarmUp(Camera& cam, Subscriber& sub, const std::vector<uint8_t>& frame) {
    constexpr uint32_t kWarmedUp = 0xFFFFFF00u;
    for (int i = 0; i < 300; i++) {
      cam.Send(frame, 1);
      if (sub.Next(100)) break;
      ASSERT_LT(i, 299) << "no driverState from the daemon; log:\n" << GazerdLog();
    }
    cam.Send(frame, kWarmedUp);
    for (int i = 0; i < 10; i++) {
      auto ev = sub.Next(10000);
      ASSERT_TRUE(ev.has_value()) << "the daemon stopped answering; log:\n" << GazerdLog();
      if (ev->frame_id == kWarmedUp) return;
      ASSERT_EQ(ev->frame_id, 1u);
    }
    FAIL() << "the last warm-up frame was never published; log:\n" << GazerdLog();
  }

  // Whether the daemon publishes again: frames from `first_id` on are sent (at most 100, one
  // every wait of 100 ms) until an event for one of them arrives.
  static bool PublishesAgain(Camera& cam, Subscriber& sub, const std::vector<uint8_t>& frame, uint32_t first_id) {
    for (uint32_t i = 0; i < 100; i++) {
      cam.Send(frame, first_id + i);
      std::optional<Published> p = sub.Next(100);
      if (p.has_value() && p->frame_id >= first_id) return true;
    }
    return false;
  }

  static void ExpectCleanExit(Child& p, const char* what) {
    const int status = p.wait();
    ASSERT_NE(status, -1) << what << ": still running";
    EXPECT_TRUE(WIFEXITED(status)) << what << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
  }
};

TEST_F(Gazerd, PublishesEveryFrameWithItsId) {
  Subscriber sub;
  ASSERT_TRUE(sub.ok());
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  const std::vector<float> expected = Expected(frame);
  WarmUp(cam, sub, frame);
  if (can_raise_priority()) {
    EXPECT_EQ(nice_of(gazerd->pid()), -15);
  }

  for (uint32_t id = 100; id < 120; id++) {
    cam.Send(frame, id);
    auto ev = sub.Next(10000);
    ASSERT_TRUE(ev.has_value()) << "frame " << id;
    EXPECT_EQ(ev->frame_id, id);
    EXPECT_GE(ev->model_time, ev->dsp_time);
    EXPECT_GT(ev->dsp_time, 0.0f);
    EXPECT_EQ(ev->raw, expected);
    const DMonitoringResult want = dmonitoring_decode(expected.data());
    EXPECT_EQ(ev->res.face_prob, want.face_prob);
    EXPECT_EQ(ev->res.face_orientation_meta[1], want.face_orientation_meta[1]);
    EXPECT_EQ(ev->res.occluded_prob, want.occluded_prob);
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  EXPECT_EQ(count_of(GazerdLog(), "connected with buffer size: " + std::to_string(W * H * 3 / 2)), 1u) << GazerdLog();
}

TEST_F(Gazerd, WithoutSendRawPredNoRawPredictions) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd({});
  const std::vector<uint8_t> frame = two_sided_frame();
  WarmUp(cam, sub, frame);
  cam.Send(frame, 7);
  auto ev = sub.Next(10000);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->frame_id, 7u);
  EXPECT_TRUE(ev->raw.empty());
  gazerd->signal(SIGINT);
  ExpectCleanExit(*gazerd, "SIGINT");
}

TEST_F(Gazerd, ReceiveTimeoutsBetweenFramesPublishNothing) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  WarmUp(cam, sub, frame);
  for (uint32_t id = 30; id < 33; id++) {
    cam.Send(frame, id);
    auto ev = sub.Next(10000);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->frame_id, id);
    // Several 100 ms receive timeouts pass without a frame.
    EXPECT_FALSE(sub.Next(450).has_value());
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
}

// Frames of another width are cut as a full-height strip at the edge.
TEST_F(Gazerd, OtherWidthsUseTheStrip) {
  constexpr int w = 1152, h = 864;
  Subscriber sub;
  Camera cam(w, h);
  auto gazerd = StartGazerd();
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int r = 0; r < h; r++)
    for (int c = w - 372; c < w - 186; c++) frame[static_cast<size_t>(r) * w + c] = 230;
  const std::vector<float> expected = Expected(frame, w, h);
  WarmUp(cam, sub, frame);
  cam.Send(frame, 77);
  auto ev = sub.Next(10000);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->frame_id, 77u);
  EXPECT_EQ(ev->raw, expected);
  EXPECT_GT(ev->res.face_prob, ev->res.left_eye_prob);  // the bright left half of the strip
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
}

class GazerdSignals : public Gazerd, public ::testing::WithParamInterface<int> {};

TEST_P(GazerdSignals, EndsRunningDaemonWithStatusZero) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  WarmUp(cam, sub, two_sided_frame());
  gazerd->signal(GetParam());
  ExpectCleanExit(*gazerd, strsignal(GetParam()));
}

TEST_P(GazerdSignals, EndsDaemonBeforeAnyServerWithNothingPublished) {
  Subscriber sub;
  auto gazerd = StartGazerd();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status;
  ASSERT_FALSE(gazerd->exited(&status)) << GazerdLog();
  gazerd->signal(GetParam());
  ExpectCleanExit(*gazerd, strsignal(GetParam()));
  EXPECT_FALSE(sub.Next(200).has_value());
  EXPECT_EQ(GazerdLog().find("connected with buffer size"), std::string::npos) << GazerdLog();
}

INSTANTIATE_TEST_SUITE_P(Signals, GazerdSignals, ::testing::Values(SIGINT, SIGTERM, SIGPWR),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct HandCase {
  const char* is_rhd;  // stored value, or null for none
  bool mirrored;
};

void PrintTo(const HandCase& c, std::ostream* os) {
  *os << "IsRHD_" << (c.is_rhd ? c.is_rhd : "unset");
}

class GazerdHand : public Gazerd, public ::testing::WithParamInterface<HandCase> {};

TEST_P(GazerdHand, ParameterSelectsTheCrop) {
  if (GetParam().is_rhd) {
    ASSERT_EQ(Params(kRoot + "/params").put("IsRHD", GetParam().is_rhd), 0);
  }
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  const std::vector<float> expected = Expected(frame);
  WarmUp(cam, sub, frame);
  cam.Send(frame, 55);
  auto ev = sub.Next(10000);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->raw, expected);
  const float left = ev->res.face_prob, right = ev->res.left_eye_prob;
  if (GetParam().mirrored) {
    // The crop's bright left half ends up on the right once mirrored.
    EXPECT_GT(right, left);
  } else {
    // The grey left-hand-drive crop: what is left of the window is brighter than the right with its
    // black border.
    EXPECT_GT(left, right);
    EXPECT_NE(expected[12], 0.0f);
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Hands, GazerdHand,
                         ::testing::Values(HandCase{nullptr, false}, HandCase{"1", true}, HandCase{"0", false},
                                           HandCase{"true", false}),
                         testsupport::PrintedName());

TEST_F(Gazerd, TooSmallFramesAreSkippedWithOneWarning) {
  Subscriber sub;
  Camera cam(W, 900);  // the 1928-wide crop needs at least 1004 rows
  auto gazerd = StartGazerd();
  std::vector<uint8_t> frame(static_cast<size_t>(W) * 900 * 3 / 2, 90);
  for (int i = 0; i < 40; i++) {
    cam.Send(frame, i);
    EXPECT_FALSE(sub.Next(100).has_value()) << "frame " << i;
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  const std::string log = GazerdLog();
  EXPECT_EQ(count_of(log, "connected with buffer size"), 1u) << log;
  EXPECT_EQ(count_of(log, "skipping frames of 1928x900"), 1u) << log;
}

TEST_F(Gazerd, SaysOnceThatItsEventsAreNotGettingOutAndOnceThatTheyAreAgain) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  WarmUp(cam, sub, frame);
  {
    // Another publisher takes the queue over: the daemon's sends fail while it lives.
    std::unique_ptr<Context> ctx(Context::create());
    std::unique_ptr<PubSocket> intruder(PubSocket::create(ctx.get(), "driverState"));
    ASSERT_NE(intruder, nullptr);
    // Its event reaches the subscriber, which was there before it.
    MessageBuilder msg;
    msg.initEvent().initDriverState().setFrameId(99);
    kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
    ASSERT_EQ(intruder->send(reinterpret_cast<char*>(bytes.begin()), bytes.size()), static_cast<int>(bytes.size()));
    auto ev = sub.Next(1000);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->frame_id, 99u);
    sub.Drain();
    for (int i = 0; i < 10; i++) {
      cam.Send(frame, 100 + i);
      EXPECT_FALSE(sub.Next(100).has_value()) << "frame " << 100 + i;
    }
  }
  // It is gone: the daemon takes the queue back and publishes again.
  EXPECT_TRUE(PublishesAgain(cam, sub, frame, 200)) << GazerdLog();
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  const std::string log = GazerdLog();
  EXPECT_EQ(count_of(log, "failed to publish driverState: Address already in use"), 1u) << log;
  EXPECT_EQ(count_of(log, "publishing driverState again"), 1u) << log;
}

// A local process truncates a queue the running daemon maps: its own driverState queue, or the
// camera's packet queue it reads. The daemon must neither die of it nor stay silent.
class GazerdTruncated : public Gazerd, public ::testing::WithParamInterface<const char*> {};

TEST_P(GazerdTruncated, QueueFileIsSurvivedAndPublishingGoesOn) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  WarmUp(cam, sub, frame);
  ASSERT_EQ(truncate(GetParam(), 0), 0) << GetParam() << ": " << strerror(errno);
  EXPECT_TRUE(PublishesAgain(cam, sub, frame, 300)) << GazerdLog();
  int status = 0;
  ASSERT_FALSE(gazerd->exited(&status)) << "status " << status << "\n" << GazerdLog();
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Queues, GazerdTruncated,
                         ::testing::Values("/dev/shm/driverState", "/dev/shm/visionipc_lensd_4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "DriverState" : "CameraPackets");
                         });

// Without a camera server the daemon says once, on its standard output, that it waits for it,
// however long the wait; once the server is there it says once that it connected.
TEST_F(Gazerd, SaysOnceThatItWaitsForTheCameraAndOnceThatItConnected) {
  Subscriber sub;
  auto gazerd = StartGazerd();
  const std::string waiting = "gazerd: waiting for the camera server lensd";
  for (int i = 0; i < 300 && count_of(GazerdLog(), waiting) == 0; i++) usleep(50000);
  ASSERT_EQ(count_of(GazerdLog(), waiting), 1u) << GazerdLog();
  usleep(500000);  // a few more attempts to connect
  EXPECT_EQ(count_of(GazerdLog(), "gazerd: connected"), 0u) << GazerdLog();
  Camera cam(W, H);
  WarmUp(cam, sub, two_sided_frame());
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  const std::string log = GazerdLog();
  EXPECT_EQ(count_of(log, waiting), 1u) << log;
  EXPECT_EQ(count_of(log, "gazerd: connected to the camera server lensd\n"), 1u) << log;
}

TEST_F(Gazerd, SurvivesARestartOfItsServer) {
  Subscriber sub;
  auto gazerd = StartGazerd();
  const std::vector<uint8_t> frame = two_sided_frame();
  {
    Camera cam(W, H);
    WarmUp(cam, sub, frame);
    cam.Send(frame, 10);
    auto ev = sub.Next(10000);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->frame_id, 10u);
  }
  // A new server instance: new buffers, new identity.
  Camera cam(W, H);
  WarmUp(cam, sub, frame);
  for (uint32_t id = 20; id < 25; id++) {
    cam.Send(frame, id);
    auto ev = sub.Next(10000);
    ASSERT_TRUE(ev.has_value()) << "frame " << id;
    EXPECT_EQ(ev->frame_id, id);
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  EXPECT_EQ(count_of(GazerdLog(), "connected with buffer size"), 2u) << GazerdLog();
}

// The camera stand-in as the frame source, playing a file of known frames, restarted under the
// daemon: every event carries the result of one of those frames, and the frame it shows advances
// with its frame id. Each round plays frames of its own, so that an event of a frame the daemon
// was still evaluating when the last round's camera stopped (a slow daemon can publish it after
// any pause) is told from the new camera's.
TEST_F(Gazerd, FollowsTheCameraStandInAcrossARestart) {
  const std::vector<std::vector<uint8_t>> shades = {{0, 40, 80}, {120, 160, 200}};
  std::vector<std::vector<std::vector<float>>> expected(shades.size());
  for (size_t round = 0; round < shades.size(); round++) {
    std::ofstream file(kRoot + "/frames" + std::to_string(round) + ".yuv", std::ios::binary);
    for (uint8_t shade : shades[round]) {
      const std::vector<uint8_t> f = two_sided_frame(shade);
      file.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
      expected[round].push_back(Expected(f));
    }
  }
  // The frame of `round` that `raw` is the result of; -1 when none.
  auto which = [&](size_t round, const std::vector<float>& raw) -> int {
    for (size_t i = 0; i < expected[round].size(); i++)
      if (raw == expected[round][i]) return static_cast<int>(i);
    return -1;
  };
  std::vector<std::vector<float>> all;
  for (const auto& frames : expected) all.insert(all.end(), frames.begin(), frames.end());
  for (size_t i = 0; i < all.size(); i++)
    for (size_t j = i + 1; j < all.size(); j++) ASSERT_NE(all[i], all[j]) << "frames " << i << " and " << j;

  Subscriber sub;
  auto gazerd = StartGazerd();
  for (size_t round = 0; round < shades.size(); round++) {
    // Twenty buffers give the daemon a second before the camera refills the one it is reading,
    // however busy the machine.
    const std::string file = kRoot + "/frames" + std::to_string(round) + ".yuv";
    Child camera =
        StartLogged("camera_replay", {"--buffers", "20", file}, "", kRoot + "/camera" + std::to_string(round) + ".log");
    std::vector<std::pair<uint32_t, int>> seen;  // frame id, file frame
    for (int i = 0; i < 400 && seen.size() < 15; i++) {
      if (auto ev = sub.Next(100)) {
        EXPECT_GE(ev->model_time, ev->dsp_time);
        const int k = which(round, ev->raw);
        if (k < 0 && seen.empty() && round > 0 && which(round - 1, ev->raw) >= 0) continue;  // the last camera's
        ASSERT_GE(k, 0) << "frame " << ev->frame_id << " matches no frame of round " << round;
        seen.emplace_back(ev->frame_id, k);
      }
    }
    ASSERT_GE(seen.size(), 15u) << "round " << round << "; log:\n" << GazerdLog();
    const int n = static_cast<int>(shades[round].size());
    for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_GT(seen[i].first, seen[i - 1].first) << "round " << round;
      const int64_t step = static_cast<int64_t>(seen[i].first) - seen[i - 1].first;
      EXPECT_EQ((seen[i - 1].second + step) % n, seen[i].second) << "round " << round << " event " << i;
    }
    camera.signal(SIGTERM);
    ExpectCleanExit(camera, "camera_replay");
  }
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  EXPECT_EQ(count_of(GazerdLog(), "connected with buffer size"), 2u) << GazerdLog();
}

// ---- the daemon among peers that misbehave, and inputs that are not what they claim

namespace more {

using testsupport::Child;

// A silent vision IPC peer of the test's: a server that accepts and never answers, or a client that
// connects and never asks.
Child StartSilent(const std::string& mode) {
  return Child(testsupport::test_path("visionipc_silent"), {mode, visionipc_socket_path("lensd")});
}

// Waits until `log` holds `text`.
bool WaitForText(const std::function<std::string()>& log, const std::string& text, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

using GazerdPeers = Gazerd;

// A camera server that accepts the daemon's connection and never answers: the daemon gives up on the
// attempt (reported once, however often it tries again) and still ends at once on SIGTERM.
TEST_F(GazerdPeers, SilentCameraServerHoldsNeitherTheExitNorTheLog) {
  Child server = StartSilent("server");
  ASSERT_EQ(server.read_line(), "listening");
  auto gazerd = StartGazerd();
  for (int i = 0; i < 3; i++) ASSERT_EQ(server.read_line(20000), "accepted") << "attempt " << i << "\n" << GazerdLog();
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM during the handshake");
  EXPECT_EQ(count_of(GazerdLog(), "no reply within"), 1u) << GazerdLog();
}

// The camera stand-in stopped with SIGSTOP: its socket still takes connections, nothing answers them.
TEST_F(GazerdPeers, StoppedCameraStandInDoesNotHoldTheExit) {
  Child camera = StartLogged("camera_replay", {}, "", kRoot + "/camera.log");
  ASSERT_TRUE(WaitForText([&] { return read_all(kRoot + "/camera.log"); }, "Starting listener for: lensd"));
  ASSERT_TRUE(WaitForText(
      [&] { return std::string(access(visionipc_socket_path("lensd").c_str(), F_OK) == 0 ? "y" : ""); }, "y"));
  camera.signal(SIGSTOP);
  auto gazerd = StartGazerd();
  ASSERT_TRUE(WaitForText([&] { return GazerdLog(); }, "no reply within")) << GazerdLog();
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM with the camera stopped");
  camera.signal(SIGCONT);
  camera.signal(SIGTERM);
  ExpectCleanExit(camera, "camera_replay");
}

// Four clients connect to the camera server and say nothing; the daemon, connecting after them, is
// served while they are all still connected and silent.
TEST_F(GazerdPeers, SilentClientsDoNotDelayTheDaemon) {
  Subscriber sub;
  auto gazerd = StartGazerd();
  // The daemon is up and trying to connect; hold it while the silent clients take their places.
  ASSERT_TRUE(WaitForText([&] { return GazerdLog(); }, "input product is")) << GazerdLog();
  gazerd->signal(SIGSTOP);
  Camera cam(W, H);
  std::vector<Child> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(StartSilent("client"));
    ASSERT_EQ(silent.back().read_line(), "connected");
  }
  gazerd->signal(SIGCONT);
  ASSERT_TRUE(WaitForText([&] { return GazerdLog(); }, "connected with buffer size")) << GazerdLog();
  for (auto& c : silent) EXPECT_EQ(c.command("status"), "open") << "the daemon waited for a silent client";
  WarmUp(cam, sub, two_sided_frame());
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
}

// "lensd" is up but of no use: first it is of another user, then it does not offer the driver stream.
// Each cause is reported once, however often the daemon tries; a server that serves ends it all.
TEST_F(GazerdPeers, EachCauseOfAFailedConnectionIsReportedOnce) {
  const std::string why = testsupport::why_no_other_user();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!can_raise_priority()) GTEST_SKIP() << "needs the right to raise the daemon's priority";
  Subscriber sub;
  // The server of another user first: the queue of its frame packets must be its own.
  Child other_user(testsupport::test_path("visionipc_peer"), {"--as-nobody", "lensd", "4:2:1928:1208"});
  ASSERT_EQ(other_user.read_until("ready"), "ready");
  auto gazerd = StartGazerd();
  ASSERT_TRUE(WaitForText([&] { return GazerdLog(); }, "uid 65534 is neither this user nor root")) << GazerdLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // about ten more attempts
  other_user.command("quit");
  other_user.wait();
  {
    Child road_only(testsupport::test_path("visionipc_peer"), {"lensd", "3:2:64:64"});
    ASSERT_EQ(road_only.read_until("ready"), "ready");
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(road_only.read_until("got request for invalid buffer type: 4", 20000),
                "got request for invalid buffer type: 4");
    }
    road_only.command("quit");
    road_only.wait();
  }
  Camera cam(W, H);
  WarmUp(cam, sub, two_sided_frame());
  gazerd->signal(SIGTERM);
  ExpectCleanExit(*gazerd, "SIGTERM");
  const std::string log = GazerdLog();
  EXPECT_EQ(count_of(log, "no reply for stream 4"), 1u) << log;
  EXPECT_EQ(count_of(log, "uid 65534 is neither this user nor root"), 1u) << log;
  EXPECT_EQ(count_of(log, "connected with buffer size"), 1u) << log;
}

// What the daemon reads that is not a regular file: the network file or the parameter "IsRHD" as a
// fifo, as a link to /dev/zero, as a directory. The daemon neither hangs nor grows nor throws: an
// unusable network ends it with status 1 and the reason, an unusable parameter reads as unset.
struct OddFileCase {
  const char* name;
  bool is_network;   // else the parameter
  const char* kind;  // "fifo", "zero", "dir"
};

void PrintTo(const OddFileCase& c, std::ostream* os) {
  *os << c.name;
}

class GazerdOddFiles : public Gazerd, public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(GazerdOddFiles, NeitherHangsNorGrowsNorThrows) {
  const OddFileCase c = GetParam();
  const std::string path = c.is_network ? kNet : kRoot + "/params/d/IsRHD";
  if (c.is_network) {
    ASSERT_EQ(unlink(path.c_str()), 0);
  } else {
    Params(kRoot + "/params");  // the layout, so that d/ exists
  }
  const std::string kind = c.kind;
  const int made = kind == "fifo"   ? mkfifo(path.c_str(), 0600)
                   : kind == "zero" ? symlink("/dev/zero", path.c_str())
                                    : mkdir(path.c_str(), 0700);
  ASSERT_EQ(made, 0) << strerror(errno);

  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = StartGazerd();
  if (c.is_network) {
    const int status = gazerd->wait(30000);
    ASSERT_NE(status, -1) << "still running; log:\n" << GazerdLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << GazerdLog();
    EXPECT_NE(GazerdLog().find("failed to load network ../../models/dmonitoring_model_q.dlc: the file is missing, "
                               "empty or not a regular file"),
              std::string::npos)
        << GazerdLog();
  } else {
    WarmUp(cam, sub, two_sided_frame());
    gazerd->signal(SIGTERM);
    ExpectCleanExit(*gazerd, "SIGTERM");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GazerdOddFiles,
    ::testing::Values(OddFileCase{"network_fifo", true, "fifo"}, OddFileCase{"network_zero", true, "zero"},
                      OddFileCase{"network_dir", true, "dir"}, OddFileCase{"param_fifo", false, "fifo"},
                      OddFileCase{"param_zero", false, "zero"}, OddFileCase{"param_dir", false, "dir"}),
    testsupport::PrintedName());

// Networks that do not fit the buffers the daemon binds: refused at load with the reason, status 1.
struct MisfitCase {
  const char* name;
  std::vector<int64_t> input_shape;
  int outputs;
  const char* reason;
};

void PrintTo(const MisfitCase& c, std::ostream* os) {
  *os << c.name;
}

class GazerdMisfits : public Gazerd, public ::testing::WithParamInterface<MisfitCase> {};

TEST_P(GazerdMisfits, AreRefusedWithStatusOne) {
  const MisfitCase c = GetParam();
  ASSERT_TRUE(
      testnet::write_file(kNet, testnet::constant_network(c.input_shape, std::vector<float>(c.outputs, 0.5f), true)));
  auto gazerd = StartGazerd();
  const int status = gazerd->wait(30000);
  ASSERT_NE(status, -1) << "still running; log:\n" << GazerdLog();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << GazerdLog();
  EXPECT_NE(GazerdLog().find(c.reason), std::string::npos) << GazerdLog();
}

INSTANTIATE_TEST_SUITE_P(
    Networks, GazerdMisfits,
    ::testing::Values(MisfitCase{"input_larger",
                                 {1, 6, 320, 161},
                                 39,
                                 "input of shape [1, 6, 320, 161] takes 309120 floats where 307200 are bound"},
                      MisfitCase{"input_smaller", {1, 6, 160, 160}, 39, "takes 153600 floats where 307200 are bound"},
                      MisfitCase{"output_larger", {1, 6, 320, 160}, 40, "output of 40 floats where 39 are bound"}),
    testsupport::PrintedName());

// A parameter store that cannot be opened ends the daemon before it publishes anything: it cannot
// know which side the driver sits on.
TEST_F(Gazerd, UnusableParameterStoreEndsTheDaemon) {
  Subscriber sub;
  Camera cam(W, H);
  auto gazerd = std::make_unique<Child>(
      StartLogged("gazerd", {}, kRoot + "/run/gazerd", kRoot + "/gazerd.log", {"PARAMS_ROOT=/dev/null/params"}));
  for (int i = 0; i < 100; i++) {
    int status;
    if (gazerd->exited(&status)) break;
    cam.Send(two_sided_frame(), 1);
    EXPECT_FALSE(sub.Next(100).has_value()) << "published with no parameter store";
  }
  const int status = gazerd->wait(30000);
  ASSERT_NE(status, -1) << "still running; log:\n" << GazerdLog();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(GazerdLog().find("failed to open the parameter store: Failed to ensure params path, errno=20"),
            std::string::npos)
      << GazerdLog();
}

}  // namespace more

}  // namespace
