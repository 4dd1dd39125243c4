#pragma once

// Publishing and reading events by service name: the event builder, PubMaster and SubMaster,
// over the messaging interfaces of messaging.h and the process's one messaging context.
// Every message on the bus is a Cap'n Proto message whose root is the `Event` envelope.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"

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
  // The socket's result: payload size, or -1 with errno (shared memory: EADDRINUSE while
  // another live publisher holds the queue, EIO while a damaged queue cannot be restored; the
  // queue reports each such event once). A name not given to the constructor throws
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
