// The spool directory's files at the level of the system calls: their
// names, small files read and replaced whole, a descriptor that closes
// itself, whole reads and writes at an offset, and a read-only mapping.
// Internal to the spool library.
#ifndef FILEDOCK_SPOOL_INTERNAL_FILES_H_
#define FILEDOCK_SPOOL_INTERNAL_FILES_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filedock/spool/format.h"
#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::spool::internal {

inline constexpr const char* kDoneFile = "done";
inline constexpr const char* kIdFile = "ID";
inline constexpr const char* kLockFile = "LOCK";

// An error of code kIoError: "spool: <what> <path>: <strerror(err)>".
norv::base::Error IoError(std::string_view what, const std::filesystem::path& path, int err);

// "<first_seq, 20 digits>.seg", and back: false for any other name.
std::string SegmentName(std::uint64_t first_seq);
bool ParseSegmentName(std::string_view name, std::uint64_t* seq);

// A file descriptor, closed with its last owner.
struct File {
  explicit File(int fd) : fd(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
  bool unsynced = false;  // written since the syncer last took it (under the spool's lock)
};

// The whole of a small file (up to about 4 KiB), or nothing when it cannot
// be read.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path);

// Replaces `name` in the directory by `text` (a temporary file renamed over
// it). Not synced: what these files hold can be had again.
norv::base::Status ReplaceSmallFile(int dir_fd, const std::filesystem::path& dir,
                                    const std::string& name, std::string_view text);

// The "done" mark as found: a decimal number and a newline. A missing mark
// is 0; one that is there but cannot be read, or holds anything else, is
// 0 with `bad` set to what it holds (an unreadable one: empty), so that
// the records are read again, which costs time but loses nothing.
struct DoneMark {
  std::uint64_t seq = 0;
  std::optional<std::string> bad;
};
DoneMark ReadDoneMark(const std::filesystem::path& dir);

// The spool id of the ID file, or nothing when it is missing or unreadable.
std::optional<SpoolId> ReadIdFile(const std::filesystem::path& dir);

// Writes all of `head` then `data` at `offset` with pwritev, retrying short
// and interrupted writes; false, with errno set, otherwise.
bool PwriteAll(int fd, std::string_view head, norv::base::ByteView data, std::uint64_t offset);
// Writes all the pieces of `iov`, in order, at `offset` with pwritev (as
// many calls as IOV_MAX and short writes need); `iov` is used up on the
// way. False, with errno set, otherwise.
bool PwritevAll(int fd, std::span<iovec> iov, std::uint64_t offset);

// Reads exactly `size` bytes at `offset`; false, with errno set (0 when the
// file ends first), otherwise.
bool PreadAll(int fd, void* buf, std::size_t size, std::uint64_t offset);

// The bytes of a file, mapped read-only (for the scan at Open).
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  norv::base::Status Map(const std::filesystem::path& path);
  norv::base::ByteView bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace filedock::spool::internal

#endif  // FILEDOCK_SPOOL_INTERNAL_FILES_H_
