#include "tessel/visionipc/visionipc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "common/check.h"
#include "common/swaglog.h"
#include "tessel/visionipc/ipc.h"

namespace {

// How long one client may take to send its request or take its reply before the listener
// gives up on it and serves the next.
constexpr int kClientTimeoutMs = 1000;

std::string socket_path(const std::string& name) {
  return "/tmp/visionipc_" + name;
}

}  // namespace

std::string get_endpoint_name(std::string name, VisionStreamType type) {
  if (messaging_use_zmq()) {
    CHECK(name == "lensd");
    return std::to_string(9000 + static_cast<int>(type));
  }
  return "visionipc_" + name + "_" + std::to_string(static_cast<int>(type));
}

VisionIpcServer::VisionIpcServer(std::string name, cl_device_id device_id, cl_context ctx)
    : device_id(device_id), ctx(ctx), name(std::move(name)) {
  msg_ctx.reset(Context::create());
  std::random_device rd("/dev/urandom");
  std::uniform_int_distribution<uint64_t> distribution(0, std::numeric_limits<uint64_t>::max());
  server_id = distribution(rd);
}

void VisionIpcServer::create_buffers(VisionStreamType type, size_t num_buffers, bool rgb, size_t width, size_t height) {
  CHECK(num_buffers < VISIONIPC_MAX_FDS);

  size_t size = 0;
  size_t stride = 0;
  if (rgb) {
    int aligned_w = 0, aligned_h = 0;
    visionbuf_compute_aligned_width_and_height(static_cast<int>(width), static_cast<int>(height), &aligned_w,
                                               &aligned_h);
    stride = static_cast<size_t>(aligned_w) * 3;
    size = stride * static_cast<size_t>(aligned_h);
  } else {
    size = width * height * 3 / 2;
  }

  for (size_t i = 0; i < num_buffers; i++) {
    auto buf = std::make_unique<VisionBuf>();
    buf->allocate(size);
    buf->idx = i;
    buf->type = type;
    if (device_id) buf->init_cl(device_id, ctx);
    if (rgb) {
      buf->init_rgb(width, height, stride);
    } else {
      buf->init_yuv(width, height);
    }
    buffers[type].push_back(std::move(buf));
  }

  cur_idx[type] = 0;
  sockets[type].reset(PubSocket::create(msg_ctx.get(), get_endpoint_name(name, type), false));
  CHECK(sockets[type] != nullptr);
}

void VisionIpcServer::start_listener() {
  listener_thread = std::thread(&VisionIpcServer::listener, this);
}

void VisionIpcServer::listener() {
  printf("Starting listener for: %s\n", name.c_str());
  fflush(stdout);

  int sock = ipc_bind(socket_path(name).c_str());
  CHECK(sock >= 0);

  while (!should_exit.load(std::memory_order_acquire)) {
    struct pollfd polls[1] = {{sock, POLLIN, 0}};
    int ret = poll(polls, 1, 100);
    if (ret < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      printf("poll failed, stopping listener\n");
      fflush(stdout);
      break;
    }
    if (should_exit.load(std::memory_order_acquire)) break;
    if (ret == 0) continue;

    int fd = accept(sock, nullptr, nullptr);
    if (fd < 0) {
      // Out of descriptors, or the connection went away: nothing to answer. Pause so that
      // a connection that cannot be taken yet does not spin the loop.
      LOGE("failed to accept vision IPC connection: %s", strerror(errno));
      usleep(100 * 1000);
      continue;
    }
    serve(fd);
  }

  printf("Stopping listener for: %s\n", name.c_str());
  fflush(stdout);
  close(sock);
}

void VisionIpcServer::serve(int fd) {
  uid_t peer_uid;
  if (!ipc_peer_trusted(fd, &peer_uid)) {
    LOGE("refused vision IPC client of %s: uid %d is neither this user nor root", name.c_str(),
         static_cast<int>(peer_uid));
    close(fd);
    return;
  }
  struct timeval timeout = {kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  VisionStreamType type = VISION_STREAM_MAX;
  int r = ipc_sendrecv_with_fds(false, fd, &type, sizeof(type), nullptr, 0, nullptr);
  if (r != sizeof(type)) {
    LOGE("failed to read vision IPC request for %s: %s", name.c_str(),
         r < 0 ? strerror(errno) : (std::to_string(r) + " bytes instead of 4").c_str());
    close(fd);
    return;
  }

  auto it = buffers.find(type);
  if (it == buffers.end()) {
    printf("got request for invalid buffer type: %d\n", static_cast<int>(type));
    fflush(stdout);
    close(fd);
    return;
  }

  const auto& stream = it->second;
  VisionBuf bufs[VISIONIPC_MAX_FDS];
  int fds[VISIONIPC_MAX_FDS];
  for (size_t i = 0; i < stream.size(); i++) {
    bufs[i] = *stream[i];
    bufs[i].buf_cl = nullptr;
    bufs[i].copy_q = nullptr;
    bufs[i].handle = 0;
    bufs[i].server_id = server_id;
    fds[i] = stream[i]->fd;
  }
  // A client that vanished meanwhile makes this fail (no signal); it has nothing to lose.
  ipc_sendrecv_with_fds(true, fd, bufs, sizeof(VisionBuf) * stream.size(), fds, static_cast<int>(stream.size()),
                        nullptr);
  close(fd);
}

VisionBuf* VisionIpcServer::get_buffer(VisionStreamType type) {
  CHECK(buffers.count(type));
  auto& stream = buffers[type];
  size_t taken = cur_idx.at(type)++;
  return stream[taken % stream.size()].get();
}

void VisionIpcServer::send(VisionBuf* buf, VisionIpcBufExtra* extra, bool sync) {
  if (sync && buf->sync(VISIONBUF_SYNC_FROM_DEVICE) != 0) {
    LOGE("Failed to sync buffer");
  }
  CHECK(buffers.count(buf->type));
  CHECK(buf->idx < buffers[buf->type].size());

  VisionIpcPacket packet = {};
  packet.server_id = server_id;
  packet.idx = buf->idx;
  packet.extra = *extra;
  sockets[buf->type]->send(reinterpret_cast<char*>(&packet), sizeof(packet));
}

VisionIpcServer::~VisionIpcServer() {
  should_exit.store(true, std::memory_order_release);
  if (listener_thread.joinable()) listener_thread.join();

  for (auto& stream : buffers) {
    for (auto& buf : stream.second) {
      if (buf->free() != 0) LOGE("Failed to free buffer");
    }
  }
  buffers.clear();
  sockets.clear();
  msg_ctx.reset();
}
