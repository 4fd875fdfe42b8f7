/*
 * Builds shared, reference-counted byte buffers, either by copying the input or by taking over a
 * vector without copying its bytes.
 */
#include "norv/base/bytes.h"

#include <cstring>

namespace norv::base {

SharedBytes SharedBytes::Copy(ByteView bytes) {
  // Empty input needs no storage, and memcpy is not handed a possibly null pointer.
  if (bytes.empty()) return {};
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  ByteView view(storage.get(), bytes.size());
  return SharedBytes(std::move(storage), view);
}

SharedBytes SharedBytes::Copy(std::string_view text) { return Copy(AsBytes(text)); }

SharedBytes SharedBytes::Adopt(std::vector<std::uint8_t> bytes) {
  auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  ByteView view(storage->data(), storage->size());
  return SharedBytes(std::move(storage), view);
}

}  // namespace norv::base
