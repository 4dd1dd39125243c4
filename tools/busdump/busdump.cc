// busdump: prints every event of the named services as one line of JSON each.
//
//   busdump [--address HOST] SERVICE...
//
// Subscribes with the backend the environment selects (ZMQ present: ZeroMQ, else shared
// memory) and prints each event, as it arrives, to standard output. --address names the
// publishers' host (ZeroMQ only; shared memory is always local). SIGINT or SIGTERM ends it
// cleanly with status 0. Malformed messages are reported on standard error and skipped.
// Standard output carries nothing but the JSON lines: the bus's own notices (a reader
// that was evicted and lost messages, say) go to standard error.

#include <capnp/compat/json.h>
#include <capnp/serialize.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessel/messaging/msgq.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/services.h"

namespace {

volatile sig_atomic_t do_exit = 0;

void on_signal(int) {
  do_exit = 1;
}

int usage() {
  fprintf(stderr, "usage: busdump [--address HOST] SERVICE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::vector<std::string> names;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--address") == 0) {
      if (++i == argc) return usage();
      address = argv[i];
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      names.push_back(argv[i]);
    }
  }
  if (names.empty()) return usage();
  for (const std::string& name : names) {
    if (!service_exists(name)) {
      fprintf(stderr, "busdump: failed to subscribe to %s: not a service\n", name.c_str());
      return 2;
    }
  }
  if (address != "127.0.0.1" && !messaging_use_zmq()) {
    fprintf(stderr, "busdump: failed to use address %s: the shared-memory bus is local (set ZMQ)\n", address.c_str());
    return 2;
  }

  msgq_set_notice_stream(stderr);

  struct sigaction act = {};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);

  std::unique_ptr<Context> context(Context::create());
  std::vector<std::unique_ptr<SubSocket>> sockets;
  std::unique_ptr<Poller> poller(Poller::create());
  for (const std::string& name : names) {
    SubSocket* s = SubSocket::create(context.get(), name, address, false, true);
    if (s == nullptr) {
      fprintf(stderr, "busdump: failed to subscribe to %s\n", name.c_str());
      return 1;
    }
    sockets.emplace_back(s);
    poller->registerSocket(s);
  }

  capnp::JsonCodec json;
  AlignedBuffer buf;
  while (!do_exit) {
    for (SubSocket* s : poller->poll(100)) {
      while (!do_exit) {
        std::unique_ptr<Message> msg(s->receive(true));
        if (!msg) break;
        try {
          capnp::FlatArrayMessageReader reader(buf.align(msg.get()));
          kj::String line = json.encode(reader.getRoot<tessel::Event>());
          fwrite(line.cStr(), 1, line.size(), stdout);
          fputc('\n', stdout);
          fflush(stdout);
        } catch (const kj::Exception& e) {
          fprintf(stderr, "busdump: skipped a malformed message: %s\n", e.getDescription().cStr());
        }
      }
    }
  }
  // The poller goes first, then its sockets, the context last.
  poller.reset();
  sockets.clear();
  context.reset();
  return 0;
}
