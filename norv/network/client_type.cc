/*
 * Gives the display text of a client type code; the protocol gateway reads as "Source", an
 * unlisted code as "None".
 */
#include "norv/network/client_type.h"

namespace norv::network {

std::string_view ClientType::String() const {
  switch (code_) {
    case kClientTypeStreamFunction:
      return "Stream Function";
    case kClientTypeMessageQueue:
      return "Message Queue";
    case kClientTypeProtocolGateway:
      return "Source";
    default:
      return "None";
  }
}

}  // namespace norv::network
