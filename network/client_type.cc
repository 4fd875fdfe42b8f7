/*
 * Maps a client type code to its display name; a code without a case gives "None".
 */
#include "network/client_type.h"

namespace network {

std::string_view ClientType::String() const {
  switch (code_) {
    case ClientTypeStreamFunction: return "Stream Function";
    case ClientTypeMessageQueue: return "Message Queue";
    case ClientTypeProtocolGateway: return "Source";
    default: return "None";
  }
}

}  // namespace network
