#include "norv/network/client_options.h"

#include <string>

namespace norv::network {

ClientOption WithObserveDataTags(std::vector<std::uint8_t> tags) {
  return [tags = std::move(tags)](ClientOptions& o) { o.ObserveDataTags = tags; };
}

ClientOption WithCredential(std::string_view payload) {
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

}  // namespace norv::network
