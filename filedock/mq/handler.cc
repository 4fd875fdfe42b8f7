/*
 * Builds the feeder and the intake over one shared HandlerMetrics, so arrivals and outcomes land
 * in the same counters.
 */
#include "filedock/mq/handler.h"

#include <utility>

namespace filedock::mq {

Handler::Handler(logging::Logger log, PendingDatabase db, HandlerSettings settings)
    : metrics_(std::make_shared<HandlerMetrics>()),
      feeder_(
          std::make_shared<Feeder>(std::move(log), std::move(db), std::move(settings), metrics_)),
      intake_(feeder_, metrics_) {}

void Handler::UseSpool(std::shared_ptr<spool::Spool> spool) {
  feeder_->UseSpool(spool);
  // The feeder took its copy above, since this line moves the pointer away.
  intake_ = Intake(feeder_, metrics_, std::move(spool));
}

}  // namespace filedock::mq
