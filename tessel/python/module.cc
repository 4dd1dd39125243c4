// The native half of the Python package `tessel`: the bus masters, the vision IPC client and
// the parameter store, wrapped thinly. The Python files of the package (messaging.py,
// visionipc.py, params.py) give them their public shape.
//
// Every call that can wait (a bus update, a frame receive, a connect, a blocking parameter
// read) releases the interpreter while it waits and wakes at least every 50 ms to let the
// interpreter run its signal handlers, so Ctrl-C raises KeyboardInterrupt in the caller.
//
// The C++ objects underneath are each for one thread; several Python threads may share one
// wrapper all the same: its calls take turns (see Turn). What the C++ side treats as a
// programming error of its caller (a message that does not fit its queue, a queue that cannot
// be opened) is checked here first and raised as ValueError or OSError, since here the
// values come from the Python caller.
#include <capnp/dynamic.h>
#include <capnp/schema.h>
#include <kj/exception.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/params.h"
#include "tessel/messaging/impl_msgq.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/msgq.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/python/convert.h"
#include "tessel/services.h"
#include "tessel/visionipc/visionipc_client.h"
#include "tessel/visionipc/visionipc_server.h"

namespace py = pybind11;
using tessel_python::fill_struct;
using tessel_python::to_python;

namespace {

constexpr int kSliceMs = 50;

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise_os_error(int err, const std::string& what) {
  PyErr_SetObject(PyExc_OSError, py::make_tuple(err, what + ": " + std::strerror(err)).ptr());
  throw py::error_already_set();
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `wait(ms)` in slices until it reports success or `timeout_ms` has passed (a negative
// timeout waits without limit), with the interpreter released during each slice.
template <typename Wait>
bool wait_in_slices(int timeout_ms, Wait wait) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    int slice = kSliceMs;
    if (timeout_ms >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      slice = static_cast<int>(std::clamp<long long>(timeout_ms - spent, 0, kSliceMs));
    }
    bool done;
    {
      py::gil_scoped_release released;
      done = wait(slice);
    }
    if (done || (timeout_ms >= 0 && slice < kSliceMs &&
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >= timeout_ms)) {
      return done;
    }
    check_signals();
  }
}

// Makes the calls on one wrapper take turns, in the order they asked (a thread that calls in a
// loop does not keep the others out). A call that waits for its turn does not hold the
// interpreter (the call that has the turn may need it to build its result), and it wakes
// every slice to run the interpreter's signal handlers, so Ctrl-C ends the wait. Nobody holds
// `mu_` while waiting for the interpreter.
class Turn {
 public:
  class Held {
   public:
    explicit Held(Turn* t) : t_(t) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { t_->release(); }

   private:
    Turn* t_;
  };

  Held take() {
    uint64_t me;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!busy_ && waiting_.empty()) {
        busy_ = true;
        return Held(this);
      }
      me = next_++;
      waiting_.push_back(me);
    }
    for (;;) {
      bool mine;
      {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(mu_);
        mine =
            cv_.wait_for(lock, std::chrono::milliseconds(kSliceMs), [&] { return !busy_ && waiting_.front() == me; });
        if (mine) {
          waiting_.pop_front();
          busy_ = true;
        }
      }
      if (mine) return Held(this);
      if (PyErr_CheckSignals() != 0) {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
        cv_.notify_all();
        throw py::error_already_set();
      }
    }
  }

 private:
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::deque<uint64_t> waiting_;
  uint64_t next_ = 0;
};

// The shared-memory backend takes a queue file that cannot be opened (no room in /dev/shm, a
// name too long for a file, a file of another user) for a broken installation and ends the
// process. Opening the endpoint's queue once beforehand turns that into an OSError for the
// caller. It claims no reader slot and changes nothing in the queue.
void require_queue(const std::string& endpoint, const std::string& what) {
  if (messaging_use_zmq()) return;
  msgq_queue_t q{};
  errno = 0;
  if (msgq_new_queue(&q, endpoint.c_str(), msgq_queue_size(endpoint)) != 0) {
    raise_os_error(errno != 0 ? errno : EIO,
                   "failed to " + what + ": the queue /dev/shm/" + endpoint + " cannot be opened");
  }
  msgq_close_queue(&q);
}

// A name as an error message can carry it: a NUL byte would end the message there.
std::string printable(std::string name) {
  for (size_t i = name.find('\0'); i != std::string::npos; i = name.find('\0', i)) name.replace(i, 1, "\\0");
  return name;
}

void require_service(const std::string& name) {
  if (name.find('\0') != std::string::npos || !service_exists(name)) {
    throw py::value_error("'" + printable(name) + "' is not a service of the bus");
  }
}

// The envelope's union member that carries a service's payload: the member of the same name.
capnp::StructSchema::Field event_member(const std::string& name) {
  const capnp::StructSchema schema = capnp::Schema::from<tessel::Event>();
  KJ_IF_MAYBE (field, schema.findFieldByName(name)) {
    if (field->getProto().getDiscriminantValue() != capnp::schema::Field::NO_DISCRIMINANT) return *field;
  }
  throw py::value_error("'" + name + "' is not a member of the event");
}

// ---- messaging ----

class PySubMaster {
 public:
  PySubMaster(const std::vector<std::string>& services, std::optional<std::string> address,
              const std::vector<std::string>& ignore_alive)
      : names_(services), ignore_(ignore_alive), address_(address.value_or("127.0.0.1")) {
    for (const std::string& name : names_) require_service(name);
    for (const std::string& name : ignore_) require_service(name);
    if (address && !messaging_use_zmq() && *address != "127.0.0.1") {
      throw py::value_error("the shared-memory bus is local: address must be 127.0.0.1 unless ZMQ is set");
    }
    for (const std::string& name : names_) require_queue(name, "subscribe to " + name);
    std::vector<const char*> list, ignore;
    for (const std::string& n : names_) list.push_back(n.c_str());
    for (const std::string& n : ignore_) ignore.push_back(n.c_str());
    sm_ = std::make_unique<SubMaster>(list, address_.c_str(), ignore);
  }

  // One update as the masters define it, however many slices the wait takes: a slice that
  // brings nothing is undone from the update count, so `frame` counts the caller's updates.
  void update(int timeout_ms) {
    auto turn = turn_.take();
    const uint64_t before = sm_->frame;
    const bool arrived = wait_in_slices(timeout_ms, [&](int slice) {
      sm_->update(slice);
      for (const std::string& n : names_) {
        if (sm_->updated(n.c_str())) return true;
      }
      sm_->frame = before;
      return false;
    });
    // Nothing came in any slice: count the one update the caller asked for, as the master does.
    if (!arrived) sm_->frame = before + 1 == UINT64_MAX ? 1 : before + 1;
  }

  py::object event(const std::string& name) {
    auto turn = turn_.take();
    const char* n = known(name);
    if (sm_->rcv_frame(n) == 0) return py::none();
    return to_python(capnp::toDynamic((*sm_)[n]));
  }

  // The payload of the newest event: the union member it carries.
  py::object payload(const std::string& name) {
    auto turn = turn_.take();
    const char* n = known(name);
    if (sm_->rcv_frame(n) == 0) return py::none();
    const capnp::DynamicStruct::Reader event = capnp::toDynamic((*sm_)[n]);
    KJ_IF_MAYBE (member, event.which()) {
      return to_python(event.get(*member));
    }
    return py::none();
  }

  bool updated(const std::string& name) {
    return in_turn([&] { return sm_->updated(known(name)); });
  }
  bool alive(const std::string& name) {
    return in_turn([&] { return sm_->alive(known(name)); });
  }
  bool valid(const std::string& name) {
    return in_turn([&] { return sm_->valid(known(name)); });
  }
  uint64_t rcv_frame(const std::string& name) {
    return in_turn([&] { return sm_->rcv_frame(known(name)); });
  }
  uint64_t rcv_time(const std::string& name) {
    return in_turn([&] { return sm_->rcv_time(known(name)); });
  }
  uint64_t frame() {
    return in_turn([&] { return sm_->frame; });
  }
  bool all_alive(const std::vector<std::string>& s) {
    return in_turn([&] { return sm_->allAlive(c_list(s)); });
  }
  bool all_valid(const std::vector<std::string>& s) {
    return in_turn([&] { return sm_->allValid(c_list(s)); });
  }
  bool all_alive_and_valid(const std::vector<std::string>& s) {
    return in_turn([&] { return sm_->allAliveAndValid(c_list(s)); });
  }
  void drain() {
    auto turn = turn_.take();
    py::gil_scoped_release released;
    sm_->drain();
  }
  const std::vector<std::string>& services() const { return names_; }

 private:
  const char* known(const std::string& name) {
    for (const std::string& n : names_) {
      if (n == name) return n.c_str();
    }
    throw py::key_error(name);
  }
  static std::vector<const char*> c_list(const std::vector<std::string>& s) {
    std::vector<const char*> out;
    for (const std::string& n : s) out.push_back(n.c_str());
    return out;
  }

  template <typename F>
  auto in_turn(F f) -> decltype(f()) {
    auto turn = turn_.take();
    return f();
  }

  std::vector<std::string> names_, ignore_;
  std::string address_;
  std::unique_ptr<SubMaster> sm_;
  Turn turn_;
};

// Publishes by service name. Unlike the C++ master, a socket that cannot be made is an
// OSError for the caller rather than the end of the process.
class PyPubMaster {
 public:
  explicit PyPubMaster(const std::vector<std::string>& services) {
    for (const std::string& name : services) {
      require_service(name);
      event_member(name);
    }
    for (const std::string& name : services) {
      if (sockets_.count(name) != 0) continue;
      PubSocket* s = nullptr;
      // A ZeroMQ socket closed a moment ago (a publisher of this process just released)
      // frees its port in the background: wait for that up to half a second.
      for (int attempt = 0; s == nullptr; attempt++) {
        errno = 0;
        s = PubSocket::create(message_context.context(), name, true);
        if (s != nullptr) break;
        const int err = errno != 0 ? errno : EIO;
        if (err != EADDRINUSE || !messaging_use_zmq() || attempt == 20)
          raise_os_error(err, "failed to publish " + name);
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      sockets_.emplace(name, std::unique_ptr<PubSocket>(s));
    }
  }

  int send(const std::string& name, py::handle value, bool valid, std::optional<uint64_t> log_mono_time) {
    auto turn = turn_.take();
    PubSocket* socket = known(name);
    MessageBuilder msg;
    tessel::Event::Builder event = msg.initEvent(valid);
    if (log_mono_time) event.setLogMonoTime(*log_mono_time);
    capnp::DynamicStruct::Builder dynamic = capnp::toDynamic(event);
    fill_struct(dynamic.init(event_member(name)).as<capnp::DynamicStruct>(), value, name);
    kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
    return checked(name, socket, reinterpret_cast<char*>(bytes.begin()), bytes.size());
  }

  // Releases the sockets; later sends raise KeyError.
  void close() {
    auto turn = turn_.take();
    sockets_.clear();
  }

  int send_bytes(const std::string& name, py::bytes data) {
    auto turn = turn_.take();
    PubSocket* socket = known(name);
    char* bytes = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(data.ptr(), &bytes, &size);
    return checked(name, socket, bytes, static_cast<size_t>(size));
  }

 private:
  PubSocket* known(const std::string& name) {
    auto it = sockets_.find(name);
    if (it == sockets_.end()) throw py::key_error(name);
    return it->second.get();
  }
  // Sends `size` bytes on `socket`, the publisher of `name`, once they are known to fit.
  static int checked(const std::string& name, PubSocket* socket, char* data, size_t size) {
    if (!messaging_use_zmq() && size > msgq_max_message_size(name)) {
      throw py::value_error("a " + name + " event of " + std::to_string(size) +
                            " bytes does not fit the bus: its queue takes at most " +
                            std::to_string(msgq_max_message_size(name)) + " bytes");
    }
    errno = 0;
    const int sent = socket->send(data, size);
    if (sent < 0) raise_os_error(errno != 0 ? errno : EIO, "failed to send " + name);
    return sent;
  }

  std::map<std::string, std::unique_ptr<PubSocket>> sockets_;
  Turn turn_;
};

// ---- vision IPC ----

// The base object of every array of a frame: keeps the client whose mappings the array views
// alive for as long as the array lives.
struct Mapping {
  std::shared_ptr<VisionIpcClient> client;
};

// A server name longer than this does not fit the socket path "/tmp/visionipc_" + name, which
// the transport cuts to 107 characters, so it could not be told from its 92-character prefix.
constexpr size_t kMaxServerName = 107 - sizeof("/tmp/visionipc_") + 1;

class PyVisionIpcClient {
 public:
  PyVisionIpcClient(std::string name, int stream, bool conflate) : name_(std::move(name)), conflate_(conflate) {
    if (stream < 0 || stream >= VISION_STREAM_MAX) throw py::value_error("no vision stream " + std::to_string(stream));
    if (name_.empty() || name_.find('\0') != std::string::npos || name_.find('/') != std::string::npos) {
      throw py::value_error("'" + printable(name_) + "' is not a vision IPC server name");
    }
    if (name_.size() > kMaxServerName) {
      throw py::value_error("a vision IPC server name has at most " + std::to_string(kMaxServerName) +
                            " bytes (it is part of the server's socket path), not " + std::to_string(name_.size()));
    }
    if (messaging_use_zmq() && name_ != "lensd") {
      throw py::value_error("with ZMQ set the vision IPC serves only \"lensd\", not '" + printable(name_) + "'");
    }
    stream_ = static_cast<VisionStreamType>(stream);
    fresh();
  }

  // A connect maps the server's buffers anew, and so unmaps those of the last connection. When
  // an array of an earlier frame still views them (it holds a reference to the client), the
  // connection is made by a new client instead, and the old one lives on with the arrays.
  bool connect(bool blocking) {
    auto turn = turn_.take();
    if (client_.use_count() > 1) fresh();
    VisionIpcClient* client = client_.get();
    return wait_in_slices(blocking ? -1 : 0, [&](int slice) {
      if (client->connect(false)) return true;
      if (slice > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      return false;
    });
  }

  py::object recv(int timeout_ms) {
    auto turn = turn_.take();
    VisionIpcClient* client = client_.get();
    if (!client->is_connected()) return py::none();
    VisionBuf* buf = nullptr;
    VisionIpcBufExtra extra{};
    wait_in_slices(timeout_ms, [&](int slice) {
      buf = client->recv(&extra, slice);
      return buf != nullptr || !client->is_connected();
    });
    if (buf == nullptr) return py::none();
    py::object base = py::cast(Mapping{client_});
    py::dict frame;
    frame["frame_id"] = extra.frame_id;
    frame["timestamp_sof"] = extra.timestamp_sof;
    frame["timestamp_eof"] = extra.timestamp_eof;
    frame["width"] = buf->width;
    frame["height"] = buf->height;
    frame["idx"] = buf->idx;
    if (buf->rgb) {
      frame["rgb"] = view(buf->y, {buf->height, buf->width, size_t{3}}, {buf->stride, size_t{3}, size_t{1}}, base);
    } else {
      const size_t w = buf->width, h = buf->height;
      frame["y"] = view(buf->y, {h, w}, {w, size_t{1}}, base);
      frame["u"] = view(buf->u, {h / 2, w / 2}, {w / 2, size_t{1}}, base);
      frame["v"] = view(buf->v, {h / 2, w / 2}, {w / 2, size_t{1}}, base);
    }
    return std::move(frame);
  }

  bool is_connected() {
    auto turn = turn_.take();
    return client_->is_connected();
  }
  int num_buffers() {
    auto turn = turn_.take();
    return client_->num_buffers;
  }

 private:
  // A new client, subscribed at once (so its queue is checked first, as at construction).
  void fresh() {
    require_queue(get_endpoint_name(name_, stream_), "subscribe to the frames of " + name_);
    client_ = std::make_shared<VisionIpcClient>(name_, stream_, conflate_);
  }
  // A read-only array over the shared buffer: the pixels belong to the server's ring.
  static py::array view(uint8_t* data, std::vector<size_t> shape, std::vector<size_t> strides, py::handle base) {
    std::vector<py::ssize_t> sh(shape.begin(), shape.end()), st(strides.begin(), strides.end());
    py::array_t<uint8_t> a(sh, st, data, base);
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return std::move(a);
  }

  std::string name_;
  VisionStreamType stream_ = VISION_STREAM_DRIVER;
  bool conflate_;
  std::shared_ptr<VisionIpcClient> client_;  // only replaced, and only looked at, in a turn
  Turn turn_;
};

// ---- parameters ----

std::string key_of(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return py::str(key);
  if (PyBytes_Check(key.ptr())) return py::bytes(py::reinterpret_borrow<py::bytes>(key));
  throw py::type_error(std::string("a parameter key is str or bytes, not ") + Py_TYPE(key.ptr())->tp_name);
}

std::string value_of(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::str(value);
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
    return std::string(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size * info.itemsize));
  }
  throw py::type_error(std::string("a parameter value is str or bytes, not ") + Py_TYPE(value.ptr())->tp_name);
}

class PyParams {
 public:
  explicit PyParams(std::optional<std::string> root) : params_(root.value_or("")) {}

  // The value, or None when the store has none (missing, empty, unreadable or a refused key).
  // A blocking read waits until the value is there; Ctrl-C raises KeyboardInterrupt.
  py::object get(py::handle key, bool block) {
    const std::string k = key_of(key);
    std::string value;
    wait_in_slices(block ? -1 : 0, [&](int slice) {
      value = params_.get(k);
      if (value.empty() && slice > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      return !value.empty();
    });
    if (value.empty()) return py::none();
    return py::bytes(value);
  }

  void put(py::handle key, py::handle value) {
    const std::string k = key_of(key), v = value_of(value);
    int r;
    {
      py::gil_scoped_release released;
      errno = 0;
      r = params_.put(k, v);
    }
    if (r != 0) raise_os_error(errno != 0 ? errno : EIO, "failed to put " + k);
  }

  void remove(py::handle key) {
    const std::string k = key_of(key);
    errno = 0;
    if (params_.remove(k) != 0) raise_os_error(errno != 0 ? errno : EIO, "failed to remove " + k);
  }

  bool check_key(py::handle key) { return params_.checkKey(key_of(key)); }
  uint32_t key_type(py::handle key) { return params_.getKeyType(key_of(key)); }
  std::string path(py::handle key) { return params_.getParamPath(key_of(key)); }
  py::dict all() {
    py::dict out;
    for (const auto& [k, v] : params_.readAll()) out[py::str(k)] = py::bytes(v);
    return out;
  }

 private:
  Params params_;
};

}  // namespace

PYBIND11_MODULE(_tessel, m) {
  m.doc() = "native half of the tessel package";
  // NumPy's interface is looked up once, on first use, under a lock of its own: threads that
  // meet there while one of them holds the interpreter wait for each other for ever. Look it
  // up now, while the import holds the interpreter alone.
  py::module_::import("numpy");
  py::detail::npy_api::get();

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const kj::Exception& e) {
      PyErr_SetString(PyExc_ValueError,
                      (std::string("failed to read the message: ") + e.getDescription().cStr()).c_str());
    }
  });

  py::module_ msg = m.def_submodule("messaging");
  msg.def("use_zmq", &messaging_use_zmq);
  msg.def("services", [] {
    std::vector<std::string> out;
    for (const service& s : services) out.emplace_back(s.name);
    return out;
  });
  py::class_<PySubMaster>(msg, "SubMaster")
      .def(py::init<const std::vector<std::string>&, std::optional<std::string>, const std::vector<std::string>&>(),
           py::arg("services"), py::arg("address") = py::none(), py::arg("ignore_alive") = std::vector<std::string>{})
      .def("update", &PySubMaster::update, py::arg("timeout_ms") = 1000)
      .def("event", &PySubMaster::event)
      .def("payload", &PySubMaster::payload)
      .def("updated", &PySubMaster::updated)
      .def("alive", &PySubMaster::alive)
      .def("valid", &PySubMaster::valid)
      .def("rcv_frame", &PySubMaster::rcv_frame)
      .def("rcv_time", &PySubMaster::rcv_time)
      .def_property_readonly("frame", &PySubMaster::frame)
      .def("all_alive", &PySubMaster::all_alive, py::arg("services") = std::vector<std::string>{})
      .def("all_valid", &PySubMaster::all_valid, py::arg("services") = std::vector<std::string>{})
      .def("all_alive_and_valid", &PySubMaster::all_alive_and_valid, py::arg("services") = std::vector<std::string>{})
      .def("drain", &PySubMaster::drain)
      .def_property_readonly("services", &PySubMaster::services);
  py::class_<PyPubMaster>(msg, "PubMaster")
      .def(py::init<const std::vector<std::string>&>(), py::arg("services"))
      .def("send", &PyPubMaster::send, py::arg("name"), py::arg("value"), py::arg("valid") = true,
           py::arg("log_mono_time") = py::none())
      .def("send_bytes", &PyPubMaster::send_bytes, py::arg("name"), py::arg("data"))
      .def("close", &PyPubMaster::close);

  py::module_ vipc = m.def_submodule("visionipc");
  py::class_<Mapping>(vipc, "Mapping");
  py::class_<PyVisionIpcClient>(vipc, "VisionIpcClient")
      .def(py::init<std::string, int, bool>(), py::arg("name"), py::arg("stream"), py::arg("conflate"))
      .def("connect", &PyVisionIpcClient::connect, py::arg("blocking") = true)
      .def("recv", &PyVisionIpcClient::recv, py::arg("timeout_ms") = 100)
      .def_property_readonly("is_connected", &PyVisionIpcClient::is_connected)
      .def_property_readonly("num_buffers", &PyVisionIpcClient::num_buffers);
  vipc.attr("VISION_STREAM_ROAD") = static_cast<int>(VISION_STREAM_ROAD);
  vipc.attr("VISION_STREAM_DRIVER") = static_cast<int>(VISION_STREAM_DRIVER);
  vipc.attr("VISION_STREAM_WIDE_ROAD") = static_cast<int>(VISION_STREAM_WIDE_ROAD);
  vipc.attr("VISION_STREAM_RGB_BACK") = static_cast<int>(VISION_STREAM_RGB_BACK);
  vipc.attr("VISION_STREAM_RGB_FRONT") = static_cast<int>(VISION_STREAM_RGB_FRONT);
  vipc.attr("VISION_STREAM_RGB_WIDE") = static_cast<int>(VISION_STREAM_RGB_WIDE);
  vipc.attr("VISION_STREAM_RGB_MAP") = static_cast<int>(VISION_STREAM_RGB_MAP);

  py::module_ params = m.def_submodule("params");
  py::class_<PyParams>(params, "Params")
      .def(py::init<std::optional<std::string>>(), py::arg("root") = py::none())
      .def("get", &PyParams::get, py::arg("key"), py::arg("block") = false)
      .def("put", &PyParams::put, py::arg("key"), py::arg("value"))
      .def("remove", &PyParams::remove, py::arg("key"))
      .def("check_key", &PyParams::check_key)
      .def("key_type", &PyParams::key_type)
      .def("path", &PyParams::path, py::arg("key") = py::str(""))
      .def("all", &PyParams::all);
}
