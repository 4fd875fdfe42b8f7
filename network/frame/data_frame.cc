#include "network/frame/data_frame.h"

#include <chrono>

#include "mq_coder/packet.h"
#include "network/frame/internal/writer.h"
#include "network/id/id.h"

namespace network::frame {

using internal::AppendLeaf;
using internal::DecodeNode;
using internal::LeafSize;

namespace {

std::size_t MetaValueSize(const MetaFrame& m) {
  std::size_t n = LeafSize(m.TransactionId().size()) + LeafSize(m.SourceId().size());
  if (m.Metadata()) n += LeafSize(m.Metadata()->size());
  return n;
}

// The payload and back-flow shape: node `type` holding leaf `tag` = carriage.
std::size_t CarrierSize(const base::SharedBytes& carriage) {
  return mq_coder::SizeOfPacket(LeafSize(carriage.size()));
}

void AppendCarrier(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint8_t tag,
                   const base::SharedBytes& carriage) {
  internal::AppendNodeHeader(out, type, LeafSize(carriage.size()));
  AppendLeaf(out, tag, carriage.view());
}

// Meta and payload parts built from nodes already decoded as children of a
// data frame: the same result as decoding their raw bytes again.
MetaFrame MetaFromNode(const mq_coder::NodePacket& node) {
  MetaFrame m;
  m.SetTransactionId(internal::LeafText(node, TagOfTransactionId));
  m.SetSourceId(internal::LeafText(node, TagOfSourceId));
  if (const auto* leaf = node.PrimitivePackets.Find(TagOfMetadata);
      leaf != nullptr && !leaf->GetValBuf().empty()) {
    m.SetMetadata(leaf->ToBytes());
  }
  return m;
}

template <typename Carrier>
Carrier CarrierFromNode(const mq_coder::NodePacket& node) {
  Carrier c(0);
  if (!node.PrimitivePackets.empty()) {
    const auto& [tag, leaf] = *node.PrimitivePackets.begin();
    c.Tag = tag;
    c.Carriage = leaf.ToBytes();
  }
  return c;
}

// Decodes `buf` as a node and builds a part from it.
template <typename T, typename Build>
base::Result<T> DecodeWith(const base::SharedBytes& buf, Build build) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  return build(*node);
}

const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

std::size_t MetaFrame::EncodedSize() const { return mq_coder::SizeOfPacket(MetaValueSize(*this)); }

void MetaFrame::AppendTo(std::vector<std::uint8_t>& out) const {
  internal::AppendNodeHeader(out, TagOfMetaFrame, MetaValueSize(*this));
  AppendLeaf(out, TagOfTransactionId, tid_);
  AppendLeaf(out, TagOfSourceId, source_id_);
  if (metadata_) AppendLeaf(out, TagOfMetadata, metadata_->view());
}

std::vector<std::uint8_t> MetaFrame::Encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(EncodedSize());
  AppendTo(out);
  return out;
}

MetaFrame NewMetaFrame() {
  MetaFrame m;
  if (auto id = id::Generate()) {
    m.SetTransactionId(std::move(*id));
  } else {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    m.SetTransactionId(
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  }
  return m;
}

std::size_t PayloadFrame::EncodedSize() const { return CarrierSize(Carriage); }
void PayloadFrame::AppendTo(std::vector<std::uint8_t>& out) const {
  AppendCarrier(out, TagOfPayloadFrame, Tag, Carriage);
}
std::vector<std::uint8_t> PayloadFrame::Encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(EncodedSize());
  AppendTo(out);
  return out;
}

void DataFrame::SetCarriage(std::uint8_t tag, base::SharedBytes carriage) {
  payload_.emplace(tag);
  payload_->Carriage = std::move(carriage);
}

const base::SharedBytes& DataFrame::GetCarriage() const {
  static const base::SharedBytes kEmpty;
  return payload_ ? payload_->Carriage : kEmpty;
}

const std::string& DataFrame::TransactionId() const {
  return meta_ ? meta_->TransactionId() : EmptyText();
}
void DataFrame::SetTransactionId(std::string tid) {
  if (!meta_) meta_.emplace();
  meta_->SetTransactionId(std::move(tid));
}
const std::string& DataFrame::SourceId() const { return meta_ ? meta_->SourceId() : EmptyText(); }
void DataFrame::SetSourceId(std::string source_id) {
  if (!meta_) meta_.emplace();
  meta_->SetSourceId(std::move(source_id));
}

std::vector<std::uint8_t> DataFrame::Encode() const {
  std::size_t value = 0;
  if (meta_) value += meta_->EncodedSize();
  if (payload_) value += payload_->EncodedSize();
  std::vector<std::uint8_t> out;
  out.reserve(mq_coder::SizeOfPacket(value));
  internal::AppendNodeHeader(out, TagOfDataFrame, value);
  if (meta_) meta_->AppendTo(out);
  if (payload_) payload_->AppendTo(out);
  return out;
}

DataFrame NewDataFrame() {
  DataFrame f;
  f.meta_ = NewMetaFrame();
  return f;
}

std::vector<std::uint8_t> BackFlowFrame::Encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(CarrierSize(Carriage));
  AppendCarrier(out, TagOfBackFlowFrame, Tag, Carriage);
  return out;
}

base::Result<MetaFrame> DecodeToMetaFrame(const base::SharedBytes& buf) {
  return DecodeWith<MetaFrame>(buf, MetaFromNode);
}

base::Result<PayloadFrame> DecodeToPayloadFrame(const base::SharedBytes& buf) {
  return DecodeWith<PayloadFrame>(buf, CarrierFromNode<PayloadFrame>);
}

base::Result<BackFlowFrame> DecodeToBackFlowFrame(const base::SharedBytes& buf) {
  return DecodeWith<BackFlowFrame>(buf, CarrierFromNode<BackFlowFrame>);
}

base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes& buf) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  DataFrame f;
  if (const auto* meta = node->NodePackets.Find(TagOfMetaFrame)) f.meta_ = MetaFromNode(*meta);
  if (const auto* payload = node->NodePackets.Find(TagOfPayloadFrame)) {
    f.payload_ = CarrierFromNode<PayloadFrame>(*payload);
  }
  return f;
}

}  // namespace network::frame
