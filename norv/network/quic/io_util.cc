/*
 * Supplies the clock, the thread wake-up, the address handling and the batched output that the
 * QUIC I/O loop runs on. Outgoing datagrams are written into fixed slots, committed with their
 * length and destination, and sent when the batch fills or the owner flushes. A flush groups them
 * into segmented messages and falls back to plain ones for good when the kernel refuses. A Sender
 * has no lock and belongs to one thread, while a Waker may be signalled from any thread.
 */
#include "io_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace norv::network::quic::internal {

std::uint64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before the multiplication, so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// On failure the descriptor is -1, which ok() reports. Non-blocking mode lets Clear() return even
// when nothing was written.
Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

void Waker::Wake() {
  // Only the caller that turns the flag from false to true writes. The others rely on that write
  // still being unread or on the pass after Clear().
  if (pending_.exchange(true, std::memory_order_seq_cst)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
}

void Waker::Clear() {
  // Drain first, then re-arm: a Wake() between the two is not written, but
  // its change is seen by the pass that follows every Clear(). The other
  // order could lose a write for good.
  std::uint64_t value;
  // One read resets the counter to zero however many writes it has collected.
  [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof(value));
  pending_.store(false, std::memory_order_seq_cst);
}

// The last colon separates the port: "[::1]:443" gives "::1" and "443". An unbracketed "::1:443"
// is refused because its host part still holds a colon. An empty host, as in ":443", is accepted,
// and the port is not checked for digits here.
base::Result<HostPort> SplitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(fmt::format("address {}: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail(fmt::format("address {}: too many colons in address", addr));
  }
  if (port.empty()) {
    return base::Fail(fmt::format("address {}: missing port in address", addr));
  }
  return HostPort{std::string(host), std::string(port)};
}

base::Result<SocketAddress> Resolve(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // An empty host is looked up as a null name with AI_PASSIVE, which yields the wildcard address
  // for listening. AI_NUMERICSERV rejects service names, so the port must be a number.
  hints.ai_flags = AI_NUMERICSERV | (hp->host.empty() ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rv =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rv != 0) {
    return base::Fail(fmt::format("lookup {}: {}", addr, gai_strerror(rv)));
  }
  // An IPv4 address is preferred when a name has both kinds.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  SocketAddress out;
  // `pick` points into the result list, so it is copied before the list is freed.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// `addr` must point to a full structure of the family it names. IPv6 gets brackets so that its
// colons stay apart from the port; other families give "unknown".
std::string FormatAddress(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "unknown";
}

bool IsIpLiteral(const std::string& host) {
  // Large enough for either family, since the parsed address is thrown away. Brackets are not
  // accepted: "::1" passes and "[::1]" does not.
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

Sender::Sender(int fd, bool connected)
    : fd_(fd), connected_(connected), buffer_(kBatch * kMaxDatagram), lens_(kBatch), to_(kBatch) {}

// On a connected socket `to` is not read. Flushing as soon as the 64th slot fills keeps Next()
// pointing at a free slot.
void Sender::Commit(std::size_t len, const sockaddr* to, socklen_t to_len) {
  lens_[count_] = len;
  if (!connected_) {
    std::memcpy(&to_[count_].storage, to, to_len);
    to_[count_].len = to_len;
  }
  if (++count_ == kBatch) Flush();
}

void Sender::Add(const std::uint8_t* data, std::size_t len, const sockaddr* to, socklen_t to_len) {
  // A datagram larger than a slot is dropped silently.
  if (len > kMaxDatagram) return;
  std::memcpy(Next(), data, len);
  Commit(len, to, to_len);
}

// Lengths are compared first, so the byte comparison covers the same range in both. A mismatch
// merely costs a separate message.
bool Sender::SameDestination(std::size_t a, std::size_t b) const {
  return connected_ || (to_[a].len == to_[b].len &&
                        std::memcmp(&to_[a].storage, &to_[b].storage, to_[a].len) == 0);
}

// The headers are rebuilt after a partial send: with `first` 10 and `count` 5, two sent datagrams
// make the next pass start at slot 12 with three left.
void Sender::FlushPlain(std::size_t first, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::size_t n = count - done;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t k = first + done + i;
      iov[i] = {buffer_.data() + k * kMaxDatagram, lens_[k]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (!connected_) {
        msgs[i].msg_hdr.msg_name = to_[k].get();
        msgs[i].msg_hdr.msg_namelen = to_[k].len;
      }
    }
    int sent = sendmmsg(fd_, msgs, n, 0);
    // sendmmsg fails outright only when its first message fails, so counting one as done skips
    // just that datagram and the loop always advances.
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The datagram is lost; QUIC recovers (or the peer is gone, which the
      // timers report). EAGAIN: the socket buffer is full, likewise a loss.
      sent = 1;
    }
    done += static_cast<std::size_t>(sent);
  }
}

void Sender::Flush() {
  if (count_ == 0) return;
  if (!gso_) {
    FlushPlain(0, count_);
    count_ = 0;
    return;
  }
  // One message per run of datagrams to one destination, all of one size
  // except a shorter last one, at most 64 KiB together.
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  union Control {
    char buf[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
  } control[kBatch];
  std::size_t first[kBatch], runs[kBatch];
  std::size_t nmsgs = 0;
  for (std::size_t i = 0; i < count_;) {
    std::size_t j = i + 1;
    std::size_t total = lens_[i];
    // A shorter datagram can only end a run. Lengths 1200, 1200, 700 and 1200 to one peer give a
    // run of three and a run of one.
    while (j < count_ && lens_[j - 1] == lens_[i] && lens_[j] <= lens_[i] &&
           total + lens_[j] <= 65000 && SameDestination(i, j)) {
      total += lens_[j];
      ++j;
    }
    mmsghdr& m = msgs[nmsgs];
    m = {};
    // The vector entries are indexed by datagram, so each run owns its own stretch and the
    // pointers stay valid until the send.
    for (std::size_t k = i; k < j; ++k) iov[k] = {buffer_.data() + k * kMaxDatagram, lens_[k]};
    m.msg_hdr.msg_iov = &iov[i];
    m.msg_hdr.msg_iovlen = j - i;
    if (!connected_) {
      m.msg_hdr.msg_name = to_[i].get();
      m.msg_hdr.msg_namelen = to_[i].len;
    }
    // The segment size tells the kernel where to cut the joined data, with the last piece allowed
    // to be shorter. A single datagram needs no cutting.
    if (j - i > 1) {
      m.msg_hdr.msg_control = control[nmsgs].buf;
      m.msg_hdr.msg_controllen = sizeof(control[nmsgs].buf);
      cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t segment = static_cast<std::uint16_t>(lens_[i]);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    }
    // Remembered so that the fallback below can find the datagrams of each unsent message.
    first[nmsgs] = i;
    runs[nmsgs] = j - i;
    ++nmsgs;
    i = j;
  }
  std::size_t done = 0;
  while (done < nmsgs) {
    int sent = sendmmsg(fd_, msgs + done, nmsgs - done, 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // These errors point to segmentation only if the failing message holds several datagrams; a
      // lone one is counted as lost.
      if ((errno == EIO || errno == EINVAL || errno == ENOPROTOOPT) && runs[done] > 1) {
        // No segmentation offload here: send one by one from now on.
        gso_ = false;
        // Messages before `done` have already gone out, so resending starts at the refused one.
        for (std::size_t m = done; m < nmsgs; ++m) FlushPlain(first[m], runs[m]);
        break;
      }
      sent = 1;  // lost, as above
    }
    done += static_cast<std::size_t>(sent);
  }
  // All slots are free again, whether their datagrams were sent or lost.
  count_ = 0;
}

}  // namespace norv::network::quic::internal
