/*
 * Formats time points to the millisecond, as a spaced local-time text and as a stamp with no
 * colons or spaces. Both first split the time into whole seconds and a remainder of 0 to 999. The
 * spaced form reuses the last second's text on each thread, so repeated calls within one second
 * skip the calendar conversion.
 */
#include "norv/base/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace norv::base {
namespace {

struct Split {
  std::time_t seconds;
  int millis;
};

Split SplitTime(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  int rem = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1500 ms gives -1 and
  // -500, which becomes -2 seconds and 500 ms.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), rem};
}

// The per-thread cache of the "YYYY-MM-DD HH:MM:SS" part of the last second
// formatted on this thread.
struct SecondCache {
  std::time_t seconds = -1;
  // Needed because -1 is itself a real second, the one before 1970.
  bool valid = false;
  char text[32] = {};
  std::size_t size = 0;
};

}  // namespace

void AppendTimeText(std::string& out, TimePoint t) {
  thread_local SecondCache cache;
  Split s = SplitTime(t);
  if (!cache.valid || cache.seconds != s.seconds) {
    std::tm tm{};
    localtime_r(&s.seconds, &tm);
    auto r = fmt::format_to_n(cache.text, sizeof cache.text - 1,
                              "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = r.size;
    cache.seconds = s.seconds;
    cache.valid = true;
  }
  out.append(cache.text, cache.size);
  // Pads to three digits: 7 ms gives ".007".
  char ms[4] = {'.', static_cast<char>('0' + s.millis / 100),
                static_cast<char>('0' + s.millis / 10 % 10),
                static_cast<char>('0' + s.millis % 10)};
  out.append(ms, 4);
}

std::string TimeText(TimePoint t) {
  std::string out;
  AppendTimeText(out, t);
  return out;
}

std::string BackupStamp(TimePoint t, bool local_time) {
  Split s = SplitTime(t);
  std::tm tm{};
  if (local_time) {
    localtime_r(&s.seconds, &tm);
  } else {
    gmtime_r(&s.seconds, &tm);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis);
}

}  // namespace norv::base
