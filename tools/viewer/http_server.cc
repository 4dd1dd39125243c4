/*
 * Serves HTTP GET and HEAD from one thread, with non-blocking sockets and epoll. listen() draws
 * the token, binds and builds the event loop; run() then waits, accepts, reads and writes until
 * stop() wakes it. Bytes gather in a connection until a head is whole, respond() checks it and
 * calls the route's handler, and the answer is sent at once or held for a while. Many calls can
 * destroy the connection they work on, so callers look it up again by id or heed the returned
 * Flush. Deadlines bound each wait.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <tuple>

namespace viewer {

namespace {

// Values of the epoll user data kept for the listener and the wake-up; connections are numbered
// above them, so one number tells the three apart.
constexpr uint64_t kListenId = 0, kWakeId = 1;
// How often a held answer that has a hold_done is asked whether it may leave early.
constexpr int64_t kHoldCheckMs = 50;

// From the steady clock, so setting the machine's time neither expires connections nor keeps them
// alive.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  // With no other character than blanks both searches find nothing, and substr() must not be
  // called with that position.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    // A handler may set a status that is not listed here; it is sent with this phrase.
    default:
      return "Unknown";
  }
}

Response error(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

// Compares without stopping at the first difference, so that the time taken does not tell how
// much of a guessed token was right.
bool same_secret(const std::string& a, const std::string& b) {
  // Stopping early here tells only that the length is wrong, and the token's length is the same in
  // each run.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool numeric_address(const std::string& name) {
  // Large enough for both families: an IPv6 address takes 16 bytes, an IPv4 address 4.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string numeric_host(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST asks for no name lookup, which could block the one thread that serves the
  // others. The text has no port, so connections from one machine compare equal.
  if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// "%41+b" is "A b"; a '%' without two hex digits stays as it is.
std::string decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Gives the first match: in "ab=1&b=2" the name b skips the first pair, because the comparison
// covers the name from the pair's start and the '='. A missing parameter and an empty one both
// give "".
std::string Request::param(const std::string& name) const {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return decoded(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

// One client's connection. It goes from reading to writing, or through holding first, and back to
// reading while it is kept open. Requests are answered one at a time, in the order they came.
struct HttpServer::Conn {
  enum class State { kReading, kHolding, kWriting };
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  // May hold more than one request when the client sends ahead; the rest stays here until the
  // current answer has left.
  std::string in;
  std::string out;
  size_t sent = 0;
  State state = State::kReading;
  bool close_after = false;
  bool trusted = false;    // a request with the token came on it
  bool peer_done = false;  // the client sends no more
  int64_t deadline = 0;    // reading: the head is due; holding: the answer leaves; writing: it must be taken
  int64_t since = 0;       // when its current wait began
  Response held;           // the answer that leaves at hold_end, or once it is done, while holding
  int64_t hold_end = 0;
  // Kept because the request's head is gone by the time the held answer is sent.
  bool held_head_only = false;
};

// Defined here and not in the header, because destroying the map's connections needs the complete
// Conn.
HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  for (auto& entry : conns_) close(entry.second->fd);
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// The path is what follows "/TOKEN/", without a leading slash, so "" is the front page. A second
// handler for the same path replaces the first.
void HttpServer::route(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

bool HttpServer::listen(const std::string& address, int port, std::string* error) {
  address_ = address;
  std::string name = address;
  // Brackets belong to the address in a URL; getaddrinfo() wants it without them.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  unsigned char random[16];
  if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    *error = std::string("failed to draw the token: ") + strerror(errno);
    return false;
  }
  static const char hex[] = "0123456789abcdef";
  token_.clear();
  for (unsigned char b : random) {
    // Two digits a byte, high half first: 0xA7 becomes "a7", and 16 bytes make 32 characters.
    token_ += hex[b >> 4];
    token_ += hex[b & 15];
  }

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    *error = "failed to listen on " + address + ": " + gai_strerror(gai);
    return false;
  }
  int err = 0;
  // Takes the first address that can be bound. When none can, err holds the last failure for the
  // message.
  for (addrinfo* ai = found; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Only so that a restart does not wait for the last run's closing connections. Never a port
    // shared with a listener that is still there: that one would take half of the connections.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    *error = "failed to listen on " + address + " port " + std::to_string(port) + ": " + strerror(err);
    if (err == EADDRINUSE) *error += " (another program serves it; choose another --port, or --port 0 for a free one)";
    return false;
  }

  sockaddr_storage bound = {};
  socklen_t len = sizeof(bound);
  // Asks the kernel for what was really bound: with port 0 it chose the port, and a name was
  // resolved to one address.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&bound);
  bool loopback = false;
  if (bound.ss_family == AF_INET) {
    const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
    port_ = ntohs(in4->sin_port);
    loopback = (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
    any_address_ = in4->sin_addr.s_addr == htonl(INADDR_ANY);
  } else {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    port_ = ntohs(in6->sin6_port);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    any_address_ = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  }
  // The names a Host header may carry, in lower case because host_allowed() lowers the header's
  // name before it compares.
  hosts_ = {lower(name), lower(numeric_host(sa, len))};
  if (loopback || any_address_) hosts_.push_back("localhost");
  if (any_address_) {
    char host[256] = "";
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') hosts_.push_back(lower(host));
  }

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    *error = std::string("failed to make the server's event loop: ") + strerror(errno);
    return false;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  return true;
}

std::string HttpServer::url() const {
  // An IPv6 address needs brackets here, or its colons would run into the port; one given with
  // brackets keeps them.
  const bool v6 = address_.find(':') != std::string::npos && address_.front() != '[';
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + "/" + token_ + "/";
}

// Can be called from another thread. A stop that comes before run() is not lost, since the counter
// stays set until epoll_wait() reports it.
void HttpServer::stop() {
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // The counter is full only when many stops are pending already: one is enough.
  }
}

bool HttpServer::run(std::string* error) {
  epoll_event events[64];
  for (;;) {
    // An interrupted wait gives -1 and falls through: the event loop below runs zero times, but
    // deadlines are still checked.
    const int n = epoll_wait(epoll_fd_, events, 64, next_timeout(now_ms()));
    if (n < 0 && errno != EINTR) {
      *error = std::string("failed to wait for clients: ") + strerror(errno);
      return false;
    }
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) return true;
      if (id == kListenId) {
        accept_all();
        continue;
      }
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;  // closed by an earlier event of this round
      Conn& c = *it->second;
      const uint32_t ev = events[i].events;
      // By state, not by event alone: an event of this round may be older than the state (a
      // request taken in while making room, say).
      if (ev & (EPOLLERR | EPOLLHUP)) {
        close_conn(c.id);
      } else if (c.state == Conn::State::kHolding) {
        if (ev & EPOLLRDHUP) close_conn(c.id);  // the client hung up before its answer
      } else if (c.state == Conn::State::kWriting) {
        // Once the answer is gone, requests that are already in the buffer must be taken up here:
        // epoll reports only new input from the socket.
        if ((ev & EPOLLOUT) && flush(c) == Flush::kDone) answer(c);
      } else if (ev & EPOLLIN) {
        on_readable(c);
      }
    }
    expire(now_ms());
  }
}

void HttpServer::accept_all() {
  // A bounded number per round, so that a flood of connections does not keep the others'
  // requests waiting: the listener is ready again in the next round.
  for (int round = 0; round < 64; round++) {
    sockaddr_storage peer = {};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: make room, or the waiting connection keeps the loop awake.
      if ((errno == EMFILE || errno == ENFILE) && evict(nullptr)) continue;
      return;  // none left (or nothing to close)
    }
    auto c = std::make_unique<Conn>();
    // Numbers are never reused, unlike descriptors, so an event left over from a closed connection
    // cannot reach a new one with the same descriptor.
    c->id = ++accepted_ + kWakeId;
    c->fd = fd;
    c->peer = numeric_host(reinterpret_cast<sockaddr*>(&peer), len);
    c->since = now_ms();
    c->deadline = c->since + kRequestMs;
    // Before the new connection enters the map, so it counts towards neither limit yet and cannot
    // be chosen for closing itself.
    make_room(c->peer);
    Conn& added = *c;
    conns_.emplace(c->id, std::move(c));
    watch(added, EPOLLIN);
  }
}

// Closes one connection, from the given peer or, with null, from all of them. Returns false when
// there is none to close.
bool HttpServer::evict(const std::string* peer) {
  // The least valuable: without the token first, then idle (waiting for a request), then the one
  // that has waited longest.
  auto rank = [](const Conn& c) { return std::make_tuple(c.trusted, c.state != Conn::State::kReading, c.since); };
  Conn* victim = nullptr;
  for (auto& entry : conns_) {
    Conn& c = *entry.second;
    if (peer != nullptr && c.peer != *peer) continue;
    if (victim == nullptr || rank(c) < rank(*victim)) victim = &c;
  }
  if (victim == nullptr) return false;
  close_conn(victim->id);
  return true;
}

void HttpServer::make_room(const std::string& peer) {
  auto same = [&] {
    return std::count_if(conns_.begin(), conns_.end(), [&](const auto& e) { return e.second->peer == peer; });
  };
  if (same() < kMaxPerPeer && conns_.size() < static_cast<size_t>(kMaxConnections)) return;
  // A request that waits unread in the kernel would make its connection look idle: take in what
  // has come before choosing.
  std::vector<uint64_t> unread;
  // Ids are gathered first, because on_readable() can close connections and so change the map
  // under this loop.
  for (const auto& entry : conns_) {
    if (!entry.second->trusted && entry.second->state == Conn::State::kReading) unread.push_back(entry.first);
  }
  for (uint64_t id : unread) {
    auto it = conns_.find(id);
    if (it != conns_.end()) on_readable(*it->second);
  }
  for (;;) {
    // The peer's own limit comes first, so a machine with too many connections loses one of its
    // own before others are touched.
    if (same() >= kMaxPerPeer) {
      evict(&peer);
    } else if (conns_.size() >= static_cast<size_t>(kMaxConnections)) {
      evict(nullptr);
    } else {
      return;
    }
  }
}

// Destroys the Conn, so a reference to it must not be used after this call. An unknown id does
// nothing.
void HttpServer::close_conn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  close(it->second->fd);  // also takes it out of the epoll set
  conns_.erase(it);
}

void HttpServer::watch(Conn& c, uint32_t events) {
  epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = c.id;
  // Changing fails for a connection that epoll does not know yet, and then it is added. Input that
  // arrived before that is still reported, since the events are level-triggered.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev);
}

void HttpServer::on_readable(Conn& c) {
  char buf[4096];
  // Stops once more than kMaxHead bytes are waiting, so a connection buffers at most one read
  // beyond the limit. The rest stays in the kernel until there is room.
  while (c.in.size() <= kMaxHead) {
    const ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      // The client is done sending (or gone): what it sent whole is still answered.
      c.peer_done = r == 0;
      if (!c.peer_done) {
        close_conn(c.id);
        return;
      }
      break;
    }
    c.in.append(buf, static_cast<size_t>(r));
  }
  // Saved because answer() may destroy c, after which even c.id is gone.
  const uint64_t id = c.id;
  answer(c);
  auto it = conns_.find(id);
  // Still reading with no more to come: what is left in the buffer can never become a whole
  // request.
  if (it != conns_.end() && it->second->peer_done && it->second->state == Conn::State::kReading) close_conn(id);
}

void HttpServer::answer(Conn& c) {
  while (c.state == Conn::State::kReading) {
    size_t end = c.in.find("\r\n\r\n"), skip = 4;
    const size_t bare = c.in.find("\n\n");
    // Lines may end in CRLF or in a bare LF, and the earlier blank line ends the head. For "GET /
    // HTTP/1.1\n\n" end is 14 and skip 2, so 16 bytes are taken from the buffer.
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) end = bare, skip = 2;
    // Without a blank line the head is waited for, until the buffer passes the limit. A whole head
    // that is too long ends here as well, since the buffer is then longer still.
    if (end == std::string::npos || end > kMaxHead) {
      if (c.in.size() > kMaxHead) {
        c.in.clear();
        start_writing(c, error(431, "the request's head is longer than " + std::to_string(kMaxHead) + " bytes"), false,
                      true);
      }
      return;
    }
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, end + skip);
    bool close = false;
    Response r = respond(c, head, &close);
    close = close || c.peer_done;
    const bool head_only = head.compare(0, 5, "HEAD ") == 0;
    if (r.hold_ms > 0) {
      c.state = Conn::State::kHolding;
      c.held = std::move(r);
      c.held_head_only = head_only;
      c.close_after = close;
      c.hold_end = now_ms() + c.held.hold_ms;
      // With hold_done the deadline is the next check, not the end. A hold of 120 ms is looked at
      // after about 50, 100 and 120 ms; without hold_done only at its end.
      c.deadline = c.held.hold_done ? std::min(c.hold_end, now_ms() + kHoldCheckMs) : c.hold_end;
      // Input is not watched while holding, so further requests wait in the kernel; a client that
      // hangs up is still noticed.
      watch(c, EPOLLRDHUP);
      return;
    }
    // Only kDone leaves the connection ready for the next request in the buffer. After kPending it
    // waits for the socket, and after kClosed c no longer exists.
    if (start_writing(c, r, head_only, close) != Flush::kDone) return;
  }
}

Response HttpServer::respond(Conn& c, const std::string& head, bool* close) {
  std::vector<std::string> lines;
  // The bound includes head.size(), so an empty head still gives one empty line and lines[0]
  // exists.
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  *close = true;  // every refusal ends the connection
  const std::string& start = lines[0];
  // The second search starts after the first space, or at npos when there was none, which finds
  // nothing. Exactly two spaces are allowed in the line.
  const size_t s1 = start.find(' '), s2 = start.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos || start.find(' ', s2 + 1) != std::string::npos) {
    return error(400, "a request line is METHOD TARGET VERSION");
  }
  const std::string method = start.substr(0, s1), target = start.substr(s1 + 1, s2 - s1 - 1),
                    version = start.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return error(400, "HTTP/1.1 or HTTP/1.0 only");

  std::string host;
  bool has_host = false, body = false, wants_close = version == "HTTP/1.0";
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos || colon == 0) {
      return error(400, "a header line is NAME: VALUE");
    }
    const std::string name = lower(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (name == "host") {
      if (has_host) return error(400, "one Host header only");
      has_host = true;
      host = value;
    } else if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return error(400, "Content-Length is a number");
      }
      // Any digit but 0 means a body follows; "0" and "000" mean none. An earlier header that
      // announced a body is not undone.
      body = body || value.find_first_not_of('0') != std::string::npos;
    } else if (name == "transfer-encoding") {
      body = true;
    } else if (name == "connection") {
      wants_close = wants_close || lower(value).find("close") != std::string::npos;
    }
  }
  // Refused before anything of the body is read: the connection closes with this answer.
  if (body) return error(413, "the viewer takes no request bodies");
  if (!has_host) return error(400, "a request needs its Host header");
  // Checked before the token and the routes, so a request made under a foreign name learns nothing
  // about either.
  if (!host_allowed(host)) return error(403, "this viewer answers for its own address only, not for " + host);
  if (method != "GET" && method != "HEAD") {
    Response r = error(405, "GET or HEAD only");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string prefix = "/" + token_;
  const std::string given = path.substr(0, prefix.size());
  // The token must be a whole path segment: "/TOKEN" and "/TOKEN/x" pass, "/TOKENx" does not.
  if (!same_secret(given, prefix) || (path.size() > prefix.size() && path[prefix.size()] != '/')) {
    return error(403, "this viewer answers only at the address it printed when it started (with its token)");
  }
  // Only evict() looks at this, and chooses such connections last. The token itself is checked
  // again in each request.
  c.trusted = true;
  *close = wants_close;
  if (path.size() == prefix.size()) {
    Response r;
    r.status = 308;
    // With the slash, relative links in the page resolve below the token. The query is kept:
    // "/TOKEN?a=1" leads to "/TOKEN/?a=1".
    r.headers.emplace_back("Location", prefix + "/" + (q == std::string::npos ? "" : target.substr(q)));
    return r;
  }
  Request req;
  req.method = method;
  req.path = path.substr(prefix.size() + 1);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  auto route = routes_.find(req.path);
  if (route == routes_.end()) return error(404, "no such page");
  return route->second(req);
}

bool HttpServer::host_allowed(const std::string& host) const {
  std::string name, port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? "" : rest.substr(1);
  } else {
    const size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string::npos ? "" : host.substr(colon + 1);
  }
  // A Host without a port means 80, HTTP's default, and fits only when that is the port served.
  if (port.empty() ? port_ != 80 : port != std::to_string(port_)) return false;
  name = lower(name);
  if (std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end()) return true;
  // Bound to every address: any address of the machine is the served one. A name that is not a
  // number could be anybody's.
  return any_address_ && numeric_address(name);
}

HttpServer::Flush HttpServer::start_writing(Conn& c, const Response& r, bool head_only, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.type + "\r\n";
  // The full body's length even for HEAD, which sends none. On a connection kept open it tells the
  // client where the answer ends.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!head_only) out += r.body;
  c.out = std::move(out);
  c.sent = 0;
  c.close_after = close;
  c.state = Conn::State::kWriting;
  c.since = now_ms();
  // One deadline for the whole answer: flush() does not move it while parts are being taken.
  c.deadline = c.since + kWriteMs;
  return flush(c);
}

HttpServer::Flush HttpServer::flush(Conn& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
    // could end the process.
    const ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, EPOLLOUT);
      return Flush::kPending;
    }
    if (w < 0) {
      close_conn(c.id);
      return Flush::kClosed;
    }
    c.sent += static_cast<size_t>(w);
  }
  if (c.close_after) {
    // Whatever the client still sends (a refused body) is not read: closing with unread input
    // resets the connection, which is what it should see.
    close_conn(c.id);
    return Flush::kClosed;
  }
  c.out.clear();
  // Gives back the memory of a large answer, which an idle connection would otherwise keep.
  c.out.shrink_to_fit();
  c.state = Conn::State::kReading;
  c.since = now_ms();
  c.deadline = c.since + kRequestMs;
  watch(c, EPOLLIN);
  return Flush::kDone;
}

void HttpServer::expire(int64_t now) {
  // Collected first, since answering or closing changes the map; each id is then looked up again.
  std::vector<uint64_t> due;
  for (const auto& entry : conns_) {
    if (entry.second->deadline <= now) due.push_back(entry.first);
  }
  for (uint64_t id : due) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.state == Conn::State::kHolding) {
      // Before its end, an answer stays held unless it has a hold_done that says yes. At hold_end
      // it leaves whatever hold_done would say, which is then not asked.
      if (now < c.hold_end && (!c.held.hold_done || !c.held.hold_done())) {
        c.deadline = std::min(c.hold_end, now + kHoldCheckMs);
        continue;
      }
      // Moved out, so the connection does not keep the held body once it has been copied for
      // sending.
      const Response r = std::move(c.held);
      if (start_writing(c, r, c.held_head_only, c.close_after) == Flush::kDone) answer(c);
    } else {
      close_conn(id);  // a request not finished, or an answer not taken, in time
    }
  }
}

int HttpServer::next_timeout(int64_t now) const {
  int64_t wait = 1000;
  for (const auto& entry : conns_) wait = std::min(wait, entry.second->deadline - now);
  // A deadline already past gives 0, a wait that returns at once; a negative number would make
  // epoll_wait() wait without limit.
  return static_cast<int>(std::max<int64_t>(wait, 0));
}

}  // namespace viewer
