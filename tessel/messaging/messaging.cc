/*
 * Picks the messaging backend at run time and hands out contexts, sockets and pollers through
 * their common interfaces. The environment is consulted again on each creation, so the choice must
 * stay the same while cooperating objects are made: each backend treats raw handles as its own
 * kind. The C functions at the end forward to the same factories.
 */
#include "tessel/messaging/messaging.h"

#include <cstdlib>

#include "tessel/messaging/impl_msgq.h"
#include "tessel/messaging/impl_zmq.h"

bool messaging_use_zmq() {
  // Only presence counts, so ZMQ=0 selects ZeroMQ too.
  return std::getenv("ZMQ") != nullptr;
}

Context* Context::create() {
  if (messaging_use_zmq()) return new ZMQContext();
  return new MSGQContext();
}

SubSocket* SubSocket::create() {
  if (messaging_use_zmq()) return new ZMQSubSocket();
  return new MSGQSubSocket();
}

SubSocket* SubSocket::create(Context* context, std::string endpoint, std::string address, bool conflate,
                             bool check_endpoint) {
  SubSocket* s = SubSocket::create();
  // A socket that fails to connect is deleted here; on success the caller owns it.
  if (s->connect(context, endpoint, address, conflate, check_endpoint) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

PubSocket* PubSocket::create() {
  if (messaging_use_zmq()) return new ZMQPubSocket();
  return new MSGQPubSocket();
}

PubSocket* PubSocket::create(Context* context, std::string endpoint, bool check_endpoint) {
  PubSocket* s = PubSocket::create();
  if (s->connect(context, endpoint, check_endpoint) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

Poller* Poller::create() {
  if (messaging_use_zmq()) return new ZMQPoller();
  return new MSGQPoller();
}

Poller* Poller::create(std::vector<SubSocket*> sockets) {
  Poller* p = Poller::create();
  // The poller keeps plain pointers and does not own the sockets.
  for (SubSocket* s : sockets) p->registerSocket(s);
  return p;
}

extern "C" {

Context* messaging_context_create() {
  return Context::create();
}

SubSocket* messaging_subsocket_create(Context* context, const char* endpoint) {
  return SubSocket::create(context, std::string(endpoint), "127.0.0.1", false, true);
}

PubSocket* messaging_pubsocket_create(Context* context, const char* endpoint) {
  return PubSocket::create(context, std::string(endpoint), true);
}

Poller* messaging_poller_create(SubSocket** sockets, int size) {
  std::vector<SubSocket*> v;
  // A size of zero or less yields a poller with no sockets.
  for (int i = 0; i < size; i++) v.push_back(sockets[i]);
  return Poller::create(v);
}
}
