#pragma once

// How the programs answer for their command line: -h or --help prints the usage on standard
// output and ends the program with status 0; a wrong argument is told in one line that names
// the program, followed by the usage, on standard error, and the program ends with a non-zero
// status of its own choosing.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usage {

// Whether `arg` asks for the usage.
inline bool is_help(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// Prints `text` on standard output and ends the program with status 0.
[[noreturn]] inline void help(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  std::exit(0);
}

// Prints `text` on standard error, after "PROGRAM: MESSAGE" when `format` is not null (a
// message the argument parser printed already needs none), and returns `status`.
__attribute__((format(printf, 4, 5))) inline int fail(const char* program, const char* text, int status,
                                                      const char* format, ...) {
  if (format != nullptr) {
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
  }
  std::fputs(text, stderr);
  return status;
}

}  // namespace usage
