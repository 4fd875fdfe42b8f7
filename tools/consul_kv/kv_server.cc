/*
 * Serves a key/value store over HTTP from a sorted map, with an optional JSON file that keeps it
 * across restarts. Start loads the file, binds the socket and runs the HTTP loop on a thread of
 * its own; each request passes Authorized before its handler takes the mutex. PUT and DELETE
 * change the map first, then call Save, and undo the change when Save fails. The counter `index`
 * numbers the changes and supplies the versions that check-and-set compares.
 */
#include "tools/consul_kv/kv_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64/base64.h"
#include "norv/base/io.h"

namespace filedock::tools::consul_kv {
namespace {

using common::Base64Decode;
using common::Base64Encode;
using nlohmann::json;

struct Entry {
  std::string value;
  std::uint64_t flags = 0;
  // 0 until HandlePut first stores the entry, which is how it tells a new key from an overwritten
  // one.
  std::uint64_t create_index = 0;
  std::uint64_t modify_index = 0;
};

// Builds both the GET answers and the data file, so Load must keep reading the names written here.
// An empty value becomes null, which Load turns back into an empty string.
json ToJson(const std::string& key, const Entry& e) {
  return json{{"LockIndex", 0},
              {"Key", key},
              {"Flags", e.flags},
              {"Value", e.value.empty() ? json(nullptr) : json(Base64Encode(e.value))},
              {"CreateIndex", e.create_index},
              {"ModifyIndex", e.modify_index}};
}

// Checks the digits itself because stoull also accepts leading spaces and a sign, and would read
// "12x" as 12. A number above 18446744073709551615 makes stoull throw, and that too returns false.
bool ParseUint(const std::string& text, std::uint64_t* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  try {
    *out = std::stoull(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

// Stays at one heap address: the routes and the serving thread keep a raw pointer to it after
// Start has moved its owner into the KvServer.
struct KvServer::Impl {
  KvServerOptions options;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> listen_ended = false;

  std::mutex mu;  // guards the two below and the data file
  std::map<std::string, Entry> entries;
  // Starts at 1 in a new store, so the first PUT there gets version 2; 0 stays free to mean "no
  // entry" in create_index and `cas=0`.
  std::uint64_t index = 1;

  norv::base::Status Load();
  norv::base::Status Save();  // with mu held
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;
  void HandleGet(const httplib::Request& req, httplib::Response& res);
  void HandlePut(const httplib::Request& req, httplib::Response& res);
  void HandleDelete(const httplib::Request& req, httplib::Response& res);
};

// Runs without the lock, before any thread serves. An error can leave part of the entries loaded;
// Start then drops the whole Impl.
norv::base::Status KvServer::Impl::Load() {
  if (options.data_file.empty()) return {};
  std::ifstream in(options.data_file, std::ios::binary);
  if (!in) return {};  // nothing stored yet
  std::ostringstream text;
  text << in.rdbuf();
  try {
    json doc = json::parse(text.str());
    index = doc.at("Index").get<std::uint64_t>();
    for (const json& item : doc.at("Entries")) {
      Entry e;
      e.flags = item.at("Flags").get<std::uint64_t>();
      e.create_index = item.at("CreateIndex").get<std::uint64_t>();
      e.modify_index = item.at("ModifyIndex").get<std::uint64_t>();
      if (!item.at("Value").is_null()) {
        auto value = Base64Decode(item.at("Value").get<std::string>());
        if (!value) return norv::base::Fail("consul-kv: a value in the data file is not base64");
        e.value = std::move(*value);
      }
      entries[item.at("Key").get<std::string>()] = std::move(e);
    }
  } catch (const json::exception& e) {
    return norv::base::Fail(
        fmt::format("consul-kv: bad data file {}: {}", options.data_file, e.what()));
  }
  return {};
}

norv::base::Status KvServer::Impl::Save() {
  if (options.data_file.empty()) return {};
  json list = json::array();
  for (const auto& [key, e] : entries) list.push_back(ToJson(key, e));
  std::string text = json{{"Index", index}, {"Entries", list}}.dump(1);
  // The data holds secrets (the configuration's database password): it goes
  // to a new file created with mode 0600 (O_EXCL: never a file or link left
  // under that name) that then replaces the data file, whatever that file's
  // mode was.
  const std::string tmp = options.data_file + ".tmp";
  ::unlink(tmp.c_str());  // a file or link left by a crash (a directory stays: the save fails)
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return norv::base::Fail("consul-kv: cannot create " + tmp);
  const bool written = norv::base::WriteAll(fd, text);
  // close() stands first in the condition so that the descriptor is released even when the write
  // failed.
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return norv::base::Fail("consul-kv: cannot write " + tmp);
  }
  // rename() swaps the name in one step: whoever opens the data file gets the old content or the
  // new, not a half-written one.
  if (std::rename(tmp.c_str(), options.data_file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return norv::base::Fail("consul-kv: cannot replace " + options.data_file);
  }
  return {};
}

// On false the response is already filled in and the handler must just return. The query parameter
// counts only when the header is absent or empty: a wrong header gets 403 even beside a right
// `token`.
bool KvServer::Impl::Authorized(const httplib::Request& req, httplib::Response& res) const {
  if (options.token.empty()) return true;
  std::string given = req.get_header_value("X-Consul-Token");
  if (given.empty()) given = req.get_param_value("token");
  if (given == options.token) return true;
  res.status = 403;
  res.set_content("Permission denied\n", "text/plain");
  return false;
}

void KvServer::Impl::HandleGet(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  bool recurse = req.has_param("recurse") || req.has_param("keys");
  std::lock_guard lock(mu);
  json answer = json::array();
  const Entry* first = nullptr;
  // The map is sorted, so keys sharing a prefix stand together from lower_bound on, and the loop
  // ends at the first key without it. With prefix "a/" over "a", "a/x", "a/y" and "b" it takes the
  // middle two. Without recurse it takes the exact match at most.
  for (auto it = recurse ? entries.lower_bound(key) : entries.find(key);
       it != entries.end() && (recurse ? it->first.starts_with(key) : it->first == key); ++it) {
    if (!first) first = &it->second;
    answer.push_back(req.has_param("keys") ? json(it->first) : ToJson(it->first, it->second));
  }
  res.set_header("X-Consul-Index", std::to_string(index));
  if (answer.empty()) {
    res.status = 404;
    return;
  }
  // After a prefix search, raw gives only the first value in key order. `first` points into the
  // map, so the lock must still be held here.
  if (req.has_param("raw") && !req.has_param("keys")) {
    res.set_content(first->value, "application/octet-stream");
    return;
  }
  res.set_content(answer.dump(), "application/json");
}

void KvServer::Impl::HandlePut(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  std::uint64_t flags = 0, cas = 0;
  bool has_cas = req.has_param("cas");
  if ((req.has_param("flags") && !ParseUint(req.get_param_value("flags"), &flags)) ||
      (has_cas && !ParseUint(req.get_param_value("cas"), &cas))) {
    res.status = 400;
    res.set_content("Invalid flags or cas\n", "text/plain");
    return;
  }
  std::lock_guard lock(mu);
  auto it = entries.find(key);
  // `cas=0` only creates; another number must equal the entry's modify_index. With index 7 and an
  // entry modified at 5, `cas=5` applies and stamps it 8; the same request again compares 5 with 8
  // and answers "false".
  if (has_cas) {
    bool applies = cas == 0 ? it == entries.end()
                            : it != entries.end() && it->second.modify_index == cas;
    if (!applies) {
      res.set_content("false", "application/json");
      return;
    }
  }
  // Kept to undo the change when it cannot be saved.
  std::optional<Entry> before;
  if (it != entries.end()) before = it->second;
  ++index;
  Entry& e = entries[key];
  if (e.create_index == 0) e.create_index = index;
  e.modify_index = index;
  e.flags = flags;
  e.value = req.body;
  if (norv::base::Status saved = Save(); !saved) {
    --index;
    if (before) {
      // Puts back value, flags and both indexes together; `e` still refers to the entry inside the
      // map.
      e = std::move(*before);
    } else {
      entries.erase(key);
    }
    res.status = 500;
    res.set_content(saved.error().message() + "\n", "text/plain");
    return;
  }
  res.set_content("true", "application/json");
}

void KvServer::Impl::HandleDelete(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  const std::string key = req.matches[1];
  std::lock_guard lock(mu);
  // The removed entries, put back when the change cannot be saved.
  std::vector<decltype(entries)::node_type> removed;
  if (req.has_param("recurse")) {
    for (auto it = entries.lower_bound(key); it != entries.end() && it->first.starts_with(key);) {
      // it++ steps on before the node leaves the map, since the iterator of an extracted node no
      // longer leads to the next one.
      removed.push_back(entries.extract(it++));
    }
  } else if (auto it = entries.find(key); it != entries.end()) {
    removed.push_back(entries.extract(it));
  }
  // Advances even when nothing matched; the answer is then "true" as well.
  ++index;
  if (norv::base::Status saved = Save(); !saved) {
    --index;
    // The nodes still own their keys and entries, so they return unchanged, old indexes included.
    for (auto& node : removed) entries.insert(std::move(node));
    res.status = 500;
    res.set_content(saved.error().message() + "\n", "text/plain");
    return;
  }
  res.set_content("true", "application/json");
}

KvServer::KvServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KvServer::~KvServer() { Stop(); }

norv::base::Result<std::unique_ptr<KvServer>> KvServer::Start(KvServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (norv::base::Status loaded = impl->Load(); !loaded) return norv::base::Fail(loaded.error());

  Impl* p = impl.get();
  // Consul refuses values above 512 KiB.
  p->http.set_payload_max_length(512 * 1024);
  const char* kPattern = R"(/v1/kv/(.*))";
  p->http.Get(kPattern, [p](const auto& req, auto& res) { p->HandleGet(req, res); });
  p->http.Put(kPattern, [p](const auto& req, auto& res) { p->HandlePut(req, res); });
  p->http.Delete(kPattern, [p](const auto& req, auto& res) { p->HandleDelete(req, res); });

  const KvServerOptions& o = p->options;
  if (o.port == 0) {
    p->port = p->http.bind_to_any_port(o.host);
  } else {
    p->port = p->http.bind_to_port(o.host, o.port) ? o.port : -1;
  }
  if (p->port <= 0) {
    return norv::base::Fail(fmt::format("consul-kv: cannot listen on {}:{}", o.host, o.port));
  }
  p->thread = std::thread([p] {
    p->http.listen_after_bind();
    p->listen_ended = true;
  });
  // stop() only takes effect once the loop runs, so wait for it.
  while (!p->http.is_running() && !p->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<KvServer>(new KvServer(std::move(impl)));
}

int KvServer::port() const { return impl_->port; }

std::string KvServer::address() const {
  const std::string& host = impl_->options.host;
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with 8500 gives
  // "[::1]:8500".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, impl_->port);
  return fmt::format("{}:{}", host, impl_->port);
}

// A joined thread is no longer joinable, so a second call, such as the destructor's after an
// explicit Stop, returns at once. The join must come before impl_ is freed, because the thread
// uses it.
void KvServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->http.stop();
  impl_->thread.join();
}

}  // namespace filedock::tools::consul_kv
