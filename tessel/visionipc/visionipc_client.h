#pragma once

// The consumer side of the vision IPC: subscribes to the frame packets of one stream of one
// server, maps the stream's buffers (handshake at "/tmp/visionipc_" + name), and turns each
// packet into a pointer to the already mapped buffer that holds the frame. One thread uses a
// client; several clients may live in one process.

#include <CL/cl.h>

#include <memory>
#include <string>

#include "tessel/messaging/messaging.h"
#include "tessel/visionipc/visionbuf.h"
#include "tessel/visionipc/visionipc.h"

class VisionIpcClient {
 public:
  // Subscribes at once. With conflate only the newest packet is kept, so recv yields the latest
  // frame. With an OpenCL device and context every mapped buffer is also an OpenCL buffer.
  VisionIpcClient(std::string name, VisionStreamType type, bool conflate, cl_device_id device_id = nullptr,
                  cl_context ctx = nullptr);
  VisionIpcClient(const VisionIpcClient&) = delete;
  VisionIpcClient& operator=(const VisionIpcClient&) = delete;
  // Releases the mapped buffers and the messaging objects.
  ~VisionIpcClient();

  // Releases the buffers of an earlier connection and maps the server's current ones. False
  // when no trusted server answered with buffers for the stream; blocking retries every 100 ms
  // until one does. An attempt never waits more than HANDSHAKE_TIMEOUT_MS for a server that
  // accepted and does not answer, and ends early (false) when a signal arrives, so that the
  // caller can look at its exit request. Why a server that is up could not be used (it does
  // not offer the stream, is of another user, answers nothing or garbage) is logged once per
  // cause, until the cause changes or a connection succeeds; no server at all is not logged.
  bool connect(bool blocking = true);
  static constexpr int HANDSHAKE_TIMEOUT_MS = 1000;
  // The buffer of the next frame (the newest with conflate), waiting up to timeout_ms, or null:
  // nothing arrived, or the packet came from another server instance than the mapped buffers
  // (then is_connected turns false and connect must be called again). Fills *extra when given.
  // The buffer stays valid until the next connect or the client's destruction; its pixels are
  // the server's ring and are overwritten once the server has come round to it again.
  VisionBuf* recv(VisionIpcBufExtra* extra = nullptr, const int timeout_ms = 100);
  bool is_connected() { return connected; }

 private:
  // One attempt at `path`: true with the buffers mapped; otherwise *cause says why, empty when
  // there is nothing to report (no server, or a signal arrived).
  bool attempt(const std::string& path, std::string* cause);
  // One handshake on a connected socket; true with the buffers mapped, else *cause. Closes
  // nothing.
  bool handshake(int sock_fd, std::string* cause);
  void free_buffers();

  std::string name;
  std::unique_ptr<Context> msg_ctx;
  std::unique_ptr<SubSocket> sock;
  std::unique_ptr<Poller> poller;
  VisionStreamType type;
  cl_device_id device_id;
  cl_context ctx;
  bool connected = false;
  std::string last_failure;  // the cause last logged by connect

 public:
  // Read-only for callers: the mapped buffers, indexed by the server's buffer index.
  int num_buffers = 0;
  VisionBuf buffers[VISIONIPC_MAX_FDS];
};
