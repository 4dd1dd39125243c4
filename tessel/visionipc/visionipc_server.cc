#include "tessel/visionipc/visionipc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "common/check.h"
#include "common/swaglog.h"
#include "tessel/visionipc/ipc.h"

namespace {

uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// An accepted connection whose request has not come yet.
struct PendingClient {
  int fd;
  uint64_t deadline_ms;
};

}  // namespace

std::string visionipc_socket_path(const std::string& name) {
  return "/tmp/visionipc_" + name;
}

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
  printf("Starting listener for: %s\n", name.c_str());
  fflush(stdout);
  // Bound here rather than in the thread, so that a client may connect as soon as this returns.
  int sock = ipc_bind(visionipc_socket_path(name).c_str());
  CHECK(sock >= 0);
  listener_thread = std::thread(&VisionIpcServer::listener, this, sock);
}

void VisionIpcServer::listener(int sock) {
  // Every accepted connection waits here for its request, each with a deadline of its own, so
  // that one poll watches the listening socket and all of them: a client is answered as soon
  // as its request arrives, whatever the others do.
  std::vector<PendingClient> pending;
  std::vector<struct pollfd> polls;
  while (!should_exit.load(std::memory_order_acquire)) {
    const uint64_t now = monotonic_ms();
    int timeout = 100;
    polls.assign(1, {sock, POLLIN, 0});
    for (const PendingClient& c : pending) {
      polls.push_back({c.fd, POLLIN, 0});
      timeout = std::min<int64_t>(timeout, c.deadline_ms > now ? static_cast<int64_t>(c.deadline_ms - now) : 0);
    }
    int ret = poll(polls.data(), polls.size(), timeout);
    if (ret < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      printf("poll failed, stopping listener\n");
      fflush(stdout);
      break;
    }
    if (should_exit.load(std::memory_order_acquire)) break;

    // Requests that came (or connections that closed), and connections past their deadline.
    const uint64_t after = monotonic_ms();
    std::vector<PendingClient> waiting;
    for (size_t i = 0; i < pending.size(); i++) {
      if (polls[i + 1].revents != 0) {
        serve(pending[i].fd);
      } else if (pending[i].deadline_ms <= after) {
        close(pending[i].fd);
      } else {
        waiting.push_back(pending[i]);
      }
    }
    pending.swap(waiting);

    if (polls[0].revents & POLLIN) {
      const int fd = accept4(sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors, or the connection went away: nothing to answer. Pause so that
        // a connection that cannot be taken yet does not spin the loop.
        if (errno != EAGAIN && errno != EINTR) {
          LOGE("failed to accept vision IPC connection: %s", strerror(errno));
          usleep(100 * 1000);
        }
        continue;
      }
      if (!peer_allowed(fd)) {
        close(fd);
        continue;
      }
      if (pending.size() == MAX_PENDING_CLIENTS) {
        close(pending.front().fd);
        pending.erase(pending.begin());
      }
      pending.push_back({fd, after + CLIENT_TIMEOUT_MS});
    }
  }

  for (const PendingClient& c : pending) close(c.fd);
  printf("Stopping listener for: %s\n", name.c_str());
  fflush(stdout);
  close(sock);
}

bool VisionIpcServer::peer_allowed(int fd) {
  uid_t peer_uid;
  if (ipc_peer_trusted(fd, &peer_uid)) return true;
  // Pictures of the driver camera go only to this user and root. A refused user is reported the
  // first time, not on each of its retries.
  if (std::find(refused_uids.begin(), refused_uids.end(), peer_uid) == refused_uids.end()) {
    LOGE("refused vision IPC client of %s: uid %d is neither this user nor root", name.c_str(),
         static_cast<int>(peer_uid));
    if (refused_uids.size() < 64) refused_uids.push_back(peer_uid);
  }
  return false;
}

void VisionIpcServer::serve(int fd) {
  VisionStreamType type = VISION_STREAM_MAX;
  int r = ipc_sendrecv_with_fds(false, fd, &type, sizeof(type), nullptr, 0, nullptr);
  if (r != sizeof(type)) {
    // A client that connected and went away again (0 bytes) has nothing to hear.
    if (r != 0) {
      LOGE("failed to read vision IPC request for %s: %s", name.c_str(),
           r < 0 ? strerror(errno) : (std::to_string(r) + " bytes instead of 4").c_str());
    }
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
  // The reply fits the fresh connection's send buffer, so the non-blocking send does not wait;
  // a client that vanished meanwhile makes it fail (no signal) and has nothing to lose.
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
  // The bus reports a takeover or a damaged queue itself and recovers; the server adds once per
  // cause that frames are not being announced, and once that they are again.
  int& failing = send_errno[buf->type];
  if (sockets[buf->type]->send(reinterpret_cast<char*>(&packet), sizeof(packet)) < 0) {
    const int err = errno != 0 ? errno : EIO;
    if (err != failing)
      LOGE("failed to announce a frame of stream %d of %s: %s", buf->type, name.c_str(), strerror(err));
    failing = err;
  } else if (failing != 0) {
    LOGW("announcing frames of stream %d of %s again", buf->type, name.c_str());
    failing = 0;
  }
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
