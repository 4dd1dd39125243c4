#pragma once

// The viewer's web server: a small HTTP/1.1 server in one thread over non-blocking sockets, for
// a page and a few small answers that it makes from memory.
//
// Nobody who is slow or idle delays anyone else: no client holds a thread, an unfinished request
// head is dropped after kRequestMs, an unread answer after kWriteMs, and a delayed answer
// (Response::hold_ms) waits on a timer. Connections are bounded, kMaxConnections in all and
// kMaxPerPeer per peer address; a newcomer over a bound takes the place of the connection that
// matters least: one that never brought the token first, then an idle one, oldest first. So a
// page that has its token is served whatever others leave open.
//
// Only GET and HEAD are answered, and no request may carry a body (the server refuses it with
// 413 and closes, without reading it). Range requests are answered with the whole body, which
// HTTP allows. A request is answered only when its Host is the served address (with its port),
// or "localhost" when that address is a loopback one (a web page that rebinds its own name to
// this address still sends its own name), and only under the path of the token drawn at start
// ("/" + token + "/..."), which is in the URL that url() gives and nowhere else.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace viewer {

struct Request {
  std::string method;  // GET or HEAD
  std::string path;    // below the token: "" for the page, "frame.jpg", ...
  std::string query;   // after '?', as sent
  // The value of `name` in the query, percent-decoded, or "".
  std::string param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The answer leaves this many milliseconds later, without holding anyone up meanwhile, or
  // earlier, as soon as hold_done (when given) returns true; it is asked every 50 ms.
  int hold_ms = 0;
  std::function<bool()> hold_done;
};

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  static constexpr int kMaxConnections = 256;
  static constexpr int kMaxPerPeer = 64;
  static constexpr int kRequestMs = 5000;  // from waiting for a request to its complete head
  static constexpr int kWriteMs = 10000;   // for an answer to be taken by the client
  static constexpr size_t kMaxHead = 8192;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers `path` (below the token) with `handler`, called in the server's thread.
  void route(const std::string& path, Handler handler);
  // Binds and listens on `address` (a name or a numeric address) and `port` (0: a free one).
  // False with *error when it cannot, for instance when the port is in use.
  bool listen(const std::string& address, int port, std::string* error);
  int port() const { return port_; }
  // "http://ADDR:PORT/TOKEN/": the address to open, the only one that is answered.
  std::string url() const;
  // Serves until stop(). False with *error when the event loop failed.
  bool run(std::string* error);
  // From any thread, and from a signal handler: run() returns soon.
  void stop();

 private:
  struct Conn;
  // What became of a connection after writing: closed (gone), still writing, or waiting for
  // its next request.
  enum class Flush { kClosed, kPending, kDone };
  // Takes in waiting connections (some of them, when many wait).
  void accept_all();
  // Closes the least valuable connection; false when there is none.
  bool evict(const std::string* peer);
  void make_room(const std::string& peer);
  void close_conn(uint64_t id);
  void on_readable(Conn& c);
  // Answers the requests that have come in whole, one after the other.
  void answer(Conn& c);
  Response respond(Conn& c, const std::string& head, bool* close);
  bool host_allowed(const std::string& host) const;
  Flush start_writing(Conn& c, const Response& r, bool head_only, bool close);
  Flush flush(Conn& c);
  void watch(Conn& c, uint32_t events);
  void expire(int64_t now);
  int next_timeout(int64_t now) const;

  int listen_fd_ = -1, epoll_fd_ = -1, wake_fd_ = -1;
  int port_ = 0;
  std::string address_;             // as given, for the URL
  std::vector<std::string> hosts_;  // accepted Host names, lower case, without the port
  bool any_address_ = false;        // bound to every address: any numeric Host is the served one
  std::string token_;
  std::map<std::string, Handler> routes_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;  // by id: descriptor numbers are reused
  uint64_t accepted_ = 0;
};

}  // namespace viewer
