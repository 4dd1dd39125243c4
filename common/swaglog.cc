#include "common/swaglog.h"

#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/timing.h"
#include "common/version.h"

namespace {

const char* const LOG_ENDPOINT = "ipc:///tmp/logmessage";

class LogState {
 public:
  explicit LogState(const char* endpoint) {
    owner_pid = getpid();
    // The first socket starts the context's I/O threads. They block every signal themselves, but
    // only once they run; this state is made before main(), so with the process's signals blocked
    // here they never take one (a SIGTERM meant for the program's own threads) in between.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    zctx = zmq_ctx_new();
    if (zctx) sock = zmq_socket(zctx, ZMQ_PUSH);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (sock) {
      // At most 100 ms at exit delivering what is still queued.
      int timeout = 100;
      zmq_setsockopt(sock, ZMQ_LINGER, &timeout, sizeof(timeout));
      zmq_connect(sock, endpoint);
    }
  }
  ~LogState() {
    // A forked child that exits normally has no I/O threads behind its copy of the context:
    // terminating it there would wait forever.
    if (getpid() != owner_pid) return;
    if (sock) zmq_close(sock);
    if (zctx) zmq_ctx_term(zctx);
  }
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  std::mutex lock;
  void* zctx = nullptr;
  void* sock = nullptr;
  int print_level = CLOUDLOG_WARNING;
  pid_t owner_pid = 0;  // the process whose ZeroMQ context this is
};

class SwaglogState : public LogState {
 public:
  explicit SwaglogState(const char* endpoint) : LogState(endpoint) {}

  // Reads the environment; runs under the lock, once, at the first record.
  void initialize() {
    ctx_j = Json::object{};
    print_level = CLOUDLOG_WARNING;
    if (const char* print_lvl = getenv("LOGPRINT")) {
      if (strcmp(print_lvl, "debug") == 0) {
        print_level = CLOUDLOG_DEBUG;
      } else if (strcmp(print_lvl, "info") == 0) {
        print_level = CLOUDLOG_INFO;
      } else if (strcmp(print_lvl, "warning") == 0) {
        print_level = CLOUDLOG_WARNING;
      }
    }

    Json::object ctx;
    if (const char* dongle_id = getenv("DONGLE_ID")) ctx["dongle_id"] = dongle_id;
    if (const char* daemon = getenv("MANAGER_DAEMON")) ctx["daemon"] = daemon;
    ctx["version"] = GAZERD_VERSION;
    ctx["dirty"] = getenv("CLEAN") == nullptr;
    ctx["device"] = "ravo";
    ctx_j = Json(std::move(ctx));

    initialized = true;
  }

  bool initialized = false;
  Json ctx_j;
};

// Made on first use, and before main by the reference below, so that loggers running in
// other static initialisers find it ready.
SwaglogState& state() {
  static SwaglogState s(getenv("GAZERD_LOG_ENDPOINT") ? getenv("GAZERD_LOG_ENDPOINT") : LOG_ENDPOINT);
  return s;
}
SwaglogState& g_state_before_main = state();

}  // namespace

void cloudlog_e(int levelnum, const char* filename, int lineno, const char* func, const char* fmt, ...) {
  char* msg_buf = nullptr;
  va_list args;
  va_start(args, fmt);
  int len = vasprintf(&msg_buf, fmt, args);
  va_end(args);
  if (len <= 0 || !msg_buf) {
    if (len >= 0) free(msg_buf);
    return;
  }
  if (!filename) filename = "";
  if (!func) func = "";

  SwaglogState& s = state();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    if (!s.initialized) s.initialize();

    Json log_j = Json::object{
        {"msg", msg_buf},
        {"ctx", s.ctx_j},
        {"levelnum", levelnum},
        {"filename", filename},
        {"lineno", lineno},
        {"funcname", func},
        {"created", seconds_since_epoch()},
    };
    std::string log_s;
    log_s += static_cast<char>(levelnum);
    log_j.dump(log_s);

    if (levelnum >= s.print_level) {
      // At once, also when the output is a file: a line still in a buffer is lost with a crash.
      printf("%s: %s\n", filename, msg_buf);
      fflush(stdout);
    }

    // A forked child must not touch its parent's ZeroMQ context.
    if (s.sock && getpid() == s.owner_pid) zmq_send(s.sock, log_s.data(), log_s.size(), ZMQ_DONTWAIT);
  }
  free(msg_buf);
}
