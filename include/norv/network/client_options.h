// Settings of a message-queue client and the option functions that set them.
//
//   auto client = norv::network::NewClient("app", norv::network::kClientTypeProtocolGateway,
//                                    {norv::network::WithCredential("app:secret"),
//                                     norv::network::WithObserveDataTags({0x10})});
//
// Options are applied in order by NewClient; a field no option sets gets its
// default there (see Client::Init). A TLS or QUIC configuration or a logger
// set by an option is used as it is.
#ifndef NORV_NETWORK_CLIENT_OPTIONS_H_
#define NORV_NETWORK_CLIENT_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "norv/network/auth.h"
#include "norv/network/frame_stream.h"
#include "norv/network/log/log.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace norv::network {

struct ClientOptions {
  // The data tags whose data frames the server is to deliver; default none.
  std::optional<std::vector<std::uint8_t>> ObserveDataTags;
  // Default: the built-in QUIC settings (quic::Config's defaults).
  std::shared_ptr<quic::Config> QuicConfig;
  // Default: tls::CreateClientTLSConfig().
  std::shared_ptr<tls::Config> TLSConfig;
  // Default: the credential named "none".
  std::shared_ptr<auth::Credential> Credential;
  // Default: the library-wide network logger.
  std::shared_ptr<log::Logger> Logger;
  // When true, a connection that ends for any reason but a rejection or the
  // client's own Close is redialled by the reconnect task like one in
  // "Disconnected", instead of staying down until a write fails. For clients
  // that only receive and so may never write again. Default false.
  bool RedialWhenDown = false;
  // The largest frame taken from the server, in bytes (tag and length field
  // included). A longer one is refused when its length field arrives, before
  // anything is allocated for it, and the connection is closed with 0xC0 and
  // the reason "coder.ReadPacket: packet of N bytes exceeds the limit of M
  // bytes", like any malformed frame.
  std::size_t MaxFrameSize = kDefaultMaxFrameSize;
};

using ClientOption = std::function<void(ClientOptions&)>;

// Sets ObserveDataTags to `tags`, replacing any earlier list.
ClientOption WithObserveDataTags(std::vector<std::uint8_t> tags);
// Sets Credential to auth::NewCredential(payload), parsed when applied.
ClientOption WithCredential(std::string_view payload);
// Sets RedialWhenDown.
ClientOption WithRedialWhenDown();
// Sets MaxFrameSize to `bytes`.
ClientOption WithMaxFrameSize(std::size_t bytes);
// Set TLSConfig, QuicConfig or Logger; null keeps the default. Build a TLS
// configuration with tls::NewClientConfig, a logger with log::NewLogger.
ClientOption WithTLSConfig(std::shared_ptr<tls::Config> config);
ClientOption WithQuicConfig(std::shared_ptr<quic::Config> config);
ClientOption WithLogger(std::shared_ptr<log::Logger> logger);

}  // namespace norv::network

#endif  // NORV_NETWORK_CLIENT_OPTIONS_H_
