// Uses the installed libraries the way another program of the system would: a parameter
// written and read back, an event published and received over the bus, a log record, and a
// vision IPC client that finds no server. Exits 0 when all of it works.
//
//   outside PARAMS_DIR
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/params.h"
#include "common/swaglog.h"
#include "common/version.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"
#include "tessel/visionipc/visionipc_client.h"

namespace {

int fail(const char* what) {
  fprintf(stderr, "outside: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: outside PARAMS_DIR");

  Params params(argv[1]);
  if (params.put("IsRHD", "1") != 0) return fail("Params::put failed");
  if (params.get("IsRHD") != "1") return fail("Params::get did not return what was put");

  // A queue of this process's own (not a row of the service table), removed at the end.
  const std::string queue = "gazerd_outside_" + std::to_string(getpid());
  std::unique_ptr<Context> context(Context::create());
  std::unique_ptr<PubSocket> pub(PubSocket::create(context.get(), queue, false));
  std::unique_ptr<SubSocket> sub(SubSocket::create(context.get(), queue, "127.0.0.1", false, false));
  if (!sub || !pub) return fail("could not open the queue");
  sub->setTimeout(2000);

  capnp::MallocMessageBuilder builder;
  tessel::Event::Builder event = builder.initRoot<tessel::Event>();
  event.setLogMonoTime(1234567);
  event.initDriverState().setFrameId(42);
  kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  kj::ArrayPtr<char> bytes = words.asChars();
  if (pub->send(bytes.begin(), bytes.size()) != static_cast<int>(bytes.size())) return fail("send failed");

  std::unique_ptr<Message> msg(sub->receive());
  unlink(("/dev/shm/" + queue).c_str());
  if (!msg) return fail("nothing received");
  kj::Array<capnp::word> copy = kj::heapArray<capnp::word>(msg->getSize() / sizeof(capnp::word));
  memcpy(copy.begin(), msg->getData(), copy.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(copy);
  tessel::Event::Reader got = reader.getRoot<tessel::Event>();
  if (got.getLogMonoTime() != 1234567 || !got.isDriverState() || got.getDriverState().getFrameId() != 42) {
    return fail("the received event differs from the one sent");
  }

  LOGW("outside project %s: round trip done", GAZERD_VERSION);

  VisionIpcClient client("gazerd_outside_" + std::to_string(getpid()), VISION_STREAM_DRIVER, false);
  if (client.connect(false)) return fail("a vision IPC client connected to a server that does not exist");

  printf("outside: parameter, bus round trip, log record and vision IPC client: ok\n");
  return 0;
}
