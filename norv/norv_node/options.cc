/*
 * Turns a list of closures into one Options value: the With functions capture their arguments, and
 * NewOptions runs the closures on a fresh Options. Some set a field there; others append a network
 * option to ClientOptions.
 */
#include "norv/norv_node/options.h"

namespace norv::norv_node {

Options NewOptions(const std::vector<Option>& options) {
  Options o;
  for (const Option& opt : options) {
    // Runs in list order: a later WithMqAddr replaces an earlier one, while entries appended to
    // ClientOptions add up.
    if (opt) opt(o);
  }
  // Tested after the loop, so WithMqAddr("") also ends with the default.
  if (o.MqAddr.empty()) o.MqAddr = kDefaultMqAddr;
  return o;
}

Option WithMqAddr(std::string addr) {
  // Copies addr instead of moving it out, so one Option can be run on several Options.
  return [addr = std::move(addr)](Options& o) { o.MqAddr = addr; };
}

Option WithCredential(std::string payload) {
  return [payload = std::move(payload)](Options& o) {
    o.ClientOptions.push_back(network::WithCredential(payload));
  };
}

Option WithObserveDataTags(std::vector<std::uint8_t> tags) {
  return [tags = std::move(tags)](Options& o) {
    o.ClientOptions.push_back(network::WithObserveDataTags(tags));
  };
}

Option WithMaxFrameSize(std::size_t bytes) {
  return [bytes](Options& o) { o.ClientOptions.push_back(network::WithMaxFrameSize(bytes)); };
}

Option WithTLSConfig(std::shared_ptr<network::tls::Config> config) {
  return [config = std::move(config)](Options& o) {
    o.ClientOptions.push_back(network::WithTLSConfig(config));
  };
}

Option WithQuicConfig(std::shared_ptr<network::quic::Config> config) {
  return [config = std::move(config)](Options& o) {
    o.ClientOptions.push_back(network::WithQuicConfig(config));
  };
}

Option WithLogger(std::shared_ptr<network::log::Logger> logger) {
  return [logger = std::move(logger)](Options& o) {
    o.ClientOptions.push_back(network::WithLogger(logger));
  };
}

Option WithSendBuffer(SendBufferOptions buffer) {
  return [buffer](Options& o) { o.SendBuffer = buffer; };
}

}  // namespace norv::norv_node
