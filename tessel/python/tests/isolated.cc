// Runs a command in private namespaces of its own (fresh /dev/shm and /tmp, a loopback of its
// own), so that tests using the bus's fixed names never meet another test or a running
// system; where no namespace can be made, it waits its turn on the bus tests' lock instead.
//
//   py_isolated PROGRAM ARGS...      exit status: the program's
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tests/support/isolation.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: py_isolated PROGRAM ARGS...\n");
    return 2;
  }
  testsupport::isolate_or_serialise();
  const pid_t pid = fork();
  if (pid < 0) {
    perror("py_isolated: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    fprintf(stderr, "py_isolated: failed to run %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
