// Logs what its arguments ask for, so that tests can watch a whole process: its records on a
// collector of their own (GAZERD_LOG_ENDPOINT) and its echo on standard output.
//
//   log:LEVEL:TEXT     one record with the message TEXT
//   empty:LEVEL        one call whose format yields the empty string
//   setenv:NAME=VALUE  change the environment between records
//   threads:N:M        N threads log M records each at level 20, all at once
//   burst:M            M records at level 20, as fast as possible
//   hold               wait until standard input closes (keeps the socket alive until the
//                      test has received everything)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/swaglog.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    if (op.rfind("log:", 0) == 0) {
      size_t colon = op.find(':', 4);
      int level = atoi(op.substr(4, colon - 4).c_str());
      cloudlog_e(level, "common/tests/swaglog_helper.cc", 42, "main", "%s", op.substr(colon + 1).c_str());
    } else if (op.rfind("empty:", 0) == 0) {
      cloudlog_e(atoi(op.c_str() + 6), "common/tests/swaglog_helper.cc", 43, "main", "%s", "");
    } else if (op.rfind("setenv:", 0) == 0) {
      std::string kv = op.substr(7);
      size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    } else if (op.rfind("threads:", 0) == 0) {
      int n = atoi(op.c_str() + 8);
      int m = atoi(strchr(op.c_str() + 8, ':') + 1);
      std::vector<std::thread> threads;
      for (int t = 0; t < n; t++) {
        threads.emplace_back([t, m] {
          for (int k = 0; k < m; k++) LOG("thread %d record %d", t, k);
        });
      }
      for (auto& t : threads) t.join();
    } else if (op.rfind("burst:", 0) == 0) {
      int m = atoi(op.c_str() + 6);
      for (int k = 0; k < m; k++) LOG("burst record %d", k);
    } else if (op == "macros") {
      LOGD("debug %d", 1);
      LOG("info %s", "two");
      LOGW("warning %c", '3');
      LOGE("error %.1f", 4.0);
    } else if (op == "hold") {
      fflush(stdout);
      char c;
      while (read(0, &c, 1) > 0) {
      }
    } else {
      fprintf(stderr, "swaglog_helper: unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
