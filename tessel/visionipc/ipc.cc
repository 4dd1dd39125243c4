#include "tessel/visionipc/ipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/check.h"
#include "common/util.h"

namespace {

struct sockaddr_un socket_address(const char* path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  return addr;
}

// Closes every descriptor that arrived with msg, in any control message.
void close_received_fds(struct msghdr* msg) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      close(fd);
    }
  }
}

}  // namespace

int ipc_connect(const char* socket_path, bool nonblocking) {
  int sock = socket(AF_UNIX, SOCK_SEQPACKET | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (sock < 0) return -1;
  struct sockaddr_un addr = socket_address(socket_path);
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(sock);
    errno = e;
    return -1;
  }
  return sock;
}

int ipc_bind(const char* socket_path) {
  struct sockaddr_un addr = socket_address(socket_path);
  unlink(addr.sun_path);
  int sock = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  int err = bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  CHECK(err == 0);
  err = listen(sock, 3);
  CHECK(err == 0);
  return sock;
}

int ipc_sendrecv_with_fds(bool send, int fd, void* buf, size_t buf_size, int* fds, int num_fds, int* out_num_fds) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (num_fds > 0 ? num_fds : 0)), 0);

  struct iovec iov = {buf, buf_size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (num_fds > 0) {
    CHECK(fds);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
  }

  if (send) {
    if (num_fds > 0) {
      struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      CHECK(cmsg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * num_fds);
      memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * num_fds);
    }
    // No SIGPIPE: a client that vanished before its reply must not take the sender down.
    return static_cast<int>(util::retry_eintr([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); }));
  }

  // Signals are frequent here (the shared-memory bus wakes its readers with one): an
  // interrupted call has moved nothing yet and is simply made again.
  const ssize_t r = util::retry_eintr([&] { return recvmsg(fd, &msg, 0); });
  if (r < 0) return static_cast<int>(r);

  int recv_fds = 0;
  if (msg.msg_controllen > 0) {
    // A peer decides what control data arrives: anything but num_fds or fewer descriptors is
    // a failed exchange, not a reason to stop.
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    bool valid = cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
                 cmsg->cmsg_len > CMSG_LEN(0) && (cmsg->cmsg_len - CMSG_LEN(0)) % sizeof(int) == 0 &&
                 CMSG_NXTHDR(&msg, cmsg) == nullptr;
    if (valid) {
      recv_fds = static_cast<int>((cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      valid = fds != nullptr && recv_fds <= num_fds;
    }
    if (!valid) {
      close_received_fds(&msg);
      return -1;
    }
    memcpy(fds, CMSG_DATA(cmsg), sizeof(int) * recv_fds);
  }

  if (msg.msg_flags) {
    // The data or the descriptors were cut short.
    close_received_fds(&msg);
    return -1;
  }

  if (fds) {
    CHECK(out_num_fds);
    *out_num_fds = recv_fds;
  }
  return static_cast<int>(r);
}

bool ipc_peer_trusted(int fd, uid_t* peer_uid) {
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  *peer_uid = static_cast<uid_t>(-1);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  *peer_uid = cred.uid;
  return cred.uid == geteuid() || cred.uid == 0;
}
