// Data-carrying frames.
//
// A DataFrame (type 0x3F) holds a MetaFrame (node 0x2F: leaf 1 transaction
// id, leaf 2 source id, leaf 3 metadata when present) followed by a
// PayloadFrame (node 0x2E holding one leaf whose sequence id is the data tag
// and whose value is the carriage). A BackFlowFrame (type 0x2D) is the
// payload shape under its own type. Example, transaction id tx1, source id
// src, data tag 0x10, carriage "hi":
//
//   BF 12 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 04 10 02 68 69
//
// A data tag travels as a sequence id, so only 0-63 can be sent: encoding a
// larger one throws mq_coder::EncodeError ("sid should be in [0..0x3F]").
//
// Carriages and metadata are held by reference (base::SharedBytes): a
// sender's carriage is copied only into the final encoding, and a decoded
// frame's carriage is a view into the buffer the frame was read into, kept
// alive by the frame.
#ifndef NETWORK_FRAME_DATA_FRAME_H_
#define NETWORK_FRAME_DATA_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "network/frame/frame.h"

namespace network::frame {

class MetaFrame {
 public:
  // Empty fields; NewMetaFrame() makes one with a fresh transaction id.
  MetaFrame() = default;

  // Texts are kept as shared bytes: a decoded frame's ids are views into the
  // buffer it was read from.
  void SetTransactionId(std::string_view tid) { tid_ = base::SharedBytes::Copy(tid); }
  void SetTransactionId(base::SharedBytes tid) { tid_ = std::move(tid); }
  std::string_view TransactionId() const { return tid_.AsText(); }
  // Present metadata, even empty, is written; absent metadata is not.
  void SetMetadata(base::SharedBytes metadata) { metadata_ = std::move(metadata); }
  void ClearMetadata() { metadata_.reset(); }
  const std::optional<base::SharedBytes>& Metadata() const { return metadata_; }
  void SetSourceId(std::string_view source_id) { source_id_ = base::SharedBytes::Copy(source_id); }
  void SetSourceId(base::SharedBytes source_id) { source_id_ = std::move(source_id); }
  std::string_view SourceId() const { return source_id_.AsText(); }

  base::SharedBytes Encode() const;

 private:
  base::SharedBytes tid_;
  std::optional<base::SharedBytes> metadata_;
  base::SharedBytes source_id_;
};

// A meta frame whose transaction id is a fresh random identifier (or, should
// the random source fail, the current Unix time in microseconds).
MetaFrame NewMetaFrame();

class PayloadFrame {
 public:
  explicit PayloadFrame(std::uint8_t tag = 0) : Tag(tag) {}
  PayloadFrame& SetCarriage(base::SharedBytes carriage) {
    Carriage = std::move(carriage);
    return *this;
  }
  base::SharedBytes Encode() const;

  std::uint8_t Tag;
  base::SharedBytes Carriage;
};

inline PayloadFrame NewPayloadFrame(std::uint8_t tag) { return PayloadFrame(tag); }

class DataFrame final : public Frame {
 public:
  // No parts; NewDataFrame() makes one with a fresh meta part.
  DataFrame() = default;

  // Replaces the payload part with `tag` and `carriage`.
  void SetCarriage(std::uint8_t tag, base::SharedBytes carriage);
  // The payload part's data tag and carriage; 0 and empty without one.
  std::uint8_t Tag() const { return payload_ ? payload_->Tag : 0; }
  std::uint8_t GetDataTag() const { return Tag(); }
  const base::SharedBytes& GetCarriage() const;

  // Forward to the meta part; a frame decoded without one reads "" and
  // gains an empty meta part on the first set.
  std::string_view TransactionId() const;
  void SetTransactionId(std::string_view tid);
  std::string_view SourceId() const;
  void SetSourceId(std::string_view source_id);
  // The meta part itself, or null for a decoded frame that lacked it.
  const MetaFrame* GetMetaFrame() const { return meta_ ? &*meta_ : nullptr; }
  const PayloadFrame* GetPayloadFrame() const { return payload_ ? &*payload_ : nullptr; }

  frame::Type Type() const override { return TagOfDataFrame; }
  // The parts present, in order: a decoded frame that lacked one encodes
  // without it.
  base::SharedBytes Encode() const override;

 private:
  friend DataFrame NewDataFrame();
  friend base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes&);
  std::optional<MetaFrame> meta_;
  std::optional<PayloadFrame> payload_;
};

DataFrame NewDataFrame();

class BackFlowFrame final : public Frame {
 public:
  explicit BackFlowFrame(std::uint8_t tag = 0) : Tag(tag) {}
  BackFlowFrame& SetCarriage(base::SharedBytes carriage) {
    Carriage = std::move(carriage);
    return *this;
  }
  std::uint8_t GetDataTag() const { return Tag; }
  const base::SharedBytes& GetCarriage() const { return Carriage; }
  frame::Type Type() const override { return TagOfBackFlowFrame; }
  base::SharedBytes Encode() const override;

  std::uint8_t Tag;
  base::SharedBytes Carriage;
};

// Decoders take the bytes of one whole frame (or part) and return the node
// decoder's error unchanged on malformed input. A zero-length metadata leaf
// decodes as absent metadata; a payload with no leaf gives tag 0 and an
// empty carriage; a data frame lacking a part is returned without it.
base::Result<MetaFrame> DecodeToMetaFrame(const base::SharedBytes& buf);
base::Result<PayloadFrame> DecodeToPayloadFrame(const base::SharedBytes& buf);
base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes& buf);
base::Result<BackFlowFrame> DecodeToBackFlowFrame(const base::SharedBytes& buf);

}  // namespace network::frame

#endif  // NETWORK_FRAME_DATA_FRAME_H_
