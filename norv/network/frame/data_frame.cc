/*
 * Encodes and decodes the meta, payload, data and back-flow frames. A data frame nests an optional
 * meta node and an optional payload node, while a back-flow frame holds its carriage leaf
 * directly, with an optional meta node after it. Encoding works out sizes from the inside outwards
 * before writing, because a node is opened with the size of its value. Decoding feeds leaves to
 * small visitors, MetaLeaves and CarrierLeaf, which fill the target frame in place. The setters of
 * DataFrame create the meta part on demand.
 */
#include "norv/network/frame/data_frame.h"

#include <chrono>

#include "internal/writer.h"
#include "norv/mq_coder/packet.h"
#include "norv/network/id.h"

namespace norv::network::frame {

using internal::LeafSize;

namespace {

// Must count the same leaves, under the same metadata condition, as WriteMetaLeaves writes; the
// enclosing node sizes are built on this number.
std::size_t MetaValueSize(const MetaFrame& m) {
  std::size_t n = LeafSize(m.transaction_id().size()) + LeafSize(m.source_id().size());
  if (m.metadata()) n += LeafSize(m.metadata()->size());
  return n;
}

void WriteMetaLeaves(internal::Writer& w, const MetaFrame& m) {
  w.Leaf(kTagOfTransactionId, m.transaction_id());
  w.Leaf(kTagOfSourceId, m.source_id());
  if (m.metadata()) w.Leaf(kTagOfMetadata, m.metadata()->view());
}

// The payload and back-flow shape: node `type` holding leaf `tag` = carriage.
// The data tag is the caller's, so it is checked here.
base::Result<base::SharedBytes> EncodeCarrier(std::uint8_t type, std::uint8_t tag,
                                              const base::SharedBytes& carriage) {
  if (auto s = mq_coder::CheckPacketHeader(tag, carriage.size()); !s) {
    return std::unexpected(s.error());
  }
  auto w = internal::Writer::ForNode(type, LeafSize(carriage.size()));
  if (!w) return std::unexpected(w.error());
  w->Leaf(tag, carriage.view());
  return std::move(*w).Finish();
}

// Takes the leaves of a meta node into *m (last one wins per id).
struct MetaLeaves {
  const base::SharedBytes& owner;
  MetaFrame* m;
  void operator()(std::uint8_t id, base::ByteView v) const {
    switch (id) {
      case kTagOfTransactionId:
        m->SetTransactionId(owner.Slice(v));
        break;
      case kTagOfSourceId:
        m->SetSourceId(owner.Slice(v));
        break;
      case kTagOfMetadata:
        // A zero-length metadata leaf reads as absent metadata.
        if (v.empty()) {
          // Clearing, rather than skipping, matters for repeats: an empty leaf after a non-empty
          // one drops the earlier value.
          m->ClearMetadata();
        } else {
          m->SetMetadata(owner.Slice(v));
        }
        break;
      default:
        break;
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
    // With leaves 5, 6, 5 the first sets the tag to 5, the 6 is skipped, and the last 5 replaces
    // the carriage. Without the found flag, a first leaf 5 would be compared with the placeholder
    // tag 0 and lost.
    if (found && id != c->tag()) return;
    found = true;
    *c = Carrier(id, owner.Slice(v));
  }
};

template <typename Carrier>
base::Result<Carrier> DecodeCarrier(const base::SharedBytes& buf) {
  // Tag 0 is a placeholder that remains if the walk meets no leaf.
  Carrier c(0);
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, CarrierLeaf<Carrier>{buf, &c});
  if (!s) return std::unexpected(s.error());
  return c;
}

}  // namespace

base::Result<base::SharedBytes> MetaFrame::Encode() const {
  auto w = internal::Writer::ForNode(kTagOfMetaFrame, MetaValueSize(*this));
  if (!w) return std::unexpected(w.error());
  WriteMetaLeaves(*w, *this);
  return std::move(*w).Finish();
}

MetaFrame NewMetaFrame() {
  MetaFrame m;
  if (auto id = id::Generate()) {
    m.SetTransactionId(std::move(*id));
  } else {
    // When no id can be generated, the wall-clock time in microseconds since the epoch serves
    // instead, so two frames made within one microsecond could share an id.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    m.SetTransactionId(
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  }
  return m;
}

base::Result<base::SharedBytes> PayloadFrame::Encode() const {
  return EncodeCarrier(kTagOfPayloadFrame, tag_, carriage_);
}

void DataFrame::SetCarriage(std::uint8_t tag, base::SharedBytes carriage) {
  payload_.emplace(tag, std::move(carriage));
}

const base::SharedBytes& DataFrame::carriage() const {
  // The function returns a reference, so a frame without payload needs an object that outlives the
  // call.
  static const base::SharedBytes kEmpty;
  return payload_ ? payload_->carriage() : kEmpty;
}

std::string_view DataFrame::transaction_id() const {
  return meta_ ? meta_->transaction_id() : std::string_view();
}
void DataFrame::SetTransactionId(std::string_view tid) {
  if (!meta_) meta_.emplace();
  meta_->SetTransactionId(tid);
}
std::string_view DataFrame::source_id() const {
  return meta_ ? meta_->source_id() : std::string_view();
}
void DataFrame::SetSourceId(std::string_view source_id) {
  if (!meta_) meta_.emplace();
  meta_->SetSourceId(source_id);
}

base::Result<base::SharedBytes> DataFrame::Encode() const {
  // These are the value sizes of the inner nodes. SizeOfPacket then turns each into the size of
  // the whole inner packet, which is what the outer node has to hold.
  const std::size_t meta_value = meta_ ? MetaValueSize(*meta_) : 0;
  const std::size_t payload_value = payload_ ? LeafSize(payload_->carriage().size()) : 0;
  std::size_t value = 0;
  if (meta_) value += mq_coder::SizeOfPacket(meta_value);
  if (payload_) {
    // The data tag is the one sequence id given by the sender.
    if (auto s = mq_coder::CheckPacketHeader(payload_->tag(), payload_->carriage().size()); !s) {
      return std::unexpected(s.error());
    }
    value += mq_coder::SizeOfPacket(payload_value);
  }
  auto w = internal::Writer::ForNode(kTagOfDataFrame, value);
  if (!w) return std::unexpected(w.error());
  if (meta_) {
    w->Node(kTagOfMetaFrame, meta_value);
    WriteMetaLeaves(*w, *meta_);
  }
  if (payload_) {
    w->Node(kTagOfPayloadFrame, payload_value);
    w->Leaf(payload_->tag(), payload_->carriage().view());
  }
  return std::move(*w).Finish();
}

DataFrame NewDataFrame() {
  DataFrame f;
  f.meta_ = NewMetaFrame();
  return f;
}

base::Result<base::SharedBytes> BackFlowFrame::Encode() const {
  // Without meta the frame has the plain carrier shape, and EncodeCarrier does the tag check
  // itself; the path below has to repeat that check.
  if (!meta_) return EncodeCarrier(kTagOfBackFlowFrame, tag_, carriage_);
  if (auto s = mq_coder::CheckPacketHeader(tag_, carriage_.size()); !s) {
    return std::unexpected(s.error());
  }
  const std::size_t meta_value = MetaValueSize(*meta_);
  auto w = internal::Writer::ForNode(
      kTagOfBackFlowFrame, LeafSize(carriage_.size()) + mq_coder::SizeOfPacket(meta_value));
  if (!w) return std::unexpected(w.error());
  w->Leaf(tag_, carriage_.view());
  w->Node(kTagOfMetaFrame, meta_value);
  WriteMetaLeaves(*w, *meta_);
  return std::move(*w).Finish();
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
  BackFlowFrame f(0);
  // Lives outside the lambda so that its found flag and first tag carry over from one child packet
  // to the next.
  CarrierLeaf<BackFlowFrame> leaf{buf, &f};
  // Kept apart from f until the walk ends, because CarrierLeaf assigns a whole new frame to f and
  // would wipe a meta part stored there earlier.
  std::optional<MetaFrame> meta;
  auto r = mq_coder::WalkNode(buf.view(), 0, [&](const mq_coder::ChildPacket& c) -> base::Status {
    if (!c.tag.is_node()) {
      leaf(c.tag.seq_id(), c.value);
      return {};
    }
    if (c.tag.seq_id() != kTagOfMetaFrame) return mq_coder::CheckNode(c.raw, 1);
    // A second meta node starts from a fresh frame, so fields of the first do not leak into it.
    meta.emplace();
    return internal::ForEachLeaf(c.value, 1, MetaLeaves{buf, &*meta});
  });
  if (!r) return std::unexpected(r.error());
  f.meta_ = std::move(meta);
  return f;
}

base::Result<DataFrame> DecodeToDataFrame(const base::SharedBytes& buf) {
  DataFrame f;
  auto r = mq_coder::WalkNode(buf.view(), 0, [&](const mq_coder::ChildPacket& c) -> base::Status {
    if (!c.tag.is_node()) return {};  // leaves of the data node are ignored
    switch (c.tag.seq_id()) {
      case kTagOfMetaFrame:
        f.meta_.emplace();
        return internal::ForEachLeaf(c.value, 1, MetaLeaves{buf, &*f.meta_});
      case kTagOfPayloadFrame:
        // Each payload node resets the payload and gets its own visitor, so of several payload
        // nodes the last one counts, with its own first tag.
        f.payload_.emplace(0);
        return internal::ForEachLeaf(c.value, 1, CarrierLeaf<PayloadFrame>{buf, &*f.payload_});
      default:
        return mq_coder::CheckNode(c.raw, 1);
    }
  });
  if (!r) return std::unexpected(r.error());
  return f;
}

}  // namespace norv::network::frame
