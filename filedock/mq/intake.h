// The intake: where the instruction handler (mq/handler.h) takes frames in.
// It counts each instruction as received and passes it on, one way: with a
// spool, appended to the spool as it came, and nothing else happens to it
// on the receiving thread (the feeder reads it from there); without one,
// handed to the feeder's Record (mq/feeder.h) on the same thread.
//
// The spool record keeps the frame's transaction id. An instruction without
// a usable one (empty, or longer than model::kMaxTransactionIdBytes) is
// appended with a random one ("spool:" and 21 characters), so that it too
// is recorded once however often the spool gives it. An instruction the
// spool refuses (too large, or the spool closed) is reported and fails
// (Failure::kNotSpooled). Frames under a data tag the stream function does
// not observe are refused here too (RefuseUnobserved).
//
// Thread-safety: every member may be called from any number of threads at
// once. Copies share the feeder, the spool and the counts.
#ifndef FILEDOCK_MQ_INTAKE_H_
#define FILEDOCK_MQ_INTAKE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "filedock/mq/feeder.h"
#include "filedock/mq/handling.h"
#include "filedock/spool/spool.h"
#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::mq {

class Intake {
 public:
  // Passes instructions to `spool`, or to `feeder` when there is none;
  // counts into `metrics`, which the feeder counts into as well.
  Intake(std::shared_ptr<const Feeder> feeder, std::shared_ptr<HandlerMetrics> metrics,
         std::shared_ptr<spool::Spool> spool = nullptr);

  // Takes one instruction (the carriage of a data frame) that came with
  // `transaction_id` (the frame's): the reply's tag and bytes, always
  // kHandlerReplyTag and none. Without an id (callers that have no frame:
  // tests, benchmarks) and without a spool it is recorded without the
  // exactly-once promise; no id is made up, as one that nobody sends again
  // would promise nothing.
  std::pair<std::uint8_t, norv::base::SharedBytes> Handle(
      norv::base::ByteView data, std::string_view transaction_id = {}) const;

  // Takes `instructions` (each a frame's carriage and transaction id, in
  // arrival order) as Handle takes them one after another; with a spool
  // they go into it with one AppendBatch (see spool/spool.h), and those of
  // a batch the spool refuses go one at a time, each to its own outcome.
  void HandleBatch(std::span<const spool::Record> instructions) const;

  // Refuses an instruction (`data`) that arrived under a data tag its stream
  // function does not observe: reports it with `error` and counts it as
  // received and failed (Failure::kUnobservedTag).
  void RefuseUnobserved(const norv::base::Error& error, norv::base::ByteView data,
                        std::uint8_t tag) const;

  // Whether instructions go to a spool: Handle then appends and returns,
  // quick enough to run on the thread that receives the instruction.
  bool spooled() const { return spool_ != nullptr; }

 private:
  // Appends one instruction to the spool, or reports why not.
  void Append(norv::base::ByteView data, std::string_view transaction_id) const;
  // `transaction_id` when it is usable, else a new one made into `*made`.
  static std::string_view UsableId(std::string_view transaction_id, std::string* made);

  std::shared_ptr<const Feeder> feeder_;
  std::shared_ptr<HandlerMetrics> metrics_;
  std::shared_ptr<spool::Spool> spool_;  // none: straight to the feeder
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_INTAKE_H_
