// Compression of rotated copies.
#ifndef NORV_ROTATE_INTERNAL_COMPRESS_H_
#define NORV_ROTATE_INTERNAL_COMPRESS_H_

#include <string>

namespace norv::rotate::internal {

// Gzips `src` into `src`.gz with the same permission bits, then removes
// `src`. On failure the partial copy is removed, `src` is kept and the
// result is false.
bool CompressFile(const std::string& src);

}  // namespace norv::rotate::internal

#endif  // NORV_ROTATE_INTERNAL_COMPRESS_H_
