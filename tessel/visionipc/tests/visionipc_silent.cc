// A vision IPC peer that connects and then says nothing, for the tests of servers and clients that
// must not be held by one.
//
//   visionipc_silent server PATH   listens at PATH, prints "listening", then accepts every
//                                  connection (printing "accepted") and never answers
//   visionipc_silent client PATH   connects to PATH, prints "connected", then sends nothing;
//                                  the command "status" prints "open" while the server keeps
//                                  the connection, "closed" once it has closed it
//
// Both run until their standard input closes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/visionipc/ipc.h"

namespace {

// The next command line from standard input; false once it closed.
bool read_command(std::string* line) {
  line->clear();
  char c;
  while (true) {
    const ssize_t n = read(0, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

int serve(const char* path) {
  const int sock = ipc_bind(path);
  printf("listening\n");
  fflush(stdout);
  std::vector<int> held;
  while (true) {
    struct pollfd polls[2] = {{sock, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(polls, 2, -1) < 0) continue;
    if (polls[1].revents != 0) {
      std::string line;
      if (!read_command(&line)) break;
    }
    if (polls[0].revents & POLLIN) {
      const int fd = accept(sock, nullptr, nullptr);
      if (fd >= 0) {
        held.push_back(fd);
        printf("accepted\n");
        fflush(stdout);
      }
    }
  }
  for (int fd : held) close(fd);
  close(sock);
  return 0;
}

int connect_silently(const char* path) {
  const int fd = ipc_connect(path);
  if (fd < 0) {
    printf("failed %s\n", strerror(errno));
    return 1;
  }
  printf("connected\n");
  fflush(stdout);
  std::string line;
  while (read_command(&line)) {
    if (line != "status") continue;
    // The server's close shows as the end of the stream.
    struct pollfd p = {fd, POLLIN, 0};
    const bool closed = poll(&p, 1, 0) > 0;
    printf(closed ? "closed\n" : "open\n");
    fflush(stdout);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: visionipc_silent server|client PATH\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "server") return serve(argv[2]);
  if (mode == "client") return connect_silently(argv[2]);
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
