/*
 * Turns raw bus sockets into publishing and reading of Cap'n Proto events by service name. To
 * send, an event is built, flattened into an array owned by its builder and handed to the socket
 * found by name. To receive, update polls, copies each ready socket's message into that service's
 * own aligned buffer, opens a reader over the copy and passes the events to update_msgs, which
 * sets the receive time, validity and aliveness that the queries return. Each master creates its
 * sockets from the shared message_context and deletes them itself.
 */
#include "tessel/messaging/socketmaster.h"

#include <capnp/serialize.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/check.h"
#include "common/timing.h"
#include "tessel/services.h"

namespace {

// Read once before main: SIMULATION=1 exactly switches SubMaster's aliveness to "ever
// received". Any other value (or none) keeps the frequency rule.
const bool SIMULATION = [] {
  const char* s = std::getenv("SIMULATION");
  return s != nullptr && std::strcmp(s, "1") == 0;
}();

// Lookup of a name the master was not built with: the out-of-range error callers see
// (the text is the one the rest of the system expects).
template <typename Map, typename Key>
auto& lookup(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("map::at:  key not found");
  return it->second;
}

}  // namespace

MessageContext message_context;

MessageContext::~MessageContext() {
  // ctx_ is still null when context() was never called, and deleting null does nothing.
  delete ctx_;
}

Context* MessageContext::context() {
  std::call_once(init_flag, [this] { ctx_ = Context::create(); });
  return ctx_;
}

// ---- MessageBuilder ----

tessel::Event::Builder MessageBuilder::initEvent(bool valid) {
  tessel::Event::Builder event = initRoot<tessel::Event>();
  // The time is taken here, not at send, so time spent filling the event counts toward its age.
  event.setLogMonoTime(nanos_since_boot());
  event.setValid(valid);
  return event;
}

kj::ArrayPtr<capnp::byte> MessageBuilder::toBytes() {
  heapArray_ = capnp::messageToFlatArray(*this);
  return heapArray_.asBytes();
}

// ---- AlignedBuffer ----

kj::ArrayPtr<const capnp::word> AlignedBuffer::align(const char* data, size_t size) {
  // The division rounds down and the added word covers any remainder: 20 bytes give 3 words, and
  // so do 16, where the last word lies beyond the message. Cap'n Proto takes the message's extent
  // from its segment table, so the spare word is not read as part of it.
  words_size = size / sizeof(capnp::word) + 1;
  if (aligned_buf.size() < words_size) {
    // The old contents need not be kept, as the copy below replaces them. A need for 100 words
    // allocates 512, a need for 600 exactly 600.
    aligned_buf = kj::heapArray<capnp::word>(words_size < 512 ? 512 : words_size);
  }
  memcpy(aligned_buf.begin(), data, size);
  return aligned_buf.slice(0, words_size);
}

// ---- PubMaster ----

PubMaster::PubMaster(const std::vector<const char*>& service_list) {
  for (const char* name : service_list) {
    CHECK(get_service(name) != nullptr);
    PubSocket* socket = PubSocket::create(message_context.context(), name, true);
    CHECK(socket);
    sockets_[name] = socket;
  }
}

int PubMaster::send(const char* name, capnp::byte* data, size_t size) {
  return lookup(sockets_, name)->send(reinterpret_cast<char*>(data), size);
}

int PubMaster::send(const char* name, MessageBuilder& msg) {
  kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
  return send(name, bytes.begin(), bytes.size());
}

PubMaster::~PubMaster() {
  for (auto& kv : sockets_) delete kv.second;
}

// ---- SubMaster ----

struct SubMessage {
  std::string name;
  SubSocket* socket = nullptr;
  int freq = 0;
  bool updated = false;
  bool alive = false;
  // Starts true, so a service that has sent nothing yet does not fail allValid.
  bool valid = true;
  bool ignore_alive = false;
  uint64_t rcv_time = 0;
  // 0 means nothing received yet, because update_msgs raises frame to at least 1 before storing it
  // here.
  uint64_t rcv_frame = 0;
  // Rebuilt in place for every received message.
  std::optional<capnp::FlatArrayMessageReader> msg_reader;
  AlignedBuffer aligned_buf;
  tessel::Event::Reader event;
  bool reported_malformed = false;
};

SubMaster::SubMaster(const std::vector<const char*>& service_list, const char* address,
                     const std::vector<const char*>& ignore_alive) {
  poller_ = Poller::create();
  for (const char* name : service_list) {
    const service* serv = get_service(name);
    CHECK(serv != nullptr);
    SubSocket* socket = SubSocket::create(message_context.context(), name, address ? address : "127.0.0.1", true, true);
    CHECK(socket != 0);
    poller_->registerSocket(socket);

    SubMessage* m = new SubMessage;
    m->name = name;
    m->socket = socket;
    m->freq = serv->frequency;
    for (const char* ignored : ignore_alive) {
      if (std::strcmp(ignored, name) == 0) m->ignore_alive = true;
    }
    // Both maps point to the same SubMessage: by socket for what the poller returns, by name for
    // the callers' queries.
    messages_[socket] = m;
    services_[name] = m;
  }
}

void SubMaster::update(int timeout) {
  // Cleared before the wait, so that after a timeout no service still looks updated from the
  // previous call.
  for (auto& kv : messages_) kv.second->updated = false;

  std::vector<SubSocket*> ready = poller_->poll(timeout);
  const uint64_t current_time = nanos_since_boot();

  std::vector<std::pair<std::string, tessel::Event::Reader>> messages;
  for (SubSocket* s : ready) {
    Message* msg = s->receive(true);
    if (msg == nullptr) continue;

    SubMessage* m = lookup(messages_, s);
    // The reader refers to the words in aligned_buf, so it must go before align overwrites or
    // reallocates them.
    m->msg_reader.reset();
    // The words of the previous event are about to be overwritten.
    m->event = tessel::Event::Reader();
    kj::ArrayPtr<const capnp::word> words = m->aligned_buf.align(msg);
    delete msg;

    // The bytes come from another process: a message that is not a readable Event is
    // dropped (reported once per service) instead of ending this one.
    capnp::ReaderOptions options;
    // The limit counts repeated reads too, and this reader stays open until the next message, so a
    // finite limit could run out while callers query the same event again and again.
    options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
    options.nestingLimit = 64;
    try {
      m->msg_reader.emplace(words, options);
      // If opening or getRoot throws, nothing is queued: updated stays false, rcv_time and valid
      // keep their last values, and event stays the empty one set above.
      messages.emplace_back(m->name, m->msg_reader->getRoot<tessel::Event>());
    } catch (const kj::Exception& e) {
      if (!m->reported_malformed) {
        m->reported_malformed = true;
        printf("Warning, %s: dropped a malformed message: %s\n", m->name.c_str(), e.getDescription().cStr());
        fflush(stdout);
      }
    }
  }
  // Runs even when nothing arrived, since frame must advance and silent services must lose their
  // aliveness.
  update_msgs(current_time, messages);
}

void SubMaster::update_msgs(uint64_t current_time,
                            const std::vector<std::pair<std::string, tessel::Event::Reader>>& messages) {
  if (++frame == std::numeric_limits<uint64_t>::max()) frame = 1;

  for (const auto& [name, event] : messages) {
    auto it = services_.find(name);
    if (it == services_.end()) continue;
    SubMessage* m = it->second;
    m->updated = true;
    // Copies the reader, not the data behind it, so a direct caller must keep its messages in
    // memory while the event can be queried.
    m->event = event;
    m->rcv_time = current_time;
    m->rcv_frame = frame;
    m->valid = event.getValid();
    if (SIMULATION) m->alive = true;
  }
  if (SIMULATION) return;

  for (auto& kv : messages_) {
    SubMessage* m = kv.second;
    if (m->freq <= 0) {
      m->alive = true;
    } else {
      const uint64_t age = current_time - m->rcv_time;
      // At 20 Hz the limit is 10 / 20 = 0.5 s: an age of 400 ms is alive, 600 ms is not. A service
      // never heard from has rcv_time 0, so its age is the whole time since boot.
      m->alive = age * 1e-9 < 10.0 / m->freq;
    }
  }
}

bool SubMaster::all_(const std::vector<const char*>& service_list, bool valid, bool alive) {
  size_t found = 0;
  for (auto& kv : messages_) {
    SubMessage* m = kv.second;
    bool listed = service_list.empty();
    for (const char* name : service_list) {
      if (m->name == name) listed = true;
    }
    if (listed && (!valid || m->valid) && (!alive || m->alive || m->ignore_alive)) found++;
  }
  // A listed name that is not subscribed leaves found short and gives false instead of throwing. A
  // name listed twice is found once but counted twice in the size, so names must not repeat.
  return found == (service_list.empty() ? messages_.size() : service_list.size());
}

bool SubMaster::allAlive(const std::vector<const char*>& service_list) {
  return all_(service_list, false, true);
}
bool SubMaster::allValid(const std::vector<const char*>& service_list) {
  return all_(service_list, true, false);
}
bool SubMaster::allAliveAndValid(const std::vector<const char*>& service_list) {
  return all_(service_list, true, true);
}

void SubMaster::drain() {
  while (true) {
    std::vector<SubSocket*> ready = poller_->poll(0);
    if (ready.empty()) break;
    for (SubSocket* s : ready) delete s->receive(true);
  }
}

bool SubMaster::updated(const char* name) const {
  return lookup(services_, name)->updated;
}
bool SubMaster::alive(const char* name) const {
  return lookup(services_, name)->alive;
}
bool SubMaster::valid(const char* name) const {
  return lookup(services_, name)->valid;
}
uint64_t SubMaster::rcv_frame(const char* name) const {
  return lookup(services_, name)->rcv_frame;
}
uint64_t SubMaster::rcv_time(const char* name) const {
  return lookup(services_, name)->rcv_time;
}
tessel::Event::Reader& SubMaster::operator[](const char* name) {
  return lookup(services_, name)->event;
}

SubMaster::~SubMaster() {
  // The poller goes first because it was given the sockets deleted below.
  delete poller_;
  for (auto& kv : messages_) {
    SubMessage* m = kv.second;
    delete m->socket;
    delete m;
  }
}
