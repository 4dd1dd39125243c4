#pragma once

// The producer side of the vision IPC. A camera process creates one server under its name,
// a ring of shared frame buffers per stream it offers, and a listener thread that hands the
// buffers' records and descriptors to every client connecting at "/tmp/visionipc_" + name;
// then it announces each frame with a 40-byte packet on the stream's messaging endpoint.
// Pixels never travel. Wire formats: doc/visionipc.md.
//
// Threads: the owner's thread calls create_buffers (every stream, all before
// start_listener), then get_buffer (any producer thread) and send, and the destructor; the
// listener thread only reads what create_buffers built. The listener answers many clients
// at once: a client that connects and says nothing (or never reads its reply) holds only its
// own connection, for at most CLIENT_TIMEOUT_MS, and never delays another client. Buffers are never re-allocated while
// the server lives, so every client receives the same records.

#include <CL/cl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/messaging/messaging.h"
#include "tessel/visionipc/visionbuf.h"
#include "tessel/visionipc/visionipc.h"

// The messaging endpoint of a stream: "visionipc_<name>_<type>" on shared memory; on ZeroMQ
// the port text of 9000 + type, where only the name "lensd" is allowed (others abort).
std::string get_endpoint_name(std::string name, VisionStreamType type);

// The handshake socket of server `name`: "/tmp/visionipc_<name>".
std::string visionipc_socket_path(const std::string& name);

class VisionIpcServer {
 public:
  // With an OpenCL device and context every buffer is also wrapped as an OpenCL buffer.
  // Nothing is allocated or bound yet.
  VisionIpcServer(std::string name, cl_device_id device_id = nullptr, cl_context ctx = nullptr);
  VisionIpcServer(const VisionIpcServer&) = delete;
  VisionIpcServer& operator=(const VisionIpcServer&) = delete;
  // Stops the listener (within 100 ms) and releases every buffer and publisher.
  ~VisionIpcServer();

  // The stream's ring of num_buffers (below VISIONIPC_MAX_FDS) buffers and its publisher.
  // Once per stream, before start_listener. With 0 buffers the stream is not offered.
  void create_buffers(VisionStreamType type, size_t num_buffers, bool rgb, size_t width, size_t height);
  // Binds the handshake socket and starts the listener thread; once.
  void start_listener();
  // The next buffer of the stream's ring (0, 1, ..., n - 1, 0, ...). The server does not know
  // whether a client still reads a buffer that comes round again.
  VisionBuf* get_buffer(VisionStreamType type);
  // Announces the frame in buf (a buffer of this server); sync first cleans the CPU caches.
  void send(VisionBuf* buf, VisionIpcBufExtra* extra, bool sync = true);

 private:
  // Serves the bound handshake socket sock until the server is destroyed; closes it.
  void listener(int sock);
  // Answers the request waiting on an accepted connection; closes it.
  void serve(int fd);
  // Whether the peer of an accepted connection may have the buffers; a refused user is logged
  // once.
  bool peer_allowed(int fd);

 public:
  static constexpr int CLIENT_TIMEOUT_MS = 1000;
  // Connections waiting for their request at once; a new one beyond that closes the oldest.
  static constexpr size_t MAX_PENDING_CLIENTS = 64;

 private:
  cl_device_id device_id = nullptr;
  cl_context ctx = nullptr;
  uint64_t server_id;
  std::atomic<bool> should_exit{false};
  std::string name;
  std::thread listener_thread;
  std::map<VisionStreamType, std::atomic<size_t>> cur_idx;
  std::map<VisionStreamType, std::vector<std::unique_ptr<VisionBuf>>> buffers;
  std::unique_ptr<Context> msg_ctx;
  std::map<VisionStreamType, std::unique_ptr<PubSocket>> sockets;
  std::map<VisionStreamType, int> send_errno;  // errno of a stream's failing sends, 0 while they succeed
  std::vector<uid_t> refused_uids;             // listener thread only
};
