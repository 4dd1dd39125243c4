/*
 * Carries messages between processes through msgq queues, one handle per socket. Connecting opens
 * the endpoint's queue and registers the socket as its subscriber or publisher; the destructor
 * closes it. Received bytes pass to an MSGQMessage, which frees them, and a poller watches the
 * handles of sockets it does not own. Blocking receives share one process-wide exit flag set by
 * the signal handler.
 */
#include "tessel/messaging/impl_msgq.h"

#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "common/check.h"
#include "tessel/services.h"

namespace {

volatile sig_atomic_t msgq_do_exit = 0;

void sig_handler(int signal) {
  CHECK(signal == SIGINT || signal == SIGTERM);
  msgq_do_exit = 1;
}

// Opens the endpoint's queue into a fresh zero-initialised handle stored in `q`.
int open_queue(msgq_queue_t*& q, const std::string& endpoint, bool check_endpoint) {
  // An unknown endpoint only causes a warning; the queue is opened all the same.
  if (check_endpoint && !service_exists(endpoint)) {
    FILE* out = msgq_notice_stream();
    fprintf(out, "Warning, %s is not in service list.\n", endpoint.c_str());
    fflush(out);
  }
  q = new msgq_queue_t();
  return msgq_new_queue(q, endpoint.c_str(), msgq_queue_size(endpoint));
}

// Does nothing for a socket that never connected, and nulls the caller's pointer through the
// reference.
void free_queue(msgq_queue_t*& q) {
  if (q == nullptr) return;
  msgq_close_queue(q);
  delete q;
  q = nullptr;
}

}  // namespace

size_t msgq_queue_size(const std::string& endpoint) {
  if (endpoint == "roadCameraState" || endpoint == "driverCameraState" || endpoint == "wideRoadCameraState") {
    return 100 * 1024 * 1024;
  }
  return 10 * 1024 * 1024;
}

size_t msgq_max_message_size(const std::string& endpoint) {
  // Rounds a third of the queue down to a multiple of 8 and takes off the size tag. For 10 MiB,
  // 10485760 / 3 = 3495253, rounded to 3495248, leaves 3495240 bytes.
  return msgq_queue_size(endpoint) / 3 / 8 * 8 - 8;
}

void MSGQMessage::init(size_t sz) {
  close();
  data = new char[sz];
  size = sz;
}

void MSGQMessage::init(const char* d, size_t sz) {
  // This frees the old bytes before the copy, so `d` must not point into this message's own data.
  init(sz);
  memcpy(data, d, sz);
}

MSGQMessage* MSGQMessage::takeOwnership(char* d, size_t sz) {
  close();
  data = d;
  size = sz;
  return this;
}

// The bytes are released whatever the size: init(0) allocates an array of length 0 too.
void MSGQMessage::close() {
  delete[] data;
  data = nullptr;
  size = 0;
}

MSGQMessage::~MSGQMessage() {
  close();
}

int MSGQSubSocket::connect(Context* context, std::string endpoint, std::string address, bool conflate,
                           bool check_endpoint) {
  CHECK(context);
  CHECK(address == "127.0.0.1");
  int r = open_queue(q, endpoint, check_endpoint);
  if (r != 0) return r;
  msgq_init_subscriber(q);
  if (conflate) q->read_conflate = true;
  // Connecting resets the timeout to wait without limit, so `setTimeout` has to come after it.
  timeout = -1;
  return 0;
}

void MSGQSubSocket::setTimeout(int t) {
  timeout = t;
}

Message* MSGQSubSocket::receive(bool non_blocking) {
  // Clears a signal noted during an earlier receive, which would otherwise end this one.
  msgq_do_exit = 0;

  msgq_msg_t msg = {};
  int rc = msgq_msg_recv(&msg, q);

  // Only a receive that has to wait takes SIGINT and SIGTERM over, for as long as it waits: a
  // message that is there already costs no change of handlers.
  if (!non_blocking && rc == 0) {
    struct sigaction act = {}, old_int, old_term;
    act.sa_handler = sig_handler;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, &old_int);
    sigaction(SIGTERM, &act, &old_term);
    while (rc == 0) {
      if (msgq_do_exit) break;
      msgq_pollitem_t item = {q, 0};
      // An unlimited wait is cut into polls of 100 so that the exit flag is looked at regularly.
      const int n = msgq_poll(&item, 1, timeout == -1 ? 100 : timeout);
      rc = msgq_msg_recv(&msg, q);
      // Readiness without a message (the frame was skipped or overwritten): wait afresh.
      if (n == 1 && rc == 0) continue;
      if (timeout != -1) break;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }

  const bool interrupted = msgq_do_exit != 0;
  // Lets the caller tell a null caused by a signal (EINTR) from one where no message came (0).
  errno = interrupted ? EINTR : 0;
  if (rc <= 0) return nullptr;
  // A message that arrived together with the signal is dropped and its bytes released.
  if (interrupted) {
    msgq_msg_close(&msg);
    return nullptr;
  }
  // The bytes now belong to the returned message, so `msg` is not closed here.
  return (new MSGQMessage)->takeOwnership(msg.data, msg.size);
}

MSGQSubSocket::~MSGQSubSocket() {
  free_queue(q);
}

int MSGQPubSocket::connect(Context* context, std::string endpoint, bool check_endpoint) {
  CHECK(context);
  int r = open_queue(q, endpoint, check_endpoint);
  if (r == 0) msgq_init_publisher(q);
  return r;
}

int MSGQPubSocket::sendMessage(Message* message) {
  return send(message->getData(), message->getSize());
}

int MSGQPubSocket::send(char* data, size_t size) {
  // The header only borrows `data`; nothing here frees it.
  msgq_msg_t msg = {size, data};
  return msgq_msg_send(&msg, q);
}

bool MSGQPubSocket::all_readers_updated() {
  return msgq_all_readers_updated(q);
}

MSGQPubSocket::~MSGQPubSocket() {
  free_queue(q);
}

void MSGQPoller::registerSocket(SubSocket* socket) {
  CHECK(num_polls + 1 < MAX_POLLERS);
  // The handle is copied now, so the socket must already be connected, and it must outlive its use
  // by the poller. Entry i of `polls` and of `sockets` describe the same socket.
  polls[num_polls].q = static_cast<msgq_queue_t*>(socket->getRawSocket());
  sockets.push_back(socket);
  num_polls++;
}

// Returns the ready sockets in order of registration, or an empty list when none is ready.
std::vector<SubSocket*> MSGQPoller::poll(int timeout) {
  std::vector<SubSocket*> ready;
  msgq_poll(polls, num_polls, timeout);
  for (size_t i = 0; i < num_polls; i++) {
    if (polls[i].revents) ready.push_back(sockets[i]);
  }
  return ready;
}
