#include "norv/network/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "norv/network/log/log.h"

namespace norv::network::id {

base::Result<std::string> Generate() {
  std::uint8_t bytes[kIdLength];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out(kIdLength, '\0');
  for (int i = 0; i < kIdLength; ++i) out[i] = kAlphabet[bytes[i] & 0x3F];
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
