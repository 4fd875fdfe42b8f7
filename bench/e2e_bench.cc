// End to end: sources (access points) send DatasetRequests through norv-mq
// to the filedock program, which records each one as a file_manager row in
// MariaDB. Beside it, in the same run, the plain Connector/C SELECT + INSERT
// loop of bench/plain_loop.h with as many tasks as there are sources.
//
//   peak   N sources (4 and 16) send as fast as they can; instructions per
//          second from the first send until the last row is committed, and
//          p50/p99 from send to commit (queueing included: the sources
//          outrun the service); the plain loop's rows per second beside it
//   paced  the N sources together send at half the plain loop's peak rate
//          at N tasks, evenly spaced and open loop (a late send counts from
//          its planned time);
//          p50/p99 from send to commit; then N plain loops record rows at
//          the same pace, measured the same way, for the database's share
//
// A row counts as committed when an observer on a connection of its own
// first sees it: every millisecond it runs
//   SELECT file_id, file_name FROM file_manager WHERE file_id > ? ORDER BY file_id
// and each file name carries the instruction's sequence number. Latencies
// therefore include up to one poll interval (1 ms) plus the poll's query.
// The CPU time that filedock and this process (sources, norv-mq, observer)
// spend per instruction is shown for the peak and the paced runs.
//
//   dsn=$(bash scripts/mariadb start build/mariadb-bench)
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/e2e_bench [instructions per peak run] [rounds]
//       [pace as a fraction of the plain loop's peak, default 0.5; above 1,
//        instructions per second: e2e_bench 10000 3 5000 paces at 5,000/s]
//
// FILEDOCK_BENCH_BINARY=<path> runs that filedock program instead of this
// build's. Defaults: 10000 instructions, 3 rounds; the tables show the median of the
// rounds (peak runs interleaved with the plain loop, then the paced runs).
// The database filedock_e2e_bench is made afresh on that server; consul-kv
// and norv-mq run in this process, filedock (mode "test", one stream
// function) as a child in a temporary directory. Everything shares the
// machine's cores: sources, norv-mq, filedock and MariaDB.
//
// Beside the plain loop, mariadb-slap runs filedock's own statement shape
// (transactions of 1,000 ids and 1,000 rows, one connection) in a database
// of its own: what the server takes in that shape.
//
// Targets: e2e rate at least 3x the plain loop at 4 and 16 sources and at
// least 0.8x mariadb-slap; at 4 sources p50 at most 1 ms paced at 1,000/s,
// p99 at most 5 ms at 5,000/s and 20 ms at 10,000/s; filedock's CPU per
// instruction at most 20 us at peak and 60 us at 1,000/s.
//
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/e2e_bench --metrics [instructions] [rounds]
//
// measures what the HTTP endpoint costs instead: two filedock programs on
// two data tags, one without --http and one with --http and a scraper
// reading its /metrics every second while it runs; the peak runs at 4 and
// 16 sources alternate between the two, and the median of the rounds'
// ratios (on over off) is printed. Target: at least 0.97.
//
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/e2e_bench --spool [instructions] [rounds] [pace]
//
// measures what the spool costs, the same way: a filedock with --no-spool
// and one with its spool (the default) on two data tags; the peak runs at 4
// and 16 sources alternate between the two (target: with the spool at
// least 0.85x without), then paced runs at [pace] (default 0.5) times the
// peak without the spool alternate likewise (target: p99 at most 2 ms
// higher with it, the median of the rounds' differences; at 0.5 both are
// mostly queueing on a small machine). The
// spool's fdatasync calls per second and bytes written per instruction
// come from its metrics. FILEDOCK_BENCH_SPOOL=<dir> puts the spool there.
//
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn build/bench/e2e_bench --burst N [rounds]
//
// sends a burst instead: 16 sources send N instructions in all as fast as
// they can, while norv-mq cuts off a receiver that falls 65,536 frames
// behind. Per round: the rows recorded of N, how often norv-mq cut filedock
// off, the time until the sources were done and until the last row was
// seen, the most rows seen within one second, and filedock's CPU per
// instruction. Target: every instruction a row, never cut off.
//
//   FILEDOCK_BENCH_MYSQL_DSN=$dsn FILEDOCK_BENCH_GALERA_DSNS=$(bash scripts/galera start DIR) \
//     build/bench/e2e_bench --galera [instructions, default 5000] [rounds, default 3]
//       [paced rate, default 1000/s]
//
// runs filedock on a Galera cluster beside the single server, in turn: one
// filedock beside the single server, one beside node 1, and a pair beside
// nodes 1 and 2 observing the same tag (both record every instruction, the
// transaction ids keep one row). For each, 4 sources: the peak rows/s, and
// p50/p99 from send to row paced at the rate (the observer reads node 1);
// for the cluster, the certification conflicts of the nodes in use
// (wsrep_local_cert_failures + wsrep_local_bf_aborts) per 1000 instructions.
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/plain_loop.h"
#include "filedock/config/config.h"
#include "filedock/model/dsn.h"
#include "norv/norv_node/access_point.h"
#include "tests/filedock/cmd/service.h"
#include "tests/support/subprocess.h"
#include "tools/consul_kv/kv_server.h"
#include "tools/norv_mq/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using filedock::bench::Connect;
using filedock::bench::Must;
using filedock::bench::QueryInt;
using filedock::model::Dsn;
using namespace std::chrono_literals;

constexpr char kDatabase[] = "filedock_e2e_bench";
constexpr std::uint8_t kTag = 0x10;
// The second filedock's, in --metrics runs (with --http) and --spool runs
// (with its spool).
constexpr std::uint8_t kScrapedTag = 0x11;
constexpr int kLevels[] = {4, 16};
// mariadb-slap's runs: transactions of this many ids and rows, the most a
// group of filedock's holds, in a database of their own with the same tables.
constexpr int kSlapTransactions = 20;
constexpr int kSlapRows = 1000;
constexpr char kSlapDatabase[] = "filedock_e2e_bench_slap";
constexpr auto kPollInterval = 1ms;
constexpr auto kPacedRun = 3s;

[[noreturn]] void Fail(const std::string& what) {
  fmt::print(stderr, "e2e_bench: {}\n", what);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The file name of sequence number `seq`, and the instruction that
// records it.
std::string FileName(long long seq) { return fmt::format("e2e-{}.bin", seq); }
std::string Instruction(long long seq) {
  return fmt::format(R"({{"command":10,"payload":{{"datasetId":1,"fileName":"{}",)"
                     R"("fileSize":4096,"fileMd5":"5d41402abc4b2a76b9719d911017c592"}}}})",
                     FileName(seq));
}

// CPU seconds (user + system) that process `pid` has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields 14 and 15, counted after the parenthesised command name (2).
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  for (int field = 2; field < 14 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  const double user = std::strtod(stat.c_str() + at + 1, &end);
  const double system = std::strtod(end, nullptr);
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sees the rows e2e-<seq>.bin, seq in [first, first + count), appear in
// file_manager, polling from the highest file_id there at construction.
class Observer {
 public:
  // With `quiet_end`, a run in which rows may be missing (lost on the way)
  // ends once no new row has been seen for that long; without, such a run
  // fails after a minute without progress.
  Observer(const Dsn& dsn, long long first, int count,
           std::optional<Clock::duration> quiet_end = std::nullopt)
      : first_(first), quiet_end_(quiet_end), commits_(count), seen_(count, false) {
    mysql_ = Connect(dsn, dsn.dbname.c_str());
    watermark_ = QueryInt(mysql_, "SELECT MAX(file_id) FROM file_manager");
    thread_ = std::thread([this] { Poll(); });
  }
  ~Observer() {
    if (thread_.joinable()) thread_.join();
    mysql_close(mysql_);
  }

  // Once every row has been seen (or the quiet end): when each one was, by
  // seq - first; a row never seen has Clock::time_point{}.
  const std::vector<Clock::time_point>& Wait() {
    thread_.join();
    return commits_;
  }

 private:
  void Poll() {
    MYSQL_STMT* stmt = filedock::bench::Prepare(
        mysql_, "SELECT file_id, file_name FROM file_manager WHERE file_id > ? ORDER BY file_id");
    long long after = 0, id = 0;
    char name[256];
    unsigned long name_len = 0;
    MYSQL_BIND in{}, out[2]{};
    in.buffer_type = MYSQL_TYPE_LONGLONG;
    in.buffer = &after;
    out[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out[0].buffer = &id;
    out[1].buffer_type = MYSQL_TYPE_STRING;
    out[1].buffer = name;
    out[1].buffer_length = sizeof(name);
    out[1].length = &name_len;
    mysql_stmt_bind_param(stmt, &in);
    mysql_stmt_bind_result(stmt, out);

    // file_ids are handed out at insert but committed in any order, so the
    // watermark only passes ids seen; those seen above it are remembered.
    // A hole that stays open for a second (an id used by no committed row)
    // is passed over.
    std::set<long long> above;
    Clock::time_point hole_since{};
    std::size_t seen = 0;
    Clock::time_point next = Clock::now(), progress = next;
    while (seen < commits_.size()) {
      next += kPollInterval;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
      const auto polled = Clock::now();
      if (quiet_end_ && polled - progress > *quiet_end_) break;
      if (polled - progress > 60s) {
        Fail(fmt::format("{} of {} rows seen after a minute without progress", seen,
                         commits_.size()));
      }
      after = watermark_;
      if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0) {
        Fail(fmt::format("observer: {}", mysql_stmt_error(stmt)));
      }
      while (mysql_stmt_fetch(stmt) == 0) {
        if (!above.insert(id).second) continue;
        const std::string_view text(name, std::min<unsigned long>(name_len, sizeof(name)));
        if (!text.starts_with("e2e-")) continue;
        const long long index = std::atoll(text.data() + 4) - first_;
        if (index < 0 || index >= static_cast<long long>(seen_.size()) || seen_[index]) continue;
        seen_[index] = true;
        commits_[index] = polled;
        ++seen;
        progress = polled;
      }
      mysql_stmt_free_result(stmt);
      while (!above.empty() && *above.begin() == watermark_ + 1) {
        above.erase(above.begin());
        ++watermark_;
        hole_since = {};
      }
      if (!above.empty()) {
        if (hole_since == Clock::time_point{}) hole_since = polled;
        if (polled - hole_since > 1s) {
          watermark_ = *above.begin() - 1;  // the hole stays: pass it
          hole_since = {};
        }
      }
    }
    mysql_stmt_close(stmt);
  }

  const long long first_;
  const std::optional<Clock::duration> quiet_end_;
  MYSQL* mysql_ = nullptr;
  long long watermark_ = 0;
  std::vector<Clock::time_point> commits_;
  std::vector<bool> seen_;
  std::thread thread_;
};

struct Latency {
  double p50 = 0, p99 = 0;  // milliseconds
};

Latency Percentiles(const std::vector<Clock::time_point>& sent,
                    const std::vector<Clock::time_point>& committed) {
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i) ms.push_back(Ms(committed[i] - sent[i]));
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct RunResult {
  double rate = 0;  // rows per second
  Latency latency;
  int count = 0;  // instructions
};

class Bench {
 public:
  Bench(Dsn dsn, std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources)
      : dsn_(std::move(dsn)), sources_(std::move(sources)) {}

  // `sources` sources send `count` instructions as fast as they can.
  RunResult Peak(int sources, int count) {
    const long long first = Reserve(count);
    std::vector<Clock::time_point> sent(count);
    Observer observer(dsn_, first, count);
    std::atomic<int> next = 0;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
      threads.emplace_back([&, s] {
        for (int i; (i = next.fetch_add(1)) < count;) {
          const std::string body = Instruction(first + i);
          sent[i] = Clock::now();
          Send(s, body);
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto& committed = observer.Wait();
    const auto end = *std::max_element(committed.begin(), committed.end());
    return {count / std::chrono::duration<double>(end - start).count(),
            Percentiles(sent, committed), count};
  }

  // What a burst came to.
  struct BurstResult {
    int count = 0;
    int recorded = 0;      // rows seen
    double send_s = 0;     // from the first send until every source was done
    double all_in_s = 0;   // from the first send until the last row seen
    double peak_rate = 0;  // rows in the busiest second, per second
  };

  // `sources` sources send `count` instructions as fast as they can; rows
  // lost on the way are counted, not waited for (the run ends 10 s after
  // the last row seen).
  BurstResult Burst(int sources, int count) {
    const long long first = Reserve(count);
    Observer observer(dsn_, first, count, 10s);
    std::atomic<int> next = 0;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
      threads.emplace_back([&, s] {
        for (int i; (i = next.fetch_add(1)) < count;) Send(s, Instruction(first + i));
      });
    }
    for (auto& t : threads) t.join();
    BurstResult r{.count = count};
    r.send_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<Clock::time_point> committed;
    for (const Clock::time_point& at : observer.Wait()) {
      if (at != Clock::time_point{}) committed.push_back(at);
    }
    std::sort(committed.begin(), committed.end());
    r.recorded = static_cast<int>(committed.size());
    if (committed.empty()) return r;
    r.all_in_s = std::chrono::duration<double>(committed.back() - start).count();
    // The most rows seen within any one second.
    std::size_t most = 0;
    for (std::size_t lo = 0, hi = 0; hi < committed.size(); ++hi) {
      while (committed[hi] - committed[lo] >= 1s) ++lo;
      most = std::max(most, hi - lo + 1);
    }
    r.peak_rate = static_cast<double>(most);
    return r;
  }

  // `sources` sources together send at `rate` per second for kPacedRun;
  // with `plain`, as many plain loops record the rows themselves instead.
  RunResult Paced(int sources, double rate, bool plain) {
    const int count = std::max(200, static_cast<int>(
                                        rate * std::chrono::duration<double>(kPacedRun).count()));
    const long long first = Reserve(count);
    std::vector<std::unique_ptr<filedock::bench::PlainLoop>> loops;
    for (int s = 0; plain && s < sources; ++s) {
      loops.push_back(std::make_unique<filedock::bench::PlainLoop>(dsn_));
    }
    std::vector<Clock::time_point> planned(count);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    Observer observer(dsn_, first, count);
    const auto start = Clock::now() + 20ms;
    for (int i = 0; i < count; ++i) planned[i] = start + i * interval;
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
      threads.emplace_back([&, s] {
        for (int i = s; i < count; i += sources) {
          const std::string body = plain ? FileName(first + i) : Instruction(first + i);
          std::this_thread::sleep_until(planned[i]);
          if (plain) {
            loops[s]->Record(body);
          } else {
            Send(s, body);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto& committed = observer.Wait();
    const auto end = *std::max_element(committed.begin(), committed.end());
    return {count / std::chrono::duration<double>(end - start).count(),
            Percentiles(planned, committed), count};
  }

  // The plain loop with `tasks` tasks on `count` instructions; rows/s.
  double Plain(int tasks, int count) {
    rows_ += count;
    return filedock::bench::Rate(tasks, count, [&](std::atomic<int>& left) {
      filedock::bench::PlainTask(dsn_, left);
    });
  }

  // Rows that should be in file_manager by now.
  long long rows() const { return rows_; }

  // The data tag the sources send under from now on.
  void SetTag(std::uint8_t tag) { tag_ = tag; }

  void CloseSources() {
    for (auto& source : sources_) (void)source->Close();
  }

 private:
  long long Reserve(int count) {
    const long long first = next_seq_;
    next_seq_ += count;
    rows_ += count;
    return first;
  }

  void Send(int source, const std::string& body) {
    auto status = sources_[source]->WriteWithTag(tag_, norv::base::AsBytes(body));
    if (!status) Fail(fmt::format("source {}: {}", source, status.error().message()));
  }

  const Dsn dsn_;
  std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources_;
  std::uint8_t tag_ = kTag;
  long long next_seq_ = 0;
  long long rows_ = 0;
};

// The last lines of a file, for a failed start.
std::string Tail(const fs::path& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Reads `addr`'s /metrics once a second while it lives; counts the scrapes
// that succeeded.
class Scraper {
 public:
  explicit Scraper(const std::string& addr)
      : thread_([this, addr](std::stop_token stop) {
          httplib::Client http(addr.substr(0, addr.rfind(':')),
                               std::stoi(addr.substr(addr.rfind(':') + 1)));
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          do {
            if (auto res = http.Get("/metrics"); res && res->status == 200) ++scrapes_;
          } while (!cv.wait_for(lock, stop, 1s, [] { return false; }) && !stop.stop_requested());
        }) {}
  int scrapes() const { return scrapes_; }

 private:
  std::atomic<int> scrapes_ = 0;
  std::jthread thread_;
};

// Runs `off` then `on` in odd rounds and the other way round in even ones,
// so that a machine that speeds up or slows down favours neither.
template <typename Off, typename On>
void InTurn(int round, Off off, On on) {
  if (round % 2) {
    off();
    on();
  } else {
    on();
    off();
  }
}

// The value of the series `name` (without labels) on `addr`'s /metrics; 0
// when it is not there.
double MetricValue(const std::string& addr, std::string_view name) {
  httplib::Client http(addr.substr(0, addr.rfind(':')),
                       std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto res = http.Get("/metrics");
  if (!res || res->status != 200) Fail(fmt::format("GET {}/metrics failed", addr));
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// What filedock talks to besides MariaDB, both in this process: consul-kv
// and norv-mq on a free loopback port.
struct Services {
  std::unique_ptr<filedock::tools::consul_kv::KvServer> kv;
  std::unique_ptr<filedock::tools::norv_mq::Server> mq;
};

Services StartServices() {
  auto kv = filedock::tools::consul_kv::KvServer::Start({});
  if (!kv) Fail(kv.error().message());
  filedock::tools::norv_mq::Options mq_options;
  mq_options.addr = "127.0.0.1:0";
  auto server = filedock::tools::norv_mq::Server::Start(mq_options);
  if (!server) Fail(server.error().message());
  return {std::move(*kv), std::move(*server)};
}

// --galera (see the top of the file): one filedock beside a single
// server, one beside a node of a Galera cluster, and a pair on two nodes
// observing the same tag; each configuration in turn, on the same norv-mq.
int RunGalera(int count, int rounds, double rate) {
  const filedock::model::Dsn single = filedock::bench::BenchServerDsn();
  std::vector<filedock::model::Dsn> nodes;
  {
    const char* text = std::getenv("FILEDOCK_BENCH_GALERA_DSNS");
    std::string all = text ? text : "";
    std::replace(all.begin(), all.end(), ',', '\n');
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto dsn = filedock::model::ParseDsn(line);
      if (!dsn) Fail(dsn.error().message());
      nodes.push_back(*dsn);
    }
  }
  if (nodes.size() < 2) Fail("set FILEDOCK_BENCH_GALERA_DSNS to two or more nodes' DSNs");
  ::setenv("NORV_LOG_LEVEL", "error", 0);
  mysql_library_init(0, nullptr, nullptr);

  auto [kv, server] = StartServices();
  const std::string addr = server->Addr();
  const fs::path dir = fs::temp_directory_path() / fmt::format("filedock_e2e_bench_{}", ::getpid());
  const char* binary = std::getenv("FILEDOCK_BENCH_BINARY");
  constexpr int kSources = 4;

  // The certification conflicts of `dsns`' nodes so far: transactions that
  // failed certification or were aborted by one that passed it.
  auto conflicts = [](const std::vector<filedock::model::Dsn>& dsns) {
    long long n = 0;
    for (const auto& d : dsns) {
      MYSQL* m = Connect(d, nullptr);
      for (const char* name : {"WSREP_LOCAL_CERT_FAILURES", "WSREP_LOCAL_BF_ABORTS"}) {
        n += QueryInt(m, fmt::format("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                     "WHERE VARIABLE_NAME = '{}'",
                                     name));
      }
      mysql_close(m);
    }
    return n;
  };

  struct Setup {
    const char* name;
    std::vector<filedock::model::Dsn> instances;  // one filedock beside each
    bool cluster;
  };
  const Setup setups[] = {
      {"single server, one filedock", {single}, false},
      {"cluster, one filedock on node 1", {nodes[0]}, true},
      {"cluster, a pair on nodes 1 and 2", {nodes[0], nodes[1]}, true},
  };
  for (const Setup& setup : setups) {
    MYSQL* admin = Connect(setup.instances[0], nullptr);
    Must(admin, fmt::format("DROP DATABASE IF EXISTS {}", kDatabase));
    Must(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", kDatabase));
    std::vector<std::unique_ptr<testing_support::Subprocess>> programs;
    for (std::size_t i = 0; i < setup.instances.size(); ++i) {
      const fs::path in = dir / fmt::format("instance-{}", i);
      fs::create_directories(in);
      filedock::config::FiledockConfig cfg;
      cfg.Name = "filedock-e2e-bench";
      cfg.Mode = "test";
      cfg.Consul.Host = "127.0.0.1";
      cfg.Consul.Port = kv->port();
      cfg.Db.DriveName = "mysql";
      cfg.Db.Conn = filedock::bench::ServiceDsn(setup.instances[i], kDatabase);
      cfg.Logging.Path = (in / "logs").string();
      cfg.Logging.Prefix = "app";
      cfg.Logging.ErrorFileSuffix = "error.log";
      cfg.Logging.InfoFileSuffix = "info.log";
      cfg.Node.Host = addr.substr(0, addr.rfind(':'));
      cfg.Node.Port = std::stoll(addr.substr(addr.rfind(':') + 1));
      cfg.Funcs = {{.Name = "recorder", .DataTag = kTag, .MqType = 2}};
      if (auto st = filedock::config::UpdateLocalConfig(cfg, (in / "cfg.yaml").string()); !st) {
        Fail(st.error().message());
      }
      programs.push_back(std::make_unique<testing_support::Subprocess>(
          std::vector<std::string>{binary ? binary : FILEDOCK_BINARY, "start", "--c", "cfg.yaml"},
          in));
      if (!filedock::testing_cmd::WaitServing(*programs.back())) {
        Fail(fmt::format("filedock did not start: {}{}", programs.back()->Stderr(),
                         Tail(in / "logs" / "app-error.log")));
      }
    }
    Must(admin, fmt::format("INSERT INTO {}.dataset (dataset_id, dataset_name, category_id) "
                            "VALUES (1, 'bench', 3)",
                            kDatabase));
    std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources;
    for (int s = 0; s < kSources; ++s) {
      auto ap = norv::norv_node::NewAccessPoint(fmt::format("source-{}", s),
                                                {norv::norv_node::WithMqAddr(addr)});
      if (auto st = ap->SetDataTag(kTag); !st) Fail(st.error().message());
      if (auto st = ap->Connect(); !st) Fail(st.error().message());
      sources.push_back(std::move(ap));
    }
    const std::size_t peers = setup.instances.size() + kSources;
    for (int i = 0; i < 1000 && server->Peers().size() < peers; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (server->Peers().size() < peers) Fail("norv-mq did not accept everyone");
    filedock::model::Dsn observed = setup.instances[0];
    observed.dbname = kDatabase;
    Bench bench(observed, std::move(sources));
    (void)bench.Peak(kSources, std::min(count, 2000));  // warm-up, not counted

    std::vector<double> peak, p50, p99;
    const long long conflicts_before = setup.cluster ? conflicts(setup.instances) : 0;
    for (int round = 0; round < rounds; ++round) {
      peak.push_back(bench.Peak(kSources, count).rate);
      const RunResult paced = bench.Paced(kSources, rate, false);
      p50.push_back(paced.latency.p50);
      p99.push_back(paced.latency.p99);
    }
    const long long conflicted = setup.cluster ? conflicts(setup.instances) - conflicts_before : 0;
    const long long instructions = bench.rows() - std::min(count, 2000);
    fmt::print("{:<34} peak {:>6.0f} rows/s; paced at {:.0f}/s: p50 {:.2f} ms, p99 {:.2f} ms",
               setup.name, Median(peak), rate, Median(p50), Median(p99));
    if (setup.cluster) {
      fmt::print("; certification conflicts {} ({:.1f} per 1000 instructions)", conflicted,
                 1000.0 * conflicted / instructions);
    }
    fmt::print("\n");
    const long long rows =
        QueryInt(admin, fmt::format("SELECT COUNT(*) FROM {}.file_manager", kDatabase));
    if (rows != bench.rows()) Fail(fmt::format("{} rows, {} expected", rows, bench.rows()));
    bench.CloseSources();
    for (auto& p : programs) {
      ::kill(p->pid(), SIGTERM);
      (void)p->Wait(20s);
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::string errors =
          Tail(dir / fmt::format("instance-{}", i) / "logs" / "app-error.log");
      if (!errors.empty()) fmt::print(stderr, "filedock {}'s error log:\n{}\n", i, errors);
    }
    Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
    mysql_close(admin);
    fs::remove_all(dir);
  }
  server->Shutdown();
  kv->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--galera") {
    const int count = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const double rate = argc > 4 ? std::atof(argv[4]) : 1000;
    if (count < 100 || rounds < 1 || !(rate > 0)) {
      fmt::print(stderr, "usage: e2e_bench --galera [instructions >= 100] [rounds] [rate]\n");
      return 2;
    }
    return RunGalera(count, rounds, rate);
  }
  // --burst N: the burst alone (see the top of the file).
  int burst = 0, burst_rounds = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--burst") {
    burst = argc > 2 ? std::atoi(argv[2]) : 0;
    burst_rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    if (burst < 100 || burst_rounds < 1) {
      fmt::print(stderr, "usage: e2e_bench --burst <instructions >= 100> [rounds >= 1]\n");
      return 2;
    }
    argc = 1;
  }
  const bool metrics_mode = argc > 1 && std::string_view(argv[1]) == "--metrics";
  const bool spool_mode = argc > 1 && std::string_view(argv[1]) == "--spool";
  const bool pair_mode = metrics_mode || spool_mode;  // two filedock programs
  if (pair_mode) {
    --argc;
    ++argv;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double pace = argc > 3 ? std::atof(argv[3]) : 0.5;
  if (count < 100 || rounds < 1 || !(pace > 0 && pace < 1e7)) {
    fmt::print(stderr,
               "usage: e2e_bench [instructions per peak run >= 100] [rounds >= 1] "
               "[pace: a fraction (0, 1] of the plain loop's peak, or instructions per "
               "second above 1]\n");
    return 2;
  }
  // The rate of a paced run, given the plain loop's peak.
  auto paced_rate = [pace](double plain_peak) { return pace > 1 ? pace : plain_peak * pace; };
  filedock::model::Dsn dsn = filedock::bench::BenchServerDsn();
  ::setenv("NORV_LOG_LEVEL", "error", 0);
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* admin = Connect(dsn, nullptr);
  Must(admin, fmt::format("DROP DATABASE IF EXISTS {}", kDatabase));
  Must(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", kDatabase));
  dsn.dbname = kDatabase;

  // The stack: consul-kv, norv-mq, and filedock with its configuration.
  auto [kv, server] = StartServices();
  const std::string addr = server->Addr();
  const fs::path dir = fs::temp_directory_path() / fmt::format("filedock_e2e_bench_{}", ::getpid());
  fs::create_directories(dir);

  filedock::config::FiledockConfig cfg;
  cfg.Name = "filedock-e2e-bench";
  cfg.Mode = "test";  // no SQL echo
  cfg.Consul.Host = "127.0.0.1";
  cfg.Consul.Port = kv->port();
  cfg.Db.DriveName = "mysql";
  cfg.Db.Conn = filedock::bench::ServiceDsn(dsn, kDatabase);
  cfg.Logging.Path = (dir / "logs").string();
  cfg.Logging.Prefix = "app";
  cfg.Logging.ErrorFileSuffix = "error.log";
  cfg.Logging.InfoFileSuffix = "info.log";
  const auto colon = addr.rfind(':');
  cfg.Node.Host = addr.substr(0, colon);
  cfg.Node.Port = std::stoll(addr.substr(colon + 1));
  cfg.Funcs = {{.Name = "recorder", .DataTag = kTag, .MqType = 2}};
  if (auto st = filedock::config::UpdateLocalConfig(cfg, (dir / "cfg.yaml").string()); !st) {
    Fail(st.error().message());
  }
  // FILEDOCK_BENCH_BINARY runs another build of the program, for a before
  // and after comparison with the same harness.
  const char* binary = std::getenv("FILEDOCK_BENCH_BINARY");
  std::vector<std::string> first_argv{binary ? binary : FILEDOCK_BINARY, "start", "--c",
                                      "cfg.yaml"};
  if (spool_mode) first_argv.push_back("--no-spool");
  testing_support::Subprocess filedock(first_argv, dir);

  // Up: the signal handler is installed once the endpoint is connected and
  // the schema is in place; then norv-mq must have accepted the stream
  // function, or the first instructions would go nowhere.
  auto wait_up = [&](testing_support::Subprocess& p, const fs::path& in, std::size_t functions) {
    if (!filedock::testing_cmd::WaitServing(p)) {
      if (p.Wait(0ms)) {
        Fail(fmt::format("filedock ended at start: {}{}", p.Stderr(),
                         Tail(in / "logs" / "app-error.log")));
      }
      Fail("filedock did not start within 30 s");
    }
    auto accepted = [&] {
      return std::ranges::count_if(server->Peers(), [](const auto& peer) {
               return peer.client_type == filedock::tools::norv_mq::kClientTypeStreamFunction &&
                      peer.accepted;
             }) >= static_cast<long>(functions);
    };
    for (int i = 0; i < 3000 && !accepted(); ++i) std::this_thread::sleep_for(10ms);
    if (!accepted()) Fail("norv-mq did not accept filedock's stream function");
  };
  wait_up(filedock, dir, 1);

  // With --metrics, a second filedock on its own tag serves /metrics; with
  // --spool, it has the spool (and serves its figures).
  const fs::path scraped_dir = dir / "scraped";
  std::optional<testing_support::Subprocess> scraped;
  std::string scraped_http;
  if (pair_mode) {
    fs::create_directories(scraped_dir);
    filedock::config::FiledockConfig second = cfg;
    second.Logging.Path = (scraped_dir / "logs").string();
    second.Funcs = {{.Name = "recorder", .DataTag = kScrapedTag, .MqType = 2}};
    if (auto st = filedock::config::UpdateLocalConfig(second, (scraped_dir / "cfg.yaml").string());
        !st) {
      Fail(st.error().message());
    }
    std::vector<std::string> second_argv{
        binary ? binary : FILEDOCK_BINARY, "start", "--c", "cfg.yaml", "--http", "127.0.0.1:0"};
    // FILEDOCK_BENCH_SPOOL places its spool (on another disk, or on tmpfs
    // to take the disk out of the figures).
    if (const char* spool = std::getenv("FILEDOCK_BENCH_SPOOL")) {
      second_argv.insert(second_argv.end(), {"--spool", spool});
    }
    scraped.emplace(second_argv, scraped_dir);
    wait_up(*scraped, scraped_dir, 2);
    // The address it took, from its info record (written within 100 ms).
    for (int i = 0; i < 100 && scraped_http.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream info(scraped_dir / "logs" / "app-info.log");
      for (std::string line; std::getline(info, line);) {
        const std::string mark = "\"addr\":\"";
        if (const auto at = line.find(mark); at != std::string::npos) {
          scraped_http =
              line.substr(at + mark.size(), line.find('"', at + mark.size()) - at - mark.size());
        }
      }
    }
    if (scraped_http.empty()) Fail("the scraped filedock did not log its HTTP address");
  }
  Must(admin, fmt::format("INSERT INTO {}.dataset (dataset_id, dataset_name, category_id) "
                          "VALUES (1, 'bench', 3)", kDatabase));
  // mariadb-slap's tables, made like filedock's once filedock made them.
  Must(admin, fmt::format("DROP DATABASE IF EXISTS {}", kSlapDatabase));
  Must(admin, fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", kSlapDatabase));
  for (const char* table : {"file_manager", "filedock_received"}) {
    Must(admin, fmt::format("CREATE TABLE {}.{} LIKE {}.{}", kSlapDatabase, table, kDatabase, table));
  }
  filedock::model::Dsn slap_dsn = dsn;
  slap_dsn.dbname = kSlapDatabase;

  const int max_sources = *std::max_element(std::begin(kLevels), std::end(kLevels));
  std::vector<std::unique_ptr<norv::norv_node::AccessPoint>> sources;
  for (int s = 0; s < max_sources; ++s) {
    auto ap = norv::norv_node::NewAccessPoint(fmt::format("source-{}", s),
                                              {norv::norv_node::WithMqAddr(addr)});
    if (auto st = ap->SetDataTag(kTag); !st) Fail(st.error().message());
    if (auto st = ap->Connect(); !st) Fail(st.error().message());
    sources.push_back(std::move(ap));
  }
  const auto all_in = [&] {
    return server->Peers().size() >= static_cast<std::size_t>(1 + max_sources);
  };
  for (int i = 0; i < 1000 && !all_in(); ++i) std::this_thread::sleep_for(10ms);
  if (!all_in()) Fail("the sources were not accepted");
  Bench bench(dsn, std::move(sources));

  // CPU microseconds per instruction of filedock and of this process.
  struct Cpu {
    double filedock = 0, harness = 0;
  };
  auto measured = [&](Cpu* cpu, auto run) {
    const double f = CpuSeconds(filedock.pid()), h = CpuSeconds(::getpid());
    const RunResult result = run();
    cpu->filedock = (CpuSeconds(filedock.pid()) - f) * 1e6 / result.count;
    cpu->harness = (CpuSeconds(::getpid()) - h) * 1e6 / result.count;
    return result;
  };
  struct Level {
    std::vector<double> plain, slap, e2e, p50, p99, paced_p50, paced_p99, plain_p50, plain_p99;
    std::vector<double> cpu_peak, cpu_paced, harness_peak, harness_paced;
  };
  std::map<int, Level> levels;

  // A first run, not counted, starts filedock's handler threads and opens
  // its database connections.
  (void)bench.Peak(max_sources, std::min(count, 2000));

  if (burst > 0) {
    const int sources = *std::max_element(std::begin(kLevels), std::end(kLevels));
    bool all = true;
    for (int round = 1; round <= burst_rounds; ++round) {
      const std::uint64_t cut_before = server->metrics().cut_offs.value();
      Cpu cpu;
      Bench::BurstResult r;
      (void)measured(&cpu, [&] {
        r = bench.Burst(sources, burst);
        return RunResult{.count = burst};
      });
      const std::uint64_t cut_offs = server->metrics().cut_offs.value() - cut_before;
      all = all && r.recorded == r.count && cut_offs == 0;
      fmt::print(
          "burst {} from {} sources: rows {}/{} ({:.1f}%), cut off {} times; sent in {:.2f} s, "
          "all rows in after {:.2f} s, peak {:.0f} rows/s; filedock CPU {:.1f} us/instruction\n",
          round, sources, r.recorded, r.count, 100.0 * r.recorded / r.count, cut_offs, r.send_s,
          r.all_in_s, r.peak_rate, cpu.filedock);
    }
    fmt::print("target every instruction of the burst a row, no cut-off: {}\n",
               all ? "MET" : "MISSED");
    ::kill(filedock.pid(), SIGTERM);
    (void)filedock.Wait(20s);
    bench.CloseSources();
    server->Shutdown();
    kv->Stop();
    Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
    mysql_close(admin);
    fs::remove_all(dir);
    return all ? 0 : 1;
  }

  // The end of a run of two filedock programs: every row there, both
  // stopped, everything removed.
  const auto end_pair = [&] {
    const long long rows =
        QueryInt(admin, fmt::format("SELECT COUNT(*) FROM {}.file_manager", kDatabase));
    if (rows != bench.rows()) Fail(fmt::format("{} rows, {} expected", rows, bench.rows()));
    for (auto* p : {&filedock, &*scraped}) {
      ::kill(p->pid(), SIGTERM);
      (void)p->Wait(20s);
    }
    bench.CloseSources();
    server->Shutdown();
    kv->Stop();
    Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
    Must(admin, fmt::format("DROP DATABASE {}", kSlapDatabase));
    mysql_close(admin);
    fs::remove_all(dir);
    return 0;
  };
  if (spool_mode) {
    bench.SetTag(kScrapedTag);
    (void)bench.Peak(max_sources, std::min(count, 2000));
    // The spool's figures over one run of the filedock with it.
    struct SpoolFigures {
      double syncs = 0, written = 0, appended = 0;
    };
    const auto figures = [&] {
      return SpoolFigures{MetricValue(scraped_http, "filedock_spool_syncs_total"),
                          MetricValue(scraped_http, "filedock_spool_written_bytes_total"),
                          MetricValue(scraped_http, "filedock_spool_appended_total")};
    };
    std::map<int, std::vector<double>> off, on, ratios, syncs_per_s, bytes_per, p99_off, p99_on,
        p50_off, p50_on;
    for (int round = 1; round <= rounds; ++round) {
      for (int n : kLevels) {
        auto run_off = [&] {
          bench.SetTag(kTag);
          off[n].push_back(bench.Peak(n, count).rate);
        };
        auto run_on = [&] {
          bench.SetTag(kScrapedTag);
          const SpoolFigures before = figures();
          const auto start = Clock::now();
          on[n].push_back(bench.Peak(n, count).rate);
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          const SpoolFigures after = figures();
          syncs_per_s[n].push_back((after.syncs - before.syncs) / seconds);
          bytes_per[n].push_back((after.written - before.written) /
                                 std::max(1.0, after.appended - before.appended));
        };
        InTurn(round, run_off, run_on);
        ratios[n].push_back(on[n].back() / off[n].back());
        fmt::print(
            "round {} sources {:>2}: --no-spool {:>6.0f} rows/s, spool {:>6.0f} rows/s, ratio "
            "{:.3f}; {:.0f} fdatasync/s, {:.0f} bytes/instruction\n",
            round, n, off[n].back(), on[n].back(), ratios[n].back(), syncs_per_s[n].back(),
            bytes_per[n].back());
      }
    }
    for (int round = 1; round <= rounds; ++round) {
      for (int n : kLevels) {
        const double rate = paced_rate(Median(off[n]));
        auto paced_off = [&] {
          bench.SetTag(kTag);
          const Latency l = bench.Paced(n, rate, false).latency;
          p50_off[n].push_back(l.p50);
          p99_off[n].push_back(l.p99);
        };
        auto paced_on = [&] {
          bench.SetTag(kScrapedTag);
          const Latency l = bench.Paced(n, rate, false).latency;
          p50_on[n].push_back(l.p50);
          p99_on[n].push_back(l.p99);
        };
        InTurn(round, paced_off, paced_on);
        fmt::print(
            "round {} sources {:>2}: {:>5.0f}/s paced p50/p99 --no-spool {:.2f}/{:.2f} ms, "
            "spool {:.2f}/{:.2f} ms\n",
            round, n, rate, p50_off[n].back(), p99_off[n].back(), p50_on[n].back(),
            p99_on[n].back());
      }
    }
    fmt::print("\nmedians of {} rounds, {} instructions per peak run:\n", rounds, count);
    bool rate_met = true, latency_met = true;
    for (int n : kLevels) {
      const double ratio = Median(ratios[n]);
      // Paired, like the ratios: the median of the rounds' differences.
      std::vector<double> rises;
      for (std::size_t r = 0; r < p99_on[n].size(); ++r)
        rises.push_back(p99_on[n][r] - p99_off[n][r]);
      const double rise = Median(rises);
      rate_met = rate_met && ratio >= 0.85;
      latency_met = latency_met && rise <= 2;
      fmt::print(
          "sources {:>2}: peak --no-spool {:>6.0f} rows/s, spool {:>6.0f} rows/s, ratio {:.3f}; "
          "paced at {} p50 {:.2f} -> {:.2f} ms, p99 {:.2f} -> {:.2f} ms (rise {:+.2f} ms); {:.0f} "
          "fdatasync/s at peak, {:.0f} bytes written per instruction\n",
          n, Median(off[n]), Median(on[n]), ratio,
          pace > 1 ? fmt::format("{:.0f}/s", pace) : fmt::format("{}x", pace), Median(p50_off[n]), Median(p50_on[n]),
          Median(p99_off[n]), Median(p99_on[n]), rise, Median(syncs_per_s[n]),
          Median(bytes_per[n]));
    }
    fmt::print("target spool peak >= 0.85x --no-spool: {}\n", rate_met ? "MET" : "MISSED");
    fmt::print("target paced p99 rise <= 2 ms: {}\n", latency_met ? "MET" : "MISSED");
    return end_pair();
  }

  if (metrics_mode) {
    bench.SetTag(kScrapedTag);
    (void)bench.Peak(max_sources, std::min(count, 2000));
    // The pair runs in turn (InTurn); each pair's ratio is taken, and the
    // median of those.
    std::map<int, std::vector<double>> off, on, ratios;
    int scrapes = 0;
    for (int round = 1; round <= rounds; ++round) {
      for (int n : kLevels) {
        auto run_off = [&] {
          bench.SetTag(kTag);
          off[n].push_back(bench.Peak(n, count).rate);
        };
        auto run_on = [&] {
          bench.SetTag(kScrapedTag);
          Scraper scraper(scraped_http);
          on[n].push_back(bench.Peak(n, count).rate);
          scrapes += scraper.scrapes();
        };
        InTurn(round, run_off, run_on);
        ratios[n].push_back(on[n].back() / off[n].back());
        fmt::print(
            "round {} sources {:>2}: --http off {:>6.0f} rows/s, on and scraped {:>6.0f} "
            "rows/s, ratio {:.3f}\n",
            round, n, off[n].back(), on[n].back(), ratios[n].back());
      }
    }
    fmt::print("\nmedians of {} rounds, {} instructions per run, {} scrapes in all:\n", rounds,
               count, scrapes);
    bool met = true;
    for (int n : kLevels) {
      const double ratio = Median(ratios[n]);
      met = met && ratio >= 0.97;
      fmt::print(
          "sources {:>2}: off {:>6.0f} rows/s, on {:>6.0f} rows/s, ratio {:.3f} "
          "(median of the rounds' ratios)\n",
          n, Median(off[n]), Median(on[n]), ratio);
    }
    fmt::print("target --http on and scraped >= 0.97x off: {}\n", met ? "MET" : "MISSED");
    return end_pair();
  }

  // Peak, interleaved with the plain loop so that both see the same machine.
  for (int round = 1; round <= rounds; ++round) {
    for (int n : kLevels) {
      Level& l = levels[n];
      l.plain.push_back(bench.Plain(n, count));
      l.slap.push_back(filedock::bench::SlapRowsPerSecond(slap_dsn, kSlapTransactions, kSlapRows));
      Cpu cpu;
      const RunResult peak = measured(&cpu, [&] { return bench.Peak(n, count); });
      l.e2e.push_back(peak.rate);
      l.p50.push_back(peak.latency.p50);
      l.p99.push_back(peak.latency.p99);
      l.cpu_peak.push_back(cpu.filedock);
      l.harness_peak.push_back(cpu.harness);
      fmt::print("round {} sources {:>2}: plain {:>6.0f} rows/s, slap {:>6.0f} rows/s, "
                 "e2e {:>6.0f} rows/s (p50 {:.1f} ms, p99 {:.1f} ms)\n",
                 round, n, l.plain.back(), l.slap.back(), peak.rate, peak.latency.p50,
                 peak.latency.p99);
    }
  }
  // Paced at `pace` times the plain loop's median peak at each level, then
  // the plain loop at the same pace.
  for (int round = 1; round <= rounds; ++round) {
    for (int n : kLevels) {
      Level& l = levels[n];
      const double rate = paced_rate(Median(l.plain));
      Cpu cpu;
      const RunResult paced = measured(&cpu, [&] { return bench.Paced(n, rate, false); });
      const RunResult plain = bench.Paced(n, rate, true);
      l.paced_p50.push_back(paced.latency.p50);
      l.paced_p99.push_back(paced.latency.p99);
      l.plain_p50.push_back(plain.latency.p50);
      l.plain_p99.push_back(plain.latency.p99);
      l.cpu_paced.push_back(cpu.filedock);
      l.harness_paced.push_back(cpu.harness);
      fmt::print("round {} sources {:>2}: {:>5.0f}/s paced e2e p50 {:.2f} ms, p99 {:.2f} ms; "
                 "plain p50 {:.2f} ms, p99 {:.2f} ms\n",
                 round, n, rate, paced.latency.p50, paced.latency.p99, plain.latency.p50,
                 plain.latency.p99);
    }
  }
  const long long rows = QueryInt(admin, fmt::format("SELECT COUNT(*) FROM {}.file_manager",
                                                     kDatabase));
  if (rows != bench.rows()) Fail(fmt::format("{} rows, {} expected", rows, bench.rows()));

  fmt::print("\nmedians of {} rounds, {} instructions per peak run, latencies in ms:\n", rounds,
             count);
  fmt::print("{:>7} {:>7} {:>7} {:>7} {:>5} {:>5} {:>8} {:>8} {:>7} {:>9} {:>9} {:>9} {:>9}\n",
             "sources", "plain/s", "slap/s", "e2e/s", "ratio", "/slap", "peak p50", "peak p99",
             "paced/s", "paced p50", "paced p99", "plain p50", "plain p99");
  bool rate_met = true, slap_met = true, latency_met = true, cpu_met = true;
  for (int n : kLevels) {
    const Level& l = levels[n];
    const double ratio = Median(l.e2e) / Median(l.plain);
    rate_met = rate_met && ratio >= 3;
    slap_met = slap_met && Median(l.e2e) >= 0.8 * Median(l.slap);
    if (n == 4 && pace == 1000) latency_met = Median(l.paced_p50) <= 1;
    if (n == 4 && pace == 5000) latency_met = Median(l.paced_p99) <= 5;
    if (n == 4 && pace == 10000) latency_met = Median(l.paced_p99) <= 20;
    cpu_met = cpu_met && Median(l.cpu_peak) <= 20 && (pace != 1000 || Median(l.cpu_paced) <= 60);
    const double p99 = Median(l.paced_p99);
    fmt::print(
        "{:>7} {:>7.0f} {:>7.0f} {:>7.0f} {:>5.2f} {:>5.2f} {:>8.0f} {:>8.0f} {:>7.0f} {:>9.2f} "
        "{:>9.2f} {:>9.2f} {:>9.2f}\n",
        n, Median(l.plain), Median(l.slap), Median(l.e2e), ratio, Median(l.e2e) / Median(l.slap),
        Median(l.p50), Median(l.p99),
        paced_rate(Median(l.plain)), Median(l.paced_p50), p99, Median(l.plain_p50), Median(l.plain_p99));
  }
  fmt::print("\nCPU per instruction, us (this process: sources, norv-mq, observer):\n");
  fmt::print("{:>7} {:>14} {:>15} {:>13} {:>14}\n", "sources", "filedock peak", "filedock paced",
             "this peak", "this paced");
  for (int n : kLevels) {
    const Level& l = levels[n];
    fmt::print("{:>7} {:>14.0f} {:>15.0f} {:>13.0f} {:>14.0f}\n", n, Median(l.cpu_peak),
               Median(l.cpu_paced), Median(l.harness_peak), Median(l.harness_paced));
  }
  fmt::print("\ntarget e2e rate >= 3x the plain loop at 4 and 16 sources: {}\n",
             rate_met ? "MET" : "MISSED");
  fmt::print("target e2e rate >= 0.8x mariadb-slap in filedock's statement shape: {}\n",
             slap_met ? "MET" : "MISSED");
  const bool latency_measured = pace == 1000 || pace == 5000 || pace == 10000;
  fmt::print("target at 4 sources, p50 <= 1 ms at 1000/s, p99 <= 5 ms at 5000/s, p99 <= 20 ms "
             "at 10000/s: {}\n",
             !latency_measured ? fmt::format("not measured (paced at {}/s)", pace)
             : latency_met     ? fmt::format("MET at {}/s", pace)
                               : fmt::format("MISSED at {}/s", pace));
  fmt::print("target filedock CPU <= 20 us per instruction at peak, <= 60 us at 1000/s: {}\n",
             cpu_met ? "MET" : "MISSED");

  // Down: filedock ends with 255 on SIGTERM; its error log should be empty.
  ::kill(filedock.pid(), SIGTERM);
  const auto status = filedock.Wait(20s);
  if (status != 255) fmt::print(stderr, "filedock ended with {}\n", status ? *status : -1);
  const std::string errors = Tail(dir / "logs" / "app-error.log");
  if (!errors.empty()) fmt::print(stderr, "filedock's error log:\n{}\n", errors);
  bench.CloseSources();
  server->Shutdown();
  kv->Stop();
  Must(admin, fmt::format("DROP DATABASE {}", kDatabase));
  Must(admin, fmt::format("DROP DATABASE {}", kSlapDatabase));
  mysql_close(admin);
  fs::remove_all(dir);
  return 0;
}
