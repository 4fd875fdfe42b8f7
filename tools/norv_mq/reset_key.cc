/*
 * Gets a 32-byte key from a file, making the file when there is none, and works out a default path
 * from a listen address. LoadOrCreateResetKey opens the path first: an existing file goes through
 * ReadKey, a missing one through CreateKey, which builds the key under a temporary name and links
 * it to the real one. When the link finds the name taken, the loop goes round once more and reads
 * the file that won.
 */
#include "tools/norv_mq/reset_key.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace filedock::tools::norv_mq {
namespace {

norv::base::Error FileError(const std::string& path, std::string_view what) {
  return norv::base::Error::New(fmt::format("reset key file {}: {}", path, what));
}

// errno must still be that of the failed call, so nothing that may change it can come in between.
norv::base::Error SysError(const std::string& path, std::string_view op) {
  return FileError(path, fmt::format("{}: {}", op, std::strerror(errno)));
}

// Reads the key from the open file `fd` after checking what the file is.
norv::base::Result<std::vector<std::uint8_t>> ReadKey(int fd, const std::string& path) {
  // The checks go by the open descriptor, not the path, so they hold for the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0) return norv::base::Fail(SysError(path, "stat"));
  if (!S_ISREG(st.st_mode)) return norv::base::Fail(FileError(path, "not a regular file"));
  if (st.st_uid != geteuid()) {
    return norv::base::Fail(FileError(path, "belongs to another user"));
  }
  // 0640 & 077 is 040 and fails; 0600 and 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    return norv::base::Fail(FileError(
        path,
        fmt::format("has mode {:04o}; group and others must have no access", st.st_mode & 07777)));
  }
  // One byte of spare room shows a file that is too long: of 40 bytes, 33 are read, which is not
  // 32.
  std::vector<std::uint8_t> key(kResetKeyBytes + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return norv::base::Fail(SysError(path, "read"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kResetKeyBytes) {
    return norv::base::Fail(FileError(path, fmt::format("must hold {} bytes", kResetKeyBytes)));
  }
  key.resize(kResetKeyBytes);
  return key;
}

// Writes a fresh key to a new file beside `path` and links it in place.
// False (and no error) when another file took the place first.
norv::base::Result<bool> CreateKey(const std::string& path, std::vector<std::uint8_t>* key) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return norv::base::Fail(SysError(path, "create"));
  key->resize(kResetKeyBytes);
  bool ok = gnutls_rnd(GNUTLS_RND_KEY, key->data(), key->size()) == 0;
  ok = ok && fchmod(fd, 0600) == 0 &&
       write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return norv::base::Fail(SysError(path, "write"));
  }
  // link fails with EEXIST where rename would replace, so a key that another server already uses
  // is kept. The key is complete and synced before it gets its name.
  int rv = link(tmp.c_str(), path.c_str());
  saved = errno;
  unlink(tmp.c_str());
  if (rv == 0) return true;
  if (saved == EEXIST) return false;
  errno = saved;
  return norv::base::Fail(SysError(path, "create"));
}

}  // namespace

norv::base::Result<std::vector<std::uint8_t>> LoadOrCreateResetKey(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto key = ReadKey(fd, path);
      close(fd);
      return key;
    }
    if (errno == ELOOP) return norv::base::Fail(FileError(path, "not a regular file"));
    if (errno != ENOENT) return norv::base::Fail(SysError(path, "open"));
    std::vector<std::uint8_t> key;
    auto created = CreateKey(path, &key);
    if (!created) return norv::base::Fail(created.error());
    if (*created) return key;
    // Another server made it meanwhile: take that one.
  }
  return norv::base::Fail(FileError(path, "cannot be opened"));
}

std::string DefaultResetKeyFile(std::string_view addr) {
  // The last colon counts, so "[::1]:9000" gives port 9000.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return {};
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    return fmt::format("{}/norv-mq-{}.reset-key", runtime, value);
  }
  // /tmp is shared between users, so the name carries the uid.
  return fmt::format("/tmp/norv-mq-{}-{}.reset-key", geteuid(), value);
}

}  // namespace filedock::tools::norv_mq
