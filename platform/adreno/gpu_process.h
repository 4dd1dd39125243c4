#pragma once

// The emulated GPU's execution unit: a process of its own ("kgsl-gpu", gpu_main.cc) that runs
// the kernels of a kgsl client's submissions on PoCL and sees nothing of the program but GPU
// memory: the client's memfd (every kgsl object) and the memory imported into it (ION
// buffers), each mapped where the device says. A kernel that writes past its buffer faults or
// scribbles in that process only, and one that never ends is ended by the device's watchdog
// (the process is killed); either way the submission's context is faulted and the next
// submission gets a fresh process. kgsl.cc is the other end.
//
// The device speaks to it over a stream socket: each message is a head {type, length} and
// `length` bytes of body, a descriptor (an imported buffer) riding on the head of a kMem
// message. Every message but kDrop gets a kReply with an int32 status (0: done).

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace gpu_process {

enum : uint32_t {
  // {u32 id, str name, str options, str source}: build the program (once per source and
  // options) and make the kernel.
  kKernel = 1,
  // {u32 id, u32 from_fd, u64 file_offset, u64 map_length, u64 inner, u64 size, u32 type,
  //  u32 channel_order, u32 channel_type, u64 width, u64 height, u64 row_pitch}: map
  // [file_offset, + map_length) of the memfd (from_fd 0) or of the descriptor that comes with
  // the message, and make a host-pointer buffer or image of `size` bytes at `inner` in it.
  kMem = 2,
  // {u32 id, u32 normalized, u32 addressing, u32 filter}
  kSampler = 3,
  // {u32 id}: forget a kernel, memory object or sampler (no reply).
  kDrop = 4,
  // {u32 commands, then per command its u32 opcode (the packet's) and, for a launch: u32
  //  kernel, u32 work_dim, u32 has_local, u32 num_args, u64 offset[3], u64 global[3],
  //  u64 local[3], then per argument: u32 kind, u32 size, and for a value its bytes, for an
  //  object its u32 id; for a copy or a fill: u32 src (0 for a fill), u32 dst, u64
  //  src_origin[3], u64 dst_origin[3], u64 region[3], str pattern}: run them in order, then
  //  finish. The reply's status is the number of commands PoCL refused.
  kRun = 5,
  kReply = 6,
};

struct Head {
  uint32_t type;
  uint32_t length;
};

// A message body, written field by field.
class Writer {
 public:
  template <typename T>
  void put(const T& v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  void put_bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void put_string(const std::string& s) {
    put<uint32_t>(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// A message body, read field by field; every read past the end fails (and keeps failing).
class Reader {
 public:
  Reader(const std::string& in) : in_(in) {}  // NOLINT: implicit
  template <typename T>
  bool get(T* v) {
    return get_bytes(v, sizeof(T));
  }
  bool get_bytes(void* p, size_t n) {
    if (!ok_ || n > in_.size() - pos_) return ok_ = false;
    memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool get_string(std::string* s) {
    uint32_t n = 0;
    if (!get(&n) || n > in_.size() - pos_) return ok_ = false;
    s->assign(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool ok() const { return ok_; }

 private:
  const std::string& in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes all of `n` bytes; false when the peer is gone.
inline bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends one message, with `pass_fd` (when not -1) riding on its head: head and body in one
// write where the socket takes them, so that the peer wakes once.
inline bool send_message(int sock, uint32_t type, const std::string& body, int pass_fd = -1) {
  Head head = {type, static_cast<uint32_t>(body.size())};
  iovec iov[2] = {{&head, sizeof(head)}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t w;
  do {
    w = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < static_cast<ssize_t>(sizeof(head))) return false;
  // What the socket did not take at once follows.
  const size_t sent = static_cast<size_t>(w) - sizeof(head);
  return write_all(sock, body.data() + sent, body.size() - sent);
}

// Reads all of `n` bytes; false at the end of the stream or on an error.
inline bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Receives one message of at most `max_length` bytes of body (its descriptor, if one came, in
// `*got_fd`, else -1).
inline bool receive_message(int sock, Head* head, std::string* body, int* got_fd, size_t max_length) {
  *got_fd = -1;
  iovec iov = {head, sizeof(*head)};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t r;
  do {
    r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (r < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(got_fd, CMSG_DATA(c), sizeof(int));
  }
  if (r != static_cast<ssize_t>(sizeof(*head)) || head->length > max_length) return false;
  body->resize(head->length);
  return read_all(sock, &(*body)[0], head->length);
}

}  // namespace gpu_process
