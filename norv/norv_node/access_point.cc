#include "norv/norv_node/access_point.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "norv/base/thread.h"

#include "norv/mq_coder/encoder.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame/frame.h"
#include "norv/network/log_args.h"

namespace norv::norv_node {
namespace {

constexpr char P[] = "\033[32m[norv:access_point]\033[0m ";
// How often a waiting Write, Flush or the background task looks again at
// what the server acknowledged.
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kTaskPeriod = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

using network::Hex;
using network::frame::BackFlowFrame;
using network::frame::DataFrame;

class accessPoint final : public AccessPoint {
 public:
  accessPoint(std::string name, const Options& opts)
      : name_(std::move(name)),
        mqEndpoint_(opts.MqAddr),
        client_(network::NewClient(name_, network::kClientTypeProtocolGateway, opts.ClientOptions)),
        buffer_(opts.SendBuffer) {}

  ~accessPoint() override {
    stopTask();
    client_->Join();  // the back-flow observer reads fn_, which goes first
  }

  base::Status Close() override {
    std::optional<Unacknowledged> left;
    if (buffer_) {
      left = Flush(Clock::now() + buffer_->close_timeout);
      stopTask();
    }
    base::Status closed = client_->Close();
    if (!closed) log().Errorf("{}Close(): {}", P, closed.error().message());
    // A rejection says most; else what is held says more than the client's
    // view of its last connection alone.
    const bool rejected = !closed && closed.error().message().starts_with("client was rejected");
    if (left && left->frames > 0 && !rejected) {
      auto err = base::Error::New(
          fmt::format("close: {} frames ({} bytes) written were not acknowledged by the server",
                      left->frames, left->bytes));
      log().Errorf("{}Close(): {}", P, err.message());
      return base::Fail(err);
    }
    // Every frame held was acknowledged: bytes the client's last connection
    // still misses are its handshake's, not frames.
    if (!closed && !(left && closed.error().message().starts_with("close: "))) return closed;
    log().Debugf("{} is closed", P);
    return {};
  }

  base::Status Connect() override {
    client_->SetBackFlowFrameObserver([this](const BackFlowFrame& f) {
      if (fn_) fn_(f.tag(), f.carriage(), BackFlowMeta{f.transaction_id(), f.source_id()});
    });
    if (buffer_ && !task_.joinable()) {
      // Sends held frames again after a reconnect while no Write comes.
      auto task = base::StartThread([this] { runTask(); });
      if (!task) return base::Fail(task.error());
      task_ = std::move(*task);
    }
    if (auto s = client_->Connect({}, mqEndpoint_); !s) {
      log().Errorf("{}Connect() error: {}", P, s.error().message());
      return s;
    }
    return {};
  }

  base::Status SetDataTag(std::uint8_t tag) override {
    if (auto s = mq_coder::CheckPacketHeader(tag, 0); !s) return s;
    tag_ = tag;
    return {};
  }

  void SetErrorHandler(network::Client::ErrorHandler handler) override {
    client_->SetErrorHandler(std::move(handler));
  }

  void SetReceiveHandler(ReceiveHandler handler) override {
    if (!handler) {
      fn_ = nullptr;
      return;
    }
    fn_ = [handler = std::move(handler)](std::uint8_t tag, base::SharedBytes carriage,
                                         const BackFlowMeta&) {
      handler(tag, std::move(carriage));
    };
    log().Debugf("{}SetReceiveHandler({})", P, fmt::ptr(&fn_));
  }

  void SetBackFlowHandler(BackFlowHandler handler) override { fn_ = std::move(handler); }

  void SetEventHandler(network::Client::EventHandler handler) override {
    client_->SetEventHandler(std::move(handler));
  }

  std::pair<std::size_t, base::Status> Write(base::ByteView data) override {
    return {data.size(), WriteWithTag(tag_, data)};
  }

  base::Status WriteWithTag(std::uint8_t tag, base::ByteView data) override {
    if (auto sent = SendWithTag(tag, data); !sent) return base::Fail(sent.error());
    return {};
  }

  base::Result<std::string> Send(base::ByteView data) override { return SendWithTag(tag_, data); }

  base::Result<std::string> SendWithTag(std::uint8_t tag, base::ByteView data) override {
    DataFrame frm = network::frame::NewDataFrame();
    frm.SetSourceId(client_->client_id());
    log().Debugf("{}WriteWithTag: tid={}, source_id={}, data[{}]={}", P, frm.transaction_id(),
                 frm.source_id(), data.size(), Hex{network::frame::Shortly(data)});
    if (!buffer_) {
      frm.SetCarriage(tag, base::SharedBytes::Borrow(data));
      if (auto s = client_->WriteFrame(frm); !s) return base::Fail(s.error());
      frames_written_.fetch_add(1, std::memory_order_relaxed);
      return std::string(frm.transaction_id());
    }
    if (auto s = mq_coder::CheckPacketHeader(tag, 0); !s) return base::Fail(s.error());
    if (data.size() > buffer_->max_bytes) {
      return base::Fail(fmt::format("frame of {} bytes is larger than the send buffer ({} bytes)",
                                    data.size(), buffer_->max_bytes),
                        base::ErrorKind::kInvalidArgument);
    }
    frm.SetCarriage(tag, base::SharedBytes::Copy(data));
    std::string tid(frm.transaction_id());

    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + buffer_->block_deadline;
    for (;;) {
      releaseAcknowledged();
      if (held_.size() < buffer_->max_frames && held_bytes_ + data.size() <= buffer_->max_bytes) {
        break;
      }
      resendHeld();  // a new connection may take them at once
      releaseAcknowledged();
      if (held_.size() < buffer_->max_frames && held_bytes_ + data.size() <= buffer_->max_bytes) {
        break;
      }
      if (buffer_->when_full == SendBufferOptions::kFail || Clock::now() >= deadline) {
        return base::Fail(fmt::format("send buffer full: {} frames, {} bytes not acknowledged",
                                      held_.size(), held_bytes_),
                          base::ErrorKind::kUnavailable);
      }
      cv_.wait_for(lock, kPoll);
    }
    // Older frames go first; while they cannot, this one is only held.
    const bool in_order = resendHeld();
    if (!in_order && client_->state() == network::ClientState::kRejected) {
      return base::Fail("client connection state is Rejected");
    }
    held_.push_back(Held{std::move(frm), data.size(), nullptr, 0, false});
    held_bytes_ += data.size();
    frames_written_.fetch_add(1, std::memory_order_relaxed);
    publishCounts();
    Held& h = held_.back();
    if (in_order && !writeHeld(h) && client_->state() == network::ClientState::kRejected) {
      held_bytes_ -= h.bytes;
      held_.pop_back();
      frames_written_.fetch_sub(1, std::memory_order_relaxed);
      publishCounts();
      return base::Fail("client connection state is Rejected");
    }
    return tid;
  }

  Unacknowledged Flush(Clock::time_point deadline) override {
    if (!buffer_) {
      for (;;) {
        auto stream = client_->current_stream();
        const std::uint64_t left = stream ? stream->Unacknowledged() : 0;
        if (left == 0 || Clock::now() >= deadline) return {0, left};
        std::this_thread::sleep_for(kPoll);
      }
    }
    std::unique_lock lock(mu_);
    for (;;) {
      releaseAcknowledged();
      resendHeld();
      releaseAcknowledged();
      // A rejected client is never reconnected: what is held stays.
      if (held_.empty() || Clock::now() >= deadline ||
          client_->state() == network::ClientState::kRejected) {
        return {held_.size(), held_bytes_};
      }
      cv_.wait_for(lock, kPoll);
    }
  }

  SendBufferStats BufferStats() const override {
    return {frames_written_.load(std::memory_order_relaxed),
            frames_acked_.load(std::memory_order_relaxed),
            frames_resent_.load(std::memory_order_relaxed),
            buffered_frames_.load(std::memory_order_relaxed),
            buffered_bytes_.load(std::memory_order_relaxed)};
  }

  network::ClientStats Stats() const override { return client_->stats(); }

 private:
  // A frame written and not yet acknowledged.
  struct Held {
    DataFrame frame;  // owns its carriage
    std::size_t bytes = 0;
    // The stream it was last written on (null: not yet written), and the
    // stream offset past its last byte there.
    std::shared_ptr<network::quic::Stream> stream;
    std::uint64_t end = 0;
    bool written_before = false;
  };

  network::log::Logger& log() const { return client_->logger(); }

  // Drops the frames at the front that the server acknowledged. mu_ held.
  void releaseAcknowledged() {
    std::shared_ptr<network::quic::Stream> asked;
    std::uint64_t acked = 0;
    std::size_t released = 0;
    while (!held_.empty() && held_.front().stream) {
      Held& h = held_.front();
      if (h.stream != asked) {
        asked = h.stream;
        acked = asked->Acknowledged();
      }
      if (acked < h.end) break;
      held_bytes_ -= h.bytes;
      held_.pop_front();
      ++released;
    }
    if (released > 0) {
      frames_acked_.fetch_add(released, std::memory_order_relaxed);
      publishCounts();
      cv_.notify_all();
    }
  }

  // Writes, in order, the held frames that are not on the current stream
  // (never written, or written on a connection that has ended); stops at the
  // first that fails. Whether all are on the current stream now. mu_ held.
  bool resendHeld() {
    if (held_.empty() || held_.back().stream == client_->current_stream()) return true;
    auto current = client_->current_stream();
    if (!current) return false;
    for (Held& h : held_) {
      if (h.stream == current) continue;
      if (!writeHeld(h)) return false;
    }
    return true;
  }

  // Writes `h` on the current stream and records where it ended. mu_ held.
  bool writeHeld(Held& h) {
    // Not before the handshake of the current connection is written: the
    // server closes a connection whose first frame is not a handshake.
    if (connecting()) return false;
    auto before = client_->current_stream();
    if (!before || connecting()) return false;
    const bool again = h.written_before;
    if (auto s = client_->WriteFrame(h.frame); !s) {
      log().Debugf("{}write of tid={} failed, kept for the next connection: {}", P,
                   h.frame.transaction_id(), s.error().message());
      return false;
    }
    // The frame went to the stream current during WriteFrame: when a
    // reconnect replaced it meanwhile, which one is not known, and the frame
    // is written again on the new one.
    auto after = client_->current_stream();
    if (after != before) return false;
    h.stream = std::move(after);
    h.end = h.stream->Written();
    h.written_before = true;
    if (again) frames_resent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // A connection is being made: its handshake may not be written yet.
  bool connecting() const {
    const network::ClientState state = client_->state();
    return state == network::ClientState::kConnecting ||
           state == network::ClientState::kAuthenticating;
  }

  void publishCounts() {
    buffered_frames_.store(held_.size(), std::memory_order_relaxed);
    buffered_bytes_.store(held_bytes_, std::memory_order_relaxed);
  }

  void runTask() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      task_cv_.wait_for(lock, kTaskPeriod);
      if (stopping_) break;
      if (held_.empty()) continue;
      releaseAcknowledged();
      resendHeld();
    }
  }

  void stopTask() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    task_cv_.notify_all();
    if (task_.joinable()) task_.join();
  }

  const std::string name_;
  const std::string mqEndpoint_;
  std::unique_ptr<network::Client> client_;
  std::uint8_t tag_ = 0;
  BackFlowHandler fn_;

  const std::optional<SendBufferOptions> buffer_;
  std::mutex mu_;                    // the send buffer, and one frame write at a time with it
  std::condition_variable cv_;       // frames were acknowledged
  std::condition_variable task_cv_;  // stopping_ set
  std::deque<Held> held_;            // in the order written; guarded by mu_
  std::uint64_t held_bytes_ = 0;     // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread task_;
  std::atomic<std::uint64_t> frames_written_{0}, frames_acked_{0}, frames_resent_{0},
      buffered_frames_{0}, buffered_bytes_{0};
};

}  // namespace

std::unique_ptr<AccessPoint> NewAccessPoint(std::string name, const std::vector<Option>& options) {
  return std::make_unique<accessPoint>(std::move(name), NewOptions(options));
}

}  // namespace norv::norv_node
