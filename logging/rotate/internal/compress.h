// Compression of rotated copies.
#ifndef LOGGING_ROTATE_INTERNAL_COMPRESS_H_
#define LOGGING_ROTATE_INTERNAL_COMPRESS_H_

#include <string>

namespace logging::rotate::internal {

// Gzips `src` into `src`.gz with the same permission bits, then removes
// `src`. On failure the partial copy is removed, `src` is kept and the
// result is false.
bool CompressFile(const std::string& src);

}  // namespace logging::rotate::internal

#endif  // LOGGING_ROTATE_INTERNAL_COMPRESS_H_
