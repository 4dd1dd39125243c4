#include "tessel/messaging/impl_zmq.h"

#include <cstdlib>
#include <cstring>

#include "common/check.h"
#include "tessel/services.h"

namespace {

// Port of a service that must be in the table.
int table_port(const std::string& endpoint) {
  int port = get_port(endpoint);
  CHECK(port >= 0);
  return port;
}

std::string port_text(const std::string& endpoint, bool check_endpoint) {
  return check_endpoint ? std::to_string(table_port(endpoint)) : endpoint;
}

}  // namespace

ZMQContext::ZMQContext() {
  context = zmq_ctx_new();
}

ZMQContext::~ZMQContext() {
  zmq_ctx_term(context);
}

void ZMQMessage::init(size_t sz) {
  close();
  data = new char[sz];
  size = sz;
}

void ZMQMessage::init(const char* d, size_t sz) {
  init(sz);
  memcpy(data, d, sz);
}

// The bytes are released whatever the size: init(0) allocates an array of length 0 too.
void ZMQMessage::close() {
  delete[] data;
  data = nullptr;
  size = 0;
}

ZMQMessage::~ZMQMessage() {
  close();
}

int ZMQSubSocket::connect(Context* context, std::string endpoint, std::string address, bool conflate,
                          bool check_endpoint) {
  sock = zmq_socket(context->getRawContext(), ZMQ_SUB);
  if (sock == nullptr) return -1;

  zmq_setsockopt(sock, ZMQ_SUBSCRIBE, "", 0);
  // Conflation is done here, by draining the queue on every receive, and not by the socket's own
  // conflating pipe: that pipe can miss the wakeup of a message written while the reader finds it
  // empty, and the newest message then waits, unseen, for the one after it.
  this->conflate = conflate;
  int reconnect_ivl = 500;
  zmq_setsockopt(sock, ZMQ_RECONNECT_IVL_MAX, &reconnect_ivl, sizeof(reconnect_ivl));

  full_endpoint = "tcp://" + address + ":" + port_text(endpoint, check_endpoint);
  return zmq_connect(sock, full_endpoint.c_str());
}

void ZMQSubSocket::setTimeout(int timeout) {
  zmq_setsockopt(sock, ZMQ_RCVTIMEO, &timeout, sizeof(int));
}

Message* ZMQSubSocket::receive(bool non_blocking) {
  zmq_msg_t msg;
  CHECK(zmq_msg_init(&msg) == 0);
  if (zmq_msg_recv(&msg, sock, non_blocking ? ZMQ_DONTWAIT : 0) < 0) {
    zmq_msg_close(&msg);
    return nullptr;
  }
  // A conflating reader wants only the newest: what queued up behind the first is taken too,
  // each replacing the one before. At most a receive queue's worth (its default high-water mark),
  // so that a publisher sending faster than this drains cannot keep the receive from returning.
  if (conflate) {
    constexpr int kMaxDrained = 1000;
    zmq_msg_t newer;
    CHECK(zmq_msg_init(&newer) == 0);
    for (int i = 0; i < kMaxDrained && zmq_msg_recv(&newer, sock, ZMQ_DONTWAIT) >= 0; ++i) zmq_msg_move(&msg, &newer);
    zmq_msg_close(&newer);
  }
  Message* r = new ZMQMessage;
  r->init(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
  zmq_msg_close(&msg);
  return r;
}

ZMQSubSocket::~ZMQSubSocket() {
  if (sock) zmq_close(sock);
}

int ZMQPubSocket::connect(Context* context, std::string endpoint, bool check_endpoint) {
  sock = zmq_socket(context->getRawContext(), ZMQ_PUB);
  if (sock == nullptr) return -1;
  // Every interface by default (other devices of the vehicle may subscribe); only the loopback
  // when the environment asks for it.
  const char* host = std::getenv("ZMQ_BIND_LOOPBACK") != nullptr ? "127.0.0.1" : "*";
  full_endpoint = "tcp://" + std::string(host) + ":" + port_text(endpoint, check_endpoint);
  return zmq_bind(sock, full_endpoint.c_str());
}

int ZMQPubSocket::sendMessage(Message* message) {
  return send(message->getData(), message->getSize());
}

int ZMQPubSocket::send(char* data, size_t size) {
  return zmq_send(sock, data, size, ZMQ_DONTWAIT);
}

bool ZMQPubSocket::all_readers_updated() {
  CHECK(false);
  return false;
}

ZMQPubSocket::~ZMQPubSocket() {
  if (sock) zmq_close(sock);
}

void ZMQPoller::registerSocket(SubSocket* socket) {
  CHECK(num_polls + 1 < MAX_POLLERS);
  polls[num_polls].socket = socket->getRawSocket();
  polls[num_polls].events = ZMQ_POLLIN;
  sockets.push_back(socket);
  num_polls++;
}

std::vector<SubSocket*> ZMQPoller::poll(int timeout) {
  std::vector<SubSocket*> ready;
  if (zmq_poll(polls, static_cast<int>(num_polls), timeout) < 0) return ready;
  for (size_t i = 0; i < num_polls; i++) {
    if (polls[i].revents) ready.push_back(sockets[i]);
  }
  return ready;
}
