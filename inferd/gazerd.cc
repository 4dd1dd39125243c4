// The driver-monitoring daemon: takes the newest driver-camera frame from "lensd", runs the model on
// it and publishes one driverState event per evaluated frame, until SIGINT, SIGTERM or SIGPWR.

#include <sys/resource.h>

#include <climits>
#include <cstddef>
#include <cstdio>

#include "common/swaglog.h"
#include "common/timing.h"
#include "common/usage.h"
#include "common/util.h"
#include "inferd/exit_handler.h"
#include "inferd/models/dmonitoring.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/visionipc/visionipc_client.h"

ExitHandler do_exit;

namespace {

const char kCameraServer[] = "lensd";

const char kUsage[] =
    "usage: gazerd\n"
    "The driver-monitoring daemon: takes the newest frame of stream 4 (driver) of the camera server\n"
    "lensd, runs the network on it and publishes one driverState event per frame on the bus, until\n"
    "SIGINT, SIGTERM or SIGPWR. It takes no arguments. It runs the network file\n"
    "../../models/dmonitoring_model_q.dlc relative to its working directory when that exists, else the\n"
    "installed one (models/dmonitoring_model_q.dlc in share/gazerd beside its bin folder), and reads\n"
    "the parameter IsRHD (store in PARAMS_ROOT, default /data/params). Environment: ZMQ (present: the\n"
    "ZeroMQ bus), SEND_RAW_PRED (present: the network's raw outputs in every event), LOGPRINT (debug,\n"
    "info or warning: the lowest level of log lines also printed on standard output; default warning).\n";

// Tries to connect every 100 ms until it succeeds or an exit is requested; true when connected.
// Says once on standard output that it waits, when the server is not there at the first try,
// and once that it connected.
bool connect_loop(VisionIpcClient& vipc_client) {
  bool said_waiting = false;
  while (!do_exit) {
    if (vipc_client.connect(false)) {
      printf("gazerd: connected to the camera server %s\n", kCameraServer);
      fflush(stdout);
      return true;
    }
    if (!said_waiting) {
      printf("gazerd: waiting for the camera server %s (driver stream)\n", kCameraServer);
      fflush(stdout);
      said_waiting = true;
    }
    util::sleep_for(100);
  }
  return false;
}

// Whether the frame in `buf` can be read whole and holds the crop: the one check of a frame, made
// here at the edge of the loop and once per frame size. Frames that do not are skipped; the first
// of each size is reported.
class FrameGate {
 public:
  bool accept(const VisionBuf& buf, bool is_rhd) {
    if (buf.width == width_ && buf.height == height_ && buf.len == len_) return ok_;
    width_ = buf.width, height_ = buf.height, len_ = buf.len;
    ok_ = buf.width <= INT_MAX && buf.height <= INT_MAX && buf.addr != nullptr &&
          buf.width * buf.height * 3 / 2 <= buf.len &&
          dmonitoring_frame_fits(static_cast<int>(buf.width), static_cast<int>(buf.height), is_rhd);
    if (!ok_) {
      LOGW("skipping frames of %zux%zu in a buffer of %zu bytes: the driver crop does not fit", buf.width, buf.height,
           buf.len);
    }
    return ok_;
  }

 private:
  size_t width_ = 0, height_ = 0, len_ = 0;
  bool ok_ = false;
};

}  // namespace

void run_model(DMonitoringModelState& model, VisionIpcClient& vipc_client) {
  PubMaster pm({"driverState"});
  FrameGate gate;
  while (!do_exit) {
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = vipc_client.recv(&extra, 100);
    if (buf == nullptr) {
      // A restarted camera server: map its new buffers and carry on.
      if (!vipc_client.is_connected() && connect_loop(vipc_client)) {
        LOGW("connected with buffer size: %d", static_cast<int>(vipc_client.buffers[0].len));
      }
      continue;
    }
    if (!gate.accept(*buf, model.is_rhd)) continue;

    const double t1 = millis_since_boot();
    DMonitoringResult res =
        dmonitoring_eval_frame(&model, buf->addr, static_cast<int>(buf->width), static_cast<int>(buf->height));
    const double t2 = millis_since_boot();

    dmonitoring_publish(pm, extra.frame_id, res, (t2 - t1) / 1000.0, kj::arrayPtr(model.output, OUTPUT_SIZE));
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && usage::is_help(argv[1])) usage::help(kUsage);
  if (argc > 1) return usage::fail("gazerd", kUsage, 2, "takes no arguments, not '%s'", argv[1]);
  setpriority(PRIO_PROCESS, 0, -15);

  DMonitoringModelState model;
  dmonitoring_init(&model, [] { return static_cast<bool>(do_exit); });

  VisionIpcClient vipc_client(kCameraServer, VISION_STREAM_DRIVER, true);
  if (connect_loop(vipc_client)) {
    LOGW("connected with buffer size: %d", static_cast<int>(vipc_client.buffers[0].len));
    run_model(model, vipc_client);
  }

  dmonitoring_free(&model);
  return 0;
}
