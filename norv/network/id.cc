#include "norv/network/id.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "norv/network/log/log.h"

namespace norv::network::id {

namespace {

// A data frame takes a fresh id, so the random bytes are fetched from the
// kernel a block at a time: one getrandom call serves kIdsPerFill ids. Each
// thread keeps its own block; a byte is handed out once and then wiped.
constexpr std::size_t kIdsPerFill = 64;

// Bumped in the child of a fork, whose copy of the parent's unused bytes
// must not be handed out a second time.
std::atomic<std::uint64_t> fork_generation{0};

struct RandomBlock {
  std::uint8_t bytes[kIdLength * kIdsPerFill];
  std::size_t used = sizeof(bytes);
  std::uint64_t generation = 0;
};

base::Status Fill(RandomBlock& block) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] {
    (void)pthread_atfork(nullptr, nullptr,
                         [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  block.used = sizeof(block.bytes);  // nothing left to hand out unless filled
  std::size_t got = 0;
  while (got < sizeof(block.bytes)) {
    ssize_t n = getrandom(block.bytes + got, sizeof(block.bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  block.used = 0;
  block.generation = generation;
  return {};
}

}  // namespace

base::Result<std::string> Generate() {
  thread_local RandomBlock block;
  if (block.used == sizeof(block.bytes) ||
      block.generation != fork_generation.load(std::memory_order_relaxed)) {
    if (auto filled = Fill(block); !filled) return base::Fail(filled.error());
  }
  std::uint8_t* bytes = block.bytes + block.used;
  block.used += kIdLength;
  std::string out(kIdLength, '\0');
  for (int i = 0; i < kIdLength; ++i) out[i] = kAlphabet[bytes[i] & 0x3F];
  std::memset(bytes, 0, kIdLength);
  return out;
}

std::string New() {
  auto id = Generate();
  if (!id) {
    log::Errorf("generated id err={}", id.error().message());
    return "";
  }
  return *id;
}

}  // namespace norv::network::id
