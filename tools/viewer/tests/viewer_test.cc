// The viewer in a real headless browser: camera_replay serves the moving synthetic driver as
// "lensd", gazerd runs the default network on it, the viewer serves its page, and chromium loads
// the page, watches it for a few seconds and gives back what the page showed: the pictures it
// displayed and where it drew the face for which frame, compared here with the rendered truth. A
// screenshot of the page is kept in the build tree (tests/viewer_screenshot.png). All of it in a
// private namespace of the test. A second test reads the viewer's state for right-hand drive; a
// third runs attentiond as well and catches the page during the act's long glance away, with its
// banner up (tests/viewer_alert_screenshot.png).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/params.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/prerequisite.h"
#include "synthdriver.h"
#include "tests/daemon_place.h"
#include "viewer_child.h"

namespace {

using testsupport::Child;

constexpr int W = 1928, H = 1208;
constexpr double kRate = 20;
const std::string kRoot = "/tmp/viewer_e2e";
const char kChromium[] = "/usr/bin/chromium";

Child Start(const std::string& program, const std::vector<std::string>& args, const std::string& log,
            const std::string& cwd = "") {
  Child::Options o;
  o.cwd = cwd;
  o.out_file = o.err_file = log;
  return Child(testsupport::bin_path(program), args, o);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

class ViewerInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GAZERD_MISSING_PREREQUISITE(kChromium << " is not installed (package chromium)");
    const std::string why = testsupport::isolate(testsupport::Network::kShared);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    synthdriver_test::prepare_daemon_place(kRoot);
  }

  // What the page kept of what it showed, from a dump of its DOM; null (and a failure) without it.
  static Json TraceOf(const std::string& dom) {
    const std::string open = "<pre id=\"trace\" hidden=\"\">";
    const size_t a = dom.find(open), b = dom.find("</pre>", a);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "no trace in the page: " << dom.substr(0, 2000);
      return Json();
    }
    std::string err;
    const Json trace = Json::parse(dom.substr(a + open.size(), b - a - open.size()), err);
    if (!err.empty()) ADD_FAILURE() << "the page's trace: " << err;
    return trace;
  }

  // Runs chromium headless on `url` with `extra` flags; its standard output, or "" when it failed or
  // did not finish within a minute.
  std::string Browse(const std::vector<std::string>& extra, const std::string& url,
                     const std::string& log = kRoot + "/chromium.log") {
    testsupport::ScratchDir profile("viewer_test_chromium");
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path()};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    Child::Options o;
    o.err_file = log;
    Child browser(kChromium, args, o);
    std::string out;
    std::thread reader([&] { out = browser.read_rest(); });
    const int status = browser.wait(60000);
    if (status == -1) browser.signal(SIGKILL);
    reader.join();
    return status == 0 ? out : "";
  }
};

TEST_F(ViewerInBrowser, ThePictureUpdatesAndTheOverlayFollowsTheFace) {
  Child camera = Start("camera_replay", {"--buffers", "20"}, kRoot + "/camera.log");
  Child gazerd = Start("gazerd", {}, kRoot + "/gazerd.log", kRoot + "/run/gazerd");
  bool started = false;
  viewer_test::Viewer v = viewer_test::start_viewer({}, &started);
  ASSERT_TRUE(started);
  Child& viewer = v.child;
  const std::string& url = v.url;

  // Once the daemon publishes and a picture is there, the browser gets the page.
  httplib::Client client("127.0.0.1", v.port);
  bool ready = false;
  for (int i = 0; i < 300 && !ready; i++) {
    auto frame = client.Get(v.base + "frame.jpg");
    auto state = client.Get(v.base + "state.json");
    std::string err;
    ready = frame && frame->status == 200 && frame->body.size() > 1000 && frame->body.compare(0, 2, "\xff\xd8") == 0 &&
            !frame->get_header_value("X-Frame-Id").empty() && state && state->status == 200 &&
            !Json::parse(state->body, err)["driverState"].is_null();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << "no picture and driverState from the viewer";

  const std::string dom = Browse({"--dump-dom"}, url + "?hold=6000");
  ASSERT_FALSE(dom.empty()) << "chromium failed; see " << kRoot << "/chromium.log";
  const Json trace = TraceOf(dom);
  ASSERT_TRUE(trace.is_object());

  // The picture updates: the page showed many different frames.
  std::set<int> pictures;
  for (const Json& id : trace["pictures"].array_items()) pictures.insert(id.int_value());
  EXPECT_GE(pictures.size(), 10u) << trace.dump().substr(0, 400);

  // The overlay follows the face: where the page drew it, against where the frame's face was.
  std::vector<double> dx, dy, drawn, truth;
  for (const Json& f : trace["faces"].array_items()) {
    const synthdriver::Scene s = synthdriver::moving_scene(f["frame"].int_value() / kRate, W, H, false);
    if (!s.face) continue;
    dx.push_back(std::fabs(f["x"].number_value() - s.x));
    dy.push_back(std::fabs(f["y"].number_value() - s.y));
    drawn.push_back(f["x"].number_value());
    truth.push_back(s.x);
  }
  ASSERT_GE(drawn.size(), 10u) << trace.dump().substr(0, 400);
  EXPECT_LE(median(dx), 25) << "pixels";
  EXPECT_LE(median(dy), 25) << "pixels";
  // While the page watched, the face moved sideways, and the drawing moved with it.
  auto span = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  ASSERT_GE(span(truth), 20) << "the face hardly moved while the page watched";
  EXPECT_GE(span(drawn), span(truth) / 2) << "pixels";

  const std::string shot = testsupport::test_path("viewer_screenshot.png");
  unlink(shot.c_str());
  Browse({"--screenshot=" + shot, "--window-size=1280,1000", "--hide-scrollbars"}, url + "?hold=2500");
  EXPECT_EQ(access(shot.c_str(), R_OK), 0) << "no screenshot at " << shot;

  for (Child* p : {&viewer, &gazerd, &camera}) {
    p->signal(SIGTERM);
    const int status = p->wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// With attentiond: the page shows its verdict, and during the act's long glance away (15 to 19 s of
// the act) the banner of a distraction warning. One browser reads the page back, another takes a
// picture of it, both held until the viewer has seen the alert. The page fits 1280 pixels across.
TEST_F(ViewerInBrowser, TheBannerShowsTheAlertDuringTheLongGlance) {
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  Child camera = Start("camera_replay", {"--buffers", "20"}, kRoot + "/camera.log");
  Child gazerd = Start("gazerd", {}, kRoot + "/gazerd.log", kRoot + "/run/gazerd");
  bool started = false;
  viewer_test::Viewer v = viewer_test::start_viewer({}, &started);
  ASSERT_TRUE(started);
  Child& viewer = v.child;
  const std::string& url = v.url;
  httplib::Client client("127.0.0.1", v.port);
  // The browsers start a few seconds before the glance (their hold lasts at most 10 s).
  int frame = -1;
  for (int i = 0; i < 600 && frame < 12 * kRate; i++) {
    auto state = client.Get(v.base + "state.json");
    std::string err;
    const Json st = state && state->status == 200 ? Json::parse(state->body, err) : Json();
    if (st["driverMonitoringState"]["hasData"].bool_value()) frame = st["driverMonitoringState"]["frameId"].int_value();
    if (frame < 12 * kRate) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool ready = frame >= 12 * kRate && frame < 17 * kRate;
  ASSERT_TRUE(ready) << "no verdict from the viewer shortly before the long glance (frame " << frame << ")";

  const std::string shot = testsupport::test_path("viewer_alert_screenshot.png");
  unlink(shot.c_str());
  const std::string held = url + "?hold=10000&until=longDistraction";
  std::string dom;
  std::thread reader([&] {
    dom = Browse({"--dump-dom", "--window-size=1280,1000"}, held, kRoot + "/chromium_dom.log");
  });
  Browse({"--screenshot=" + shot, "--window-size=1280,1000"}, held, kRoot + "/chromium_shot.log");
  reader.join();
  EXPECT_EQ(access(shot.c_str(), R_OK), 0) << "no screenshot at " << shot;
  ASSERT_FALSE(dom.empty()) << "chromium failed; see " << kRoot << "/chromium_dom.log";
  const Json trace = TraceOf(dom);
  ASSERT_TRUE(trace.is_object());
  // The banner it showed last: the warning of the long glance, for a frame of the glance.
  const auto& banners = trace["banners"].array_items();
  ASSERT_FALSE(banners.empty());
  const Json& last = banners.back();
  EXPECT_EQ(last["level"].string_value(), "warning") << last.dump();
  EXPECT_NE(last["text"].string_value().find("distracted: long distraction"), std::string::npos) << last.dump();
  const double at = last["frame"].int_value() / kRate;
  EXPECT_GE(at, 18 - 0.5);
  EXPECT_LE(at, 21 + 0.5);
  // Before it, the attentive driver: an attentive banner and no other alert.
  bool attentive = false;
  for (const Json& banner : banners) {
    attentive |= banner["level"].string_value() == "none";
    if (&banner != &last) {
      EXPECT_NE(banner["level"].string_value(), "warning") << banner.dump();
    }
  }
  EXPECT_TRUE(attentive);
  EXPECT_LE(trace["width"].int_value(), 1280) << "the page is wider than the window";

  for (Child* p : {&viewer, &gazerd, &camera, &attentiond}) {
    p->signal(SIGTERM);
    const int status = p->wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// Without a browser: for right-hand drive the viewer reports the mirrored crop's rectangle, and
// the face position the daemon published, mirrored back, is where the rendered face is.
TEST(ViewerState, RightHandDriveCropAndMirroredFace) {
  const std::string why = testsupport::isolate(testsupport::Network::kShared);
  if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
  synthdriver_test::prepare_daemon_place(kRoot);
  ASSERT_EQ(Params(kRoot + "/params").put("IsRHD", "1"), 0);
  Child camera = Start("camera_replay", {"--rhd", "--buffers", "20"}, kRoot + "/camera.log");
  Child gazerd = Start("gazerd", {}, kRoot + "/gazerd.log", kRoot + "/run/gazerd");
  bool started = false;
  viewer_test::Viewer v = viewer_test::start_viewer({}, &started);
  ASSERT_TRUE(started);
  Child& viewer = v.child;
  httplib::Client client("127.0.0.1", v.port);

  std::vector<double> dx;
  std::set<int> frames;
  for (int i = 0; i < 600 && dx.size() < 10; i++) {
    client.Get(v.base + "frame.jpg");  // a watcher, as a page would be
    auto res = client.Get(v.base + "state.json");
    std::string err;
    const Json st = res && res->status == 200 ? Json::parse(res->body, err) : Json();
    const Json& ds = st["driverState"];
    if (!ds.is_null() && !st["crop"].is_null()) {
      EXPECT_TRUE(st["rhd"].bool_value());
      EXPECT_EQ(st["crop"]["x"].int_value(), 415);
      EXPECT_EQ(st["crop"]["y"].int_value(), 102);
      EXPECT_EQ(st["crop"]["w"].int_value(), 358);
      EXPECT_EQ(st["crop"]["h"].int_value(), 717);
      const int id = ds["frameId"].int_value();
      const synthdriver::Scene s = synthdriver::moving_scene(id / kRate, W, H, true);
      if (s.face && ds["faceProb"].number_value() > 0.5 && frames.insert(id).second) {
        dx.push_back(std::fabs(415 + (0.5 - ds["facePosition"][0].number_value()) * 358 - s.x));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(dx.size(), 10u) << "too few events with a face";
  EXPECT_LE(median(dx), 25) << "pixels";
  for (Child* p : {&viewer, &gazerd, &camera}) {
    p->signal(SIGTERM);
    const int status = p->wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
