// A shared object that does something the moment it is loaded: what an attacker puts in a
// recording in place of a program binary. It writes "ran" to the file PLANTED_MARK names.

#include <cstdio>
#include <cstdlib>

extern "C" const char ruvuve_planted_marker[] = "RUVUVE-PLANTED-CODE";

__attribute__((constructor)) static void planted() {
  const char* path = getenv("PLANTED_MARK");
  if (path == nullptr) return;
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  fputs("ran", f);
  fclose(f);
}
