#pragma once

#include <cstddef>
#include <string>

// The bus's service table: one row per service, fixed at build time. Every component sees
// the same rows in the same order. Names are unique; ports are unique and lie in 8001-8045
// (8022 unassigned); only "testJoystick" is not logged.
struct service {
  char name[256];  // endpoint name for both transports; also the queue file name under /dev/shm
  int port;        // TCP port of the ZeroMQ transport
  bool should_log;
  int frequency;   // nominal messages per second; 0 = no fixed rate
  int decimation;  // logging decimation; -1 = none
};

constexpr size_t NUM_SERVICES = 44;
extern const service services[NUM_SERVICES];

// First row whose name equals `name` byte for byte (case-sensitive), or nullptr.
const service* get_service(const char* name);

// Port of the row named `endpoint`, or -1 when there is none.
int get_port(const std::string& endpoint);

// Whether some row is named `endpoint`.
bool service_exists(const std::string& endpoint);
