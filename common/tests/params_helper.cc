// Opens parameter stores and writes to them as its arguments ask, printing one line per
// step, so that tests can watch a fresh process (its first construction, its environment).
//
//   open:ROOT               construct a store ("" = the default root): "ok <value dir>" or
//                           "error <message>"
//   put:ROOT:KEY:VALUE      construct and put: "put <result>"
//   rm:PATH                 unlink PATH: "rm <result>"
//   hold                    wait until standard input closes

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/params.h"

namespace {

std::string field(const std::string& op, int n) {
  size_t start = 0;
  for (int i = 0; i < n; i++) start = op.find(':', start) + 1;
  size_t end = op.find(':', start);
  return op.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string op = argv[i];
    try {
      if (op.rfind("open:", 0) == 0) {
        Params params(op.substr(5));
        printf("ok %s\n", params.getParamPath().c_str());
      } else if (op.rfind("put:", 0) == 0) {
        Params params(field(op, 1));
        printf("put %d\n", params.put(field(op, 2), op.substr(op.find(':', op.find(':', 4) + 1) + 1)));
      } else if (op.rfind("rm:", 0) == 0) {
        printf("rm %d\n", unlink(op.c_str() + 3));
      } else if (op == "hold") {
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
