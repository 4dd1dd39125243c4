// The listener when accept fails: with the process out of descriptors, a pending connection
// cannot be taken. The server must log, carry on, and serve that connection once descriptors
// are there again.
//
// Runs without the sanitizers: their runtime itself needs descriptors to report.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/isolation.h"
#include "tessel/visionipc/ipc.h"
#include "tessel/visionipc/tests/test_util.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

constexpr VisionStreamType kDriver = VISION_STREAM_DRIVER;

// One raw exchange: the size of the reply to a request for stream `type`, or -2 when the
// connection failed.
int Exchange(const std::string& path, int32_t type, int* n) {
  int s = ipc_connect(path.c_str());
  if (s < 0) return -2;
  if (send(s, &type, sizeof(type), MSG_NOSIGNAL) != sizeof(type)) {
    close(s);
    return -3;
  }
  std::vector<VisionBuf> bufs(VISIONIPC_MAX_FDS);
  int fds[VISIONIPC_MAX_FDS];
  int r = ipc_sendrecv_with_fds(false, s, bufs.data(), sizeof(VisionBuf) * bufs.size(), fds, VISIONIPC_MAX_FDS, n);
  for (int i = 0; i < *n && r > 0; i++) close(fds[i]);
  close(s);
  return r;
}

TEST(VisionIpcServerAccept, FailedAcceptIsSurvived) {
  unsetenv("ZMQ");
  std::string name = testsupport::unique_name("vipctest");
  std::string path = visionipc_socket_path(name);
  vipc_test::ServerTraces traces(name);
  int n = 0;
  VisionIpcServer server(name);
  server.create_buffers(kDriver, 2, false, 16, 16);
  server.start_listener();
  for (int i = 0; i < 200 && Exchange(path, kDriver, &n) != 272; i++) usleep(10 * 1000);
  ASSERT_EQ(n, 2);

  int s = ipc_connect(path.c_str());
  ASSERT_GE(s, 0);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  int lowest = dup(0);
  close(lowest);
  struct rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails, more than once
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  // The connection that could not be taken is served once descriptors are there again.
  int32_t good = kDriver;
  ASSERT_EQ(send(s, &good, 4, 0), 4);
  std::vector<VisionBuf> bufs(2);
  int fds[2];
  EXPECT_EQ(ipc_sendrecv_with_fds(false, s, bufs.data(), sizeof(VisionBuf) * 2, fds, 2, &n), 272);
  EXPECT_EQ(n, 2);
  for (int i = 0; i < n; i++) close(fds[i]);
  close(s);
}

}  // namespace
