#pragma once

// Between the bus's messages and the awareness policy's plain values: a driverState payload read
// into a sample, and a verdict written into a driverMonitoringState payload. No I/O.

#include <cstdint>

#include "attentiond/policy.h"
#include "tessel/gen/cpp/log.capnp.h"

namespace attention {

// The sample of one driverState payload, published at `log_mono_time`, for the hand of drive
// `is_rhd`. A payload without its three orientation values reads as showing no face.
DriverStateSample sample_from_driver_state(tessel::DriverState::Reader ds, uint64_t log_mono_time, bool is_rhd);

// Writes every field of `v` into `out`.
void fill_driver_monitoring_state(const Verdict& v, tessel::DriverMonitoringState::Builder out);

}  // namespace attention
