// The viewer's web server against clients that misbehave, over real sockets on a loopback of the
// test's own: slow, idle and holding clients delay nobody, request bodies are refused unread,
// ranges are answered whole, only the viewer's own Host and token are answered, a port in use is
// refused, and the arguments are checked. No camera or daemon runs: the state it serves is empty.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "http_server.h"
#include "page.h"
#include "viewer_child.h"

namespace {

using testsupport::Child;
using viewer::HttpServer;

// A connected socket to the viewer, closed when this goes.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A server that does not take the connection, or its bytes, fails the test instead of
    // holding it: connect and send give up after 5 s.
    const timeval limit = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t w = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return true;
  }

  // One answer: its head and as much body as its Content-Length says (none for a HEAD request:
  // `body` false); "" when none came within `timeout_ms` or the server closed first. What came
  // behind it stays for the next call.
  std::string Response(int timeout_ms = 5000, bool body = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = got_.find("Content-Length: ");
        const size_t length = cl < end && body ? std::stoul(got_.substr(cl + 16)) : 0;
        if (got_.size() >= end + 4 + length) {
          const std::string one = got_.substr(0, end + 4 + length);
          got_.erase(0, one.size());
          return one;
        }
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char buf[65536];
      const ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return "";
      got_.append(buf, static_cast<size_t>(r));
    }
  }

  // Whether the server closed the connection within `timeout_ms` (reading and dropping anything
  // it still sends).
  bool ClosedByServer(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      if (recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  std::string got_;
};

// Milliseconds until `deadline`, at least 0: many waits that share one deadline.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

int Status(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(response.substr(9, 3)) : -1;
}

std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenSockets(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 4096; fd++) {
    char target[64] = "";
    const ssize_t len = readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) n++;
  }
  return n;
}

class ViewerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::isolate(testsupport::Network::kPrivate);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    bool ok = false;
    v_ = viewer_test::start_viewer({}, &ok);
    ASSERT_TRUE(ok) << "the viewer did not print its address";
    host_ = "127.0.0.1:" + std::to_string(v_.port);
  }
  void TearDown() override {
    if (!v_.child.started()) return;
    v_.child.signal(SIGTERM);
    const int status = v_.child.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
  }
  // One request on a new connection; its answer, or "" when none came in time.
  std::string Ask(const std::string& request, int timeout_ms = 5000) {
    Socket s(v_.port);
    if (!s.ok() || !s.Send(request)) return "";
    return s.Response(timeout_ms);
  }

  viewer_test::Viewer v_;
  std::string host_;
};

TEST_F(ViewerServer, SlowIdleAndHoldingClientsDelayNobody) {
  // 40 clients that send their request a byte at a time, 30 that wait for /hold, 500 that only
  // connect: all at once, from the same address as the page.
  std::vector<Socket> slow, holding, idle;
  for (int i = 0; i < 40; i++) {
    slow.emplace_back(v_.port);
    ASSERT_TRUE(slow.back().ok());
    slow.back().Send("GET " + v_.base + "state.json HTTP/1.1\r\nHost: ");
  }
  for (int i = 0; i < 30; i++) {
    holding.emplace_back(v_.port);
    ASSERT_TRUE(holding.back().ok());
    holding.back().Send(Get(v_.base + "hold?ms=10000"));
  }
  for (int i = 0; i < 500; i++) {
    idle.emplace_back(v_.port);
    ASSERT_TRUE(idle.back().ok());
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (Socket& s : slow) s.Send("1");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  // The page's own requests are answered meanwhile, on new connections and on one kept alive.
  EXPECT_EQ(Status(Ask(Get(v_.base))), 200);
  EXPECT_EQ(Status(Ask(Get(v_.base + "frame.jpg"))), 503) << "no picture: answered all the same";
  Socket page(v_.port);
  ASSERT_TRUE(page.ok());
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(page.Send(Get(v_.base + "state.json")));
    const std::string r = page.Response();
    EXPECT_EQ(Status(r), 200) << "request " << i;
    EXPECT_EQ(Body(r).rfind("{", 0), 0u) << r;
  }

  // Connections are bounded: the newest took the places of the idle ones that came before.
  EXPECT_LE(OpenSockets(v_.child.pid()), HttpServer::kMaxPerPeer + 1) << "its connections and the listener";
  // Idle and slow requests end within the time a request head may take; the holders are
  // answered (they carry the token, and waiting costs the server nothing).
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(HttpServer::kRequestMs + 5000);
  int open = 0;
  for (std::vector<Socket>* group : {&idle, &slow}) {
    for (Socket& s : *group) open += !s.ClosedByServer(MsLeft(closed_by));
  }
  EXPECT_EQ(open, 0) << "idle or slow connections still open";
  trickling = false;
  trickle.join();
  // The holders came before the 500 idle ones, which made room by closing connections without
  // the token only.
  const auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int answered = 0;
  for (Socket& s : holding) answered += Status(s.Response(MsLeft(answered_by))) == 200;
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(Status(Ask(Get(v_.base + "state.json"))), 200);
}

TEST_F(ViewerServer, RequestBodiesAreRefusedUnread) {
  const long before = ResidentKiB(v_.child.pid());
  struct Case {
    const char* what;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"a huge POST", "POST " + v_.base + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 100000000000\r\n\r\n"},
      {"a GET with a body", Get(v_.base + "state.json", "Content-Length: 5\r\n")},
      {"a chunked body", Get(v_.base, "Transfer-Encoding: chunked\r\n")},
  };
  for (const Case& c : cases) {
    Socket s(v_.port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.Send(c.head));
    const std::string r = s.Response();
    EXPECT_EQ(Status(r), 413) << c.what << ": " << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << c.what;
    // What follows is not read: the connection is gone before 64 MiB of body got through.
    const std::string chunk(1 << 20, 'x');
    bool sent_all = true;
    for (int i = 0; i < 64 && sent_all; i++) sent_all = s.Send(chunk);
    EXPECT_FALSE(sent_all) << c.what;
  }
  EXPECT_LT(ResidentKiB(v_.child.pid()) - before, 8 * 1024) << "KiB more resident memory";
  EXPECT_EQ(Status(Ask(Get(v_.base + "state.json"))), 200);
}

TEST_F(ViewerServer, RangesAreAnsweredWhole) {
  std::string many = "Range: bytes=0-";
  for (int i = 1; i < 2600; i++) many += ",0-";
  const std::string page = viewer::kPage;
  for (const std::string& range : {many + "\r\n", std::string("Range: bytes=0-10\r\n")}) {
    const std::string r = Ask(Get(v_.base, range));
    EXPECT_EQ(Status(r), 200) << r.substr(0, 200);
    EXPECT_EQ(Body(r), page);
  }
}

TEST_F(ViewerServer, OnlyItsOwnHostAndTokenAreAnswered) {
  const std::string port = std::to_string(v_.port), other_port = std::to_string(v_.port == 65535 ? 1 : v_.port + 1);
  const std::string& t = v_.base;  // "/TOKEN/"
  const std::string token = t.substr(1, t.size() - 2);
  struct Case {
    std::string host;  // "" for none
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, t + "state.json", 200},
      {"localhost:" + port, t + "state.json", 200},
      {"LocalHost:" + port, t, 200},
      {"127.0.0.1:" + port, t + "hold?ms=1", 200},
      {"attacker.example", t + "frame.jpg", 403},
      {"attacker.example:" + port, t + "state.json", 403},
      {"127.0.0.1:" + other_port, t + "state.json", 403},
      {"127.0.0.1", t + "state.json", 403},
      {"127.0.0.2:" + port, t + "state.json", 403},
      {"", t + "state.json", 400},
      {"127.0.0.1:" + port, "/", 403},
      {"127.0.0.1:" + port, "/state.json", 403},
      {"127.0.0.1:" + port, "/frame.jpg", 403},
      {"127.0.0.1:" + port, "/hold?ms=10000", 403},
      {"127.0.0.1:" + port, "/" + token + "x/state.json", 403},
      {"127.0.0.1:" + port, "/" + std::string(token.size(), '0') + "/state.json", 403},
      {"127.0.0.1:" + port, "/" + token.substr(0, token.size() - 1) + "/state.json", 403},
      {"127.0.0.1:" + port, "/" + token, 308},
      {"127.0.0.1:" + port, t + "nothing", 404},
  };
  for (const Case& c : cases) {
    const std::string request =
        "GET " + c.target + " HTTP/1.1\r\n" + (c.host.empty() ? "" : "Host: " + c.host + "\r\n") + "\r\n";
    EXPECT_EQ(Status(Ask(request)), c.status) << "Host " << c.host << ", " << c.target;
  }
  EXPECT_EQ(Status(Ask("DELETE " + t + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n")), 405);
  EXPECT_EQ(Status(Ask("GET " + t + " HTTP/1.1\r\nHost: " + host_ + "\r\nHost: attacker.example\r\n\r\n")), 400);
  // A second start draws another token.
  bool ok = false;
  viewer_test::Viewer second = viewer_test::start_viewer({}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(second.base, v_.base);
  second.child.signal(SIGTERM);
  second.child.wait(10000);
}

TEST_F(ViewerServer, MalformedRequestsAreRefused) {
  const std::string host = "Host: " + host_ + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {"GET " + v_.base + "\r\n" + host + "\r\n", 400},
      {"GET " + v_.base + " HTTP/2.0\r\n" + host + "\r\n", 400},
      {"GET " + v_.base + " HTTP/1.1 extra\r\n" + host + "\r\n", 400},
      {"GET " + v_.base + " HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
      {"GET " + v_.base + " HTTP/1.1\r\n" + host + " folded: line\r\n\r\n", 400},
      {"GET " + v_.base + " HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
      {"GET " + v_.base + " HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET " + v_.base + " HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 200},  // bare newlines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(Ask(c.request)), c.status) << c.request.substr(0, 60);
  }
  // HEAD: the page's headers, and nothing behind them on the connection.
  Socket head(v_.port);
  ASSERT_TRUE(head.ok());
  ASSERT_TRUE(head.Send("HEAD " + v_.base + " HTTP/1.1\r\n" + host + "\r\n" + Get(v_.base + "state.json")));
  const std::string r = head.Response(5000, false);
  EXPECT_EQ(Status(r), 200);
  EXPECT_NE(r.find("Content-Length: " + std::to_string(std::string(viewer::kPage).size())), std::string::npos) << r;
  EXPECT_EQ(Body(head.Response()).rfind("{", 0), 0u) << "the next answer follows the head directly";
  // Two requests in one write are answered in order on the same connection.
  Socket s(v_.port);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Send(Get(v_.base + "state.json") + Get(v_.base + "nothing")));
  EXPECT_EQ(Status(s.Response()), 200);
  EXPECT_EQ(Status(s.Response()), 404);
  EXPECT_EQ(Status(Ask(Get(v_.base + "state.json"))), 200) << "the viewer still serves";
}

TEST_F(ViewerServer, APortInUseIsRefused) {
  testsupport::ScratchDir dir("viewer_port");
  Child::Options o;
  o.out_file = dir / "out";
  o.err_file = dir / "err";
  Child second(testsupport::bin_path("viewer"), {"--port", std::to_string(v_.port)}, o);
  const int status = second.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  std::ifstream err(dir / "err");
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(
      line.rfind("viewer: failed to listen on 127.0.0.1 port " + std::to_string(v_.port) + ": Address already in use",
                 0),
      0u)
      << line;
  // The first one still has every connection.
  for (int i = 0; i < 20; i++) EXPECT_EQ(Status(Ask(Get(v_.base + "state.json"))), 200);
}

// The viewer's answers to its arguments: the usage for -h and --help; one line that says what
// is wrong, then the usage, for a wrong one.
TEST(ViewerArguments, HelpAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // of standard output for status 0, of standard error otherwise
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "usage: viewer [--address ADDR] [--port PORT] [--name SERVER]"},
      {{"--help"}, 0, "usage: viewer [--address ADDR] [--port PORT] [--name SERVER]"},
      {{"--bogus"}, 2, "viewer: unknown option --bogus"},
      {{"-x"}, 2, "viewer: unknown option -x"},
      {{"--port", "x"}, 2, "viewer: --port takes a number from 0 to 65535, not 'x'"},
      {{"--port", "70000"}, 2, "viewer: --port takes a number from 0 to 65535, not '70000'"},
      {{"--port"}, 2, "viewer: --port needs a value"},
      {{"--name", "a/b"}, 2, "viewer: --name takes a server name without '/', not 'a/b'"},
      {{"extra"}, 2, "viewer: unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    testsupport::ScratchDir dir("viewer_args");
    Child::Options o;
    o.out_file = dir / "out";
    o.err_file = dir / "err";
    Child viewer(testsupport::bin_path("viewer"), c.args, o);
    const int status = viewer.wait(10000);
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    ASSERT_TRUE(WIFEXITED(status)) << args;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << args;
    std::ifstream out(dir / (c.status == 0 ? "out" : "err"));
    std::string first, second;
    std::getline(out, first);
    std::getline(out, second);
    EXPECT_EQ(first, c.first_line) << args;
    if (c.status != 0) {
      EXPECT_EQ(second.rfind("usage: viewer ", 0), 0u) << args;
    }
  }
}

}  // namespace
