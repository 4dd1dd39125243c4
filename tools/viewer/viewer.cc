// viewer: a local web page that shows what the driver monitor sees.
//
//   viewer [--address ADDR] [--port PORT] [--name SERVER]
//
// Subscribes, like any other process of the system, to the driver camera over the vision IPC
// (server "lensd" unless --name says otherwise, stream VISION_STREAM_DRIVER) and to "driverState"
// and "driverMonitoringState" on the bus, and serves on ADDR:PORT (default 127.0.0.1, port 8090;
// port 0 picks a free one) a page with the camera's picture, the daemon's crop rectangle, the face
// position and orientation the daemon published drawn over it, attentiond's verdict (the alert as
// a banner), and the probabilities, the awareness and PERCLOS over the last seconds. Prints
// "viewer: http://ADDR:PORT/TOKEN/" once it listens: the token is drawn anew at every start and
// only that address is answered, so that only who started the viewer (and whom they give the
// address) sees the driver's face. SIGINT or SIGTERM ends it with status 0.
//
//   /TOKEN/            the page
//   /TOKEN/frame.jpg   the newest picture, half size, as JPEG; its frame id in the header X-Frame-Id
//   /TOKEN/state.json  the picture's size and id, the crop, the hand of drive, the newest driverState
//                      and driverMonitoringState, the probabilities of the last 10 s ("history":
//                      time, faceProb, leftEyeProb, rightEyeProb, leftBlinkProb, rightBlinkProb,
//                      sunglassesProb) and the verdicts of the last 10 s ("verdicts": time, alert
//                      level 0 to 3, awareness, PERCLOS, eyes judged 0 or 1)
//   /TOKEN/hold?ms=N   an empty image answered after N ms (at most 10000), for the page's ?hold=N;
//                      with &until=KIND as soon as a verdict shows that alert kind (a distraction or
//                      drowsiness type, "noDriver", "unresponsive"), and half a second later, for
//                      ?hold=N&until=KIND

#include <capnp/dynamic.h>
#include <capnp/serialize.h>
#include <getopt.h>
#include <libyuv.h>
#include <signal.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/params.h"
#include "common/timing.h"
#include "common/usage.h"
#include "http_server.h"
#include "inferd/models/dmonitoring.h"
#include "page.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"
#include "tessel/visionipc/visionipc_client.h"

namespace {

std::atomic<bool> do_exit{false};
viewer::HttpServer* stopping_server = nullptr;  // what the stop signals stop

// Async-signal-safe: an atomic store and the server's stop (a write to its wake-up descriptor).
void on_stop_signal(int) {
  const int saved = errno;
  do_exit = true;
  if (stopping_server != nullptr) stopping_server->stop();
  errno = saved;
}

const char kUsage[] =
    "usage: viewer [--address ADDR] [--port PORT] [--name SERVER]\n"
    "Serves a page showing the driver camera and the daemon's driverState on ADDR:PORT\n"
    "(default 127.0.0.1:8090; --port 0 picks a free port) and prints its address,\n"
    "http://ADDR:PORT/TOKEN/, with a token drawn at every start. --name: the camera's vision\n"
    "IPC server (default lensd). SIGINT or SIGTERM ends it.\n";

// A wrong argument: one line that says what, then the usage; status 2.
int usage_error(const std::string& what) {
  return usage::fail("viewer", kUsage, 2, "%s", what.c_str());
}

constexpr double kHistorySeconds = 10;
// Pictures are encoded at most this often, and only while a page asks for them.
constexpr double kPictureIntervalMs = 80;

// What the page is served from; written by the camera and bus threads, read by the server's.
class Shared {
 public:
  void set_picture(std::string jpeg, uint32_t id, int width, int height) {
    std::lock_guard<std::mutex> lock(mu_);
    jpeg_ = std::move(jpeg);
    frame_id_ = id;
    width_ = width;
    height_ = height;
  }
  bool picture(std::string* jpeg, uint32_t* id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (jpeg_.empty()) return false;
    *jpeg = jpeg_;
    *id = frame_id_;
    return true;
  }
  void set_driver_state(Json::object ds, double t, std::vector<double> probs) {
    std::lock_guard<std::mutex> lock(mu_);
    driver_state_ = std::move(ds);
    probs.insert(probs.begin(), t);
    history_.push_back(std::move(probs));
    while (!history_.empty() && history_.front()[0] < t - kHistorySeconds) history_.pop_front();
  }
  // The newest verdict, and a row of its history: time, alert level, awareness, PERCLOS, eyes judged.
  void set_verdict(Json::object v, double t, std::vector<double> row) {
    std::lock_guard<std::mutex> lock(mu_);
    verdict_ = std::move(v);
    row.insert(row.begin(), t);
    verdicts_.push_back(std::move(row));
    while (!verdicts_.empty() && verdicts_.front()[0] < t - kHistorySeconds) verdicts_.pop_front();
  }
  // Whether the newest verdict (if it is recent) shows `kind`.
  bool verdict_shows(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    if (verdict_.empty() || verdicts_.empty() || verdicts_.back()[0] < millis_since_boot() / 1000 - 1) return false;
    Json v(verdict_);
    return v["distractionType"].string_value() == kind || v["drowsinessType"].string_value() == kind ||
           (v[kind].is_bool() && v[kind].bool_value());
  }
  std::string state_json(bool rhd) {
    std::lock_guard<std::mutex> lock(mu_);
    Json::object o;
    if (width_ > 0) {
      o["frame"] = Json::object{{"id", static_cast<double>(frame_id_)}, {"width", width_}, {"height", height_}};
      const Rect c = dmonitoring_crop_rect(width_, height_, rhd);
      o["crop"] = Json::object{{"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}};
    }
    o["rhd"] = rhd;
    if (!driver_state_.empty()) o["driverState"] = driver_state_;
    Json::array h;
    for (const auto& row : history_) h.push_back(Json::array(row.begin(), row.end()));
    o["history"] = h;
    if (!verdict_.empty()) o["driverMonitoringState"] = verdict_;
    Json::array vh;
    for (const auto& row : verdicts_) vh.push_back(Json::array(row.begin(), row.end()));
    o["verdicts"] = vh;
    return Json(o).dump();
  }

  std::atomic<double> last_picture_request{0};

 private:
  std::mutex mu_;
  std::string jpeg_;
  uint32_t frame_id_ = 0;
  int width_ = 0, height_ = 0;
  Json::object driver_state_;
  std::deque<std::vector<double>> history_;
  Json::object verdict_;
  std::deque<std::vector<double>> verdicts_;
};

// Half-size JPEG of an I420 frame.
class Encoder {
 public:
  Encoder() : tj_(tjInitCompress()) {}
  ~Encoder() {
    if (tj_) tjDestroy(tj_);
  }
  bool encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height, std::string* out) {
    if (!tj_) return false;
    const int w = width / 2 & ~1, h = height / 2 & ~1;
    half_.resize(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t* hy = half_.data();
    uint8_t* hu = hy + static_cast<size_t>(w) * h;
    uint8_t* hv = hu + static_cast<size_t>(w / 2) * (h / 2);
    libyuv::I420Scale(y, width, u, width / 2, v, width / 2, width, height, hy, w, hu, w / 2, hv, w / 2, w, h,
                      libyuv::kFilterBox);
    const unsigned char* planes[3] = {hy, hu, hv};
    const int strides[3] = {w, w / 2, w / 2};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(tj_, planes, w, strides, h, TJSAMP_420, &jpeg, &size, 80, TJFLAG_FASTDCT) != 0) {
      fprintf(stderr, "viewer: failed to encode a picture: %s\n", tjGetErrorStr2(tj_));
      tjFree(jpeg);
      return false;
    }
    out->assign(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    return true;
  }

 private:
  tjhandle tj_;
  std::vector<uint8_t> half_;
};

void camera_loop(const std::string& name, Shared* shared) {
  VisionIpcClient client(name, VISION_STREAM_DRIVER, true);
  Encoder encoder;
  double last = 0;
  while (!do_exit) {
    if (!client.is_connected()) {
      if (!client.connect(false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      printf("viewer: connected to \"%s\"\n", name.c_str());
      fflush(stdout);
    }
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = client.recv(&extra, 100);
    if (buf == nullptr) continue;  // no frame, or the server went away (connect again above)
    const double now = millis_since_boot();
    // Nobody watching, or a picture only just made: skip the work.
    if (now - shared->last_picture_request > 2000 || now - last < kPictureIntervalMs) continue;
    const int w = static_cast<int>(buf->width), h = static_cast<int>(buf->height);
    if (w < 4 || h < 4 || static_cast<size_t>(w) * h * 3 / 2 > buf->len) continue;
    std::string jpeg;
    if (encoder.encode(buf->y, buf->y + static_cast<size_t>(w) * h,
                       buf->y + static_cast<size_t>(w) * h + static_cast<size_t>(w / 2) * (h / 2), w, h, &jpeg)) {
      shared->set_picture(std::move(jpeg), extra.frame_id, w, h);
      last = now;
    }
  }
}

Json floats(capnp::List<float>::Reader list) {
  Json::array a;
  for (float v : list) a.push_back(static_cast<double>(v));
  return a;
}

// Every field of a flat payload (numbers, flags, enums by name, lists of numbers) as JSON; false
// when a number is not finite (no JSON form: it would break the page's parse).
bool flat_json(capnp::DynamicStruct::Reader payload, Json::object* out) {
  bool finite = true;
  for (const capnp::StructSchema::Field& field : payload.getSchema().getFields()) {
    const capnp::DynamicValue::Reader value = payload.get(field);
    const std::string name = field.getProto().getName();
    switch (value.getType()) {
      case capnp::DynamicValue::BOOL:
        (*out)[name] = value.as<bool>();
        break;
      case capnp::DynamicValue::INT:
      case capnp::DynamicValue::UINT:
      case capnp::DynamicValue::FLOAT:
        (*out)[name] = value.as<double>();
        finite = finite && std::isfinite(value.as<double>());
        break;
      case capnp::DynamicValue::ENUM: {
        KJ_IF_MAYBE (e, value.as<capnp::DynamicEnum>().getEnumerant()) {
          (*out)[name] = std::string(e->getProto().getName());
        }
        break;
      }
      case capnp::DynamicValue::LIST: {
        Json::array a;
        for (const capnp::DynamicValue::Reader item : value.as<capnp::DynamicList>()) {
          if (item.getType() != capnp::DynamicValue::FLOAT) continue;
          a.push_back(item.as<double>());
          finite = finite && std::isfinite(item.as<double>());
        }
        (*out)[name] = a;
        break;
      }
      default:
        break;
    }
  }
  return finite;
}

void on_driver_state(tessel::Event::Reader event, Shared* shared) {
  auto ds = event.getDriverState();
  Json::object o{{"frameId", static_cast<double>(ds.getFrameId())},
                 {"faceProb", ds.getFaceProb()},
                 {"facePosition", floats(ds.getFacePosition())},
                 {"facePositionStd", floats(ds.getFacePositionStd())},
                 {"faceOrientation", floats(ds.getFaceOrientation())},
                 {"faceOrientationStd", floats(ds.getFaceOrientationStd())},
                 {"leftEyeProb", ds.getLeftEyeProb()},
                 {"rightEyeProb", ds.getRightEyeProb()},
                 {"leftBlinkProb", ds.getLeftBlinkProb()},
                 {"rightBlinkProb", ds.getRightBlinkProb()},
                 {"sunglassesProb", ds.getSunglassesProb()},
                 {"poorVision", ds.getPoorVision()},
                 {"partialFace", ds.getPartialFace()},
                 {"distractedPose", ds.getDistractedPose()},
                 {"distractedEyes", ds.getDistractedEyes()},
                 {"occludedProb", ds.getOccludedProb()},
                 {"modelExecutionTime", ds.getModelExecutionTime()},
                 {"dspExecutionTime", ds.getDspExecutionTime()}};
  // The page draws a face from these lists; a message without them is not drawn.
  if (ds.getFacePosition().size() < 2 || ds.getFaceOrientation().size() < 3 || ds.getFacePositionStd().size() < 2) {
    return;
  }
  // Non-finite values have no JSON form; they would break the page's parse.
  bool finite = true;
  for (const auto& [key, value] : o) {
    if (value.is_number()) finite = finite && std::isfinite(value.number_value());
    for (const Json& e : value.array_items()) finite = finite && std::isfinite(e.number_value());
  }
  if (!finite) return;
  shared->set_driver_state(std::move(o), millis_since_boot() / 1000,
                           {ds.getFaceProb(), ds.getLeftEyeProb(), ds.getRightEyeProb(), ds.getLeftBlinkProb(),
                            ds.getRightBlinkProb(), ds.getSunglassesProb()});
}

void on_verdict(tessel::Event::Reader event, Shared* shared) {
  auto v = event.getDriverMonitoringState();
  Json::object o;
  if (!flat_json(v, &o)) return;
  shared->set_verdict(std::move(o), millis_since_boot() / 1000,
                      {static_cast<double>(v.getAlertLevel()), v.getAwareness(), v.getPerclos(),
                       v.getHasData() && v.getEyesJudged() ? 1.0 : 0.0, v.getHasData() ? 1.0 : 0.0});
}

void bus_loop(Shared* shared) {
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<SubSocket> states(SubSocket::create(ctx.get(), "driverState"));
  std::unique_ptr<SubSocket> verdicts(SubSocket::create(ctx.get(), "driverMonitoringState"));
  if (!states || !verdicts) {
    fprintf(stderr, "viewer: failed to subscribe to driverState and driverMonitoringState\n");
    return;
  }
  std::unique_ptr<Poller> poller(Poller::create({states.get(), verdicts.get()}));
  while (!do_exit) {
    for (SubSocket* sub : poller->poll(100)) {
      std::unique_ptr<Message> m(sub->receive(true));
      if (!m) continue;
      try {
        std::vector<capnp::word> words(m->getSize() / sizeof(capnp::word) + 1);
        memcpy(words.data(), m->getData(), m->getSize());
        capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
        auto event = reader.getRoot<tessel::Event>();
        if (event.isDriverState()) on_driver_state(event, shared);
        if (event.isDriverMonitoringState()) on_verdict(event, shared);
      } catch (const std::exception& e) {
        fprintf(stderr, "viewer: dropped a malformed event: %s\n", e.what());
      }
    }
  }
}

bool read_is_rhd() {
  try {
    return Params().getBool("IsRHD");
  } catch (const std::exception& e) {
    fprintf(stderr, "viewer: failed to open the parameter store: %s; assuming left-hand drive\n", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", name = "lensd";
  int port = 8090;
  static const struct option longopts[] = {{"address", required_argument, nullptr, 'a'},
                                           {"port", required_argument, nullptr, 'p'},
                                           {"name", required_argument, nullptr, 'n'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the errors are said below, one line each
  int c;
  while ((c = getopt_long(argc, argv, ":h", longopts, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'a':
        address = optarg;
        if (address.empty()) return usage_error("--address needs an address");
        break;
      case 'p': {
        errno = 0;
        const long p = strtol(optarg, &end, 10);
        if (*end || !*optarg || errno != 0 || p < 0 || p > 65535) {
          return usage_error(std::string("--port takes a number from 0 to 65535, not '") + optarg + "'");
        }
        port = static_cast<int>(p);
        break;
      }
      case 'n':
        name = optarg;
        if (name.empty() || name.find('/') != std::string::npos) {
          return usage_error("--name takes a server name without '/', not '" + name + "'");
        }
        break;
      case 'h':
        usage::help(kUsage);
      case ':':
        return usage_error(std::string(argv[optind - 1]) + " needs a value");
      default:
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");

  const bool rhd = read_is_rhd();
  Shared shared;
  viewer::HttpServer server;
  server.route("", [](const viewer::Request&) {
    viewer::Response res;
    res.type = "text/html; charset=utf-8";
    res.body = viewer::kPage;
    return res;
  });
  server.route("frame.jpg", [&shared](const viewer::Request&) {
    shared.last_picture_request = millis_since_boot();
    viewer::Response res;
    uint32_t id = 0;
    if (!shared.picture(&res.body, &id)) {
      res.status = 503;
      res.body = "no picture yet\n";
      return res;
    }
    res.type = "image/jpeg";
    res.headers.emplace_back("X-Frame-Id", std::to_string(id));
    return res;
  });
  server.route("state.json", [&shared, rhd](const viewer::Request&) {
    viewer::Response res;
    res.type = "application/json";
    res.body = shared.state_json(rhd);
    return res;
  });
  server.route("hold", [&shared](const viewer::Request& req) {
    viewer::Response res;
    res.hold_ms = static_cast<int>(std::min(10000L, std::max(0L, strtol(req.param("ms").c_str(), nullptr, 10))));
    const std::string until = req.param("until");
    if (!until.empty()) {
      // Half a second after the verdict first shows that kind.
      auto seen = std::make_shared<double>(0);
      res.hold_done = [&shared, until, seen] {
        const double now = millis_since_boot();
        if (*seen == 0 && shared.verdict_shows(until)) *seen = now;
        return *seen != 0 && now - *seen >= 500;
      };
    }
    // A 1 x 1 transparent GIF.
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1,    0, 1, 0, 0x80, 0,    0, 0,
                                        0,    0,    0xff, 0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0,    0,    0, 0x2c,
                                        0,    0,    0,    0,    1,    0,    1,    0, 0, 2, 2,    0x44, 1, 0};
    res.type = "image/gif";
    res.body.assign(reinterpret_cast<const char*>(gif), sizeof(gif));
    return res;
  });

  std::string error;
  if (!server.listen(address, port, &error)) {
    fprintf(stderr, "viewer: %s\n", error.c_str());
    return 1;
  }
  // SIGINT and SIGTERM stop the server, whichever thread they reach: threads that libraries
  // start before main (the log's ZeroMQ context) do not block them, so blocking them here and
  // waiting for them in one thread would let the default action end the process now and then.
  stopping_server = &server;
  struct sigaction act = {};
  act.sa_handler = on_stop_signal;
  sigemptyset(&act.sa_mask);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  printf("viewer: %s\n", server.url().c_str());
  fflush(stdout);

  std::thread camera(camera_loop, name, &shared);
  std::thread bus(bus_loop, &shared);
  const bool served = server.run(&error);
  if (!served) fprintf(stderr, "viewer: %s\n", error.c_str());
  do_exit = true;
  camera.join();
  bus.join();
  return served ? 0 : 1;
}
