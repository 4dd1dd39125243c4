#pragma once

// A log collector of a test's own: a ZeroMQ PULL socket bound to a unique "ipc:///tmp/..."
// endpoint, for the processes under test to send their records to (through
// GAZERD_LOG_ENDPOINT). The socket file goes away with the collector.

#include <unistd.h>
#include <zmq.h>

#include <string>

#include "common/tests/support/isolation.h"

namespace testsupport {

class LogCollector {
 public:
  explicit LogCollector(const std::string& prefix) : path_("/tmp/" + unique_name(prefix)), endpoint_("ipc://" + path_) {
    ctx_ = zmq_ctx_new();
    if (ctx_ != nullptr) pull_ = zmq_socket(ctx_, ZMQ_PULL);
    if (pull_ != nullptr) bound_ = zmq_bind(pull_, endpoint_.c_str()) == 0;
    if (!bound_) error_ = zmq_strerror(zmq_errno());
  }
  ~LogCollector() {
    if (pull_ != nullptr) zmq_close(pull_);
    if (ctx_ != nullptr) zmq_ctx_term(ctx_);
    if (bound_) unlink(path_.c_str());
  }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  bool bound() const { return bound_; }
  const std::string& error() const { return error_; }  // why binding failed
  const std::string& endpoint() const { return endpoint_; }
  void* socket() const { return pull_; }
  void set_receive_timeout(int ms) { zmq_setsockopt(pull_, ZMQ_RCVTIMEO, &ms, sizeof(ms)); }

 private:
  std::string path_, endpoint_, error_;
  void* ctx_ = nullptr;
  void* pull_ = nullptr;
  bool bound_ = false;
};

}  // namespace testsupport
