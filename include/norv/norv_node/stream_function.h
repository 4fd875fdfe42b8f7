// StreamFunction: an endpoint that receives the data frames of the tags it
// observes and may answer each one.
//
//   auto sfn = norv::norv_node::NewStreamFunction("fn", {norv::norv_node::WithMqAddr(addr)});
//   sfn->SetObserveDataTags({0x10});
//   sfn->SetHandler([](norv::base::SharedBytes in) -> norv::norv_node::Answer {
//     return {0x11, Transform(in)};  // empty bytes: no answer
//   });
//   sfn->Connect();
//
// A plain handler (SetHandler) runs once per frame on a pool of worker
// threads, so runs for different frames overlap and may answer in any
// order; the handler must be safe to run concurrently. Its answer goes back
// as a data frame with the received frame's transaction and source ids.
// It takes the carriage alone (AsyncHandler) or the carriage and the
// frame's ids (FrameHandler), for example to recognise a frame delivered
// again; a BufferHandler takes both and writes its answer into a buffer the
// stream function keeps per worker (AnswerBuffer), so that an answer costs
// no allocation of its own:
//
//   sfn->SetHandler([](norv::base::SharedBytes in, const norv::norv_node::FrameMeta& meta)
//                       -> norv::norv_node::Answer { ... meta.transaction_id ... });
// The frames of one read go to the pool together, in one hand-off. When
// many frames wait for a worker (Options::HandlerQueueLimit), reading pauses
// until one is free, with at most as many more in hand. Connect starts every worker
// (Options::HandlerWorkers) when a plain handler is set, and fails when a
// thread cannot be had: a frame never waits for a thread to be started.
//
// An inline handler (SetInlineHandler) is a FrameHandler that runs on the
// client's frame loop instead: once per frame, in arrival order, one call at
// a time, with no hand-off and no worker threads. While it runs no further
// frame is read, so a handler that blocks holds the server back by flow
// control. It suits a handler that is quick, or whose blocking is meant to
// slow the sender down; its answer goes back as a plain handler's does, and
// Stop drains it alike (the frames handed on during the drain run inline).
//
// A batch inline handler (SetInlineBatchHandler) runs on the frame loop as
// an inline handler does, but once per read rather than once per frame: it
// gets the data frames of one read of the connection together
// (network::Client::SetDataFrameBatchObserver says what a read brings), in
// arrival order, with their ids, and may answer each one. Calls come one at
// a time, in order; while one runs no further frame is read, so one that
// blocks holds the server back by flow control. Its answers go back as the
// inline handler's do, in the order of the frames; Stop drains it alike and
// counts frames (a call still running at the deadline counts its frames as
// abandoned). A frame of a tag not observed in the middle of a read goes to
// the unobserved-frame handler in its place: the frames before it are handed
// on first.
//
//   sfn->SetInlineBatchHandler([](std::span<const norv::norv_node::InFrame> in,
//                                 std::span<norv::norv_node::Answer> answers) {
//     ... in[i].carriage, in[i].meta.transaction_id; answers[i] = {0x11, ...} ...
//   });
//
// A pipe handler (SetPipeHandler) runs once, on a thread of its own, and
// receives every carriage from `in`; each payload frame it sends into `out`
// goes out as a new data frame. It must return once `in` is closed (Close
// does that). With both set, frames go to the plain or inline handler.
//
// The server delivers the data frames of the observed tags only (those of
// WithObserveDataTags and SetObserveDataTags). A frame that arrives under
// another tag goes to the unobserved-frame handler when one is set
// (SetUnobservedFrameHandler), on the client's frame loop and instead of the
// plain, inline or pipe handler; without one, every frame goes to the handlers
// whatever its tag.
//
// Once connected, the stream function stays connected: its client redials
// once a second whenever its connection has ended (a go-away, a close by the
// server, a broken frame), not only after an idle timeout; a rejection ends
// it for good.
//
// Stop ends a stream function without losing what it has received, by
// draining it: it pauses reading (network::Client::PauseReading: the server
// gets no more flow-control credit and holds back the frames beyond it),
// hands on every frame the transport had already taken in, and lets the
// handler's calls on them run, up to a deadline, with the connection still
// open for their answers; only then does it close the client. Only bytes
// that arrive after the reading has gone quiet are lost at the close, and
// counted (StopResult::bytes_unread).
//
// Handlers and tags are set before Connect. Destroying a stream function
// closes it, runs the queued handler calls and joins its threads.
#ifndef NORV_NORV_NODE_STREAM_FUNCTION_H_
#define NORV_NORV_NODE_STREAM_FUNCTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/chan.h"
#include "norv/base/error.h"
#include "norv/network/client.h"
#include "norv/network/frame/data_frame.h"
#include "norv/norv_node/options.h"

namespace norv::norv_node {

// A handler's answer: the data tag and the bytes to send (none when empty).
using Answer = std::pair<std::uint8_t, std::vector<std::uint8_t>>;
using AsyncHandler = std::function<Answer(base::SharedBytes carriage)>;
// What a plain handler may learn of a frame besides its carriage. The views
// are valid for the handler's call.
struct FrameMeta {
  std::string_view transaction_id;  // as the sender set it; may be empty
  std::string_view source_id;
};
using FrameHandler = std::function<Answer(base::SharedBytes carriage, const FrameMeta& meta)>;
// Where a BufferHandler writes its answer: storage the stream function owns
// and keeps per thread, so that answering allocates nothing once the
// buffer has grown to the answers' size. `bytes` is empty when the handler
// is called (its capacity kept); no bytes, no answer.
struct AnswerBuffer {
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> bytes;
};
using BufferHandler =
    std::function<void(base::SharedBytes carriage, const FrameMeta& meta, AnswerBuffer& answer)>;
// A data frame as a batch inline handler gets it; valid for the call.
struct InFrame {
  base::SharedBytes carriage;
  FrameMeta meta;
};
// Gets the frames of one read and as many answers, each empty (no answer)
// until the handler sets it; answers[i] answers frames[i].
using BatchHandler =
    std::function<void(std::span<const InFrame> frames, std::span<Answer> answers)>;
// Gets a frame received under a tag the stream function does not observe:
// its tag and carriage. Runs on the client's frame loop, which reads on when
// it returns.
using UnobservedFrameHandler = std::function<void(std::uint8_t tag, base::SharedBytes carriage)>;
using PipeHandler = std::function<void(base::Chan<base::SharedBytes>& in,
                                       base::Chan<network::frame::PayloadFrame>& out)>;

// What Stop did with the data frames that went to the plain, inline or
// batch inline handler.
struct StopResult {
  std::size_t received = 0;                 // frames handed to the handler since Connect
  std::size_t finished_while_stopping = 0;  // handler calls that ended during Stop
  std::size_t dropped = 0;  // frames whose handler call had not ended when Stop gave up
  // Of `dropped`: handler calls still queued or running at the deadline (the
  // rest are frames the frame loop was still handing on at the deadline); of
  // an inline handler, the call still running at the deadline (of a batch
  // inline handler, the frames of that call).
  std::size_t abandoned = 0;
  // Answers since Connect: written whole to the client, and those whose
  // write failed (connection lost, client closed).
  std::size_t answers_sent = 0;
  std::size_t answers_failed = 0;
  // The client's Close confirmed delivery: the server acknowledged every
  // byte written on the current connection, answers included.
  bool delivered = false;
  // Bytes the transport took in (the server counts them delivered) that
  // arrived after the reading had ended and were dropped at the close; zero
  // means no frame the server sent was lost.
  std::uint64_t bytes_unread = 0;
};

class StreamFunction {
 public:
  virtual ~StreamFunction() = default;

  // Closes the pipe queues, then the client; the client's error, if any.
  virtual base::Status Close() = 0;
  // Drains, then closes: pauses reading (network::Client::PauseReading),
  // waits until the frame loop has handed on every frame the transport took
  // in and every plain or inline handler call on them has ended and written its
  // answer, or until `deadline`, then Close. Calls still queued at the
  // deadline never run; calls still running are left to end on their own
  // and their answers fail. Once only: frames that arrive after the drain
  // are not read. With a pipe handler, its input is closed once the reading
  // has ended, and Stop waits (up to `deadline`) for the handler to return
  // and its frames to be written. Not from a handler.
  virtual StopResult Stop(std::chrono::steady_clock::time_point deadline) = 0;
  // Installs the frame observer, starts the pipe tasks when a pipe handler
  // is set, and connects the client (which then reconnects by itself).
  virtual base::Status Connect() = 0;
  virtual void SetErrorHandler(network::Client::ErrorHandler handler) = 0;
  // The client's event handler (network::Client::SetEventHandler), which
  // runs on the client's tasks, never two calls at once.
  virtual void SetEventHandler(network::Client::EventHandler handler) = 0;
  // Sets the plain handler; the latest handler set, of any kind (inline and
  // batch inline included), runs.
  virtual base::Status SetHandler(AsyncHandler handler) = 0;
  virtual base::Status SetHandler(FrameHandler handler) = 0;
  // A plain handler that writes its answer into the stream function's
  // buffer (AnswerBuffer) instead of returning a vector of its own.
  virtual base::Status SetHandler(BufferHandler handler) = 0;
  // Sets the inline handler (see above) in place of the plain handler.
  virtual base::Status SetInlineHandler(FrameHandler handler) = 0;
  // Sets the batch inline handler (see above) in place of the others.
  virtual base::Status SetInlineBatchHandler(BatchHandler handler) = 0;
  // Adds to the tags the client observes.
  virtual void SetObserveDataTags(const std::vector<std::uint8_t>& tags) = 0;
  virtual base::Status SetPipeHandler(PipeHandler handler) = 0;
  // Frames under tags not observed go to `handler` (see above).
  virtual void SetUnobservedFrameHandler(UnobservedFrameHandler handler) = 0;
  // Sends `carriage` under `tag` in a data frame with a fresh transaction id
  // and no source id; the client's WriteFrame error (a tag above 63 fails
  // without writing).
  virtual base::Status Write(std::uint8_t tag, base::ByteView carriage) = 0;
  // The client's state and counts (network::Client::stats), with
  // handler_queue_depth the frames waiting for a worker of the plain
  // handler; any thread, without waiting.
  virtual network::ClientStats Stats() const = 0;
};

// A stream function named `name` on a new client of kind
// network::kClientTypeStreamFunction. Nothing is sent until Connect.
std::unique_ptr<StreamFunction> NewStreamFunction(std::string name,
                                                  const std::vector<Option>& options = {});

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_STREAM_FUNCTION_H_
