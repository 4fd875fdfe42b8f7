// Data-carrying frames.
//
// A DataFrame (type 0x3F) holds a MetaFrame (node 0x2F: leaf 1 transaction
// id, leaf 2 source id, leaf 3 metadata when present) followed by a
// PayloadFrame (node 0x2E holding one leaf whose sequence id is the data tag
// and whose value is the carriage). A BackFlowFrame (type 0x2D) is the
// payload shape under its own type, followed, when the frame it answers is
// known, by that frame's MetaFrame (its transaction and source ids); a
// decoder that does not look for that node skips it. Example, transaction id tx1, source id
// src, data tag 0x10, carriage "hi":
//
//   BF 12 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 04 10 02 68 69
//
// A data tag travels as a sequence id, so only 0-63 can be sent: Encode
// refuses a larger one with an error of kind norv::base::ErrorKind::kInvalidArgument
// ("sid should be in [0..0x3F]"), and so does the client's WriteFrame.
//
// Carriages and metadata are held by reference (norv::base::SharedBytes): a
// sender's carriage is copied only into the final encoding, and a decoded
// frame's carriage is a view into the buffer the frame was read into, kept
// alive by the frame.
#ifndef NORV_NETWORK_FRAME_DATA_FRAME_H_
#define NORV_NETWORK_FRAME_DATA_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/frame/frame.h"

namespace norv::network::frame {

class MetaFrame {
 public:
  // Empty fields; NewMetaFrame() makes one with a fresh transaction id.
  MetaFrame() = default;

  // Texts are kept as shared bytes: a decoded frame's ids are views into the
  // buffer it was read from.
  void SetTransactionId(std::string_view tid) { tid_ = base::SharedBytes::Copy(tid); }
  void SetTransactionId(base::SharedBytes tid) { tid_ = std::move(tid); }
  std::string_view transaction_id() const { return tid_.AsText(); }
  // Present metadata, even empty, is written; absent metadata is not.
  void SetMetadata(base::SharedBytes metadata) { metadata_ = std::move(metadata); }
  void ClearMetadata() { metadata_.reset(); }
  const std::optional<base::SharedBytes>& metadata() const { return metadata_; }
  void SetSourceId(std::string_view source_id) { source_id_ = base::SharedBytes::Copy(source_id); }
  void SetSourceId(base::SharedBytes source_id) { source_id_ = std::move(source_id); }
  std::string_view source_id() const { return source_id_.AsText(); }

  // Fails only for a part of 2^31 bytes or more.
  base::Result<base::SharedBytes> Encode() const;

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
  explicit PayloadFrame(std::uint8_t tag = 0, base::SharedBytes carriage = {})
      : tag_(tag), carriage_(std::move(carriage)) {}
  PayloadFrame& SetCarriage(base::SharedBytes carriage) {
    carriage_ = std::move(carriage);
    return *this;
  }
  std::uint8_t tag() const { return tag_; }
  const base::SharedBytes& carriage() const { return carriage_; }
  // Fails for a tag above 63.
  base::Result<base::SharedBytes> Encode() const;

 private:
  std::uint8_t tag_;
  base::SharedBytes carriage_;
};

inline PayloadFrame NewPayloadFrame(std::uint8_t tag) { return PayloadFrame(tag); }

class DataFrame final : public Frame {
 public:
  // No parts; NewDataFrame() makes one with a fresh meta part.
  DataFrame() = default;

  // Replaces the payload part with `tag` and `carriage`. A tag above 63 is
  // kept and refused when the frame is encoded.
  void SetCarriage(std::uint8_t tag, base::SharedBytes carriage);
  // The payload part's data tag and carriage; 0 and empty without one.
  std::uint8_t tag() const { return payload_ ? payload_->tag() : 0; }
  const base::SharedBytes& carriage() const;

  // Forward to the meta part; a frame decoded without one reads "" and
  // gains an empty meta part on the first set.
  std::string_view transaction_id() const;
  void SetTransactionId(std::string_view tid);
  std::string_view source_id() const;
  void SetSourceId(std::string_view source_id);
  // The meta part itself, or null for a decoded frame that lacked it.
  const MetaFrame* meta_frame() const { return meta_ ? &*meta_ : nullptr; }
  const PayloadFrame* payload_frame() const { return payload_ ? &*payload_ : nullptr; }

  frame::Type type() const override { return kTagOfDataFrame; }
  // The parts present, in order: a decoded frame that lacked one encodes
  // without it.
  base::Result<base::SharedBytes> Encode() const override;

 private:
  friend DataFrame NewDataFrame();
  friend base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes&);
  std::optional<MetaFrame> meta_;
  std::optional<PayloadFrame> payload_;
};

DataFrame NewDataFrame();

class BackFlowFrame final : public Frame {
 public:
  explicit BackFlowFrame(std::uint8_t tag = 0, base::SharedBytes carriage = {})
      : tag_(tag), carriage_(std::move(carriage)) {}
  BackFlowFrame& SetCarriage(base::SharedBytes carriage) {
    carriage_ = std::move(carriage);
    return *this;
  }
  std::uint8_t tag() const { return tag_; }
  const base::SharedBytes& carriage() const { return carriage_; }
  // The ids of the data frame this one answers; "" when not sent.
  std::string_view transaction_id() const {
    return meta_ ? meta_->transaction_id() : std::string_view();
  }
  std::string_view source_id() const { return meta_ ? meta_->source_id() : std::string_view(); }
  // Sends `meta`'s ids (not its metadata) with the frame.
  BackFlowFrame& SetAnswered(const MetaFrame& meta) {
    meta_.emplace();
    meta_->SetTransactionId(base::SharedBytes::Copy(meta.transaction_id()));
    meta_->SetSourceId(base::SharedBytes::Copy(meta.source_id()));
    return *this;
  }
  frame::Type type() const override { return kTagOfBackFlowFrame; }
  base::Result<base::SharedBytes> Encode() const override;

 private:
  friend base::Result<BackFlowFrame> DecodeToBackFlowFrame(const base::SharedBytes& buf);
  std::uint8_t tag_;
  base::SharedBytes carriage_;
  std::optional<MetaFrame> meta_;
};

// Decoders take the bytes of one whole frame (or part) and return the node
// decoder's error unchanged on malformed input. A zero-length metadata leaf
// decodes as absent metadata; a payload with no leaf gives tag 0 and an
// empty carriage; a data frame lacking a part is returned without it.
base::Result<MetaFrame> DecodeToMetaFrame(const base::SharedBytes& buf);
base::Result<PayloadFrame> DecodeToPayloadFrame(const base::SharedBytes& buf);
base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes& buf);
base::Result<BackFlowFrame> DecodeToBackFlowFrame(const base::SharedBytes& buf);

}  // namespace norv::network::frame

#endif  // NORV_NETWORK_FRAME_DATA_FRAME_H_
