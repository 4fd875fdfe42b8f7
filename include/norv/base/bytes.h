// SharedBytes: a read-only view of bytes that may keep its storage alive.
//
// A SharedBytes either owns a reference to its storage (the storage lives
// while any SharedBytes that refers to it lives) or borrows it (the caller
// keeps the bytes alive and unchanged for as long as the view is used).
// Decoded frames hand out owning views into the one buffer a packet was read
// into, so a carriage is never copied on the way in; senders may pass a
// borrowed view so that a carriage is copied only into the final encoding.
#ifndef NORV_BASE_BYTES_H_
#define NORV_BASE_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norv::base {

using ByteView = std::span<const std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() = default;

  // Borrows `view`: the caller keeps the bytes alive while this is used.
  static SharedBytes Borrow(ByteView view) { return SharedBytes(nullptr, view); }
  // Takes the bytes of `bytes` into new shared storage.
  static SharedBytes Copy(ByteView bytes);
  static SharedBytes Copy(std::string_view text);
  // Takes ownership of `bytes` without copying the contents.
  static SharedBytes Adopt(std::vector<std::uint8_t> bytes);
  // A view into storage owned by `owner`.
  static SharedBytes Share(std::shared_ptr<const void> owner, ByteView view) {
    return SharedBytes(std::move(owner), view);
  }

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  ByteView view() const { return view_; }
  operator ByteView() const { return view_; }  // NOLINT: a view is a view
  std::uint8_t operator[](std::size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }

  // `inner`, which must lie inside this view, sharing this view's storage.
  SharedBytes Slice(ByteView inner) const { return SharedBytes(owner_, inner); }
  // The bytes [offset, offset + count) sharing this view's storage.
  SharedBytes Sub(std::size_t offset, std::size_t count) const {
    return SharedBytes(owner_, view_.subspan(offset, count));
  }
  std::string_view AsText() const {
    return {reinterpret_cast<const char*>(view_.data()), view_.size()};
  }
  std::vector<std::uint8_t> ToVector() const { return {view_.begin(), view_.end()}; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.view_, b.view_);
  }

 private:
  SharedBytes(std::shared_ptr<const void> owner, ByteView view)
      : owner_(std::move(owner)), view_(view) {}

  std::shared_ptr<const void> owner_;
  ByteView view_;
};

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace norv::base

#endif  // NORV_BASE_BYTES_H_
