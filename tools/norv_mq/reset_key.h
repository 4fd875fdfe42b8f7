// The stateless-reset key of norv-mq, kept in a file so that a restarted
// server (after a crash, a kill -9, a deploy) resets the QUIC connections of
// its earlier run at their next packet, and their clients reconnect at once
// instead of after their timeouts (see norv/network/quic/quic.h).
//
// The file holds 32 random bytes. It must be a regular file of this user
// that group and others cannot access (mode 0600 or stricter): whoever knows
// the key can end the server's connections. Stateless; thread-safe.
#ifndef TOOLS_NORV_MQ_RESET_KEY_H_
#define TOOLS_NORV_MQ_RESET_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/error.h"

namespace filedock::tools::norv_mq {

inline constexpr std::size_t kResetKeyBytes = 32;

// The key in `path`; when there is no such file, a fresh random key written
// there first with mode 0600 (whole, or not at all: two servers starting at
// once end up with the same key). Fails, naming the file, when it cannot be
// read or made, is no regular file (a symbolic link included), belongs to
// another user, is open to group or others, or does not hold 32 bytes.
norv::base::Result<std::vector<std::uint8_t>> LoadOrCreateResetKey(const std::string& path);

// Where a server listening on `addr` ("host:port") keeps its key by default:
// "$XDG_RUNTIME_DIR/norv-mq-<port>.reset-key", or without that variable
// "/tmp/norv-mq-<uid>-<port>.reset-key". Empty for port 0 (a new port each
// run, so there is no earlier run to tell clients about) or an address
// without a port.
std::string DefaultResetKeyFile(std::string_view addr);

}  // namespace filedock::tools::norv_mq

#endif  // TOOLS_NORV_MQ_RESET_KEY_H_
