// busdump: prints every event of the named services as one line of JSON each.
//
//   busdump [--address HOST] SERVICE...
//   busdump --list
//
// Subscribes with the backend the environment selects (ZMQ present: ZeroMQ, else shared
// memory) and prints each event, as it arrives, to standard output. --address names the
// publishers' host (ZeroMQ only; shared memory is always local). SIGINT or SIGTERM ends it
// cleanly with status 0. Malformed messages are reported on standard error and skipped.
// --list prints the service table (name, ZeroMQ port, nominal frequency) and exits.
// Standard output carries nothing but the JSON lines: the bus's own notices (a reader
// that was evicted and lost messages, say) go to standard error.

#include <capnp/compat/json.h>
#include <capnp/serialize.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/usage.h"
#include "tessel/messaging/msgq.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/services.h"

namespace {

volatile sig_atomic_t do_exit = 0;

void on_signal(int) {
  do_exit = 1;
}

const char kUsage[] =
    "usage: busdump [--address HOST] SERVICE...\n"
    "       busdump --list\n"
    "Prints every event of the named services as one line of JSON each, until SIGINT or SIGTERM.\n"
    "  --address HOST  the publishers' host (ZeroMQ only: set ZMQ; shared memory is local)\n"
    "  --list          print the services: name, ZeroMQ port, nominal frequency (Hz, 0: none)\n";

constexpr int kBadUsage = 2;

int list_services() {
  printf("%-24s %5s %9s\n", "name", "port", "frequency");
  for (const service& s : services) printf("%-24s %5d %9d\n", s.name, s.port, s.frequency);
  return 0;
}

// Edit distance of the lower-case forms of `a` and `b`.
size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The service whose name is closest to `name`, letter case aside.
const char* closest_service(const std::string& name) {
  const service* best = &services[0];
  size_t best_distance = distance(name, best->name);
  for (const service& s : services) {
    const size_t d = distance(name, s.name);
    if (d < best_distance) {
      best = &s;
      best_distance = d;
    }
  }
  return best->name;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::vector<std::string> names;
  bool list = false;
  for (int i = 1; i < argc; i++) {
    if (usage::is_help(argv[i])) usage::help(kUsage);
    if (std::strcmp(argv[i], "--address") == 0) {
      if (++i == argc) return usage::fail("busdump", kUsage, kBadUsage, "--address needs a host");
      address = argv[i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (argv[i][0] == '-') {
      return usage::fail("busdump", kUsage, kBadUsage, "unknown option '%s'", argv[i]);
    } else {
      names.push_back(argv[i]);
    }
  }
  if (list) {
    if (!names.empty()) return usage::fail("busdump", kUsage, kBadUsage, "--list takes no services");
    return list_services();
  }
  if (names.empty()) return usage::fail("busdump", kUsage, kBadUsage, "no service given");
  for (const std::string& name : names) {
    if (!service_exists(name)) {
      return usage::fail("busdump", kUsage, kBadUsage, "%s is not a service; did you mean %s? (busdump --list)",
                         name.c_str(), closest_service(name));
    }
  }
  if (address != "127.0.0.1" && !messaging_use_zmq()) {
    return usage::fail("busdump", kUsage, kBadUsage,
                       "failed to use address %s: the shared-memory bus is local (set ZMQ)", address.c_str());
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
