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

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/gen/cpp/log.capnp.h"

// A poller holds at most MAX_POLLERS - 1 sockets.
#define MAX_POLLERS 128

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
  // Bytes sent, or -1 (shared memory: errno EADDRINUSE once another publisher took over).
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

// ---- Publish/subscribe masters and the event builder ----

// The one messaging context of the process, created on first use (thread-safe) and deleted
// at process exit. Every master must be destroyed before then.
class MessageContext {
 public:
  MessageContext() = default;
  MessageContext(const MessageContext&) = delete;
  MessageContext& operator=(const MessageContext&) = delete;
  ~MessageContext();
  Context* context();

 private:
  Context* ctx_ = nullptr;
  std::once_flag init_flag;
};
extern MessageContext message_context;

// Builds one `Event`: a heap message builder with a 1024-word first segment.
class MessageBuilder : public capnp::MallocMessageBuilder {
 public:
  MessageBuilder() : capnp::MallocMessageBuilder(1024) {}
  // Makes a new Event the root, with logMonoTime = boot clock now (ns) and `valid`. The caller
  // then sets exactly one union member.
  tessel::Event::Builder initEvent(bool valid = true);
  // Flat-array serialisation (segment table + segments). The bytes stay valid until the next
  // toBytes or the builder's destruction.
  kj::ArrayPtr<capnp::byte> toBytes();

 private:
  kj::Array<capnp::word> heapArray_;
};

// A growing word-aligned copy of a message, for reading it in place.
class AlignedBuffer {
 public:
  // Copies `size` bytes and returns size / 8 + 1 words. The storage only grows (at least
  // 512 words) and is reused: the result is valid until the next align.
  kj::ArrayPtr<const capnp::word> align(const char* data, size_t size);
  kj::ArrayPtr<const capnp::word> align(Message* m) { return align(m->getData(), m->getSize()); }

 private:
  kj::Array<capnp::word> aligned_buf;
  size_t words_size = 0;
};

// Publishes events by service name. Each name must be a row of the service table; the
// sockets live exactly as long as the master.
class PubMaster {
 public:
  explicit PubMaster(const std::vector<const char*>& service_list);
  PubMaster(const PubMaster&) = delete;
  PubMaster& operator=(const PubMaster&) = delete;
  // The socket's result (payload size, or -1). A name not given to the constructor throws
  // std::out_of_range.
  int send(const char* name, capnp::byte* data, size_t size);
  int send(const char* name, MessageBuilder& msg);
  ~PubMaster();

 private:
  std::map<std::string, PubSocket*> sockets_;
};

struct SubMessage;

// Reads the newest event of each subscribed service and tracks whether it is fresh
// (`alive`: younger than ten nominal periods, or ever received when SIMULATION=1), whether
// its publisher marked it `valid`, and when it arrived. Queries for a name that is not
// subscribed throw std::out_of_range. The Event reader of a service stays valid until that
// service's next message arrives.
class SubMaster {
 public:
  // address: the publishers' host, or null for "127.0.0.1". Names in `ignore_alive` count as
  // alive in the all-services queries.
  SubMaster(const std::vector<const char*>& service_list, const char* address = nullptr,
            const std::vector<const char*>& ignore_alive = {});
  SubMaster(const SubMaster&) = delete;
  SubMaster& operator=(const SubMaster&) = delete;
  // Waits up to `timeout` ms for messages and takes the newest of every ready service.
  void update(int timeout = 1000);
  // The bookkeeping half of update, given the receive time (boot ns) and what arrived.
  void update_msgs(uint64_t current_time, const std::vector<std::pair<std::string, tessel::Event::Reader>>& messages);
  // Receives and discards everything pending.
  void drain();

  bool allAlive(const std::vector<const char*>& service_list = {});
  bool allValid(const std::vector<const char*>& service_list = {});
  bool allAliveAndValid(const std::vector<const char*>& service_list = {});

  bool updated(const char* name) const;
  bool alive(const char* name) const;
  bool valid(const char* name) const;
  uint64_t rcv_frame(const char* name) const;
  uint64_t rcv_time(const char* name) const;
  tessel::Event::Reader& operator[](const char* name);

  // Count of update calls; never 0 again after the first.
  uint64_t frame = 0;

  ~SubMaster();

 private:
  bool all_(const std::vector<const char*>& service_list, bool valid, bool alive);
  Poller* poller_ = nullptr;
  std::map<SubSocket*, SubMessage*> messages_;
  std::map<std::string, SubMessage*> services_;
};
