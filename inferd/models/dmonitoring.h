#pragma once

#include <kj/common.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "inferd/runners/runmodel.h"
#include "tessel/gen/cpp/log.capnp.h"

class PubMaster;

// The driver-monitoring model: turns one driver-camera frame into the network's input, runs the
// network and decodes its 39 outputs; publishes the result as one driverState event.
//
// All operations run on one thread. The state is owned by the daemon: `dmonitoring_init` once before
// the first frame, `dmonitoring_free` once after the last.

constexpr int MODEL_WIDTH = 320;
constexpr int MODEL_HEIGHT = 640;
constexpr int OUTPUT_SIZE = 39;
// Six planes of 320 rows x 160 columns.
constexpr int NET_INPUT_SIZE = MODEL_WIDTH * MODEL_HEIGHT * 3 / 2;
constexpr int NET_PLANE_SIZE = NET_INPUT_SIZE / 6;

// Network file, relative to the working directory.
constexpr char DMONITORING_MODEL_PATH[] = "../../models/dmonitoring_model_q.dlc";

struct DMonitoringResult {
  float face_orientation[3];
  float face_orientation_meta[3];
  float face_position[2];
  float face_position_meta[2];
  float face_prob;
  float left_eye_prob;
  float right_eye_prob;
  float left_blink_prob;
  float right_blink_prob;
  float sg_prob;
  float poor_vision;
  float partial_face;
  float distracted_pose;
  float distracted_eyes;
  float occluded_prob;
  float dsp_execution_time;
};

struct DMonitoringModelState {
  std::unique_ptr<RunModel> m;  // created by dmonitoring_init, destroyed by dmonitoring_free
  bool is_rhd = false;
  float output[OUTPUT_SIZE] = {};
  std::vector<uint8_t> resized_buf;  // the 320 x 640 I420 canvas
  std::vector<uint8_t> cropped_buf;  // the crop (left-hand drive), or the mirrored crop (right-hand drive)
  std::vector<float> net_input_buf;  // NET_INPUT_SIZE floats
  float tensor[256] = {};            // byte -> network value
};

// Rectangle in luma pixels.
struct Rect {
  int x, y, w, h;
};

// Reads "IsRHD" from the parameter store, fills the table, paints the canvas black and loads the
// network from DMONITORING_MODEL_PATH (or its installed copy, util::find_data_file) on the DSP engine. A parameter
// store that cannot be opened, and a network that cannot be loaded (or does not take NET_INPUT_SIZE floats and give
// OUTPUT_SIZE), end the process with status 1. `should_exit` is asked while a network build is
// retried; when it says so the network stays unbuilt and only dmonitoring_free may follow.
void dmonitoring_init(DMonitoringModelState* s, std::function<bool()> should_exit = nullptr);

// The same preparation around a runner the caller made.
void dmonitoring_init(DMonitoringModelState* s, std::unique_ptr<RunModel> m);

// The same around a runner the caller made, for the hand of drive the caller names: the parameter
// store is not read (a program that evaluates recordings of several cars).
void dmonitoring_init(DMonitoringModelState* s, std::unique_ptr<RunModel> m, bool is_rhd);

// The crop rectangle for a frame of this size and hand of drive.
Rect dmonitoring_crop_rect(int width, int height, bool is_rhd);

// Whether a frame of this size holds the crop rectangle, luma and chroma, entirely. Frames that do
// not must not be handed to dmonitoring_eval_frame.
bool dmonitoring_frame_fits(int width, int height, bool is_rhd);

// Prepares the tightly packed I420 frame at `stream_buf` (width x height x 3 / 2 bytes), runs the
// network on it and decodes the outputs. The frame is read in place, through its row pitches, and
// copied at most once. Precondition, checked by the caller once per frame size:
// dmonitoring_frame_fits(width, height, is_rhd).
DMonitoringResult dmonitoring_eval_frame(DMonitoringModelState* s, void* stream_buf, int width, int height);

// Destroys the runner.
void dmonitoring_free(DMonitoringModelState* s);

// Fills a result from the network's outputs; dsp_execution_time is left 0.
DMonitoringResult dmonitoring_decode(const float* output);

// Whether every event carries the network's raw outputs: the environment variable "SEND_RAW_PRED" is
// set, to any value (the empty one included). Read once, before main.
extern const bool send_raw_pred;

// Fills one driverState payload for frame `frame_id` from `res`, the whole evaluation time
// `execution_time` (seconds) and, when `raw_pred` is not empty, the raw outputs: the event the
// daemon publishes, without sending it.
void dmonitoring_fill_state(tessel::DriverState::Builder framed, uint32_t frame_id, const DMonitoringResult& res,
                            float execution_time, kj::ArrayPtr<const float> raw_pred);

// Builds one driverState event for frame `frame_id` from `res`, the whole evaluation time
// `execution_time` (seconds) and, when send_raw_pred is set, the raw outputs `raw_pred`, and sends it
// through `pm`, which must publish "driverState". A failed send is not reported.
void dmonitoring_publish(PubMaster& pm, uint32_t frame_id, const DMonitoringResult& res, float execution_time,
                         kj::ArrayPtr<const float> raw_pred);

// Copies `rect` out of the tightly packed I420 frame `raw` (width x height) into the planes y, u, v of
// an I420 image of rect.w x rect.h. Rows are copied in pairs: 2 * (rect.h / 2) luma rows and
// rect.h / 2 chroma rows are written. The rectangle must lie inside the frame.
void crop_yuv(uint8_t* raw, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v, const Rect& rect);

// Grows `buf` to at least `size` elements (new elements are zero; it never shrinks) and returns its
// first element.
template <class T>
T* get_buffer(std::vector<T>& buf, size_t size) {
  if (buf.size() < size) buf.resize(size);
  return buf.data();
}

// The planes of an I420 image of width x height stored in `buf`, grown to width * height * 3 / 2.
struct YuvPlanes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};
YuvPlanes get_yuv_buf(std::vector<uint8_t>& buf, int width, int height);

// get_yuv_buf, then fills the image with video-range black (Y = 16, U = V = 128).
void init_yuv_buf(std::vector<uint8_t>& buf, int width, int height);
