#pragma once

#include <atomic>
#include <csignal>

// The daemon's exit flags. One instance, constructed during static initialisation, installs the
// handler of SIGINT, SIGTERM and SIGPWR; the loops stop once `do_exit` is set. The handler only stores
// into the atomics, so it is safe at any point of the program.
class ExitHandler {
 public:
  ExitHandler() {
    std::signal(SIGINT, set_do_exit);
    std::signal(SIGTERM, set_do_exit);
    std::signal(SIGPWR, set_do_exit);
  }
  inline static std::atomic<bool> power_failure = false;  // the last signal was SIGPWR
  inline static std::atomic<int> signal = 0;              // the last signal received
  inline static std::atomic<bool> do_exit = false;
  operator bool() { return do_exit; }
  ExitHandler& operator=(bool v) {
    do_exit = v;
    return *this;
  }

 private:
  static void set_do_exit(int sig) {
    power_failure = (sig == SIGPWR);
    signal = sig;
    do_exit = true;
  }
};
