#pragma once

// The bus: publish/subscribe by service name over one of two interchangeable backends.
//
// Callers never name a backend. The static `create` factories read the environment at each
// call: when `ZMQ` is present (any value, the empty one included) they build the ZeroMQ
// classes, otherwise the shared-memory ones. The environment must not change during a
// process's life; a socket of one backend does not work with a context or poller of the
// other.
//
// Ownership: everything a factory returns is heap-allocated and owned by the caller, who
// deletes it through the virtual destructor. Sockets do not own their context: the context
// must outlive them. A poller does not own its sockets: they must outlive its use. A
// `Message*` returned by `receive` belongs to the caller.
//
// Calling order: create a context; create sockets with it; optionally register subscribers
// with a poller; `poll`, then a non-blocking `receive` on each socket it returned (or a
// blocking `receive` on one socket with a timeout); delete sockets and poller before the
// context. None of these objects is thread-safe: one thread uses an object at a time.
//
// The event builder and the publish/subscribe masters over these interfaces are in
// socketmaster.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A poller holds at most MAX_POLLERS - 1 sockets.
constexpr size_t MAX_POLLERS = 128;

// True exactly when the environment variable ZMQ is present.
bool messaging_use_zmq();

class Context {
 public:
  // The backend's own handle: the ZeroMQ context, or null for shared memory.
  virtual void* getRawContext() = 0;
  static Context* create();
  virtual ~Context() {}
};

// One received or to-be-sent message; owns its bytes.
class Message {
 public:
  virtual void init(size_t size) = 0;                    // allocate `size` uninitialised bytes
  virtual void init(const char* data, size_t size) = 0;  // allocate and copy
  virtual void close() = 0;                              // release the bytes; size becomes 0
  virtual size_t getSize() = 0;
  virtual char* getData() = 0;
  virtual ~Message() {}
};

// Subscriber of one service.
class SubSocket {
 public:
  // endpoint: the service name; with check_endpoint it should be a row of the service table,
  //   without it it is used as it stands (shared memory: the queue name; ZeroMQ: the port text).
  // address: the publisher's host; the shared-memory backend accepts only "127.0.0.1".
  // conflate: keep only the newest message.
  // Returns 0 on success, non-zero on failure.
  virtual int connect(Context* context, std::string endpoint, std::string address = "127.0.0.1", bool conflate = false,
                      bool check_endpoint = true) = 0;
  // Milliseconds a blocking receive waits; -1 (the initial value) waits without limit.
  virtual void setTimeout(int timeout) = 0;
  // The next message, owned by the caller, or null when none was obtained: nothing in
  // non-blocking mode, the timeout expired, or (shared memory) SIGINT/SIGTERM arrived during a
  // blocking receive, in which case errno is EINTR.
  virtual Message* receive(bool non_blocking = false) = 0;
  // The backend's own socket handle (ZeroMQ socket, or msgq_queue_t*), for a poller of the
  // same backend.
  virtual void* getRawSocket() = 0;

  static SubSocket* create();
  // Created and connected; null (and nothing left behind) when connect fails.
  static SubSocket* create(Context* context, std::string endpoint, std::string address = "127.0.0.1",
                           bool conflate = false, bool check_endpoint = true);
  virtual ~SubSocket() {}
};

// Publisher of one service.
class PubSocket {
 public:
  virtual int connect(Context* context, std::string endpoint, bool check_endpoint = true) = 0;
  // Sends the message's bytes; the message stays the caller's. Result as for `send`.
  virtual int sendMessage(Message* message) = 0;
  // Bytes sent, or -1 with errno. Shared memory: EADDRINUSE while another live publisher holds
  // the queue (this one resumes by itself once that one is gone), EIO while a damaged queue file
  // cannot be restored; each such event is reported once on the queue's notice stream.
  virtual int send(char* data, size_t size) = 0;
  // Whether every subscriber has read everything published so far. Shared memory only:
  // asking the ZeroMQ backend is a programming error.
  virtual bool all_readers_updated() = 0;

  static PubSocket* create();
  // Created and connected; null (and nothing left behind) when connect fails.
  static PubSocket* create(Context* context, std::string endpoint, bool check_endpoint = true);
  virtual ~PubSocket() {}
};

// Readiness wait over several subscribers of one backend.
class Poller {
 public:
  // Keeps the pointer, does not own the socket. A 128th socket is a programming error.
  virtual void registerSocket(SubSocket* socket) = 0;
  // Waits up to `timeout` ms (-1: without limit, 0: no wait) and returns the registered
  // sockets that have a message ready, in registration order.
  virtual std::vector<SubSocket*> poll(int timeout) = 0;

  static Poller* create();
  static Poller* create(std::vector<SubSocket*> sockets);
  virtual ~Poller() {}
};

// Entry points with plain C linkage, for callers in other languages.
extern "C" {
Context* messaging_context_create();
// Address "127.0.0.1", no conflation, endpoint checked; null on failure.
SubSocket* messaging_subsocket_create(Context* context, const char* endpoint);
// Endpoint checked; null on failure.
PubSocket* messaging_pubsocket_create(Context* context, const char* endpoint);
// Over the first `size` sockets of the array, in array order.
Poller* messaging_poller_create(SubSocket** sockets, int size);
}
