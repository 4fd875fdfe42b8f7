/*
 * Streams a file through zlib into a sibling ".gz" and deletes the source only after the
 * compressed copy has been closed without error.
 */
#include "compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace norv::rotate::internal {

bool CompressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  std::string dst = src + ".gz";
  int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // On success gzdopen takes over `out`, and gzclose closes it; only a failed gzdopen leaves it to
  // be closed here.
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  if (!ok) ::close(out);
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) ok = false;
  }
  // gzclose writes out what zlib still holds, so its result counts too.
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  return ::unlink(src.c_str()) == 0;
}

}  // namespace norv::rotate::internal
