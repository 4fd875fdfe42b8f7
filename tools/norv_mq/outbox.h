// Outbox: the frames on their way to one client of norv-mq.
//
// Routing puts encoded frames in; the client's own writer takes them out in
// order and writes them to its stream. The outbox is bounded by a count of
// frames and of bytes; a push that would go past either bound closes it
// instead, and the server then cuts that client off. Push never waits;
// PushWaiting waits for room while the writer makes progress, so that a
// burst slows its senders down to the client's pace instead of costing the
// client its connection, and only a client that stalls is cut off.
//
//   Outbox out(1024, 64 << 20);
//   if (out.Push(bytes) == Outbox::kFull) ... cut the client off ...
//   while (auto next = out.Pop(stop)) stream.Write(*next);   // the writer
//   std::vector<std::uint8_t> run;                          // or, in runs:
//   while (out.PopRun(stop, 1 << 20, &run)) stream.Write(run);
#ifndef TOOLS_NORV_MQ_OUTBOX_H_
#define TOOLS_NORV_MQ_OUTBOX_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "norv/base/bytes.h"

namespace filedock::tools::norv_mq {

class Outbox {
 public:
  enum PushResult { kQueued, kFull, kClosed };

  // At most `max_frames` frames and `max_bytes` bytes wait. A frame pushed
  // while none waits is always taken, however large, so a client that keeps
  // up gets every frame the server accepts.
  Outbox(std::size_t max_frames, std::size_t max_bytes)
      : max_frames_(max_frames), max_bytes_(max_bytes) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // kQueued: `frame` waits for the writer. kFull: it would go past a bound;
  // the outbox is closed, what waited is dropped, and the caller is the one
  // (and only one) to see kFull. kClosed: closed earlier, nothing changes.
  PushResult Push(norv::base::SharedBytes frame);
  // Push, but a frame that would go past a bound waits for room for as long
  // as the writer takes frames out; the outbox overflows (kFull, as above)
  // once `stall` has passed, since the wait began or since the writer last
  // took frames, whichever is later, with nothing taken. Any thread.
  PushResult PushWaiting(norv::base::SharedBytes frame, std::chrono::milliseconds stall);
  // The next frame, waiting for one; nothing once the outbox is closed or
  // `stop` is requested.
  std::optional<norv::base::SharedBytes> Pop(std::stop_token stop);
  // Like Pop, but takes every frame that waits, oldest first, up to about
  // `max_bytes` (always one), and puts their bytes back to back into `*run`
  // (replacing what it held): one write for many frames. False, and `*run`
  // empty, once the outbox is closed or `stop` is requested. The frames
  // count as written when the writer next comes back (Pop or PopRun).
  bool PopRun(std::stop_token stop, std::size_t max_bytes, std::vector<std::uint8_t>* run);
  // Drops what waits; later pushes give kClosed and Pop returns nothing.
  void Close();
  // Waits up to `timeout` until every frame pushed so far has been written:
  // Pop has given it out and the writer has come back to Pop for the next.
  // false if that does not happen in time, or if the outbox closes first
  // (what waited then is never written). A zero timeout only looks.
  bool WaitWritten(std::chrono::milliseconds timeout);

  // What waited when the outbox overflowed (or waits now, if it is open).
  std::size_t frames() const;
  std::size_t bytes() const;

 private:
  // Counts what was given out last as written.
  void WrittenLocked();
  // Whether `size` more bytes go past a bound.
  bool FullLocked(std::size_t size) const;
  // Push with `lock` (on mu_) held; an overflow releases it.
  PushResult PushLocked(norv::base::SharedBytes frame, std::unique_lock<std::mutex>& lock);

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<norv::base::SharedBytes> queue_;  // guarded by mu_
  std::size_t frames_ = 0;               // guarded by mu_
  std::size_t bytes_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  // Frames Pop or PopRun gave out last, not yet counted written; guarded by mu_.
  std::uint64_t writing_ = 0;
  std::uint64_t pushed_ = 0;   // frames queued, ever; guarded by mu_
  std::uint64_t written_ = 0;  // of those, frames written; guarded by mu_
  std::condition_variable written_cv_;
  std::condition_variable room_cv_;  // the writer took frames out
  std::chrono::steady_clock::time_point taken_at_{};  // when it last did; guarded by mu_
};

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_OUTBOX_H_
