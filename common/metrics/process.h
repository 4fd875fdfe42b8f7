// The process_* series that Prometheus's own clients export, read from
// /proc/self when rendered:
//
//   process_cpu_seconds_total        user and system CPU time
//   process_resident_memory_bytes    resident set size
//   process_virtual_memory_bytes     virtual memory size
//   process_open_fds                 open file descriptors
//   process_max_fds                  the limit on open file descriptors
//   process_start_time_seconds       start time, Unix seconds
//
// A value that cannot be read (no /proc) is shown as NaN.
#ifndef COMMON_METRICS_PROCESS_H_
#define COMMON_METRICS_PROCESS_H_

#include "common/metrics/metrics.h"

namespace common::metrics {

// Adds the series above to `registry`.
void AddProcessMetrics(Registry& registry);

}  // namespace common::metrics

#endif  // COMMON_METRICS_PROCESS_H_
