#include "filedock/mq/endpoints.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "filedock/logging/field.h"
#include "filedock/mq/intake.h"
#include "norv/base/format.h"

namespace filedock::mq {
namespace {

// A frame under a tag the stream function does not observe carries no
// instruction for it: reported, never recorded.
void ReportUnobserved(const Intake& intake, std::uint8_t tag, norv::base::SharedBytes carriage) {
  intake.RefuseUnobserved(norv::base::Error::New(fmt::format(
                              "instruction under a data tag that is not observed: {}", tag)),
                          carriage.view(), tag);
}

// Writes one error record for each rejection or go-away that `endpoint`
// receives from the server, naming the endpoint and the server's message: a
// rejected endpoint stays connected to nothing. The error handler is set
// again after each one, while the endpoint lives.
template <typename Endpoint>
void ReportServerErrors(const std::shared_ptr<Endpoint>& endpoint, const logging::Logger& log,
                        const std::string& app_name, const std::string& name,
                        const std::string& addr) {
  endpoint->SetErrorHandler([weak = std::weak_ptr<Endpoint>(endpoint), log, app_name, name,
                             addr](const norv::base::Error& error) {
    log.Error("消息队列服务端拒绝或断开了连接", logging::String("应用名称", app_name),
              logging::String("endpoint", name), logging::String("mqAddr", addr),
              logging::String("message", norv::base::Abridged(error.message())));
    if (std::shared_ptr<Endpoint> again = weak.lock()) {
      ReportServerErrors(again, log, app_name, name, addr);
    }
  });
}

// Transport settings of the service's endpoints: the library's, with a
// keep-alive PING each second, so that an idle endpoint too learns within
// seconds that norv-mq went away (the PING stays unacknowledged for 3 s) or
// was restarted (its stateless reset answers the PING), and reconnects.
norv::norv_node::Option FastDeadServerDetection() {
  return [](norv::norv_node::Options& o) {
    o.ClientOptions.push_back([](norv::network::ClientOptions& c) {
      c.QuicConfig = std::make_shared<norv::network::quic::Config>();
      c.QuicConfig->keep_alive_period = std::chrono::seconds(1);
    });
  };
}

}  // namespace

MqClientList NewMqClient(const config::FiledockConfig& cfg, const Intake& intake,
                          const logging::Logger& log) {
  MqClientList opened;
  const config::NorvNode& node = cfg.Node;
  const std::string addr = fmt::format("{}:{}", node.Host, node.Port);
  for (const config::FuncConfig& fn : cfg.Funcs) {
    NorvMqNode record;
    record.Topic = fn.Name;
    record.Node = node;
    norv::base::Status connected;
    if (KindOfMqType(fn.MqType) == EndpointKind::kStreamFunction) {
      std::shared_ptr<norv::norv_node::StreamFunction> sfn = norv::norv_node::NewStreamFunction(
          fn.Name,
          {norv::norv_node::WithMqAddr(addr), norv::norv_node::WithObserveDataTags({fn.DataTag}),
           norv::norv_node::WithCredential(node.Token), FastDeadServerDetection()});
      // The frame's transaction id makes a frame delivered twice, here or
      // to another instance, one row.
      norv::norv_node::FrameHandler handle(
          [&intake](norv::base::SharedBytes carriage,
                    const norv::norv_node::FrameMeta& meta) -> norv::norv_node::Answer {
            auto [tag, bytes] = intake.Handle(carriage.view(), meta.transaction_id);
            return {tag, bytes.ToVector()};
          });
      // A spooled intake only appends to the spool: it runs on the frame
      // loop, the frames of each read go in with one append, and a full
      // spool holds the server back by flow control.
      if (intake.spooled()) {
        (void)sfn->SetInlineBatchHandler(
            [&intake](std::span<const norv::norv_node::InFrame> frames,
                      std::span<norv::norv_node::Answer>) {
              std::vector<spool::Record> records;
              records.reserve(frames.size());
              for (const norv::norv_node::InFrame& f : frames) {
                records.push_back({f.meta.transaction_id, f.carriage.view()});
              }
              intake.HandleBatch(records);  // the intake never answers
            });
      } else {
        (void)sfn->SetHandler(std::move(handle));
      }
      sfn->SetUnobservedFrameHandler([&intake](std::uint8_t tag, norv::base::SharedBytes carriage) {
        ReportUnobserved(intake, tag, std::move(carriage));
      });
      ReportServerErrors(sfn, log, cfg.Name, fn.Name, addr);
      connected = sfn->Connect();
      record.MqType = 2;
      record.EndPoint = sfn;
    } else {
      std::shared_ptr<norv::norv_node::AccessPoint> ap = norv::norv_node::NewAccessPoint(
          fn.Name, {norv::norv_node::WithMqAddr(addr), norv::norv_node::WithCredential(node.Token),
                    FastDeadServerDetection()});
      ReportServerErrors(ap, log, cfg.Name, fn.Name, addr);
      connected = ap->Connect();
      record.MqType = 1;
      record.EndPoint = ap;
      // The configuration refuses tags above 63 when it is loaded.
      if (connected) (void)ap->SetDataTag(fn.DataTag);
    }
    opened.nodes.push_back(std::move(record));
    if (!connected) {
      opened.status = std::move(connected);
      break;
    }
  }
  return opened;
}

}  // namespace filedock::mq
