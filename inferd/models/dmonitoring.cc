#include "inferd/models/dmonitoring.h"

#include <libyuv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/params.h"
#include "common/swaglog.h"
#include "common/timing.h"
#include "common/util.h"
#include "inferd/models/commonmodel.h"
#include "inferd/runners/snpemodel.h"
#include "tessel/messaging/socketmaster.h"

const bool send_raw_pred = getenv("SEND_RAW_PRED") != nullptr;

namespace {

// The network sees the scaled crop in this window of the canvas; the rest stays black.
constexpr int WINDOW_X = 0;
constexpr int WINDOW_Y = 96;
constexpr int WINDOW_W = 272;
constexpr int WINDOW_H = 448;

// Frames of this width carry the driver in a fixed rectangle; others are cut as a full-height strip.
constexpr int FULL_FRAME_WIDTH = 1928;
constexpr int CROP_W = 358;
constexpr int CROP_H = 717;
constexpr int STRIP_W = 372;

bool read_is_rhd() {
  try {
    return Params().getBool("IsRHD");
  } catch (const std::exception& e) {
    // Guessing the side would crop the passenger in a right-hand-drive car: the process ends.
    LOGE("failed to open the parameter store: %s", e.what());
    fprintf(stderr,
            "failed to open the parameter store: %s (its folder is PARAMS_ROOT, else /data/params, which "
            "only root may make on a host: set PARAMS_ROOT to a folder of your own)\n",
            e.what());
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace

YuvPlanes get_yuv_buf(std::vector<uint8_t>& buf, int width, int height) {
  uint8_t* y = get_buffer(buf, static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* u = y + width * height;
  uint8_t* v = u + (width / 2) * (height / 2);
  return {y, u, v};
}

void init_yuv_buf(std::vector<uint8_t>& buf, int width, int height) {
  YuvPlanes p = get_yuv_buf(buf, width, height);
  memset(p.y, 16, static_cast<size_t>(width) * height);
  memset(p.u, 128, static_cast<size_t>(width / 2) * (height / 2) * 2);
}

void crop_yuv(uint8_t* raw, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v, const Rect& rect) {
  uint8_t* raw_y = raw;
  uint8_t* raw_u = raw_y + width * height;
  uint8_t* raw_v = raw_u + (width / 2) * (height / 2);
  // Chroma rows are width / 2 bytes apart in a tightly packed frame.
  const int chroma_width = width / 2;
  for (int r = 0; r < rect.h / 2; r++) {
    memcpy(y + 2 * r * rect.w, raw_y + (rect.y + 2 * r) * width + rect.x, rect.w);
    memcpy(y + (2 * r + 1) * rect.w, raw_y + (rect.y + 2 * r + 1) * width + rect.x, rect.w);
    memcpy(u + r * (rect.w / 2), raw_u + (rect.y / 2 + r) * chroma_width + rect.x / 2, rect.w / 2);
    memcpy(v + r * (rect.w / 2), raw_v + (rect.y / 2 + r) * chroma_width + rect.x / 2, rect.w / 2);
  }
}

Rect dmonitoring_crop_rect(int width, int height, bool is_rhd) {
  if (width == FULL_FRAME_WIDTH) {
    // The two crops are the ends of one 954-column band starting at column 415.
    return Rect{is_rhd ? 415 : 1011, height / 2 - 502, CROP_W, CROP_H};
  }
  return Rect{is_rhd ? 0 : width - STRIP_W, 0, STRIP_W, height};
}

bool dmonitoring_frame_fits(int width, int height, bool is_rhd) {
  // The frame's byte offsets must fit the int arithmetic of the crop.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height * 3 / 2 > INT32_MAX) return false;
  const Rect r = dmonitoring_crop_rect(width, height, is_rhd);
  if (r.x < 0 || r.y < 0 || r.w < 2 || r.h < 2) return false;
  if (r.x + r.w > width || r.y + r.h > height) return false;
  // The chroma rows and columns read by crop_yuv.
  return r.y / 2 + r.h / 2 <= height / 2 && r.x / 2 + r.w / 2 <= width / 2;
}

namespace {

void prepare_state(DMonitoringModelState* s, bool is_rhd) {
  s->is_rhd = is_rhd;
  for (int x = 0; x < 256; x++) {
    s->tensor[x] = (x - 128.0f) * 0.0078125f;
  }
  // Scaling only ever writes the window, so the borders stay black for the life of the process.
  init_yuv_buf(s->resized_buf, MODEL_WIDTH, MODEL_HEIGHT);
}

}  // namespace

void dmonitoring_init(DMonitoringModelState* s, std::function<bool()> should_exit) {
  prepare_state(s, read_is_rhd());
  s->m = std::make_unique<SNPEModel>(util::find_data_file(DMONITORING_MODEL_PATH).c_str(), s->output, OUTPUT_SIZE,
                                     USE_DSP_MODEL, NET_INPUT_SIZE, std::move(should_exit));
}

void dmonitoring_init(DMonitoringModelState* s, std::unique_ptr<RunModel> m) {
  dmonitoring_init(s, std::move(m), read_is_rhd());
}

void dmonitoring_init(DMonitoringModelState* s, std::unique_ptr<RunModel> m, bool is_rhd) {
  prepare_state(s, is_rhd);
  s->m = std::move(m);
}

DMonitoringResult dmonitoring_decode(const float* output) {
  DMonitoringResult ret = {};
  for (int i = 0; i < 3; ++i) {
    ret.face_orientation[i] = output[i];
    ret.face_orientation_meta[i] = softplus(output[6 + i]);
  }
  for (int i = 0; i < 2; ++i) {
    ret.face_position[i] = output[3 + i];
    ret.face_position_meta[i] = softplus(output[9 + i]);
  }
  ret.face_prob = output[12];
  ret.left_eye_prob = output[21];
  ret.right_eye_prob = output[30];
  ret.left_blink_prob = output[31];
  ret.right_blink_prob = output[32];
  ret.sg_prob = output[33];
  ret.poor_vision = output[34];
  ret.partial_face = output[35];
  ret.distracted_pose = output[36];
  ret.distracted_eyes = output[37];
  ret.occluded_prob = output[38];
  return ret;
}

DMonitoringResult dmonitoring_eval_frame(DMonitoringModelState* s, void* stream_buf, int width, int height) {
  const Rect crop_rect = dmonitoring_crop_rect(width, height, s->is_rhd);
  uint8_t* raw = static_cast<uint8_t*>(stream_buf);
  const int cw = crop_rect.w, ch = crop_rect.h;

  // The crop as it lies in the frame, reached through the frame's row pitches.
  const int frame_cpitch = width / 2;
  uint8_t* frame_y = raw + crop_rect.y * width + crop_rect.x;
  uint8_t* frame_u = raw + width * height + (crop_rect.y / 2) * frame_cpitch + crop_rect.x / 2;
  uint8_t* frame_v = frame_u + (width / 2) * (height / 2);

  // The scaling source. The image operations take an odd height to have (h + 1) / 2 chroma rows,
  // one more than the crop copies: in the crop buffer that row of U is the first row of V, and the
  // last luma row and that row of V are zero. Such crops are scaled from the buffer, even ones
  // straight from the frame.
  auto [cropped_y, cropped_u, cropped_v] = get_yuv_buf(s->cropped_buf, cw, ch);
  const uint8_t *src_y = cropped_y, *src_u = cropped_u, *src_v = cropped_v;
  int src_pitch = cw;
  if (s->is_rhd) {
    // Mirrored straight out of the frame: one copy. The rows of an odd height that the crop never
    // copies are set as the crop buffer would hold them.
    const int copied_h = (ch / 2) * 2;
    libyuv::I420Mirror(frame_y, width, frame_u, frame_cpitch, frame_v, frame_cpitch, cropped_y, cw, cropped_u, cw / 2,
                       cropped_v, cw / 2, cw, copied_h);
    if (ch % 2 != 0) {
      memset(cropped_y + static_cast<size_t>(copied_h) * cw, 0, cw);
      memset(cropped_v + static_cast<size_t>(ch / 2) * (cw / 2), 0, cw / 2);
    }
  } else if (ch % 2 != 0) {
    crop_yuv(raw, width, height, cropped_y, cropped_u, cropped_v, crop_rect);
  } else {
    src_y = frame_y, src_u = frame_u, src_v = frame_v;
    src_pitch = width;
  }

  auto [resized_y, resized_u, resized_v] = get_yuv_buf(s->resized_buf, MODEL_WIDTH, MODEL_HEIGHT);
  const int cpitch = MODEL_WIDTH / 2;
  libyuv::I420Scale(
      src_y, src_pitch, src_u, src_pitch / 2, src_v, src_pitch / 2, cw, ch,
      resized_y + WINDOW_Y * MODEL_WIDTH + WINDOW_X, MODEL_WIDTH, resized_u + (WINDOW_Y / 2) * cpitch + WINDOW_X / 2,
      cpitch, resized_v + (WINDOW_Y / 2) * cpitch + WINDOW_X / 2, cpitch, WINDOW_W, WINDOW_H, libyuv::kFilterBilinear);

  // The luma splits into its four 2 x 2 phases, each at chroma resolution, so that all six planes
  // are 160 x 320.
  float* net_input_buf = get_buffer(s->net_input_buf, NET_INPUT_SIZE);
  const float* tensor = s->tensor;
  for (int r = 0; r < MODEL_HEIGHT / 2; r++) {
    const uint8_t* even = resized_y + (2 * r) * MODEL_WIDTH;
    const uint8_t* odd = even + MODEL_WIDTH;
    const uint8_t* u_row = resized_u + r * cpitch;
    const uint8_t* v_row = resized_v + r * cpitch;
    float* out = net_input_buf + r * cpitch;
    for (int c = 0; c < MODEL_WIDTH / 2; c++) {
      out[c] = tensor[even[2 * c]];
      out[NET_PLANE_SIZE + c] = tensor[odd[2 * c]];
      out[2 * NET_PLANE_SIZE + c] = tensor[even[2 * c + 1]];
      out[3 * NET_PLANE_SIZE + c] = tensor[odd[2 * c + 1]];
      out[4 * NET_PLANE_SIZE + c] = tensor[u_row[c]];
      out[5 * NET_PLANE_SIZE + c] = tensor[v_row[c]];
    }
  }

  const double t1 = millis_since_boot();
  s->m->execute(net_input_buf, NET_INPUT_SIZE);
  const double t2 = millis_since_boot();

  DMonitoringResult ret = dmonitoring_decode(s->output);
  ret.dsp_execution_time = (t2 - t1) / 1000.;
  return ret;
}

void dmonitoring_fill_state(tessel::DriverState::Builder framed, uint32_t frame_id, const DMonitoringResult& res,
                            float execution_time, kj::ArrayPtr<const float> raw_pred) {
  framed.setFrameId(frame_id);
  framed.setModelExecutionTime(execution_time);
  framed.setDspExecutionTime(res.dsp_execution_time);

  framed.setFaceOrientation(res.face_orientation);
  framed.setFaceOrientationStd(res.face_orientation_meta);
  framed.setFacePosition(res.face_position);
  framed.setFacePositionStd(res.face_position_meta);

  framed.setFaceProb(res.face_prob);
  framed.setLeftEyeProb(res.left_eye_prob);
  framed.setRightEyeProb(res.right_eye_prob);
  framed.setLeftBlinkProb(res.left_blink_prob);
  framed.setRightBlinkProb(res.right_blink_prob);
  framed.setSunglassesProb(res.sg_prob);
  framed.setPoorVision(res.poor_vision);
  framed.setPartialFace(res.partial_face);
  framed.setDistractedPose(res.distracted_pose);
  framed.setDistractedEyes(res.distracted_eyes);
  framed.setOccludedProb(res.occluded_prob);
  if (raw_pred.size() != 0) {
    framed.setRawPredictions(raw_pred.asBytes());
  }
}

void dmonitoring_publish(PubMaster& pm, uint32_t frame_id, const DMonitoringResult& res, float execution_time,
                         kj::ArrayPtr<const float> raw_pred) {
  MessageBuilder msg;
  dmonitoring_fill_state(msg.initEvent(true).initDriverState(), frame_id, res, execution_time,
                         send_raw_pred ? raw_pred : kj::ArrayPtr<const float>());

  // The bus itself reports a takeover or a damaged queue and recovers; the daemon adds once that
  // its events are not getting out, and once that they are again.
  static int failing = 0;  // errno of the failing sends; 0 while they succeed
  if (pm.send("driverState", msg) < 0) {
    const int err = errno != 0 ? errno : EIO;
    if (err != failing) LOGE("failed to publish driverState: %s", strerror(err));
    failing = err;
  } else if (failing != 0) {
    LOGW("publishing driverState again");
    failing = 0;
  }
}

void dmonitoring_free(DMonitoringModelState* s) {
  s->m.reset();
}
