// norv-send: sends instructions to the message-queue server as a source.
//
//   norv-send --tag 16 '{"command":10,"payload":{"datasetId":1,...}}'
//   norv-send --tag 16 --file instructions.jsonl --rate 500
//   producer | norv-send --tag 16 --count 3      (each stdin line three times)
//
// Each text is sent as the carriage of one data frame under the tag. With
// --file or standard input, every non-empty line is one text. At the end a
// summary goes to standard error: sent (frames written), failed (refused by
// the buffer, or never acknowledged), acknowledged, sent again, frames per
// second. On a terminal a
// progress bar shows bulk sends as they go.
//
// Frames go through the access point's send buffer: each is kept until the
// server's transport acknowledges it, and written again, with the same
// transaction id, when the connection ends first (a server restart), so the
// server may get a frame twice but loses none it did not acknowledge. At the
// end norv-send waits up to --ack-timeout for every frame to be
// acknowledged. The exit status is 0 only when the server acknowledged every
// frame and did not reject the credential; frames not acknowledged (or all,
// after a rejection) count as failed.
//
// The credential ("name:payload"), when the server asks for one, comes from
// --credential-file PATH (a file only its owner may read or write; one
// trailing newline is stripped), or the environment variable
// NORV_CREDENTIAL, or --credential, which `ps` shows to every user. The two
// flags exclude each other; either wins over the variable.
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/options.h"
#include "tools/credential/credential.h"

namespace {

using Clock = std::chrono::steady_clock;

void Progress(std::size_t done, std::size_t total) {
  constexpr int kWidth = 40;
  const int filled = total ? static_cast<int>(kWidth * done / total) : kWidth;
  std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), done, total);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Sends instructions to the message-queue server as a source", "norv-send");
  std::string addr = "127.0.0.1:9000", credential, credential_file, file, name = "norv-send";
  int tag = -1;
  std::size_t count = 1;
  double rate = 0, ack_timeout = 10;
  std::vector<std::string> texts;
  app.add_option("--addr", addr, "server address (host:port)")->capture_default_str();
  auto* flag = app.add_option("--credential", credential,
                              "credential \"name:payload\" (shown by ps to every user)");
  app.add_option("--credential-file", credential_file,
                 "file holding the credential, mode 0600 or stricter")
      ->excludes(flag);
  app.footer(
      "The credential is taken from --credential or --credential-file, else from the environment "
      "variable NORV_CREDENTIAL.");
  app.add_option("--tag", tag, "data tag, 0-63")->required()->check(CLI::Range(0, 63));
  app.add_option("--name", name, "client name")->capture_default_str();
  app.add_option("--count", count, "times to send each text")->capture_default_str();
  app.add_option("--rate", rate, "frames per second at most (0: as fast as possible)");
  app.add_option("--ack-timeout", ack_timeout,
                 "seconds to wait at the end for the server to acknowledge every frame")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--file", file, "file with one text per line ('-': standard input)");
  app.add_option("texts", texts, "texts to send (default: lines of standard input)");
  CLI11_PARSE(app, argc, argv);
  if (auto resolved = filedock::tools::ResolveCredential(credential, credential_file); !resolved) {
    std::fprintf(stderr, "norv-send: %s\n", resolved.error().message().c_str());
    return 1;
  } else {
    credential = std::move(*resolved);
  }

  if (texts.empty()) {
    std::ifstream in;
    std::istream* src = &std::cin;
    if (!file.empty() && file != "-") {
      in.open(file);
      if (!in) {
        std::fprintf(stderr, "norv-send: cannot open %s\n", file.c_str());
        return 1;
      }
      src = &in;
    }
    for (std::string line; std::getline(*src, line);) {
      if (!line.empty()) texts.push_back(line);
    }
  }

  norv::norv_node::SendBufferOptions buffer;
  buffer.close_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ack_timeout * 1000));
  std::vector<norv::norv_node::Option> options = {norv::norv_node::WithMqAddr(addr),
                                                  norv::norv_node::WithSendBuffer(buffer)};
  if (!credential.empty()) options.push_back(norv::norv_node::WithCredential(credential));
  auto source = norv::norv_node::NewAccessPoint(name, options);
  (void)source->SetDataTag(static_cast<std::uint8_t>(tag));  // --tag is checked to be 0-63
  if (auto s = source->Connect(); !s) {
    std::fprintf(stderr, "norv-send: %s\n", s.error().message().c_str());
    return 1;
  }

  const std::size_t total = texts.size() * count;
  const bool bar = total > 1 && ::isatty(2);
  const auto start = Clock::now();
  std::size_t sent = 0, failed = 0;
  for (std::size_t round = 0; round < count; ++round) {
    for (const std::string& text : texts) {
      if (rate > 0) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>((sent + failed) / rate)));
      }
      auto [n, status] = source->Write(norv::base::AsBytes(text));
      if (status) {
        ++sent;
      } else {
        if (failed++ == 0)
          std::fprintf(stderr, "norv-send: %s\n", status.error().message().c_str());
      }
      if (bar && ((sent + failed) % 64 == 0 || sent + failed == total))
        Progress(sent + failed, total);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (bar) std::fputc('\n', stderr);
  auto closed = source->Close();
  const norv::norv_node::SendBufferStats stats = source->BufferStats();
  std::size_t acknowledged = std::min<std::size_t>(sent, stats.frames_acknowledged);
  if (!closed) {
    std::fprintf(stderr, "norv-send: %s\n", closed.error().message().c_str());
    if (closed.error().message().starts_with("client was rejected")) {
      // Acknowledged by the transport, but none was taken.
      failed += sent;
      sent = acknowledged = 0;
    }
  }
  failed += sent - acknowledged;
  std::fprintf(stderr, "sent %zu, failed %zu, acknowledged %zu, sent again %llu, %.0f frames/s\n",
               sent, failed, acknowledged, static_cast<unsigned long long>(stats.frames_resent),
               seconds > 0 ? sent / seconds : 0.0);
  return failed == 0 && closed ? 0 : 1;
}
