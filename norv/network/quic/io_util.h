// Internal plumbing of the QUIC transport: clock, wake-up, addresses and
// batched datagram output.
#ifndef NORV_NETWORK_QUIC_IO_UTIL_H_
#define NORV_NETWORK_QUIC_IO_UTIL_H_

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/error.h"

namespace norv::network::quic::internal {

// Nanoseconds on the monotonic clock; the time base of every ngtcp2 call.
std::uint64_t NowNanos();

// An eventfd that other threads use to wake an I/O thread. Wakes are
// coalesced: only the first Wake() after a Clear() writes to the descriptor.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Wake();
  // I/O thread: consumes pending wake-ups.
  void Clear();

 private:
  int fd_;
  std::atomic<bool> pending_{false};
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Splits "host:port" (host may be "[v6]") and resolves the host.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> SplitHostPort(std::string_view addr);
base::Result<SocketAddress> Resolve(std::string_view addr);
// "1.2.3.4:5" or "[::1]:5".
std::string FormatAddress(const sockaddr* addr);
// True when `host` is an IP literal (SNI must not carry one).
bool IsIpLiteral(const std::string& host);

// Collects datagrams and sends them with one sendmmsg call per batch. Runs
// of equal-sized datagrams to one destination go out as one UDP GSO message
// where the kernel allows it.
class Sender {
 public:
  static constexpr std::size_t kMaxDatagram = 1500;
  static constexpr std::size_t kBatch = 64;

  // `connected`: the socket is connected and no destination is given.
  Sender(int fd, bool connected);
  // A buffer for the next datagram, kMaxDatagram bytes long.
  std::uint8_t* Next() { return buffer_.data() + count_ * kMaxDatagram; }
  // Commits `len` bytes written into Next(), for `to`.
  void Commit(std::size_t len, const sockaddr* to, socklen_t to_len);
  // Copies and queues one datagram.
  void Add(const std::uint8_t* data, std::size_t len, const sockaddr* to, socklen_t to_len);
  void Flush();

 private:
  // Sends datagrams [first, first + count) one by one with sendmmsg.
  void FlushPlain(std::size_t first, std::size_t count);
  bool SameDestination(std::size_t a, std::size_t b) const;

  int fd_;
  bool connected_;
  bool gso_ = true;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::size_t> lens_;
  std::vector<SocketAddress> to_;
};

}  // namespace norv::network::quic::internal

#endif  // NORV_NETWORK_QUIC_IO_UTIL_H_
