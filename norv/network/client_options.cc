/*
 * Builds settings for a client as closures: a function here changes nothing itself but returns a
 * ClientOption that writes one field of ClientOptions when it is run. If two options set the same
 * field, the one run last wins.
 */
#include "norv/network/client_options.h"

#include <string>

namespace norv::network {

ClientOption WithObserveDataTags(std::vector<std::uint8_t> tags) {
  return [tags = std::move(tags)](ClientOptions& o) { o.ObserveDataTags = tags; };
}

ClientOption WithCredential(std::string_view payload) {
  // Copies the view into an owned string, since the closure may outlive the caller's buffer.
  return [payload = std::string(payload)](ClientOptions& o) {
    o.Credential = auth::NewCredential(payload);
  };
}

ClientOption WithRedialWhenDown() {
  return [](ClientOptions& o) { o.RedialWhenDown = true; };
}

ClientOption WithMaxFrameSize(std::size_t bytes) {
  return [bytes](ClientOptions& o) { o.MaxFrameSize = bytes; };
}

ClientOption WithTLSConfig(std::shared_ptr<tls::Config> config) {
  return [config = std::move(config)](ClientOptions& o) { o.TLSConfig = config; };
}

ClientOption WithQuicConfig(std::shared_ptr<quic::Config> config) {
  return [config = std::move(config)](ClientOptions& o) { o.QuicConfig = config; };
}

ClientOption WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](ClientOptions& o) { o.Logger = logger; };
}

}  // namespace norv::network
