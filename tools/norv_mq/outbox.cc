/*
 * Keeps one client's frames in order between the threads that push them and the writer that pops
 * them, all under mu_. A push adds to the counts and wakes the writer through cv_; a pop takes
 * frames out, stamps taken_at_ and wakes waiting pushers through room_cv_. Frames given out count
 * as written once the writer comes back for more. Overflow or Close sets closed_ for good and
 * wakes the waiters of all three condition variables.
 */
#include "tools/norv_mq/outbox.h"

#include <algorithm>
#include <utility>

namespace filedock::tools::norv_mq {

bool Outbox::FullLocked(std::size_t size) const {
  // An empty outbox takes a frame of whatever size. With max_frames_ 4, and bytes to spare, a
  // frame is taken while 3 wait (3 + 1 > 4 is false) and refused while 4 do.
  return frames_ != 0 && (frames_ + 1 > max_frames_ || bytes_ + size > max_bytes_);
}

Outbox::PushResult Outbox::PushWaiting(norv::base::SharedBytes frame,
                                       std::chrono::milliseconds stall) {
  std::unique_lock lock(mu_);
  const auto began = std::chrono::steady_clock::now();
  while (!closed_ && FullLocked(frame.size())) {
    // Each take by the writer moves the deadline: with a stall of 5 s, a wait begun at 0 and a
    // take at 3 s, it is 8 s. taken_at_ may predate the wait, hence the max.
    const auto since = std::max(began, taken_at_);
    if (room_cv_.wait_until(lock, since + stall) == std::cv_status::timeout &&
        std::max(began, taken_at_) == since) {
      break;  // stalled: it overflows below
    }
  }
  return PushLocked(std::move(frame), lock);
}

Outbox::PushResult Outbox::Push(norv::base::SharedBytes frame) {
  std::unique_lock lock(mu_);
  return PushLocked(std::move(frame), lock);
}

Outbox::PushResult Outbox::PushLocked(norv::base::SharedBytes frame,
                                      std::unique_lock<std::mutex>& lock) {
  if (closed_) return kClosed;
  if (!FullLocked(frame.size())) {
    bytes_ += frame.size();
    ++frames_;
    ++pushed_;
    queue_.push_back(std::move(frame));
    cv_.notify_one();
    return kQueued;
  }
  closed_ = true;
  queue_.clear();  // frames_ and bytes_ keep what waited, for the record
  lock.unlock();
  cv_.notify_all();
  written_cv_.notify_all();
  room_cv_.notify_all();
  return kFull;
}

void Outbox::WrittenLocked() {
  if (writing_ == 0) return;
  written_ += writing_;  // what was given out last has been written
  writing_ = 0;
  written_cv_.notify_all();
}

std::optional<norv::base::SharedBytes> Outbox::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  WrittenLocked();
  cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return std::nullopt;
  norv::base::SharedBytes next = std::move(queue_.front());
  queue_.pop_front();
  --frames_;
  bytes_ -= next.size();
  writing_ = 1;
  taken_at_ = std::chrono::steady_clock::now();
  room_cv_.notify_all();
  return next;
}

bool Outbox::PopRun(std::stop_token stop, std::size_t max_bytes, std::vector<std::uint8_t>* run) {
  run->clear();
  std::unique_lock lock(mu_);
  WrittenLocked();
  cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return false;
  while (!queue_.empty() && (run->empty() || run->size() + queue_.front().size() <= max_bytes)) {
    const norv::base::SharedBytes& next = queue_.front();
    run->insert(run->end(), next.data(), next.data() + next.size());
    bytes_ -= next.size();
    --frames_;
    ++writing_;
    queue_.pop_front();
  }
  taken_at_ = std::chrono::steady_clock::now();
  room_cv_.notify_all();
  return true;
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    // After an overflow the counts must stay for frames() and bytes(), so a later Close leaves
    // them alone.
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    frames_ = bytes_ = 0;
  }
  cv_.notify_all();
  written_cv_.notify_all();
  room_cv_.notify_all();
}

bool Outbox::WaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Frames pushed after this point do not lengthen the wait.
  const std::uint64_t target = pushed_;
  written_cv_.wait_for(lock, timeout, [&] { return written_ >= target || closed_; });
  return written_ >= target;
}

std::size_t Outbox::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::size_t Outbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace filedock::tools::norv_mq
