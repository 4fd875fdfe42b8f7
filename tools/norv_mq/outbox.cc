#include "tools/norv_mq/outbox.h"

#include <utility>

namespace filedock::tools::norv_mq {

Outbox::PushResult Outbox::Push(norv::base::SharedBytes frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kClosed;
    if (frames_ != 0 &&
        (frames_ + 1 > max_frames_ || bytes_ + frame.size() > max_bytes_)) {
      closed_ = true;
      queue_.clear();  // frames_ and bytes_ keep what waited, for the record
    } else {
      bytes_ += frame.size();
      ++frames_;
      ++pushed_;
      queue_.push_back(std::move(frame));
      cv_.notify_one();
      return kQueued;
    }
  }
  cv_.notify_all();
  written_cv_.notify_all();
  return kFull;
}

std::optional<norv::base::SharedBytes> Outbox::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (writing_) {
    writing_ = false;  // the frame given out last has been written
    ++written_;
    written_cv_.notify_all();
  }
  cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return std::nullopt;
  norv::base::SharedBytes next = std::move(queue_.front());
  queue_.pop_front();
  --frames_;
  bytes_ -= next.size();
  writing_ = true;
  return next;
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    frames_ = bytes_ = 0;
  }
  cv_.notify_all();
  written_cv_.notify_all();
}

bool Outbox::WaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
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
