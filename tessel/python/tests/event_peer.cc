// The C++ side of the Python package's round trips: publishes events given as JSON lines.
//
//   py_event_peer SERVICE       prints "ready" once the publisher exists; then each line of
//                               standard input is one Event in JSON, published on SERVICE,
//                               answered with "sent N" (bytes) or "error: ..." on a bad line.
//
// The JSON decoding is the serialisation library's own, so it shares no code with the
// package's conversion that it checks.
#include <capnp/compat/json.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tessel/messaging/messaging.h"
#include "tessel/messaging/socketmaster.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: py_event_peer SERVICE\n");
    return 2;
  }
  std::unique_ptr<Context> context(Context::create());
  std::unique_ptr<PubSocket> pub(PubSocket::create(context.get(), argv[1], true));
  if (!pub) {
    fprintf(stderr, "py_event_peer: failed to publish %s\n", argv[1]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  capnp::JsonCodec json;
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      MessageBuilder msg;
      tessel::Event::Builder event = msg.initEvent(true);
      json.decode(kj::ArrayPtr<const char>(line.data(), line.size()), event);
      kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
      printf("sent %d\n", pub->send(reinterpret_cast<char*>(bytes.begin()), bytes.size()));
    } catch (const kj::Exception& e) {
      printf("error: %s\n", e.getDescription().cStr());
    }
    fflush(stdout);
  }
  pub.reset();
  return 0;
}
