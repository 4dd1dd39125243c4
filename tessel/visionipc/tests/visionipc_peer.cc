// A vision IPC server process driven line by line from standard input, for the tests.
//
//   visionipc_peer [--as-nobody] NAME TYPE:COUNT:WIDTH:HEIGHT[:rgb] ...
//
// Creates the streams, starts the listener, waits until the socket is bound and prints
// "ready". Commands:
//   send TYPE FRAME_ID   fills the next buffer with pattern_byte(FRAME_ID, i) at a few probe
//                        offsets, sends it (timestamps FRAME_ID * 1000 and + 500) and prints
//                        "sent IDX"
//   quit                 destroys the server and exits 0
// Everything the server prints on its own (status lines) goes to standard output as well.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "tessel/visionipc/tests/pattern.h"
#include "tessel/visionipc/visionipc_server.h"

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--as-nobody") == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 3;
    arg++;
  }
  if (argc - arg < 2) {
    fprintf(stderr, "usage: visionipc_peer [--as-nobody] NAME TYPE:COUNT:WIDTH:HEIGHT[:rgb] ...\n");
    return 2;
  }
  std::string name = argv[arg++];
  auto server = std::make_unique<VisionIpcServer>(name);
  for (; arg < argc; arg++) {
    int type, count, w, h;
    char rgb[8] = "";
    if (sscanf(argv[arg], "%d:%d:%d:%d:%7s", &type, &count, &w, &h, rgb) < 4) return 2;
    server->create_buffers(static_cast<VisionStreamType>(type), count, strcmp(rgb, "rgb") == 0, w, h);
  }
  // A socket file left by the server before this one must not pass for this one's.
  std::string path = visionipc_socket_path(name);
  unlink(path.c_str());
  server->start_listener();
  struct stat st;
  while (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) usleep(1000);
  usleep(10 * 1000);  // listen follows the bind at once
  printf("ready\n");
  fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "send") {
      int type;
      uint32_t frame_id;
      in >> type >> frame_id;
      VisionBuf* buf = server->get_buffer(static_cast<VisionStreamType>(type));
      vipc_test::fill_pattern(buf, frame_id);
      VisionIpcBufExtra extra = {frame_id, frame_id * 1000ULL, frame_id * 1000ULL + 500};
      server->send(buf, &extra);
      printf("sent %zu\n", buf->idx);
    } else if (cmd == "quit") {
      break;
    } else {
      printf("unknown command %s\n", cmd.c_str());
    }
    fflush(stdout);
  }
  server.reset();
  printf("bye\n");
  fflush(stdout);
  return 0;
}
