/*
 * Wraps the system calls that the spool's files go through. Small text files are read by
 * ReadSmallFile and swapped in by ReplaceSmallFile, and ReadDoneMark and ReadIdFile parse what the
 * former returns. Segment bytes take another path: reads and writes at explicit offsets, which
 * leave the descriptor's own position alone, or a MappedFile that a scan walks as memory. Failures
 * come back as an IoError, as false with errno, or as an empty optional.
 */
#include "filedock/spool/internal/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "filedock/spool/spool.h"
#include "norv/base/io.h"

namespace filedock::spool::internal {

namespace fs = std::filesystem;
using norv::base::ByteView;
using norv::base::Error;
using norv::base::ErrorKind;
using norv::base::Fail;
using norv::base::Status;

Error IoError(std::string_view what, const fs::path& path, int err) {
  return Error::New(fmt::format("spool: {} {}: {}", what, path.string(), std::strerror(err)),
                    ErrorKind::kOther, kSpoolErrors, kIoError);
}

std::string SegmentName(std::uint64_t first_seq) { return fmt::format("{:020}.seg", first_seq); }

bool ParseSegmentName(std::string_view name, std::uint64_t* seq) {
  if (name.size() != 24 || !name.ends_with(".seg")) return false;
  if (!std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Twenty digits can exceed 64 bits: 18446744073709551615 still parses, 99999999999999999999 is
  // out of range and makes the name no segment's.
  return std::from_chars(name.data(), name.data() + 20, *seq).ec == std::errc{};
}

File::~File() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested before the append, so a text of exactly 4096 bytes takes one more read
    // and the result never passes 4096 + 256 = 4352 bytes.
    if (n <= 0 || text.size() > 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status ReplaceSmallFile(int dir_fd, const fs::path& dir, const std::string& name,
                        std::string_view text) {
  const std::string tmp = name + ".tmp";
  const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(IoError("cannot create", dir / tmp, errno));
  const bool written = norv::base::WriteAll(fd, text);
  // Saved first, since close may overwrite the errno of the failed write.
  const int err = errno;
  ::close(fd);
  if (!written) return Fail(IoError("cannot write", dir / tmp, err));
  // The rename stays within one directory and replaces the old file in one step, so a reader finds
  // either the old text or the new one, not a half-written mix.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    return Fail(IoError("cannot rename into", dir / name, errno));
  }
  return {};
}

DoneMark ReadDoneMark(const fs::path& dir) {
  const fs::path path = dir / kDoneFile;
  std::optional<std::string> text = ReadSmallFile(path);
  if (!text) {
    std::error_code ec;
    // exists() clears `ec` when the file is plainly absent, which is an ordinary mark of 0. Any
    // other outcome means a mark may be there but could not be read, so it is reported as bad.
    if (!fs::exists(path, ec) && !ec) return {};
    return {0, std::string()};
  }
  std::string_view digits(*text);
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  std::uint64_t mark = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
  // The whole text must be the number: "12\n" gives 12, while "12x" stops early at `end` and an
  // overflow sets `ec`. The empty test comes first because front() needs a character.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
      !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return {0, std::move(*text)};
  }
  return {mark, std::nullopt};
}

std::optional<SpoolId> ReadIdFile(const fs::path& dir) {
  std::optional<std::string> text = ReadSmallFile(dir / kIdFile);
  SpoolId id;
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (!ParseSpoolId(*text, &id)) return std::nullopt;
  return id;
}

bool PwriteAll(int fd, std::string_view head, ByteView data, std::uint64_t offset) {
  // iovec has no const form; pwritev only reads from these buffers, so the casts change nothing in
  // them.
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(data.data()), data.size()}};
  return PwritevAll(fd, iov, offset);
}

bool PwritevAll(int fd, std::span<iovec> iov, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Steps over the pieces written whole, then trims the one cut in the middle. With pieces of 10
    // and 100 bytes and n = 30, the first is passed, `left` is 20, and the second goes on at its
    // byte 20 with 80 to write. Using >= also passes empty pieces, which would otherwise keep the
    // loop going.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool PreadAll(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno; 0 lets the caller tell it from a read error.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
}

Status MappedFile::Map(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(IoError("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(IoError("cannot stat", path, err));
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file stays unmapped and bytes() is an empty view. A
  // mapping outlives its descriptor, which is why the file can be closed right away.
  if (size_ > 0) {
    void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return Fail(IoError("cannot map", path, err));
    }
    addr_ = addr;
    (void)::madvise(addr_, size_, MADV_SEQUENTIAL);  // a hint only
  }
  ::close(fd);
  return {};
}

}  // namespace filedock::spool::internal
