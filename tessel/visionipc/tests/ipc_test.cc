// The descriptor-passing transport over real sockets: bind and connect by path, one message
// per call, descriptors that arrive only when asked for, malformed control data and peers that
// went away.

#include "tessel/visionipc/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "common/tests/support/isolation.h"
#include "tessel/visionipc/tests/test_util.h"

namespace {

using vipc_test::count_fds;

// A bound listener at a unique path and helpers to connect and accept.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/" + testsupport::unique_name("gazerd_ipc_test");
    listener_ = ipc_bind(path_.c_str());
  }
  void TearDown() override {
    close(listener_);
    unlink(path_.c_str());
  }
  // A connected pair: .first the client end, .second the server end.
  std::pair<int, int> Connect() {
    int c = ipc_connect(path_.c_str());
    EXPECT_GE(c, 0);
    int s = accept(listener_, nullptr, nullptr);
    EXPECT_GE(s, 0);
    return {c, s};
  }
  // Raw send of data with an SCM_RIGHTS message of fds, bypassing the transport.
  static void SendRaw(int sock, const void* data, size_t n, const int* fds, int nfds, int type = SCM_RIGHTS) {
    struct iovec iov = {const_cast<void*>(data), n};
    char ctrl[CMSG_SPACE(sizeof(int) * 8)] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (nfds > 0) {
      msg.msg_control = ctrl;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = type;
      c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
      memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(n));
  }
  std::string path_;
  int listener_ = -1;
};

TEST_F(Ipc, MessageAndDescriptorsArriveTogether) {
  auto [c, s] = Connect();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char msg[] = "hello";
  int send_fds[2] = {p[0], p[1]};
  EXPECT_EQ(ipc_sendrecv_with_fds(true, c, msg, sizeof(msg), send_fds, 2, nullptr), static_cast<int>(sizeof(msg)));
  char buf[16] = {};
  int fds[4] = {-1, -1, -1, -1};
  int n = -1;
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 4, &n), static_cast<int>(sizeof(msg)));
  EXPECT_STREQ(buf, "hello");
  ASSERT_EQ(n, 2);
  // The received descriptors are the same pipe.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char x = 0;
  ASSERT_EQ(read(p[0], &x, 1), 1);
  EXPECT_EQ(x, 'x');
  for (int fd : {fds[0], fds[1], p[0], p[1], c, s}) close(fd);
}

TEST_F(Ipc, MessagesKeepTheirBoundaries) {
  auto [c, s] = Connect();
  int a = 1, b = 2;
  ASSERT_EQ(ipc_sendrecv_with_fds(true, c, &a, sizeof(a), nullptr, 0, nullptr), 4);
  ASSERT_EQ(ipc_sendrecv_with_fds(true, c, &b, sizeof(b), nullptr, 0, nullptr), 4);
  int r[4] = {};
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, r, sizeof(r), nullptr, 0, nullptr), 4);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, r, sizeof(r), nullptr, 0, nullptr), 4);
  EXPECT_EQ(r[0], 2);
  close(c);
  close(s);
}

TEST_F(Ipc, UnaskedDescriptorsAreRefusedAndClosed) {
  auto [c, s] = Connect();
  int before = count_fds();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SendRaw(c, "abcd", 4, p, 2);
  close(p[0]);
  close(p[1]);
  char buf[8];
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), nullptr, 0, nullptr), -1);
  EXPECT_EQ(count_fds(), before);
  close(c);
  close(s);
}

TEST_F(Ipc, ClosedPeerReadsAsZeroWithNoDescriptors) {
  auto [c, s] = Connect();
  close(c);
  char buf[8];
  int fds[2];
  int n = -1;
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 2, &n), 0);
  EXPECT_EQ(n, 0);
  close(s);
}

TEST_F(Ipc, TooSmallBufferFailsAndClosesTheDescriptors) {
  auto [c, s] = Connect();
  int before = count_fds();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SendRaw(c, "0123456789", 10, p, 2);
  close(p[0]);
  close(p[1]);
  char buf[4];
  int fds[2];
  int n = -1;
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 2, &n), -1);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(count_fds(), before);
  close(c);
  close(s);
}

// Control data a peer chooses must never stop the receiver; it fails the exchange and leaves
// no descriptor behind.
TEST_F(Ipc, MalformedControlDataFailsWithoutLeaks) {
  auto [c, s] = Connect();
  int before = count_fds();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int three[3] = {p[0], p[1], p[0]};
  char buf[8];
  int fds[4];
  int n = -1;

  // More descriptors than the receiver allows (room for one, and two fit the control area).
  SendRaw(c, "a", 1, three, 2);
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 1, &n), -1);
  // More than fit at all.
  SendRaw(c, "b", 1, three, 3);
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 1, &n), -1);
  // Credentials instead of descriptors (only delivered with SO_PASSCRED on the receiver).
  int on = 1;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
  ASSERT_EQ(send(c, "c", 1, 0), 1);
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 4, &n), -1);
  // Credentials and descriptors together.
  SendRaw(c, "d", 1, three, 1);
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, buf, sizeof(buf), fds, 4, &n), -1);
  EXPECT_EQ(n, -1);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(count_fds(), before);
  close(c);
  close(s);
}

TEST_F(Ipc, SendToAVanishedPeerFailsWithoutASignal) {
  auto [c, s] = Connect();
  close(s);
  int fd = c;
  int x = 5;
  errno = 0;
  EXPECT_EQ(ipc_sendrecv_with_fds(true, c, &x, sizeof(x), &fd, 1, nullptr), -1);
  EXPECT_EQ(errno, EPIPE);
  close(c);
}

TEST_F(Ipc, ConnectWithNoListenerFails) {
  std::string missing = path_ + "_missing";
  errno = 0;
  EXPECT_EQ(ipc_connect(missing.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Ipc, BindReplacesAStaleSocketFile) {
  close(listener_);  // the file stays behind
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  listener_ = ipc_bind(path_.c_str());
  ASSERT_GE(listener_, 0);
  auto [c, s] = Connect();
  close(c);
  close(s);
}

TEST_F(Ipc, LongPathsAreCutTo107Characters) {
  std::string base = "/tmp/" + testsupport::unique_name("gazerd_ipc_long");
  std::string path = base + std::string(130 - base.size(), 'x');
  std::string cut = path.substr(0, 107);
  int l = ipc_bind(path.c_str());
  struct stat st;
  EXPECT_EQ(stat(cut.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  int c = ipc_connect(path.c_str());  // cut the same way
  EXPECT_GE(c, 0);
  int c2 = ipc_connect(cut.c_str());
  EXPECT_GE(c2, 0);
  close(c);
  close(c2);
  close(l);
  unlink(cut.c_str());
}

TEST_F(Ipc, PeerOfTheSameUserIsTrusted) {
  auto [c, s] = Connect();
  uid_t uid = 1;
  EXPECT_TRUE(ipc_peer_trusted(s, &uid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_TRUE(ipc_peer_trusted(c, &uid));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(ipc_peer_trusted(p[0], &uid));  // not a socket
  close(p[0]);
  close(p[1]);
  close(c);
  close(s);
}

TEST_F(Ipc, PeerOfAnotherUserIsNotTrusted) {
  const std::string why = testsupport::why_no_other_user();
  if (!why.empty()) GTEST_SKIP() << why;
  using testsupport::kOtherGroup;
  using testsupport::kOtherUser;
  ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      _exit(2);
    }
    int c = ipc_connect(path_.c_str());
    if (c < 0) _exit(3);
    uid_t uid;
    // The listener runs as root: trusted from this side.
    if (!ipc_peer_trusted(c, &uid) || uid != 0) _exit(4);
    char b;
    if (read(c, &b, 1) < 0) _exit(5);
    _exit(0);
  }
  // A child that never connects ends the test instead of holding it in accept.
  struct pollfd pfd = {listener_, POLLIN, 0};
  const bool connected = poll(&pfd, 1, 10000) == 1;
  int status = 0;
  if (!connected) {
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    FAIL() << "the peer of another user did not connect; wait status " << status;
  }
  int s = accept(listener_, nullptr, nullptr);
  ASSERT_GE(s, 0);
  uid_t uid = 0;
  EXPECT_FALSE(ipc_peer_trusted(s, &uid));
  EXPECT_EQ(uid, kOtherUser);
  close(s);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
