// An in-memory stand-in for the Consul agent's key/value HTTP API, for
// tests and the local stack (no Consul agent runs on these machines).
//
//   GET    /v1/kv/<key>[?recurse][&raw][&keys]  JSON entries, base64 values;
//                                               404 when nothing matches
//   PUT    /v1/kv/<key>[?flags=N][&cas=N]       body = raw value; "true"/"false"
//   DELETE /v1/kv/<key>[?recurse]               "true"
//
// Values above 512 KiB are refused (413), as Consul does.
// When a token is set, requests must carry it in X-Consul-Token (or the
// `token` query parameter); others get 403. With a data file the store is
// loaded from it at start and rewritten (atomically, as a new file of mode
// 0600: it holds secrets) after every change.
#ifndef TOOLS_CONSUL_KV_KV_SERVER_H_
#define TOOLS_CONSUL_KV_KV_SERVER_H_

#include <memory>
#include <string>

#include "norv/base/error.h"

namespace filedock::tools::consul_kv {

struct KvServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;            // 0: an ephemeral port
  std::string data_file;   // empty: memory only
  std::string token;       // empty: no access control
};

class KvServer {
 public:
  // Loads the data file, binds and starts serving on a thread of its own.
  static norv::base::Result<std::unique_ptr<KvServer>> Start(KvServerOptions options);

  ~KvServer();  // stops
  KvServer(const KvServer&) = delete;
  KvServer& operator=(const KvServer&) = delete;

  int port() const;
  // "host:port" of the bound socket.
  std::string address() const;
  void Stop();

 private:
  struct Impl;
  explicit KvServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace filedock::tools::consul_kv

#endif  // TOOLS_CONSUL_KV_KV_SERVER_H_
