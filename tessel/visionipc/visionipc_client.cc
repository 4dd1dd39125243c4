#include "tessel/visionipc/visionipc_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/check.h"
#include "common/swaglog.h"
#include "tessel/visionipc/ipc.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

// Whether record i of a reply for stream type describes a buffer that can be mapped and read
// as it claims; otherwise why not.
bool record_valid(const VisionBuf& b, size_t i, VisionStreamType type, std::string* why) {
  // The flag byte as it came: a bool must not be read before it is known to be 0 or 1.
  uint8_t rgb_byte;
  memcpy(&rgb_byte, reinterpret_cast<const char*>(&b) + offsetof(VisionBuf, rgb), 1);
  if (rgb_byte > 1) {
    *why = "rgb flag " + std::to_string(rgb_byte);
    return false;
  }
  size_t picture = 0;
  bool overflow;
  if (b.rgb) {
    size_t row = 0;
    overflow = __builtin_mul_overflow(b.width, size_t{3}, &row) || row > b.stride ||
               __builtin_mul_overflow(b.stride, b.height, &picture);
  } else {
    overflow =
        __builtin_mul_overflow(b.width, b.height, &picture) || __builtin_mul_overflow(picture, size_t{3}, &picture);
    picture /= 2;
  }
  if (b.idx != i) {
    *why = "index " + std::to_string(b.idx);
  } else if (b.type != type) {
    *why = "stream " + std::to_string(static_cast<int>(b.type));
  } else if (b.mmap_len < b.len || b.mmap_len - b.len != 8) {
    *why = "mapped length " + std::to_string(b.mmap_len) + " for " + std::to_string(b.len) + " bytes";
  } else if (overflow || picture > b.len) {
    *why = std::to_string(b.width) + "x" + std::to_string(b.height) + (b.rgb ? " RGB" : " YUV") + " in " +
           std::to_string(b.len) + " bytes";
  } else {
    return true;
  }
  return false;
}

}  // namespace

VisionIpcClient::VisionIpcClient(std::string name, VisionStreamType type, bool conflate, cl_device_id device_id,
                                 cl_context ctx)
    : name(std::move(name)), type(type), device_id(device_id), ctx(ctx) {
  msg_ctx.reset(Context::create());
  sock.reset(SubSocket::create(msg_ctx.get(), get_endpoint_name(this->name, type), "127.0.0.1", conflate, false));
  CHECK(sock != nullptr);
  poller.reset(Poller::create());
  poller->registerSocket(sock.get());
}

void VisionIpcClient::free_buffers() {
  for (int i = 0; i < num_buffers; i++) {
    if (buffers[i].free() != 0) LOGE("Failed to free buffer %zu", static_cast<size_t>(i));
  }
  num_buffers = 0;
}

bool VisionIpcClient::connect(bool blocking) {
  connected = false;
  free_buffers();

  const std::string path = visionipc_socket_path(name);
  while (true) {
    std::string cause;
    if (attempt(path, &cause)) {
      connected = true;
      last_failure.clear();
      return true;
    }
    // A server that keeps refusing for the same reason is reported once, not on every retry.
    if (!cause.empty() && cause != last_failure) {
      LOGE("%s", cause.c_str());
      last_failure = cause;
    }
    if (!blocking) return false;
    printf("VisionIpcClient connecting\n");
    fflush(stdout);
    usleep(100 * 1000);
  }
}

bool VisionIpcClient::attempt(const std::string& path, std::string* cause) {
  // Non-blocking: a server whose backlog is full must not hold the caller in connect either.
  const int sock_fd = ipc_connect(path.c_str(), true);
  if (sock_fd < 0) {
    if (errno == EAGAIN) *cause = "failed to connect to vision IPC server at " + path + ": it accepts no connection";
    return false;
  }
  uid_t peer_uid;
  bool ok = false;
  if (!ipc_peer_trusted(sock_fd, &peer_uid)) {
    *cause = "refused vision IPC server at " + path + ": uid " + std::to_string(static_cast<int>(peer_uid)) +
             " is neither this user nor root";
  } else {
    ok = handshake(sock_fd, cause);
  }
  close(sock_fd);
  return ok;
}

namespace {

// Waits until fd has something to read: false with errno ETIMEDOUT after timeout_ms, or EINTR
// when a signal arrived.
bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r == 0) errno = ETIMEDOUT;
  return r > 0;
}

}  // namespace

bool VisionIpcClient::handshake(int sock_fd, std::string* cause) {
  const std::string server = "vision IPC server " + name;
  int r = ipc_sendrecv_with_fds(true, sock_fd, &type, sizeof(type), nullptr, 0, nullptr);
  if (r != sizeof(type)) {
    *cause = "failed to send request to " + server + ": " + strerror(errno);
    return false;
  }
  if (!wait_readable(sock_fd, HANDSHAKE_TIMEOUT_MS)) {
    // A signal: the caller decides whether to go on; nothing to report.
    if (errno != EINTR) {
      *cause =
          "failed to get buffers from " + server + ": no reply within " + std::to_string(HANDSHAKE_TIMEOUT_MS) + " ms";
    }
    return false;
  }

  auto bufs = std::make_unique<VisionBuf[]>(VISIONIPC_MAX_FDS);
  int fds[VISIONIPC_MAX_FDS];
  int received = 0;
  r = ipc_sendrecv_with_fds(false, sock_fd, bufs.get(), sizeof(VisionBuf) * VISIONIPC_MAX_FDS, fds, VISIONIPC_MAX_FDS,
                            &received);
  // An empty reply is a server that does not offer the stream (or refused this client).
  bool ok = r > 0 && static_cast<size_t>(r) == sizeof(VisionBuf) * static_cast<size_t>(received);
  if (!ok) {
    if (r > 0) {
      *cause = "failed to read reply of " + server + ": " + std::to_string(r) + " bytes for " +
               std::to_string(received) + " buffers";
    } else if (r == 0) {
      *cause = "failed to get buffers from " + server + ": no reply for stream " +
               std::to_string(static_cast<int>(type)) + " (not offered, or this client refused)";
    } else {
      *cause = "failed to read reply of " + server + ": " + strerror(errno);
    }
  }

  int mapped = 0;
  for (; ok && mapped < received; mapped++) {
    VisionBuf& buf = buffers[mapped];
    buf = bufs[mapped];
    // Only the geometry and identity come from the server; everything process-local is ours.
    buf.fd = fds[mapped];
    buf.addr = nullptr;
    buf.frame_id = nullptr;
    buf.y = buf.u = buf.v = nullptr;
    buf.buf_cl = nullptr;
    buf.copy_q = nullptr;
    buf.handle = 0;
    std::string why;
    if (!record_valid(buf, static_cast<size_t>(mapped), type, &why)) {
      *cause = "failed to map buffer " + std::to_string(mapped) + " of " + server + ": record claims " + why;
      ok = false;
    } else if (!buf.try_import()) {
      *cause = "failed to map buffer " + std::to_string(mapped) + " of " + server + ": " + strerror(errno);
      ok = false;
    }
    if (!ok) break;
    if (buf.rgb) {
      buf.init_rgb(buf.width, buf.height, buf.stride);
    } else {
      buf.init_yuv(buf.width, buf.height);
    }
    if (device_id) buf.init_cl(device_id, ctx);
  }

  if (!ok) {
    // Nothing of a failed reply stays open: the mapped buffers and every descriptor not yet
    // owned by one.
    for (int i = mapped; i < received && r > 0; i++) close(fds[i]);
    num_buffers = mapped;
    free_buffers();
    return false;
  }
  num_buffers = received;
  return true;
}

VisionBuf* VisionIpcClient::recv(VisionIpcBufExtra* extra, const int timeout_ms) {
  auto ready = poller->poll(timeout_ms);
  if (ready.empty()) return nullptr;

  std::unique_ptr<Message> r(sock->receive(true));
  if (!r) return nullptr;

  // Anyone may publish on the endpoint: a packet of the wrong size is dropped, not trusted.
  if (r->getSize() != sizeof(VisionIpcPacket)) {
    LOGE("dropped vision IPC packet from %s: %zu bytes instead of %zu", name.c_str(), r->getSize(),
         sizeof(VisionIpcPacket));
    return nullptr;
  }
  VisionIpcPacket packet;
  memcpy(&packet, r->getData(), sizeof(packet));

  // A buffer index beyond what was mapped, or another server identity: the server was
  // restarted (or is not the one mapped). The owner has to connect again.
  if (packet.idx >= static_cast<uint64_t>(num_buffers) || buffers[packet.idx].server_id != packet.server_id) {
    connected = false;
    return nullptr;
  }

  VisionBuf* buf = &buffers[packet.idx];
  if (extra) *extra = packet.extra;
  if (buf->sync(VISIONBUF_SYNC_TO_DEVICE) != 0) LOGE("Failed to sync buffer");
  return buf;
}

VisionIpcClient::~VisionIpcClient() {
  free_buffers();
  sock.reset();
  poller.reset();
  msg_ctx.reset();
}
