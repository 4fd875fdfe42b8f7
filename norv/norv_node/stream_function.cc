#include "norv/norv_node/stream_function.h"

#include <atomic>
#include <bitset>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "norv/base/format.h"
#include "norv/base/thread.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/frame.h"
#include "norv/network/log_args.h"
#include "norv/norv_node/executor.h"

namespace norv::norv_node {
namespace {

constexpr char P[] = "\033[31m[norv:stream_function]\033[0m ";
constexpr std::size_t kDefaultWorkers = 16;
constexpr std::size_t kDefaultQueueLimit = 10000;

using network::Hex;
using network::frame::DataFrame;
using network::frame::PayloadFrame;
using network::frame::Shortly;

// A stream function mostly receives, so no failing write would ever bring
// it back after the server goes away or drops the connection: its client
// redials whenever its connection has ended (rejections excepted).
std::vector<network::ClientOption> ClientOptionsOf(const Options& opts) {
  std::vector<network::ClientOption> all = opts.ClientOptions;
  all.push_back(network::WithRedialWhenDown());
  return all;
}

// The tags the client's options make it observe.
std::vector<std::uint8_t> ObservedTagsOf(const Options& opts) {
  network::ClientOptions client;
  for (const network::ClientOption& opt : opts.ClientOptions) {
    if (opt) opt(client);
  }
  return client.ObserveDataTags.value_or(std::vector<std::uint8_t>{});
}

class streamFunction final : public StreamFunction {
 public:
  streamFunction(std::string name, const Options& opts)
      : name_(std::move(name)),
        mqEndpoint_(opts.MqAddr),
        client_(
            network::NewClient(name_, network::kClientTypeStreamFunction, ClientOptionsOf(opts))),
        observeDataTags_(ObservedTagsOf(opts)),
        queueLimit_(opts.HandlerQueueLimit ? opts.HandlerQueueLimit : kDefaultQueueLimit),
        executor_(opts.HandlerWorkers ? opts.HandlerWorkers : kDefaultWorkers, queueLimit_) {
    for (std::uint8_t tag : observeDataTags_) observed_.set(tag);
  }

  ~streamFunction() override {
    (void)Close();
    executor_.Shutdown();  // queued handler runs finish on the open client
    // The pipe tasks end once their queues are closed, and may still write
    // what was queued before: they too go before the client.
    for (std::thread& t : pipeTasks_) t.join();
    // An inline handler may still run on a frame loop and reach the client
    // through client_: the loops end before the pointer is cleared.
    client_->Join();
    client_.reset();
  }

  base::Status Close() override {
    if (pIn_) pIn_->Close();
    if (pOut_) pOut_->Close();
    if (auto s = client_->Close(); !s) {
      client_->logger().Errorf("{}Close(): {}", P, s.error().message());
      return s;
    }
    return {};
  }

  StopResult Stop(std::chrono::steady_clock::time_point deadline) override {
    stopping_ = true;
    const std::size_t finished_before = calls_finished_;
    client_->PauseReading();
    // The frame loop hands on every frame the transport has taken in (one
    // waiting for room in the handler's queue goes in as workers free room),
    // then ends.
    client_->WaitReadingPaused(deadline);
    const Executor::DrainResult drained = executor_.Drain(deadline);
    // A loop still reading at the deadline has a frame refused by the
    // executor now, counted once onDataFrame returns; an inline handler's
    // call on it may still run.
    waitOutOfOnDataFrame(deadline);
    // Inline, every frame received has a call that ended or still runs.
    const std::size_t inline_running = inline_ || batchFn_ ? received_ - calls_finished_ : 0;
    if (pfn_) drainPipe(deadline);
    // Every answer written before the close goes out with it.
    const bool delivered = Close().has_value();
    StopResult result{.received = received_,
                      .finished_while_stopping = calls_finished_ - finished_before,
                      .dropped = drained.abandoned + refused_while_stopping_ + inline_running,
                      .abandoned = drained.abandoned + inline_running,
                      .answers_sent = answers_sent_,
                      .answers_failed = answers_failed_,
                      .delivered = delivered,
                      .bytes_unread = client_->stats().bytes_unread};
    log().Infof(
        "{}Stop(): received={}, finished while stopping={}, dropped={}, abandoned={}, "
        "answers sent={}, answers failed={}, delivered={}, bytes unread={}",
        P, result.received, result.finished_while_stopping, result.dropped, result.abandoned,
        result.answers_sent, result.answers_failed, result.delivered, result.bytes_unread);
    return result;
  }

  base::Status Connect() override {
    log().Debugf("{} Connect()", P);
    if (batchFn_) {
      client_->SetDataFrameBatchObserver(
          [this](std::span<const DataFrame* const> frames) { onDataFrames(frames); });
    } else if (fn_ && !inline_) {
      // The pool takes the frames of one read in one hand-off; no more than
      // its queue holds, so that a busy pool keeps about that many in hand.
      client_->SetDataFrameBatchObserver(
          [this](std::span<const DataFrame* const> frames) { onPooledFrames(frames); },
          queueLimit_);
    } else {
      client_->SetDataFrameObserver([this](const DataFrame& f) {
        const std::uint8_t tag = f.tag();
        log().Debugf("{}receive DataFrame, tag={}, carriage={}", P, Hex{base::ByteView(&tag, 1)},
                     Hex{f.carriage()});
        onDataFrame(f);
      });
    }
    if (pfn_) {
      pIn_ = std::make_unique<base::Chan<base::SharedBytes>>();
      pOut_ = std::make_unique<base::Chan<PayloadFrame>>();
      const std::pair<std::atomic<bool>*, std::function<void()>> tasks[] = {
          {&pipe_fn_running_, [this] { pfn_(*pIn_, *pOut_); }},
          {&pipe_forwarding_, [this] { forwardPipe(); }}};
      for (const auto& [running, task] : tasks) {
        *running = true;
        auto thread = base::StartThread([running, task] {
          task();
          *running = false;
        });
        if (!thread) {
          *running = false;
          pIn_->Close();  // ends a pipe task already started
          pOut_->Close();
          log().Errorf("{}Connect() error: {}", P, thread.error().message());
          return base::Fail(thread.error());
        }
        pipeTasks_.push_back(std::move(*thread));
      }
    }
    // Every worker now: once frames arrive, handing one over never needs a
    // thread that the process may no longer be able to have.
    if (fn_ && !inline_) {
      if (auto started = executor_.Start(); !started) {
        log().Errorf("{}Connect() error: {}", P, started.error().message());
        return started;
      }
    }
    if (auto s = client_->Connect({}, mqEndpoint_); !s) {
      log().Errorf("{}Connect() error: {}", P, s.error().message());
      return s;
    }
    return {};
  }

  void SetErrorHandler(network::Client::ErrorHandler handler) override {
    client_->SetErrorHandler(std::move(handler));
  }

  base::Status SetHandler(AsyncHandler handler) override {
    if (!handler) return SetHandler(FrameHandler());
    return SetHandler(
        FrameHandler([fn = std::move(handler)](base::SharedBytes carriage, const FrameMeta&) {
          return fn(std::move(carriage));
        }));
  }

  base::Status SetHandler(FrameHandler handler) override {
    return SetHandler(Buffered(std::move(handler)));
  }

  base::Status SetHandler(BufferHandler handler) override {
    fn_ = std::move(handler);
    inline_ = false;
    batchFn_ = nullptr;
    log().Debugf("{}SetHandler({})", P, fmt::ptr(&fn_));
    return {};
  }

  base::Status SetInlineHandler(FrameHandler handler) override {
    fn_ = Buffered(std::move(handler));
    inline_ = static_cast<bool>(fn_);
    batchFn_ = nullptr;
    log().Debugf("{}SetInlineHandler({})", P, fmt::ptr(&fn_));
    return {};
  }

  base::Status SetInlineBatchHandler(BatchHandler handler) override {
    batchFn_ = std::move(handler);
    fn_ = nullptr;
    inline_ = false;
    log().Debugf("{}SetInlineBatchHandler({})", P, fmt::ptr(&batchFn_));
    return {};
  }

  void SetObserveDataTags(const std::vector<std::uint8_t>& tags) override {
    client_->SetObserveDataTags(tags);
    for (std::uint8_t tag : tags) observed_.set(tag);
    observeDataTags_.insert(observeDataTags_.end(), tags.begin(), tags.end());
    log().Debugf("{}SetObserveDataTag({})", P, base::ByteList(observeDataTags_));
  }

  base::Status SetPipeHandler(PipeHandler handler) override {
    pfn_ = std::move(handler);
    return {};
  }

  void SetUnobservedFrameHandler(UnobservedFrameHandler handler) override {
    unobservedFn_ = std::move(handler);
  }

  base::Status Write(std::uint8_t tag, base::ByteView carriage) override {
    DataFrame frm = network::frame::NewDataFrame();
    frm.SetCarriage(tag, base::SharedBytes::Borrow(carriage));
    return client_->WriteFrame(frm);
  }

  network::ClientStats Stats() const override {
    network::ClientStats st = client_->stats();
    st.handler_queue_depth = executor_.queued();
    return st;
  }

  void SetEventHandler(network::Client::EventHandler handler) override {
    client_->SetEventHandler(std::move(handler));
  }

 private:
  network::log::Logger& log() const { return client_->logger(); }

  void waitOutOfOnDataFrame(std::chrono::steady_clock::time_point deadline) const {
    while (in_on_data_frame_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs on the client's frame loop.
  void onDataFrame(const DataFrame& f) {
    ++in_on_data_frame_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_on_data_frame_};
    log().Infof("{}onDataFrame ->[{}]", P, name_);
    const base::SharedBytes& carriage = f.carriage();
    if (unobservedFn_ && !observed_.test(f.tag())) {
      log().Debugf("{}DataFrame of a tag not observed: tag={:#x}", P, f.tag());
      unobservedFn_(f.tag(), carriage);
    } else if (fn_ && inline_) {
      ++received_;
      runHandler(carriage, f.transaction_id(), f.source_id());
      ++calls_finished_;
    } else if (fn_) {
      ++received_;
      // The task keeps the frame's buffer alive through the carriage's view.
      auto queued = executor_.Submit([this, carriage, tid = std::string(f.transaction_id()),
                                      sid = std::string(f.source_id())] {
        runHandler(carriage, tid, sid);
        ++calls_finished_;
      });
      if (!queued) {
        if (stopping_) ++refused_while_stopping_;
        log().Errorf("{}data frame dropped, tid={}: {}", P, f.transaction_id(),
                     queued.error().message());
      }
    } else if (pfn_) {
      log().Debugf("{}pipe fn receive: data[{}]={}", P, carriage.size(), Hex{carriage});
      (void)pIn_->Send(carriage);  // false once Close has closed the queue
    } else {
      log().Warnf("{}StreamFunction is nil", P);
    }
  }

  // Runs on the client's frame loop: the data frames of one read to the
  // handler pool, queued together; those of tags not observed as one by one.
  void onPooledFrames(std::span<const DataFrame* const> frames) {
    ++in_on_data_frame_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_on_data_frame_};
    std::vector<std::function<void()>> tasks;
    std::vector<const DataFrame*> queued;  // the frame of each task
    tasks.reserve(frames.size());
    queued.reserve(frames.size());
    const auto submit = [&] {
      if (tasks.empty()) return;
      received_ += tasks.size();
      const std::size_t taken = executor_.SubmitAll(tasks);
      for (std::size_t i = taken; i < queued.size(); ++i) {
        if (stopping_) ++refused_while_stopping_;
        log().Errorf("{}data frame dropped, tid={}: executor is shut down", P,
                     queued[i]->transaction_id());
      }
      tasks.clear();
      queued.clear();
    };
    for (const DataFrame* f : frames) {
      // The lines the per-frame observer and onDataFrame write.
      const std::uint8_t tag = f->tag();
      log().Debugf("{}receive DataFrame, tag={}, carriage={}", P, Hex{base::ByteView(&tag, 1)},
                   Hex{f->carriage()});
      log().Infof("{}onDataFrame ->[{}]", P, name_);
      if (unobservedFn_ && !observed_.test(f->tag())) {
        submit();
        log().Debugf("{}DataFrame of a tag not observed: tag={:#x}", P, f->tag());
        unobservedFn_(f->tag(), f->carriage());
        continue;
      }
      // The task keeps the frame's buffer alive through the carriage's view.
      tasks.push_back([this, carriage = f->carriage(), tid = std::string(f->transaction_id()),
                       sid = std::string(f->source_id())] {
        runHandler(carriage, tid, sid);
        ++calls_finished_;
      });
      queued.push_back(f);
    }
    submit();
  }

  // Runs on the client's frame loop: the batch handler on the data frames of
  // one read, in runs between the frames of tags not observed.
  void onDataFrames(std::span<const DataFrame* const> frames) {
    ++in_on_data_frame_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_on_data_frame_};
    std::vector<InFrame> run;
    run.reserve(frames.size());
    for (const DataFrame* f : frames) {
      if (unobservedFn_ && !observed_.test(f->tag())) {
        runBatch(run);
        run.clear();
        log().Debugf("{}DataFrame of a tag not observed: tag={:#x}", P, f->tag());
        unobservedFn_(f->tag(), f->carriage());
        continue;
      }
      run.push_back({f->carriage(), FrameMeta{f->transaction_id(), f->source_id()}});
    }
    runBatch(run);
  }

  void runBatch(std::span<const InFrame> frames) {
    if (frames.empty()) return;
    received_ += frames.size();
    std::vector<Answer> answers(frames.size());
    batchFn_(frames, answers);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!answers[i].second.empty()) {
        writeAnswer(answers[i], frames[i].meta.transaction_id, frames[i].meta.source_id);
      }
    }
    calls_finished_ += frames.size();
  }

  void runHandler(const base::SharedBytes& carriage, std::string_view tid, std::string_view sid) {
    log().Debugf("{}execute-start fn: data[{}]={}", P, carriage.size(), Hex{Shortly(carriage)});
    // One per thread: a call runs to its end before the next on its thread.
    thread_local AnswerBuffer answer;
    answer.tag = 0;
    answer.bytes.clear();
    fn_(carriage, FrameMeta{tid, sid}, answer);
    log().Debugf("{}execute-done fn: tag={:#x}, resp[{}]={}", P, answer.tag, answer.bytes.size(),
                 Hex{Shortly(answer.bytes)});
    if (answer.bytes.empty()) return;
    writeAnswer(answer.tag, answer.bytes, tid, sid);
  }

  // A FrameHandler as a BufferHandler: its vector becomes the answer's.
  static BufferHandler Buffered(FrameHandler handler) {
    if (!handler) return nullptr;
    return [fn = std::move(handler)](base::SharedBytes carriage, const FrameMeta& meta,
                                     AnswerBuffer& answer) {
      Answer got = fn(std::move(carriage), meta);
      answer.tag = got.first;
      answer.bytes = std::move(got.second);
    };
  }

  // Sends an answer in a data frame with the ids of the frame it answers.
  void writeAnswer(const Answer& answer, std::string_view tid, std::string_view sid) {
    writeAnswer(answer.first, answer.second, tid, sid);
  }
  void writeAnswer(std::uint8_t tag, const std::vector<std::uint8_t>& resp, std::string_view tid,
                   std::string_view sid) {
    log().Debugf("{}start WriteFrame(): tag={:#x}, data[{}]={}", P, tag, resp.size(),
                 Hex{Shortly(resp)});
    DataFrame frm;
    frm.SetTransactionId(tid);
    frm.SetSourceId(sid);
    frm.SetCarriage(tag, base::SharedBytes::Borrow(resp));
    if (client_->WriteFrame(frm)) {  // failures are logged by the client
      ++answers_sent_;
    } else {
      ++answers_failed_;
    }
  }

  // Lets the pipe handler finish what it was given: its input closes, and
  // once it has returned and its frames are written (or at `deadline`), its
  // output closes.
  void drainPipe(std::chrono::steady_clock::time_point deadline) {
    if (pIn_) pIn_->Close();
    while (pipe_fn_running_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pOut_) pOut_->Close();
    while (pipe_forwarding_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void forwardPipe() {
    while (std::optional<PayloadFrame> out = pOut_->Recv()) {
      log().Debugf("{}pipe fn send: tag={:#x}, data={}", P, out->tag(), Hex{out->carriage()});
      DataFrame frm = network::frame::NewDataFrame();
      frm.SetCarriage(out->tag(), out->carriage());
      (void)client_->WriteFrame(frm);  // failures are logged by the client
    }
  }

  const std::string name_;
  const std::string mqEndpoint_;
  std::unique_ptr<network::Client> client_;
  std::vector<std::uint8_t> observeDataTags_;
  std::bitset<256> observed_;  // observeDataTags_ as a set
  BufferHandler fn_;
  bool inline_ = false;  // fn_ runs on the frame loop, not on the executor
  BatchHandler batchFn_;  // set instead of fn_
  UnobservedFrameHandler unobservedFn_;
  PipeHandler pfn_;
  std::unique_ptr<base::Chan<base::SharedBytes>> pIn_;
  std::unique_ptr<base::Chan<PayloadFrame>> pOut_;
  const std::size_t queueLimit_;  // tasks that may wait for a worker
  Executor executor_;
  std::vector<std::thread> pipeTasks_;
  std::atomic<bool> stopping_ = false;
  // Frames handed to the handler's executor, and those it refused once Stop
  // had begun (a frame that reached a loop waiting to read when reading was paused).
  std::atomic<std::size_t> received_ = 0;
  std::atomic<std::size_t> refused_while_stopping_ = 0;
  std::atomic<int> in_on_data_frame_ = 0;        // frame loops inside onDataFrame
  std::atomic<std::size_t> calls_finished_ = 0;  // plain handler calls that ended
  std::atomic<std::size_t> answers_sent_ = 0;    // plain handler answers written whole
  std::atomic<std::size_t> answers_failed_ = 0;  // those whose write failed
  // The pipe handler's task has not returned; its forwarding task has not.
  std::atomic<bool> pipe_fn_running_ = false;
  std::atomic<bool> pipe_forwarding_ = false;
};

}  // namespace

std::unique_ptr<StreamFunction> NewStreamFunction(std::string name,
                                                  const std::vector<Option>& options) {
  return std::make_unique<streamFunction>(std::move(name), NewOptions(options));
}

}  // namespace norv::norv_node
