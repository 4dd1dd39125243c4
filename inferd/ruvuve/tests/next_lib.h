#pragma once

// The test library between the executable and the device libraries (next_lib.cc).

#include <cstddef>
#include <cstdint>

// One GPU command submission that passed the library while it watched.
struct NextLibSubmission {
  uint32_t context_id;
  uint32_t asked;            // the timestamp in the record as submitted
  uint32_t given;            // the timestamp the device gave it
  uint32_t constraint_type;  // the power constraint the device records for the context then
  uint32_t pwrlevel;
};

extern "C" {
// dlsym(RTLD_NEXT, "ioctl") asked from inside the library.
void* next_lib_next_ioctl();
// How many ioctl calls reached the library.
int next_lib_calls();
// dlsym(handle, name) asked from inside the library.
void* next_lib_lookup(void* handle, const char* name);
// Starts (forgetting what was seen) or stops watching submissions.
void next_lib_watch(bool on);
// Copies up to `max` of the submissions seen while watching; returns how many there were.
size_t next_lib_submissions(NextLibSubmission* out, size_t max);
}
