// Outbox: the frames on their way to one client of norv-mq.
//
// Routing puts encoded frames in; the client's own writer takes them out in
// order and writes them to its stream. Putting never waits, so a client that
// stops reading holds up only its own writer. The outbox is bounded by a
// count of frames and of bytes; a push that would go past either bound
// closes it instead, and the server then cuts that client off.
//
//   Outbox out(1024, 64 << 20);
//   if (out.Push(bytes) == Outbox::kFull) ... cut the client off ...
//   while (auto next = out.Pop(stop)) stream.Write(*next);   // the writer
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
  // The next frame, waiting for one; nothing once the outbox is closed or
  // `stop` is requested.
  std::optional<norv::base::SharedBytes> Pop(std::stop_token stop);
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
  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<norv::base::SharedBytes> queue_;  // guarded by mu_
  std::size_t frames_ = 0;               // guarded by mu_
  std::size_t bytes_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  bool writing_ = false;       // Pop gave out a frame and was not called since; guarded by mu_
  std::uint64_t pushed_ = 0;   // frames queued, ever; guarded by mu_
  std::uint64_t written_ = 0;  // of those, frames written; guarded by mu_
  std::condition_variable written_cv_;
};

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_OUTBOX_H_
