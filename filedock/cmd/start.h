// The `start` command: loads the configuration, then builds the service
// (see service/service.h): its logger, its message-queue endpoints and its
// database, and runs until SIGINT or SIGTERM.
//
// The command is where the process ends, always: a start that fails is
// reported here and ends the process with the status its step calls for;
// a signal ends it with 255, once the instructions already received are
// recorded (or the stop wait has run out). The service is never destroyed.
#ifndef FILEDOCK_CMD_START_H_
#define FILEDOCK_CMD_START_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "filedock/mq/recorder.h"

namespace filedock::cmd {

// The flag values of `start`, with their defaults.
struct StartFlags {
  std::string config_file = "./config/config.yaml";  // --c
  std::string node_name = "filedock";                // --n
  std::string mode = "dev";                          // --m
  // --stop-wait, in seconds: how long a signal waits for the instructions
  // already received to be recorded before the process ends.
  std::chrono::milliseconds stop_wait{10'000};
  // Group commit of the instructions handled at the same time (see
  // mq/recorder.h): --group-rows and --group-bytes bound one INSERT,
  // --groups-in-flight the INSERTs running at once.
  mq::GroupLimits group{};
  // --dedup-window, in hours: how long the transaction ids of recorded
  // instructions are kept, so that a frame delivered again within it is
  // recorded once (service/service.h).
  std::chrono::seconds dedup_window = std::chrono::hours(24);
  // --http (or FILEDOCK_HTTP): "host:port" of the probes and metrics
  // (service/service.h); empty: none.
  std::string http;
  // --spool: the directory of the spool that keeps received instructions
  // until they are recorded (spool/spool.h), relative to the working
  // directory (under systemd, the unit's state directory); --spool-max: the
  // most bytes it may take. --no-spool records straight from the network,
  // for comparison only: a crash or a long outage then loses instructions.
  std::string spool_dir = "spool";
  std::uint64_t spool_max = 1ull << 30;
  // --spool-sync, in milliseconds: the least time between two syncs of the
  // spool (what a power loss can take; spool::Options::sync_interval).
  std::chrono::milliseconds spool_sync{10};
  bool no_spool = false;
  // --wait-for-database: a database that cannot be reached at start (or a
  // Galera node not ready yet) is waited for instead of ending the start;
  // frames are taken into the spool meanwhile
  // (service::Service::OpenDatabaseWhenReachable).
  bool wait_for_database = false;
};

// The local Consul agent's HTTP address, from which the Consul branch reads
// the configuration: CONSUL_HTTP_ADDR when set (as Consul's own clients
// honour it), else "http://127.0.0.1:8500".
std::string ConsulAddress();

// Adds `start` to `root`, with its flags bound to a StartFlags of its own
// (kept as long as `root`) and its action: the start sequence, which does
// not return (it ends the process).
CLI::App* NewStartCmd(CLI::App& root);

}  // namespace filedock::cmd

#endif  // FILEDOCK_CMD_START_H_
