// The service's metrics, added to its registry (see common/metrics/metrics.h).
// Internal to the service.
//
// Ownership. The series read what they are given when the registry is
// rendered: that must outlive every rendering.
//
// Thread-safety. Each function runs on the start command's thread, before
// the registry is rendered.
#ifndef FILEDOCK_SERVICE_INTERNAL_SERVICE_METRICS_H_
#define FILEDOCK_SERVICE_INTERNAL_SERVICE_METRICS_H_

#include <memory>
#include <vector>

#include "common/metrics/metrics.h"
#include "filedock/mq/endpoints.h"
#include "filedock/service/internal/readiness.h"
#include "filedock/service/service.h"
#include "filedock/spool/spool.h"

namespace filedock::service::internal {

// The handler's, the group commit's, the database's, readiness, the log's
// and the process's series.
void AddServiceMetrics(common::metrics::Registry& r, const Service& svc, const Health& health);

// The series of `spool`.
void AddSpoolMetrics(common::metrics::Registry& r, std::shared_ptr<const spool::Spool> spool);

// The series of each of `endpoints`, labelled with its name.
void AddEndpointMetrics(common::metrics::Registry& r, const std::vector<mq::NorvMqNode>& endpoints);

}  // namespace filedock::service::internal

#endif  // FILEDOCK_SERVICE_INTERNAL_SERVICE_METRICS_H_
