// The native half of the Python package `gazerd`: the daemon's own frame path (crop, mirror, scale,
// table, network, decoding) on frames held by the caller, the synthetic driver and the accuracy
// table. The Python files of the package give them their public shape.
//
// Results are the plain values of tessel.messaging: a driverState payload is built by the
// daemon's own code and walked into a dict by the same conversion the bus readers use.
#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accuracy.h"
#include "act.h"
#include "attentiond/payload.h"
#include "attentiond/policy.h"
#include "common/timing.h"
#include "inferd/models/dmonitoring.h"
#include "inferd/runners/snpemodel.h"
#include "synthdriver.h"
#include "tessel/python/convert.h"

namespace py = pybind11;

namespace {

// A contiguous byte buffer of the caller's, held for the length of one call (no copy).
class Bytes {
 public:
  // Asks for a C-contiguous view, so strided slices are refused instead of being read with the
  // wrong layout. PyBUF_WRITABLE is requested only for output buffers, which lets read-only inputs
  // such as `bytes` through. `what` names the argument in the error messages.
  Bytes(py::handle obj, size_t need, bool writable, const char* what) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
      // The failed request left a Python error set; it is cleared so that the type_error thrown
      // next is the only one raised.
      PyErr_Clear();
      throw py::type_error(std::string(what) + " must be a contiguous" + (writable ? ", writable" : "") +
                           " buffer of bytes (a NumPy uint8 array)");
    }
    held_ = true;
    // Only the item size is compared, not the element type, so any one-byte items pass. A float32
    // array is refused here even if its byte length would be large enough.
    if (view_.itemsize != 1) {
      throw py::type_error(std::string(what) + " must hold bytes (uint8), not items of " +
                           std::to_string(view_.itemsize) + " bytes");
    }
    // `need` is a lower bound: a longer buffer is accepted, and the callers work only with its
    // first `need` bytes.
    if (static_cast<size_t>(view_.len) < need) {
      throw py::value_error(std::string(what) + " holds " + std::to_string(view_.len) + " bytes where " +
                            std::to_string(need) + " are needed");
    }
  }
  // PyBuffer_Release needs the interpreter. The callers therefore declare their Bytes outside the
  // block that releases it, so that this runs after the interpreter has been taken back.
  ~Bytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  // A copy would release the same view a second time.
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(view_.buf); }

 private:
  Py_buffer view_ = {};
  bool held_ = false;
};

// Bytes of one I420 frame: full-size luma plus two quarter-size chroma planes. The cast comes
// first so the product is formed in size_t. 1928x1208 gives 2329024 luma bytes and 3493536 in all.
size_t i420_size(int width, int height) {
  return static_cast<size_t>(width) * height * 3 / 2;
}

// Both sides must be even because each chroma plane has half the width and half the height.
// Callers run this before i420_size, where a negative side would turn into a huge size_t.
void check_size(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384) {
    throw py::value_error("unusable frame size " + std::to_string(width) + "x" + std::to_string(height) +
                          " (even, 2 to 16384)");
  }
}

// The names are matched exactly, lower case only. FrameModel calls this before it builds the
// runner, so a wrong engine name is reported before the network is loaded.
int runtime_of(const std::string& engine) {
  if (engine == "cpu") return USE_CPU_MODEL;
  if (engine == "gpu") return USE_GPU_MODEL;
  if (engine == "dsp") return USE_DSP_MODEL;
  throw py::value_error("unknown engine '" + engine + "' (cpu, gpu or dsp)");
}

// The daemon's driverState payload for one frame, as a dict.
py::object state_dict(uint32_t frame_id, const DMonitoringResult& res, float execution_time,
                      kj::ArrayPtr<const float> raw) {
  // 256 is the size of the first segment in 8-byte words (2 KiB), not a limit: the builder adds
  // segments when a payload needs more.
  capnp::MallocMessageBuilder msg(256);
  auto ds = msg.initRoot<tessel::DriverState>();
  dmonitoring_fill_state(ds, frame_id, res, execution_time, raw);
  return tessel_python::to_python(capnp::toDynamic(ds.asReader()));
}

// One model state with its network, as the daemon holds it.
class FrameModel {
 public:
  // Builds the runner on state_.output, the array eval_frame later copies the raw outputs from,
  // then hands it to the state. The runner holds an address inside this object, so the object must
  // stay where it is; the mutex member already makes it neither copyable nor movable.
  FrameModel(const std::string& path, const std::string& engine, bool rhd) : path_(path), engine_(engine) {
    const int runtime = runtime_of(engine);
    std::unique_ptr<SNPEModel> m;
    try {
      m = std::make_unique<SNPEModel>(path.c_str(), state_.output, OUTPUT_SIZE, runtime, NET_INPUT_SIZE);
    } catch (const SNPEModelError& e) {
      // The path is put in front only when the message lacks it. For the path "a.dlc", "cannot
      // load" becomes "a.dlc: cannot load", while "a.dlc is damaged" stays as it is.
      const std::string why = e.what();
      throw py::value_error(why.find(path) == std::string::npos ? path + ": " + why : why);
    }
    // This overload takes the hand of drive from the caller, so the machine's parameter store has
    // no influence on the result.
    dmonitoring_init(&state_, std::move(m), rhd);
  }
  // The body runs before the members are destroyed, so the runner goes away while the output array
  // it was given still exists.
  ~FrameModel() { dmonitoring_free(&state_); }

  // Validates the arguments with the interpreter held, runs the frame without it, and builds the
  // dict after taking it back. A frame of unusable size or too short a buffer raises before the
  // model is touched.
  py::object eval_frame(py::handle frame, int width, int height, uint32_t frame_id, bool raw) {
    check_size(width, height);
    Bytes bytes(frame, i420_size(width, height), false, "frame");
    // `res` has no value until the evaluation returns, and `outputs` none until the copy below.
    // The two throws after the block keep them from being read when the frame did not fit or the
    // network failed.
    DMonitoringResult res;
    float outputs[OUTPUT_SIZE];
    double t1 = 0, t2 = 0;
    bool fits = false;
    // The outcome leaves the block in `fits` and `failure`, so the Python errors are raised with
    // the mutex free and the interpreter held again.
    std::string failure;
    {
      // The frame is only read; the caller's array stays held by `bytes` until the call ends. The
      // model is taken without the interpreter and let go before it is taken back, so that a
      // thread waiting for the model never holds the interpreter from the one that has it.
      py::gil_scoped_release released;
      // Declared after `released`, so it is destroyed first: the mutex is unlocked before the
      // interpreter is taken back. Swapping the two declarations could deadlock two threads, each
      // holding what the other waits for.
      std::lock_guard<std::mutex> lock(mutex_);
      // Tested under the lock because the crop depends on is_rhd, which set_rhd may change from
      // another thread. Check and evaluation thus see the same value.
      fits = dmonitoring_frame_fits(width, height, state_.is_rhd);
      if (fits) {
        // The clock starts once the mutex is held, so time spent waiting for another thread's
        // frame is not counted in the execution time.
        t1 = millis_since_boot();
        try {
          res = dmonitoring_eval_frame(&state_, bytes.data(), width, height);
        } catch (const SNPEModelError& e) {
          failure = e.what();
        }
        t2 = millis_since_boot();
        // Copied while the lock is held; once it is released, another thread's frame may overwrite
        // state_.output, and the dict would mix two frames.
        memcpy(outputs, state_.output, sizeof(outputs));
      }
    }
    if (!fits) {
      throw py::value_error("a " + std::to_string(width) + "x" + std::to_string(height) +
                            " frame does not hold the driver crop");
    }
    if (!failure.empty()) throw std::runtime_error(failure);
    // The clock gives milliseconds and the payload takes seconds: a difference of 12.5 becomes
    // 0.0125. Without `raw` an empty array is passed, which leaves the raw outputs out of the
    // payload.
    return state_dict(frame_id, res, static_cast<float>((t2 - t1) / 1000.0),
                      raw ? kj::arrayPtr(outputs, OUTPUT_SIZE) : nullptr);
  }

  // The raw outputs of the last frame.
  py::array_t<float> output() {
    // Copied to the stack under the lock, since a NumPy array may be created only after the
    // interpreter has been taken back.
    float outputs[OUTPUT_SIZE];
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> lock(mutex_);
      memcpy(outputs, state_.output, sizeof(outputs));
    }
    // Given no owner object, array_t copies the data, so the returned array does not refer to this
    // stack buffer and later frames do not change it.
    return py::array_t<float>(OUTPUT_SIZE, outputs);
  }

  // Waits for a frame in progress. The interpreter is released first, as in eval_frame, so that
  // other Python threads go on meanwhile.
  bool rhd() {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.is_rhd;
  }
  // A frame already running finishes with the old side; the new one applies from the next
  // evaluation. The network is not loaded again.
  void set_rhd(bool rhd) {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(mutex_);
    state_.is_rhd = rhd;
  }
  // Needs no lock: path_ and engine_ are set in the constructor and not changed afterwards.
  const std::string& path() const { return path_; }
  const std::string& engine() const { return engine_; }

 private:
  std::string path_, engine_;
  std::mutex mutex_;  // one frame at a time, as the daemon's one thread
  // Once the constructor is done, it is accessed under mutex_, except by the destructor.
  DMonitoringModelState state_;
};

// Accepts whatever NumPy can convert to float32, lists and double arrays included. `ensure`
// returns an empty handle instead of throwing, hence the `!a` test. Only the total count matters:
// for n = 39 a 3x13 array passes and is read row by row.
std::vector<float> floats_of(py::handle raw, size_t n, const char* what) {
  py::array_t<float, py::array::c_style | py::array::forcecast> a = py::array_t<float>::ensure(raw);
  if (!a || static_cast<size_t>(a.size()) != n) {
    throw py::value_error(std::string(what) + " must be " + std::to_string(n) + " numbers");
  }
  return std::vector<float>(a.data(), a.data() + n);
}

// ---- the synthetic driver ----

synthdriver::Scene scene_of(const py::dict& d) {
  synthdriver::Scene s;
  // Takes the target type from the field pointer, so each value is cast to the type of its Scene
  // member. An absent key leaves the default of Scene; a value of the wrong type raises.
  auto get = [&](const char* key, auto* field) {
    if (d.contains(key)) *field = d[key].cast<std::remove_pointer_t<decltype(field)>>();
  };
  get("face", &s.face);
  get("x", &s.x);
  get("y", &s.y);
  get("size", &s.size);
  get("pitch", &s.pitch);
  get("yaw", &s.yaw);
  get("roll", &s.roll);
  get("left_closed", &s.left_closed);
  get("right_closed", &s.right_closed);
  get("sunglasses", &s.sunglasses);
  get("rhd", &s.rhd);
  get("seed", &s.seed);
  get("noise", &s.noise);
  get("infrared", &s.infrared);
  get("photo", &s.photo);
  get("alone", &s.alone);
  // Rejects unknown keys, since a misspelt one would otherwise silently leave its field at the
  // default. The list must stay in step with the `get` calls above and with dict_of: a field added
  // only there would be refused here.
  for (auto item : d) {
    static const char* const known[] = {
        "face",         "x",          "y",   "size", "pitch", "yaw",      "roll",  "left_closed",
        "right_closed", "sunglasses", "rhd", "seed", "noise", "infrared", "photo", "alone"};
    const std::string key = py::str(item.first);
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) throw py::value_error("a scene has no field '" + key + "'");
  }
  return s;
}

// Writes the same sixteen keys that scene_of accepts, so a scene from random_scene or read_scenes
// can be edited in Python and passed back.
py::dict dict_of(const synthdriver::Scene& s) {
  py::dict d;
  d["face"] = s.face;
  d["x"] = s.x;
  d["y"] = s.y;
  d["size"] = s.size;
  d["pitch"] = s.pitch;
  d["yaw"] = s.yaw;
  d["roll"] = s.roll;
  d["left_closed"] = s.left_closed;
  d["right_closed"] = s.right_closed;
  d["sunglasses"] = s.sunglasses;
  d["rhd"] = s.rhd;
  d["seed"] = s.seed;
  d["noise"] = s.noise;
  d["infrared"] = s.infrared;
  d["photo"] = s.photo;
  d["alone"] = s.alone;
  return d;
}

// A scene given as a dict or as a line of a scene file.
synthdriver::Scene scene_arg(py::handle scene) {
  // A string goes through the scene-file parser, and its error text becomes the ValueError. Scenes
  // given in this form skip the key check of scene_of.
  if (py::isinstance<py::str>(scene)) {
    synthdriver::Scene s;
    std::string error;
    if (!synthdriver::parse_scene(scene.cast<std::string>(), &s, &error)) throw py::value_error(error);
    return s;
  }
  if (!py::isinstance<py::dict>(scene)) throw py::type_error("a scene is a dict or a scene-file line");
  return scene_of(scene.cast<py::dict>());
}

// A scene to render: its photograph would need a photo set, which the package does not load.
synthdriver::Scene renderable_scene(py::handle scene) {
  synthdriver::Scene s = scene_arg(scene);
  // Zero already selects a photograph; only a negative `photo` means none. The `truth` binding
  // uses scene_arg directly and so has no such restriction.
  if (s.photo >= 0)
    throw py::value_error("a scene with a photograph (photo " + std::to_string(s.photo) +
                          ") needs a photo set, which this renderer does not take");
  return s;
}

// Uses the keys truth_of reads, so the dict can go straight into Figures.add.
py::dict truth_dict(const synthdriver::Truth& t) {
  py::dict d;
  d["face"] = t.face;
  d["position"] = py::make_tuple(t.position[0], t.position[1]);
  d["orientation"] = py::make_tuple(t.orientation[0], t.orientation[1], t.orientation[2]);
  d["eye_visible"] = py::make_tuple(t.eye_visible[0], t.eye_visible[1]);
  d["eye_closed"] = py::make_tuple(t.eye_closed[0], t.eye_closed[1]);
  d["sunglasses"] = t.sunglasses;
  return d;
}

// A truth as a recording's truth file gives it: "orientation" may be missing or None (not annotated).
synthdriver::Truth truth_of(const py::dict& d) {
  synthdriver::Truth t = {};
  auto number = [](py::handle v) { return v.cast<float>(); };
  // Reads exactly `n` numbers into `out`, or fills it with `missing` when the key is absent or
  // None. A sequence of another length raises instead of being cut or padded.
  auto pair = [&](const char* key, float* out, int n, float missing) {
    if (!d.contains(key) || d[key].is_none()) {
      for (int i = 0; i < n; i++) out[i] = missing;
      return;
    }
    py::sequence seq = d[key].cast<py::sequence>();
    if (static_cast<int>(seq.size()) != n) {
      throw py::value_error(std::string("truth '") + key + "' must be " + std::to_string(n) + " numbers");
    }
    for (int i = 0; i < n; i++) out[i] = number(seq[i]);
  };
  if (!d.contains("face")) throw py::value_error("a frame's truth needs 'face'");
  t.face = number(d["face"]);
  pair("position", t.position, 2, 0.0f);
  // The zeros filled in above would pass for a real position, so they are accepted only when there
  // is no face. A `face` of exactly 0.5 counts as a face.
  if (t.face >= 0.5f && (!d.contains("position") || d["position"].is_none())) {
    throw py::value_error("a frame's truth with a face needs its 'position'");
  }
  // NaN keeps an orientation that was not annotated apart from a true angle of zero.
  pair("orientation", t.orientation, 3, NAN);
  // Without annotation both eyes count as visible and open.
  pair("eye_visible", t.eye_visible, 2, 1.0f);
  pair("eye_closed", t.eye_closed, 2, 0.0f);
  t.sunglasses = d.contains("sunglasses") ? number(d["sunglasses"]) : 0.0f;
  return t;
}

// ---- the accuracy table ----

py::object number_or_none(double v) {
  // NaN is unequal even to itself, so Python callers get None, which they can test for directly.
  if (std::isnan(v)) return py::none();
  return py::float_(v);
}

// The counts are passed on as they are, each beside the total it belongs to, so tables can be
// added up before any rate is formed. The three error lists are reduced to their medians.
py::dict table_of(const synthdriver::Figures& f) {
  using synthdriver::median;
  py::dict d;
  d["face_present"] = f.present;
  d["face_found"] = f.found;
  d["face_absent"] = f.absent;
  d["no_face_found"] = f.rejected;
  d["position_error_median"] = number_or_none(median(f.position_error));
  d["yaw_error_median"] = number_or_none(median(f.yaw_error));
  d["pitch_error_median"] = number_or_none(median(f.pitch_error));
  d["eyes_closed"] = f.closed;
  d["closed_eyes_found"] = f.closed_found;
  d["eyes_open"] = f.open;
  d["open_eyes_called_closed"] = f.open_called_closed;
  d["sunglasses"] = f.glasses;
  d["sunglasses_found"] = f.glasses_found;
  d["bare_faces"] = f.bare;
  d["bare_faces_called_sunglasses"] = f.bare_called_glasses;
  return d;
}

// The pickled form: a list of twelve counts, then the three error lists. The counts carry no
// names, so their order is the format and must match the indices in figures_from.
py::tuple figures_state(const synthdriver::Figures& f) {
  return py::make_tuple(
      std::vector<int>{f.present, f.absent, f.found, f.rejected, f.closed, f.closed_found, f.open, f.open_called_closed,
                       f.glasses, f.glasses_found, f.bare, f.bare_called_glasses},
      f.position_error, f.yaw_error, f.pitch_error);
}

// Both sizes are checked before anything is indexed. A new count needs a place in figures_state,
// an index here and a change of the 12; pickles written before that are then refused.
synthdriver::Figures figures_from(const py::tuple& t) {
  if (t.size() != 4) throw py::value_error("not a pickled Figures");
  const auto c = t[0].cast<std::vector<int>>();
  if (c.size() != 12) throw py::value_error("not a pickled Figures");
  synthdriver::Figures f;
  f.present = c[0], f.absent = c[1], f.found = c[2], f.rejected = c[3], f.closed = c[4], f.closed_found = c[5];
  f.open = c[6], f.open_called_closed = c[7], f.glasses = c[8], f.glasses_found = c[9], f.bare = c[10];
  f.bare_called_glasses = c[11];
  f.position_error = t[1].cast<std::vector<double>>();
  f.yaw_error = t[2].cast<std::vector<double>>();
  f.pitch_error = t[3].cast<std::vector<double>>();
  return f;
}

// The Seen of a driverState payload dict: the dict goes back into a message of the schema, read
// by the one definition of what the table judges.
synthdriver::Seen seen_of_dict(py::handle state) {
  capnp::MallocMessageBuilder msg(256);
  auto ds = msg.initRoot<tessel::DriverState>();
  // The dynamic view writes into the same message that `ds` refers to, so the typed reader on the
  // next line sees the filled fields.
  tessel_python::fill_struct(capnp::toDynamic(ds), state, "driverState");
  return synthdriver::seen_of(ds.asReader());
}

// ---- the awareness policy ----

attention::Settings settings_of(const py::dict& d) {
  // Starts from the defaults and overrides only the keys given, so an empty dict yields the
  // default policy.
  attention::Settings settings;
  for (auto item : d) {
    const std::string key = py::str(item.first);
    const attention::SettingKey* found = nullptr;
    for (int i = 0; i < attention::kSettingCount; i++) {
      if (key == attention::kSettingKeys[i].key) found = &attention::kSettingKeys[i];
    }
    if (found == nullptr) throw py::value_error("no awareness setting '" + key + "'");
    const double value = item.second.cast<double>();
    // A null result means the value is acceptable. Each value is checked on its own before it is
    // stored, and the first problem raises, so no partly applied settings reach a policy.
    if (const char* problem = attention::setting_problem(found->member, value)) {
      throw py::value_error(key + ": " + problem);
    }
    settings.*(found->member) = value;
  }
  return settings;
}

// Fills a driverMonitoringState message from the verdict and converts it as state_dict does, so
// Python sees the field names of the schema.
py::object verdict_dict(const attention::Verdict& v) {
  capnp::MallocMessageBuilder msg(256);
  auto out = msg.initRoot<tessel::DriverMonitoringState>();
  attention::fill_driver_monitoring_state(v, out);
  return tessel_python::to_python(capnp::toDynamic(out.asReader()));
}

// The policy of the awareness process, fed driverState payload dicts.
class Policy {
 public:
  // The hand of drive is fixed for the life of the object and used for each sample; only
  // FrameModel lets it be changed later.
  Policy(bool rhd, const py::dict& settings) : rhd_(rhd), policy_(settings_of(settings)) {}

  // Turns the dict into a message, the message into a sample and the sample into a verdict. The
  // time is the caller's argument, so a recording can supply its own time stamps. Unlike
  // FrameModel, this class keeps the interpreter while it works, which is what keeps two threads
  // out of policy_; releasing it here would call for a mutex.
  py::object update(py::handle state, uint64_t log_mono_time) {
    capnp::MallocMessageBuilder msg(256);
    auto ds = msg.initRoot<tessel::DriverState>();
    tessel_python::fill_struct(capnp::toDynamic(ds), state, "driverState");
    return verdict_dict(policy_.update(attention::sample_from_driver_state(ds.asReader(), log_mono_time, rhd_)));
  }
  py::object no_data() { return verdict_dict(policy_.no_data()); }
  void restart() { policy_.restart(); }
  // Wrapped in py::bytes because pybind11 decodes a returned std::string as UTF-8, which arbitrary
  // binary data would fail.
  py::bytes save() const { return py::bytes(policy_.save()); }
  void load(const std::string& bytes) {
    std::string error;
    if (!policy_.load(bytes, &error)) throw py::value_error("not a saved awareness state: " + error);
  }
  bool rhd() const { return rhd_; }

 private:
  bool rhd_;
  attention::AwarenessPolicy policy_;
};

}  // namespace

PYBIND11_MODULE(_gazerd, m) {
  // A network that cannot be used must not end the interpreter.
  snpemodel_throw_failures(true);

  m.attr("OUTPUT_SIZE") = OUTPUT_SIZE;
  m.attr("MODEL_WIDTH") = MODEL_WIDTH;
  m.attr("MODEL_HEIGHT") = MODEL_HEIGHT;

  // No call guard releases the interpreter here: the methods do it themselves, after they have
  // read their Python arguments.
  py::class_<FrameModel>(m, "FrameModel")
      .def(py::init<const std::string&, const std::string&, bool>(), py::arg("network"), py::arg("engine") = "dsp",
           py::arg("rhd") = false)
      .def("eval_frame", &FrameModel::eval_frame, py::arg("frame"), py::arg("width"), py::arg("height"),
           py::arg("frame_id") = 0, py::arg("raw") = false)
      .def_property_readonly("output", &FrameModel::output)
      .def_property("rhd", &FrameModel::rhd, &FrameModel::set_rhd)
      .def_property_readonly("network", &FrameModel::path)
      .def_property_readonly("engine", &FrameModel::engine);

  m.def(
      "decode",
      [](py::handle raw, uint32_t frame_id, float execution_time, float dsp_execution_time) {
        const std::vector<float> out = floats_of(raw, OUTPUT_SIZE, "the raw outputs");
        DMonitoringResult res = dmonitoring_decode(out.data());
        // The decoder leaves this field at 0, as the raw outputs carry no timing, so the caller's
        // value is set afterwards.
        res.dsp_execution_time = dsp_execution_time;
        return state_dict(frame_id, res, execution_time, kj::arrayPtr(out.data(), out.size()));
      },
      py::arg("raw"), py::arg("frame_id") = 0, py::arg("execution_time") = 0.0f, py::arg("dsp_execution_time") = 0.0f);

  m.def(
      "crop_rect",
      [](int width, int height, bool rhd) {
        const Rect r = dmonitoring_crop_rect(width, height, rhd);
        return py::make_tuple(r.x, r.y, r.w, r.h);
      },
      py::arg("width"), py::arg("height"), py::arg("rhd") = false);
  m.def("frame_fits", &dmonitoring_frame_fits, py::arg("width"), py::arg("height"), py::arg("rhd") = false);

  py::module_ sd = m.def_submodule("synthdriver");
  sd.def(
      "render",
      [](py::handle scene, int width, int height, py::object out, bool crop_only, int threads) {
        check_size(width, height);
        const synthdriver::Scene s = renderable_scene(scene);
        // Without `out` a new one-dimensional array is made. A given array is written in place and
        // returned, so a loop over many frames can reuse one buffer.
        if (out.is_none()) out = py::array_t<uint8_t>(static_cast<py::ssize_t>(i420_size(width, height)));
        Bytes bytes(out, i420_size(width, height), true, "out");
        Rect region = {0, 0, width, height};
        // The side comes from the scene, not from a model. If the crop does not fit into the
        // frame, the region stays the whole image instead of raising.
        if (crop_only && dmonitoring_frame_fits(width, height, s.rhd)) {
          region = dmonitoring_crop_rect(width, height, s.rhd);
        }
        {
          // The scene is already a plain C++ value, and `bytes` keeps the target memory held
          // beyond this block, so rendering touches no Python object.
          py::gil_scoped_release released;
          synthdriver::render(s, width, height, bytes.data(), &region, std::max(1, threads));
        }
        return out;
      },
      py::arg("scene"), py::arg("width") = 1928, py::arg("height") = 1208, py::arg("out") = py::none(),
      py::arg("crop_only") = false, py::arg("threads") = 1);
  sd.def(
      "truth",
      [](py::handle scene, int width, int height) {
        check_size(width, height);
        return truth_dict(synthdriver::truth(scene_arg(scene), width, height));
      },
      py::arg("scene"), py::arg("width") = 1928, py::arg("height") = 1208);
  sd.def(
      "random_scene",
      [](uint64_t seed, int width, int height, bool rhd) {
        check_size(width, height);
        return dict_of(synthdriver::random_scene(seed, width, height, rhd));
      },
      py::arg("seed"), py::arg("width") = 1928, py::arg("height") = 1208, py::arg("rhd") = false);
  sd.def(
      "moving_scene",
      [](double t, int width, int height, bool rhd) {
        check_size(width, height);
        return dict_of(synthdriver::moving_scene(t, width, height, rhd));
      },
      py::arg("t"), py::arg("width") = 1928, py::arg("height") = 1208, py::arg("rhd") = false);
  // Takes a dict as well as a line; a dict comes back complete, with the defaults filled in for
  // its absent fields.
  sd.def(
      "parse_scene", [](py::handle line) { return dict_of(scene_arg(line)); }, py::arg("line"));
  sd.def(
      "format_scene", [](py::handle scene) { return synthdriver::format_scene(scene_arg(scene)); }, py::arg("scene"));
  sd.def(
      "read_scenes",
      [](const std::string& path) {
        std::vector<synthdriver::Scene> scenes;
        std::string error;
        // A file that cannot be read or parsed raises as a whole; no partial list is returned.
        if (!synthdriver::read_scenes(path, &scenes, &error)) throw py::value_error(error);
        py::list out;
        for (const auto& s : scenes) out.append(dict_of(s));
        return out;
      },
      py::arg("path"));

  sd.def("act_length", &synthdriver::act_length);
  sd.def("act_episodes", [] {
    py::list out;
    for (const synthdriver::Episode& e : synthdriver::act_episodes()) {
      py::dict d;
      d["name"] = e.name;
      d["start"] = e.start;
      d["end"] = e.end;
      out.append(d);
    }
    return out;
  });

  py::module_ aw = m.def_submodule("awareness");
  // The default `settings` dict is created once at import and shared by later calls, which is
  // harmless because settings_of only reads it.
  py::class_<Policy>(aw, "Policy")
      .def(py::init<bool, const py::dict&>(), py::arg("rhd") = false, py::arg("settings") = py::dict())
      .def("update", &Policy::update, py::arg("state"), py::arg("log_mono_time"))
      .def("no_data", &Policy::no_data)
      .def("restart", &Policy::restart)
      .def("save", &Policy::save)
      .def("load", &Policy::load, py::arg("state"))
      .def_property_readonly("rhd", &Policy::rhd)
      .def(py::pickle([](const Policy& p) { return py::make_tuple(p.rhd(), p.save()); },
                      [](const py::tuple& t) {
                        if (t.size() != 2) throw py::value_error("not a pickled Policy");
                        // rhd_ lies outside policy_ and so is not part of what save() writes; the
                        // pickle carries it beside those bytes. If load refuses the bytes it
                        // raises, and no object comes out.
                        auto p = std::make_unique<Policy>(t[0].cast<bool>(), py::dict());
                        p->load(t[1].cast<std::string>());
                        return p;
                      }));
  // Built from the same key table that settings_of searches, so the result can be edited and
  // passed to Policy.
  aw.def("settings", [] {
    py::dict d;
    const attention::Settings defaults;
    for (int i = 0; i < attention::kSettingCount; i++) {
      d[attention::kSettingKeys[i].key] = defaults.*(attention::kSettingKeys[i].member);
    }
    return d;
  });

  py::module_ acc = m.def_submodule("accuracy");
  // The three error lists are converted on each access, so Python gets a copy, and appending to it
  // does not change the figures. Pickling and `merge` together let worker processes gather figures
  // that are then combined.
  py::class_<synthdriver::Figures>(acc, "Figures")
      .def(py::init<>())
      .def(
          "add",
          [](synthdriver::Figures& f, py::dict truth, py::handle state) {
            // Both arguments are converted before f.add is entered, so a malformed truth or state
            // raises without changing the figures.
            f.add(truth_of(truth), seen_of_dict(state));
          },
          py::arg("truth"), py::arg("state"))
      .def("merge", &synthdriver::Figures::merge, py::arg("other"))
      .def(
          "report", [](const synthdriver::Figures& f, const std::string& label) { return f.report(label.c_str()); },
          py::arg("label"))
      .def("table", &table_of)
      .def_readonly("position_error", &synthdriver::Figures::position_error)
      .def_readonly("yaw_error", &synthdriver::Figures::yaw_error)
      .def_readonly("pitch_error", &synthdriver::Figures::pitch_error)
      .def(py::pickle(&figures_state, &figures_from));
}
