#pragma once

// The shared-memory backend of the messaging interfaces (the default): each socket owns one
// queue handle for its endpoint; a poller waits on several queues at once.

#include <string>
#include <vector>

#include "tessel/messaging/messaging.h"
#include "tessel/messaging/msgq.h"

// Data-area size of an endpoint's queue: 100 MiB for the camera-state services, 10 MiB for
// every other endpoint. Publisher and subscribers agree because they apply the same rule.
size_t msgq_queue_size(const std::string& endpoint);
// The largest message an endpoint's queue takes: a frame (8-byte size tag and the payload,
// padded to 8 bytes) must fit three times into the data area. Sending more is a programming
// error of the sender; callers that take sizes from outside check against this first.
size_t msgq_max_message_size(const std::string& endpoint);

class MSGQContext : public Context {
 public:
  MSGQContext() = default;
  void* getRawContext() override { return context; }
  ~MSGQContext() override = default;

 private:
  void* context = nullptr;
};

class MSGQMessage : public Message {
 public:
  void init(size_t size) override;
  void init(const char* data, size_t size) override;
  // Adopts `data`, an array allocated with new[] (the receive path hands over the queue's
  // bytes), and returns this message.
  MSGQMessage* takeOwnership(char* data, size_t size);
  void close() override;
  size_t getSize() override { return size; }
  char* getData() override { return data; }
  ~MSGQMessage() override;

 private:
  char* data = nullptr;
  size_t size = 0;
};

class MSGQSubSocket : public SubSocket {
 public:
  int connect(Context* context, std::string endpoint, std::string address, bool conflate = false,
              bool check_endpoint = true) override;
  void setTimeout(int timeout) override;
  // A blocking receive takes over SIGINT and SIGTERM while it waits (and restores the
  // previous handlers before returning): either signal ends it with null and errno EINTR.
  // Blocking receives are therefore meant for single-threaded use.
  Message* receive(bool non_blocking = false) override;
  void* getRawSocket() override { return q; }
  ~MSGQSubSocket() override;

 private:
  msgq_queue_t* q = nullptr;
  int timeout = -1;
};

class MSGQPubSocket : public PubSocket {
 public:
  int connect(Context* context, std::string endpoint, bool check_endpoint = true) override;
  int sendMessage(Message* message) override;
  int send(char* data, size_t size) override;
  bool all_readers_updated() override;
  ~MSGQPubSocket() override;

 private:
  msgq_queue_t* q = nullptr;
};

class MSGQPoller : public Poller {
 public:
  void registerSocket(SubSocket* socket) override;
  std::vector<SubSocket*> poll(int timeout) override;
  ~MSGQPoller() override = default;

 private:
  std::vector<SubSocket*> sockets;
  msgq_pollitem_t polls[MAX_POLLERS] = {};
  size_t num_polls = 0;
};
