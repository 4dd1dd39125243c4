#pragma once

// The project's assertion: always on, in every build type.
//
// On failure it prints the source unit, line, function and the failed condition in the
// C library's assert format ("prog: file:line: function: Assertion `cond' failed.") to
// standard error and aborts. Use it for the program's own mistakes and for missing
// installation pieces, never for bad input from outside the process.
//
// The condition is stringised after macro expansion of any wrapper's arguments, so a
// wrapper such as `#define CL_CHECK(x) CHECK(CL_SUCCESS == (x))` reports `NULL` as it
// expands (`__null` with g++), exactly like the C library's assert.

#define CHECK(cond) ((cond) ? static_cast<void>(0) : ::check_fail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

[[noreturn]] void check_fail(const char* cond, const char* file, unsigned line, const char* function) noexcept;
