// The driver-monitoring daemon: takes the newest driver-camera frame from "lensd", runs the model on
// it and publishes one driverState event per evaluated frame, until SIGINT, SIGTERM or SIGPWR.

#include <sys/resource.h>

#include <climits>
#include <cstddef>

#include "common/swaglog.h"
#include "common/timing.h"
#include "common/util.h"
#include "inferd/exit_handler.h"
#include "inferd/models/dmonitoring.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/visionipc/visionipc_client.h"

ExitHandler do_exit;

namespace {

// Tries to connect every 100 ms until it succeeds or an exit is requested; true when connected.
bool connect_loop(VisionIpcClient& vipc_client) {
  while (!do_exit) {
    if (vipc_client.connect(false)) return true;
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
  (void)argc;
  (void)argv;
  setpriority(PRIO_PROCESS, 0, -15);

  DMonitoringModelState model;
  dmonitoring_init(&model, [] { return static_cast<bool>(do_exit); });

  VisionIpcClient vipc_client("lensd", VISION_STREAM_DRIVER, true);
  if (connect_loop(vipc_client)) {
    LOGW("connected with buffer size: %d", static_cast<int>(vipc_client.buffers[0].len));
    run_model(model, vipc_client);
  }

  dmonitoring_free(&model);
  return 0;
}
