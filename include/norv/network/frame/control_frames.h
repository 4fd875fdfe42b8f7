// Control frames: handshake, accepted, rejected and go-away.
//
// Each is a node whose sequence id is its type, holding text leaves:
//
//   handshake 0x3D  1 name, 3 client id, 2 client type (one byte),
//                   6 observed data tags (one byte each), 4 auth name,
//                   5 auth payload; all six always written, in this order
//   accepted  0x3A  no leaves: BA 00
//   rejected  0x39  2 message
//   goaway    0x30  2 message
//
// Decoders take the bytes of one whole frame. They check that the node is
// well formed and return its error otherwise; the frame's own tag byte is
// not checked, missing leaves leave their field empty, unknown leaves and
// child nodes are ignored.
#ifndef NORV_NETWORK_FRAME_CONTROL_FRAMES_H_
#define NORV_NETWORK_FRAME_CONTROL_FRAMES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/frame/frame.h"

namespace norv::network::frame {

class HandshakeFrame final : public Frame {
 public:
  HandshakeFrame() = default;
  HandshakeFrame(std::string name, std::string client_id, std::uint8_t client_type,
                 base::SharedBytes observe_data_tags, std::string auth_name,
                 std::string auth_payload)
      : name_(std::move(name)),
        client_id_(std::move(client_id)),
        client_type_(client_type),
        observe_data_tags_(std::move(observe_data_tags)),
        auth_name_(std::move(auth_name)),
        auth_payload_(std::move(auth_payload)) {}

  base::Result<base::SharedBytes> Encode() const override;
  frame::Type type() const override { return kTagOfHandshakeFrame; }

  const std::string& name() const { return name_; }
  const std::string& client_id() const { return client_id_; }
  // A client kind; 0 when the leaf is missing or empty.
  std::uint8_t client_type() const { return client_type_; }
  // One data tag a byte.
  const base::SharedBytes& observe_data_tags() const { return observe_data_tags_; }
  const std::string& auth_name() const { return auth_name_; }
  const std::string& auth_payload() const { return auth_payload_; }

 private:
  std::string name_;
  std::string client_id_;
  std::uint8_t client_type_ = 0;
  base::SharedBytes observe_data_tags_;
  std::string auth_name_;
  std::string auth_payload_;
};

// `observe_data_tags` is held by reference (see base::SharedBytes).
inline HandshakeFrame NewHandshakeFrame(std::string name, std::string client_id,
                                        std::uint8_t client_type,
                                        base::SharedBytes observe_data_tags, std::string auth_name,
                                        std::string auth_payload) {
  return HandshakeFrame(std::move(name), std::move(client_id), client_type,
                        std::move(observe_data_tags), std::move(auth_name),
                        std::move(auth_payload));
}

class AcceptedFrame final : public Frame {
 public:
  base::Result<base::SharedBytes> Encode() const override;  // BA 00; never fails
  frame::Type type() const override { return kTagOfAcceptedFrame; }
};

class RejectedFrame final : public Frame {
 public:
  RejectedFrame() = default;
  explicit RejectedFrame(std::string message) : message_(std::move(message)) {}
  base::Result<base::SharedBytes> Encode() const override;
  frame::Type type() const override { return kTagOfRejectedFrame; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class GoawayFrame final : public Frame {
 public:
  GoawayFrame() = default;
  explicit GoawayFrame(std::string message) : message_(std::move(message)) {}
  base::Result<base::SharedBytes> Encode() const override;
  frame::Type type() const override { return kTagOfGoawayFrame; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

base::Result<HandshakeFrame> DecodeToHandshakeFrame(const base::SharedBytes& buf);
base::Result<AcceptedFrame> DecodeToAcceptedFrame(const base::SharedBytes& buf);
base::Result<RejectedFrame> DecodeToRejectedFrame(const base::SharedBytes& buf);
base::Result<GoawayFrame> DecodeToGoawayFrame(const base::SharedBytes& buf);

}  // namespace norv::network::frame

#endif  // NORV_NETWORK_FRAME_CONTROL_FRAMES_H_
