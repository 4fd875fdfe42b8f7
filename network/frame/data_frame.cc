/*
 * Encodes and decodes data frames, which hold an optional meta node and an optional payload node,
 * and the back-flow frame, which shares the payload's shape. Encoding works out sizes from the
 * innermost leaves outward, then writes everything front to back in one pass. Decoding walks the
 * nodes and hands each leaf to MetaLeaves or CarrierLeaf, which fill the frame through a pointer.
 */
#include "network/frame/data_frame.h"

#include <chrono>

#include "mq_coder/packet.h"
#include "network/frame/internal/writer.h"
#include "network/id/id.h"

namespace network::frame {

using internal::LeafSize;

namespace {

// Has to mirror WriteMeta: both id leaves count even when empty, the metadata leaf only when
// present. A leaf changed in one place must change in the other.
std::size_t MetaValueSize(const MetaFrame& m) {
  std::size_t n = LeafSize(m.TransactionId().size()) + LeafSize(m.SourceId().size());
  if (m.Metadata()) n += LeafSize(m.Metadata()->size());
  return n;
}

// value_size is the result of MetaValueSize for the same frame. It is passed in because
// DataFrame::Encode already needs it for the outer node's size.
void WriteMeta(internal::Writer& w, const MetaFrame& m, std::size_t value_size) {
  w.Node(TagOfMetaFrame, value_size);
  w.Leaf(TagOfTransactionId, m.TransactionId());
  w.Leaf(TagOfSourceId, m.SourceId());
  if (m.Metadata()) w.Leaf(TagOfMetadata, m.Metadata()->view());
}

// The payload and back-flow shape: node `type` holding leaf `tag` = carriage.
void WriteCarrier(internal::Writer& w, std::uint8_t type, std::uint8_t tag,
                  const base::SharedBytes& carriage) {
  w.Node(type, LeafSize(carriage.size()));
  w.Leaf(tag, carriage.view());
}

// LeafSize covers the leaf and SizeOfPacket the node around it: a 3-byte carriage makes a 5-byte
// leaf and a 7-byte packet.
base::SharedBytes EncodeCarrier(std::uint8_t type, std::uint8_t tag,
                                        const base::SharedBytes& carriage) {
  internal::Writer w(mq_coder::SizeOfPacket(LeafSize(carriage.size())));
  WriteCarrier(w, type, tag, carriage);
  return std::move(w).Finish();
}

// Takes the leaves of a meta node into *m (last one wins per id).
struct MetaLeaves {
  const base::SharedBytes& owner;
  MetaFrame* m;
  void operator()(std::uint8_t id, base::ByteView v) const {
    switch (id) {
      case TagOfTransactionId: m->SetTransactionId(owner.Slice(v)); break;
      case TagOfSourceId: m->SetSourceId(owner.Slice(v)); break;
      case TagOfMetadata:
        // A zero-length metadata leaf reads as absent metadata.
        if (v.empty()) {
          m->ClearMetadata();
        } else {
          m->SetMetadata(owner.Slice(v));
        }
        break;
      default: break;
    }
  }
};

// Takes the one leaf of a payload or back-flow node: the first leaf's id is
// the data tag, its value (the last of that id) the carriage.
template <typename Carrier>
struct CarrierLeaf {
  const base::SharedBytes& owner;
  Carrier* c;
  bool found = false;
  void operator()(std::uint8_t id, base::ByteView v) {
    // The flag is needed because 0 is a valid id, so Tag alone cannot show that a leaf was seen.
    // With ids 5, 7, 5 the tag is 5 and the carriage comes from the third leaf.
    if (found && id != c->Tag) return;
    found = true;
    c->Tag = id;
    c->Carriage = owner.Slice(v);
  }
};

template <typename Carrier>
base::Result<Carrier> DecodeCarrier(const base::SharedBytes& buf) {
  // Tag 0 is a placeholder until the first leaf sets it; a node without leaves decodes
  // successfully and keeps it.
  Carrier c(0);
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, CarrierLeaf<Carrier>{buf, &c});
  if (!s) return std::unexpected(s.error());
  return c;
}

}  // namespace

base::SharedBytes MetaFrame::Encode() const {
  const std::size_t value = MetaValueSize(*this);
  internal::Writer w(mq_coder::SizeOfPacket(value));
  WriteMeta(w, *this, value);
  return std::move(w).Finish();
}

MetaFrame NewMetaFrame() {
  MetaFrame m;
  if (auto id = id::Generate()) {
    m.SetTransactionId(std::move(*id));
  } else {
    // This function has no way to report an error, so when no id can be generated the current time
    // in microseconds, as decimal text, stands in for it.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    m.SetTransactionId(
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  }
  return m;
}

base::SharedBytes PayloadFrame::Encode() const {
  return EncodeCarrier(TagOfPayloadFrame, Tag, Carriage);
}

void DataFrame::SetCarriage(std::uint8_t tag, base::SharedBytes carriage) {
  // Replaces any earlier payload, tag included. The carriage is taken by value, so passing this
  // frame's own GetCarriage() works: the argument is copied before the old payload is destroyed.
  payload_.emplace(tag);
  payload_->Carriage = std::move(carriage);
}

const base::SharedBytes& DataFrame::GetCarriage() const {
  // The function returns a reference, so the no-payload case needs an object that outlives the
  // call.
  static const base::SharedBytes kEmpty;
  return payload_ ? payload_->Carriage : kEmpty;
}

std::string_view DataFrame::TransactionId() const {
  return meta_ ? meta_->TransactionId() : std::string_view();
}
void DataFrame::SetTransactionId(std::string_view tid) {
  if (!meta_) meta_.emplace();
  meta_->SetTransactionId(tid);
}
std::string_view DataFrame::SourceId() const {
  return meta_ ? meta_->SourceId() : std::string_view();
}
void DataFrame::SetSourceId(std::string_view source_id) {
  // Creates a bare meta frame, not one from NewMetaFrame, so no transaction id is generated here.
  if (!meta_) meta_.emplace();
  meta_->SetSourceId(source_id);
}

// A missing part adds no bytes. Example: one-byte transaction and source ids, no metadata and a
// 3-byte carriage give a meta node of 8 bytes and a payload node of 7, so value is 15 and the
// frame 17.
base::SharedBytes DataFrame::Encode() const {
  const std::size_t meta_value = meta_ ? MetaValueSize(*meta_) : 0;
  const std::size_t payload_value = payload_ ? LeafSize(payload_->Carriage.size()) : 0;
  std::size_t value = 0;
  if (meta_) value += mq_coder::SizeOfPacket(meta_value);
  if (payload_) value += mq_coder::SizeOfPacket(payload_value);
  internal::Writer w(mq_coder::SizeOfPacket(value));
  w.Node(TagOfDataFrame, value);
  if (meta_) WriteMeta(w, *meta_, meta_value);
  if (payload_) WriteCarrier(w, TagOfPayloadFrame, payload_->Tag, payload_->Carriage);
  return std::move(w).Finish();
}

DataFrame NewDataFrame() {
  DataFrame f;
  f.meta_ = NewMetaFrame();
  return f;
}

base::SharedBytes BackFlowFrame::Encode() const {
  return EncodeCarrier(TagOfBackFlowFrame, Tag, Carriage);
}

base::Result<MetaFrame> DecodeToMetaFrame(const base::SharedBytes& buf) {
  MetaFrame m;
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, MetaLeaves{buf, &m});
  if (!s) return std::unexpected(s.error());
  return m;
}

base::Result<PayloadFrame> DecodeToPayloadFrame(const base::SharedBytes& buf) {
  return DecodeCarrier<PayloadFrame>(buf);
}

base::Result<BackFlowFrame> DecodeToBackFlowFrame(const base::SharedBytes& buf) {
  return DecodeCarrier<BackFlowFrame>(buf);
}

// Either node may be missing; the matching optional then stays unset and decoding still succeeds.
base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes& buf) {
  DataFrame f;
  auto r = mq_coder::WalkNode(buf.view(), 0, [&](const mq_coder::ChildPacket& c) -> base::Status {
    if (!c.tag.IsNode()) return {};  // leaves of the data node are ignored
    switch (c.tag.SeqId()) {
      case TagOfMetaFrame:
        // emplace starts afresh, so a repeated meta node replaces the earlier one instead of
        // merging with it. The payload case does the same.
        f.meta_.emplace();
        return internal::ForEachLeaf(c.value, 1, MetaLeaves{buf, &*f.meta_});
      case TagOfPayloadFrame:
        f.payload_.emplace(0);
        return internal::ForEachLeaf(c.value, 1, CarrierLeaf<PayloadFrame>{buf, &*f.payload_});
      default:
        // Unknown nodes are not kept, but an error found in one still fails the whole frame.
        return mq_coder::CheckNode(c.raw, 1);
    }
  });
  if (!r) return std::unexpected(r.error());
  return f;
}

}  // namespace network::frame
