// Opens parameter stores and uses them as its arguments ask, printing one line per step, so
// that tests can watch fresh processes: their first construction, their environment, and
// several of them working on one store at once.
//
//   open:ROOT                construct ("" = the default root): "ok <value dir>" or
//                            "error <message>"
//   put:ROOT:KEY:VALUE       construct and put: "put <result>", for a failure followed by the
//                            errno name ("put -1 ENOSPC")
//   putn:ROOT:KEY:N          put N bytes of 'b': "put <result>" as above
//   rm:PATH                  unlink PATH: "rm <result>"
//   fsize:N                  limit files written to N bytes (a longer write comes up short)
//   writer:ROOT:W:N          N rounds of writer W's puts and removes: "writer <failures>"
//   flip:ROOT:KEY:N          print "flipping", then put N bytes of 'A', of 'B', ... forever
//   blockget:ROOT:KEY:MODE   take over SIGINT and SIGTERM (MODE "handler": a handler of its
//                            own, "ignore": SIG_IGN), print "ready", block in get, then
//                            check that both are back: "got <value>", "result <code>"
//   hold                     wait until standard input closes
//
// Exit status 0, or the failing step's code for blockget.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/tests/params_values.h"

namespace {

std::vector<std::string> fields(const std::string& op, size_t max_fields) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < max_fields) {
    size_t colon = op.find(':', start);
    if (colon == std::string::npos) break;
    out.push_back(op.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(op.substr(start));  // the last field keeps any further colons
  return out;
}

volatile sig_atomic_t g_own_calls = 0;
void own_handler(int, siginfo_t*, void*) {
  g_own_calls = g_own_calls + 1;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_flags != b.sa_flags) return false;
  if ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) return false;
  for (int s = 1; s < NSIG; s++)
    if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
  return true;
}

int block_get(const std::string& root, const std::string& key, const std::string& mode) {
  struct sigaction own = {};
  if (mode == "ignore") {
    own.sa_handler = SIG_IGN;
  } else {
    own.sa_sigaction = own_handler;
    own.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&own.sa_mask);
    sigaddset(&own.sa_mask, SIGUSR1);
  }
  sigaction(SIGINT, &own, nullptr);
  sigaction(SIGTERM, &own, nullptr);
  struct sigaction before_int, before_term;  // as the kernel reports them
  sigaction(SIGINT, nullptr, &before_int);
  sigaction(SIGTERM, nullptr, &before_term);

  Params params(root);
  printf("ready\n");
  fflush(stdout);
  std::string value = params.get(key, true);
  printf("got %s\n", value.c_str());

  struct sigaction now_int, now_term;
  sigaction(SIGINT, nullptr, &now_int);
  sigaction(SIGTERM, nullptr, &now_term);
  if (!same_action(now_int, before_int) || !same_action(now_term, before_term)) return 11;
  if (mode != "ignore") {
    // Both are ours again: raised here, each reaches our handler before raise returns.
    int before = g_own_calls;
    raise(SIGINT);
    raise(SIGTERM);
    if (g_own_calls < before + 2) return 12;
  }
  return 0;
}

void print_put(int result) {
  if (result == 0) {
    printf("put 0\n");
  } else {
    const char* name = strerrorname_np(errno);
    printf("put %d %s\n", result, name ? name : "0");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const std::string op = argv[i];
    const std::string verb = op.substr(0, op.find(':'));
    try {
      if (verb == "open") {
        Params params(op.substr(5));
        printf("ok %s\n", params.getParamPath().c_str());
      } else if (verb == "put") {
        auto f = fields(op, 4);
        Params params(f.at(1));
        print_put(params.put(f.at(2), f.at(3)));
      } else if (verb == "putn") {
        auto f = fields(op, 4);
        Params params(f.at(1));
        print_put(params.put(f.at(2), std::string(strtoul(f.at(3).c_str(), nullptr, 10), 'b')));
      } else if (verb == "rm") {
        printf("rm %d\n", unlink(op.c_str() + 3));
      } else if (verb == "fsize") {
        signal(SIGXFSZ, SIG_IGN);
        rlim_t n = strtoul(op.c_str() + 6, nullptr, 10);
        struct rlimit lim = {n, n};
        setrlimit(RLIMIT_FSIZE, &lim);
      } else if (verb == "writer") {
        auto f = fields(op, 4);
        Params params(f.at(1));
        int w = atoi(f.at(2).c_str()), rounds = atoi(f.at(3).c_str());
        std::mt19937 rng(1000 + w);
        int failures = 0;
        for (int s = 0; s < rounds; s++) {
          int len = static_cast<int>(rng() % 70000);
          if (params.put("Shared", MakeValue(w, s, len)) != 0) failures++;
          if (params.put("Own" + std::to_string(w), MakeValue(w, s, len % 100)) != 0) failures++;
          if (s % 10 == 0 && params.remove("Gone" + std::to_string(w)) != -1) failures++;
        }
        printf("writer %d\n", failures);
      } else if (verb == "flip") {
        auto f = fields(op, 4);
        Params params(f.at(1));
        size_t n = strtoul(f.at(3).c_str(), nullptr, 10);
        const std::string a(n, 'A'), b(n, 'B');
        printf("flipping\n");
        fflush(stdout);
        for (unsigned k = 0;; k++) params.put(f.at(2), k % 2 ? a : b);
      } else if (verb == "blockget") {
        auto f = fields(op, 4);
        int code = block_get(f.at(1), f.at(2), f.at(3));
        printf("result %d\n", code);
        fflush(stdout);
        if (code != 0) return code;
      } else if (verb == "hold") {
        fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
      } else {
        fprintf(stderr, "params_helper: unknown operation %s\n", op.c_str());
        return 2;
      }
    } catch (const std::runtime_error& e) {
      printf("error %s\n", e.what());
    }
    fflush(stdout);
  }
  return 0;
}
