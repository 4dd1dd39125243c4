// A bus participant in its own process, driven line by line through stdin for the tests.
// Every command answers with one line on stdout (see the table in `main`).

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/messaging/socketmaster.h"
#include "tessel/messaging/tests/payload.h"

namespace {

void say(const std::string& s) {
  printf("%s\n", s.c_str());
  fflush(stdout);
}

std::string describe(Message* m) {
  if (m == nullptr) return "null errno=" + std::to_string(errno);
  uint32_t seq = 0;
  bool ok = bustest::check_payload(m->getData(), m->getSize(), &seq);
  return "msg " + std::to_string(seq) + " " + std::to_string(m->getSize()) + (ok ? " ok" : " bad");
}

}  // namespace

int main() {
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<PubSocket> pub;
  std::unique_ptr<SubSocket> sub;
  std::unique_ptr<PubMaster> pm;
  std::unique_ptr<SubMaster> sm;
  std::vector<std::string> sm_names;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "pub") {  // pub ENDPOINT CHECK -> ok | fail errno=E
      std::string ep;
      int check = 0;
      in >> ep >> check;
      pub.reset(PubSocket::create(ctx.get(), ep, check != 0));
      say(pub ? "ok" : "fail errno=" + std::to_string(errno));
    } else if (cmd == "sub") {  // sub ENDPOINT CONFLATE CHECK -> ok | fail
      std::string ep;
      int conflate = 0, check = 0;
      in >> ep >> conflate >> check;
      sub.reset(SubSocket::create(ctx.get(), ep, "127.0.0.1", conflate != 0, check != 0));
      say(sub ? "ok" : "fail");
    } else if (cmd == "send") {  // send N SIZE FIRST_SEQ -> sent N | fail seq=S errno=E
      int n = 0;
      size_t size = 0;
      uint32_t first = 0;
      in >> n >> size >> first;
      std::vector<char> buf(size);
      std::string result = "sent " + std::to_string(n);
      for (int i = 0; i < n; i++) {
        bustest::fill_payload(buf.data(), size, first + i);
        if (pub->send(buf.data(), size) != static_cast<int>(size)) {
          result = "fail seq=" + std::to_string(first + i) + " errno=" + std::to_string(errno);
          break;
        }
      }
      say(result);
    } else if (cmd == "recv") {  // recv TIMEOUT_MS -> msg SEQ SIZE ok|bad | null errno=E
      int timeout = -1;
      in >> timeout;
      sub->setTimeout(timeout);
      std::unique_ptr<Message> m(sub->receive(false));
      say(describe(m.get()));
    } else if (cmd == "recvnb") {  // recvnb -> as recv, never waits
      std::unique_ptr<Message> m(sub->receive(true));
      say(describe(m.get()));
    } else if (cmd == "collect") {  // collect N TIMEOUT_MS -> got K last SEQ bad B (damaged or out of order)
      int n = 0, timeout = 0;
      in >> n >> timeout;
      sub->setTimeout(timeout);
      int got = 0, bad = 0;
      uint32_t last = 0;
      while (got < n) {
        std::unique_ptr<Message> m(sub->receive(false));
        if (!m) break;
        uint32_t seq = 0;
        if (!bustest::check_payload(m->getData(), m->getSize(), &seq)) bad++;
        if (got > 0 && seq <= last) bad++;  // out of order
        last = seq;
        got++;
      }
      say("got " + std::to_string(got) + " last " + std::to_string(last) + " bad " + std::to_string(bad));
    } else if (cmd == "updated") {  // updated -> 1 | 0
      say(pub->all_readers_updated() ? "1" : "0");
    } else if (cmd == "event-pub") {  // event-pub NAME... -> ok
      std::vector<std::string> names;
      std::string n;
      while (in >> n) names.push_back(n);
      std::vector<const char*> list;
      for (const std::string& s : names) list.push_back(s.c_str());
      pm.reset(new PubMaster(list));
      say("ok");
    } else if (cmd == "event-send") {  // event-send NAME N VALID FIRST_FRAME -> sent N | fail
      std::string name;
      int n = 0, valid = 1;
      uint32_t first = 0;
      in >> name >> n >> valid >> first;
      std::string result = "sent " + std::to_string(n);
      for (int i = 0; i < n; i++) {
        MessageBuilder msg;
        auto ds = msg.initEvent(valid != 0).initDriverState();
        ds.setFrameId(first + i);
        if (pm->send(name.c_str(), msg) < 0) {
          result = "fail errno=" + std::to_string(errno);
          break;
        }
      }
      say(result);
    } else if (cmd == "submaster") {  // submaster NAME... -> ok
      sm_names.clear();
      std::string n;
      while (in >> n) sm_names.push_back(n);
      std::vector<const char*> list;
      for (const std::string& s : sm_names) list.push_back(s.c_str());
      sm.reset(new SubMaster(list));
      say("ok");
    } else if (cmd == "sm-update") {  // sm-update TIMEOUT -> frame F NAME:UPDATED,ALIVE,VALID,FRAMEID ...
      int timeout = 0;
      in >> timeout;
      sm->update(timeout);
      std::string r = "frame " + std::to_string(sm->frame);
      for (const std::string& s : sm_names) {
        const char* n = s.c_str();
        uint32_t frame_id = (*sm)[n].isDriverState() ? (*sm)[n].getDriverState().getFrameId() : 0;
        r += " " + s + ":" + std::to_string(sm->updated(n)) + "," + std::to_string(sm->alive(n)) + "," +
             std::to_string(sm->valid(n)) + "," + std::to_string(frame_id);
      }
      r += " all_alive " + std::to_string(sm->allAlive());
      say(r);
    } else if (cmd == "quit") {
      break;
    } else {
      say("unknown " + cmd);
    }
  }
  sm.reset();
  pm.reset();
  sub.reset();
  pub.reset();
  ctx.reset();
  say("bye");
  return 0;
}
