/*
 * Registers callbacks that take the process's own figures from /proc and system calls each time
 * the registry is rendered; only the start time is worked out once, at registration. Most figures
 * come from numbered fields of one stat line, which is read and split afresh for each lookup.
 * Failed reads become NaN, which passes through the arithmetic to the rendered value.
 */
#include "common/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace common::metrics {
namespace {

// Reads to the end of the stream and does not ask for a size first, since /proc files report a
// size of zero.
std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The fields of /proc/self/stat after the command name, so that field N of
// proc(5) (counted from 1) is fields[N - 3].
std::vector<std::string> StatFields() {
  std::vector<std::string> fields;
  auto text = ReadWhole("/proc/self/stat");
  if (!text) return fields;
  // Searching from the end copes with a name that itself holds ")": in "7 (a) b) S 1" the first
  // field kept is "S", field 3.
  const auto close = text->rfind(')');  // the command name may hold anything
  if (close == std::string::npos) return fields;
  std::istringstream in(text->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  return fields;
}

double StatField(int n) {
  const std::vector<std::string> fields = StatFields();
  // An n below 3 wraps round to a huge index, which the range check turns into NaN.
  const std::size_t i = static_cast<std::size_t>(n - 3);
  if (i >= fields.size()) return NAN;
  double value = 0;
  const std::string& f = fields[i];
  if (std::from_chars(f.data(), f.data() + f.size(), value).ec != std::errc()) return NAN;
  return value;
}

double TicksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double BootTime() {
  auto text = ReadWhole("/proc/stat");
  if (!text) return NAN;
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return NAN;
  // Skips the 7 characters of "\nbtime "; the parse stops at the end of the number.
  return std::strtod(text->c_str() + at + 7, nullptr);
}

double OpenFds() {
  std::error_code ec;
  double n = 0;
  // The error_code overloads report failure without throwing; an error at the start or midway ends
  // the loop and yields NaN.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? NAN : n - 1;  // less the one the iterator holds open
}

double MaxFds() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return NAN;
  return limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  // Field 22 is the start in clock ticks after boot: boot time 1000 and 500 ticks at 100 a second
  // give 1005.
  const double start = BootTime() + StatField(22) / TicksPerSecond();
  registry.AddCounter("process_cpu_seconds_total", "Total user and system CPU time in seconds.", {},
                      [] { return (StatField(14) + StatField(15)) / TicksPerSecond(); });
  // Field 24 counts pages, hence the multiplication by the page size.
  registry.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                    [] { return StatField(24) * static_cast<double>(::sysconf(_SC_PAGESIZE)); });
  registry.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                    [] { return StatField(23); });
  registry.AddGauge("process_open_fds", "Number of open file descriptors.", {}, OpenFds);
  registry.AddGauge("process_max_fds", "Maximum number of open file descriptors.", {}, MaxFds);
  registry.AddGauge("process_start_time_seconds",
                    "Start time of the process since unix epoch in seconds.", {},
                    [start] { return start; });
}

}  // namespace common::metrics
