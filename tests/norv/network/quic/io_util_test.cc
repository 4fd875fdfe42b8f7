#include "norv/network/quic/io_util.h"  // internal: tested on purpose

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace norv::network::quic::internal {
namespace {

// A UDP socket bound to an ephemeral loopback port.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddress addr;
  Udp() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    addr.len = sizeof(addr.storage);
    EXPECT_EQ(getsockname(fd, addr.get(), &addr.len), 0);
  }
  ~Udp() { close(fd); }
  // Up to `count` datagrams in arrival order; fewer when one is a second late.
  std::vector<std::vector<std::uint8_t>> Receive(std::size_t count) const {
    std::vector<std::vector<std::uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < count && poll(&p, 1, 1000) == 1) {
      std::vector<std::uint8_t> buf(65536);
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      got.push_back(std::move(buf));
    }
    return got;
  }
};

// Datagram `i` of a batch: runs of equal sizes (offloaded as one message
// each where the kernel segments), then a short one closing a run.
std::vector<std::uint8_t> Datagram(std::size_t i) {
  const std::size_t len = i % 8 == 7 ? 100 : 1200;
  std::vector<std::uint8_t> d(len, static_cast<std::uint8_t>(i));
  d[0] = static_cast<std::uint8_t>(i >> 8);
  return d;
}

// A batch longer than one flush, to two destinations in runs, reaches each
// in order and whole: with segmentation offload, and on a socket that
// refuses it (SO_NO_CHECK makes the kernel fail UDP_SEGMENT with EINVAL),
// where the sender falls back to one datagram per message.
TEST(QuicSenderTest, BatchArrivesInOrderWithAndWithoutSegmentationOffload) {
  for (bool refuse_gso : {false, true}) {
    SCOPED_TRACE(refuse_gso ? "offload refused" : "offload allowed");
    Udp from, a, b;
    if (refuse_gso) {
      int on = 1;
      ASSERT_EQ(setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
    }
    Sender out(from.fd, false);
    const std::size_t total = Sender::kBatch + 40;
    std::vector<std::vector<std::uint8_t>> want_a, want_b;
    for (std::size_t i = 0; i < total; ++i) {
      // Runs of 16 to each destination in turn.
      const bool to_a = (i / 16) % 2 == 0;
      auto d = Datagram(i);
      const Udp& to = to_a ? a : b;
      out.Add(d.data(), d.size(), to.addr.get(), to.addr.len);
      (to_a ? want_a : want_b).push_back(std::move(d));
    }
    out.Flush();
    EXPECT_EQ(a.Receive(want_a.size()), want_a);
    EXPECT_EQ(b.Receive(want_b.size()), want_b);
  }
}

}  // namespace
}  // namespace norv::network::quic::internal
