#pragma once

// The ZeroMQ backend of the messaging interfaces, chosen when ZMQ is in the environment:
// PUB/SUB over TCP, one fixed port per service (the service table's), publishers bound on
// all interfaces, subscribers connected to the publisher's address. A new subscriber misses
// what is published before its subscription has reached the publisher (ZeroMQ drops messages
// for which it knows no subscriber); doc/msgq.md says how long that takes and what to do.

#include <zmq.h>

#include <string>
#include <vector>

#include "tessel/messaging/messaging.h"

class ZMQContext : public Context {
 public:
  ZMQContext();
  void* getRawContext() override { return context; }
  // Waits until every socket of the context is closed.
  ~ZMQContext() override;

 private:
  void* context = nullptr;
};

class ZMQMessage : public Message {
 public:
  void init(size_t size) override;
  void init(const char* data, size_t size) override;
  void close() override;
  size_t getSize() override { return size; }
  char* getData() override { return data; }
  ~ZMQMessage() override;

 private:
  char* data = nullptr;
  size_t size = 0;
};

class ZMQSubSocket : public SubSocket {
 public:
  // Connects to "tcp://<address>:<port>", the port being the service table's when
  // check_endpoint is set (a missing row is a programming error) and the endpoint text
  // itself otherwise.
  int connect(Context* context, std::string endpoint, std::string address, bool conflate = false,
              bool check_endpoint = true) override;
  void setTimeout(int timeout) override;
  Message* receive(bool non_blocking = false) override;
  void* getRawSocket() override { return sock; }
  const std::string& endpoint() const { return full_endpoint; }
  ~ZMQSubSocket() override;

 private:
  void* sock = nullptr;
  bool conflate = false;
  std::string full_endpoint;
};

class ZMQPubSocket : public PubSocket {
 public:
  // Binds "tcp://*:<port>" (port as for the subscriber), or "tcp://127.0.0.1:<port>" when
  // ZMQ_BIND_LOOPBACK is set. Fails when the port is taken.
  int connect(Context* context, std::string endpoint, bool check_endpoint = true) override;
  // Queues without waiting; a message that cannot be queued at once is dropped (-1).
  int sendMessage(Message* message) override;
  int send(char* data, size_t size) override;
  // Not available on this transport: a programming error.
  bool all_readers_updated() override;
  const std::string& endpoint() const { return full_endpoint; }
  ~ZMQPubSocket() override;

 private:
  void* sock = nullptr;
  std::string full_endpoint;
};

class ZMQPoller : public Poller {
 public:
  void registerSocket(SubSocket* socket) override;
  std::vector<SubSocket*> poll(int timeout) override;
  ~ZMQPoller() override = default;

 private:
  std::vector<SubSocket*> sockets;
  zmq_pollitem_t polls[MAX_POLLERS] = {};
  size_t num_polls = 0;
};
