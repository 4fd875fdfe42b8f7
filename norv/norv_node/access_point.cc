#include "norv/norv_node/access_point.h"

#include <fmt/format.h>

#include "norv/mq_coder/encoder.h"
#include "norv/network/client_type.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame/frame.h"
#include "norv/network/log_args.h"

namespace norv::norv_node {
namespace {

constexpr char P[] = "\033[32m[norv:access_point]\033[0m ";

using network::Hex;
using network::frame::BackFlowFrame;
using network::frame::DataFrame;

class accessPoint final : public AccessPoint {
 public:
  accessPoint(std::string name, const Options& opts)
      : name_(std::move(name)),
        mqEndpoint_(opts.MqAddr),
        client_(
            network::NewClient(name_, network::kClientTypeProtocolGateway, opts.ClientOptions)) {}

  base::Status Close() override {
    if (auto s = client_->Close(); !s) {
      log().Errorf("{}Close(): {}", P, s.error().message());
      return s;
    }
    log().Debugf("{} is closed", P);
    return {};
  }

  base::Status Connect() override {
    client_->SetBackFlowFrameObserver([this](const BackFlowFrame& f) {
      if (fn_) fn_(f.tag(), f.carriage(), BackFlowMeta{f.transaction_id(), f.source_id()});
    });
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
    DataFrame frm = network::frame::NewDataFrame();
    frm.SetCarriage(tag, base::SharedBytes::Borrow(data));
    frm.SetSourceId(client_->client_id());
    log().Debugf("{}WriteWithTag: tid={}, source_id={}, data[{}]={}", P, frm.transaction_id(),
                 frm.source_id(), data.size(), Hex{network::frame::Shortly(data)});
    return client_->WriteFrame(frm);
  }

  network::ClientStats Stats() const override { return client_->stats(); }

 private:
  network::log::Logger& log() const { return client_->logger(); }

  const std::string name_;
  const std::string mqEndpoint_;
  std::unique_ptr<network::Client> client_;
  std::uint8_t tag_ = 0;
  BackFlowHandler fn_;
};

}  // namespace

std::unique_ptr<AccessPoint> NewAccessPoint(std::string name, const std::vector<Option>& options) {
  return std::make_unique<accessPoint>(std::move(name), NewOptions(options));
}

}  // namespace norv::norv_node
