/*
 * Connects one message-queue endpoint for each configured function, all to the same server, and
 * returns them in the configured order. NewMqClient picks a stream function or an access point by
 * MqType; a stream function passes its frames through RunHandler to the instruction handler. Each
 * connection result goes to must, which logs an error and ends the process.
 */
#include "mq/endpoints.h"

#include <fmt/format.h>

#include "global/global.h"
#include "logging/field.h"
#include "mq/handler.h"

namespace filedock::mq {

std::vector<NorvMqNode> MqList;

namespace {

// Ends the process with status 1 after one error record, when `status`
// holds an error.
void must(const base::Status& status) {
  // Without a logger only the record is lost; the process still exits.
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
      (void)sfn->SetHandler(RunHandler);  // setting a handler never fails
      // Connected only after the handler is set, so that no frame can arrive without one.
      last = sfn->Connect();
      record.MqType = 2;
      record.EndPoint = sfn;
      must(last);
    } else {
      std::shared_ptr<norv_node::AccessPoint> ap = norv_node::NewAccessPoint(
          fn.Name, {norv_node::WithMqAddr(addr), norv_node::WithCredential(node.Token)});
      last = ap->Connect();
      // Any configured value other than 2 is recorded as 1, so 0 also reads back as 1.
      record.MqType = 1;
      record.EndPoint = ap;
      must(last);
      // The configuration refuses tags above 63 when it is loaded.
      (void)ap->SetDataTag(fn.DataTag);
    }
    list.push_back(std::move(record));
  }
  if (!last) return std::unexpected(last.error());
  return list;
}

}  // namespace filedock::mq
