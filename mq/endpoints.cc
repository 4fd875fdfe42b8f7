#include "mq/endpoints.h"

#include <fmt/format.h>

#include "base/format.h"
#include "global/global.h"
#include "logging/field.h"
#include "mq/handler.h"

namespace filedock::mq {

std::vector<NorvMqNode> MqList;

namespace {

// Ends the process with status 1 after one error record, when `status`
// holds an error.
void must(const base::Status& status) {
  if (status) return;
  if (const logging::Logger* log = global::Logger()) {
    log->Error("启动错误", logging::String("数据落地服务", "错误信息"),
               logging::Error(status.error()));
  }
  global::Exit(1);
}

norv_node::Answer RunHandler(base::SharedBytes carriage) {
  auto [tag, bytes] = handler(carriage.view());
  return {tag, bytes.ToVector()};
}

// A frame under a tag the stream function does not observe carries no
// instruction for it: reported, never recorded.
void ReportUnobserved(std::uint8_t tag, base::SharedBytes carriage) {
  ReportInvalidInstruction(
      base::Error::New(fmt::format("instruction under a data tag that is not observed: {}", tag)),
      carriage.view(), tag);
}

// Writes one error record for each rejection or go-away that `endpoint`
// receives from the server, naming the endpoint and the server's message: a
// rejected endpoint stays connected to nothing. The error handler is set
// again after each one, while the endpoint lives.
template <typename Endpoint>
void ReportServerErrors(const std::shared_ptr<Endpoint>& endpoint, const std::string& name,
                        const std::string& addr) {
  endpoint->SetErrorHandler([weak = std::weak_ptr<Endpoint>(endpoint), name,
                             addr](const base::Error& error) {
    if (const logging::Logger* log = global::Logger()) {
      const config::FiledockConfig* cfg = global::Cfg();
      log->Error("消息队列服务端拒绝或断开了连接",
                 logging::String("应用名称", cfg ? cfg->Name : std::string()),
                 logging::String("endpoint", name), logging::String("mqAddr", addr),
                 logging::String("message", base::Abridged(error.message())));
    }
    if (std::shared_ptr<Endpoint> again = weak.lock()) ReportServerErrors(again, name, addr);
  });
}

}  // namespace

base::Result<std::vector<NorvMqNode>> NewMqClient(const std::vector<config::FuncConfig>& functions,
                                                  const config::NorvNode& node) {
  std::vector<NorvMqNode> list;
  base::Status last;
  const std::string addr = fmt::format("{}:{}", node.Host, node.Port);
  for (const config::FuncConfig& fn : functions) {
    NorvMqNode record;
    record.Topic = fn.Name;
    record.Node = node;
    if (fn.MqType == 2) {
      std::shared_ptr<norv_node::StreamFunction> sfn = norv_node::NewStreamFunction(
          fn.Name, {norv_node::WithMqAddr(addr), norv_node::WithObserveDataTags({fn.DataTag}),
                    norv_node::WithCredential(node.Token)});
      (void)sfn->SetHandler(RunHandler);
      sfn->SetUnobservedFrameHandler(ReportUnobserved);
      ReportServerErrors(sfn, fn.Name, addr);
      last = sfn->Connect();
      record.MqType = 2;
      record.EndPoint = sfn;
      must(last);
    } else {
      std::shared_ptr<norv_node::AccessPoint> ap = norv_node::NewAccessPoint(
          fn.Name, {norv_node::WithMqAddr(addr), norv_node::WithCredential(node.Token)});
      ReportServerErrors(ap, fn.Name, addr);
      last = ap->Connect();
      record.MqType = 1;
      record.EndPoint = ap;
      must(last);
      ap->SetDataTag(fn.DataTag);
    }
    list.push_back(std::move(record));
  }
  if (!last) return std::unexpected(last.error());
  return list;
}

}  // namespace filedock::mq
