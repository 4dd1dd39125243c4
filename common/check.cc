/*
 * Reports a failed condition on stderr, then aborts the process.
 */
#include "common/check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void check_fail(const char* cond, const char* file, unsigned line, const char* function) noexcept {
  // abort() need not flush stdio, so pending output could be lost.
  fflush(stdout);
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, function, cond);
  fflush(stderr);
  abort();
}
