/*
 * Splits log paths into parts, builds the names of rotated copies and reads the time back out of
 * them. BackupName and BackupTime are two halves of one format, and both rely on SplitName's cut.
 * A change to the stamp therefore has to be made on both sides, or clean-up no longer recognises
 * the copies.
 */
#include "backup_name.h"

#include <ctime>

#include "norv/rotate/rotating_writer.h"

namespace norv::rotate {
namespace internal {
namespace {

// Parses "2024-03-05T14-07-09.123"; false when `text` is not such a stamp.
bool ParseStamp(std::string_view text, bool local_time, TimePoint* out) {
  // The fixed length also keeps every index used below, in `text` and in kForm, within bounds.
  if (text.size() != 23) return false;
  static constexpr char kForm[] = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC; for a local stamp the result is still off by the zone's
  // offset. At UTC+1, 14:07:09 first gives 14:07:09 UTC and the correction below makes it 13:07:09
  // UTC.
  std::time_t secs = timegm(&tm);
  if (local_time) {
    // The local offset at that moment (checked once more across a change of
    // offset); localtime_r, unlike mktime, does not re-read the time zone.
    std::tm local{};
    localtime_r(&secs, &local);
    std::time_t guess = secs - local.tm_gmtoff;
    localtime_r(&guess, &local);
    secs -= local.tm_gmtoff;
  }
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

}  // namespace

NameParts SplitName(std::string_view filename) {
  NameParts parts;
  std::string_view base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) {
    parts.dir = std::string(filename.substr(0, slash));
    if (parts.dir.empty()) parts.dir = "/";
    base = filename.substr(slash + 1);
  } else {
    parts.dir = ".";
  }
  // Searched in the last component only, so "logs.d/app" has no extension, while "app.tar.log"
  // splits into "app.tar" and ".log".
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  parts.stem = std::string(base.substr(0, dot));
  parts.ext = std::string(base.substr(dot));
  return parts;
}

std::optional<TimePoint> BackupTime(std::string_view name, const NameParts& active,
                                    bool local_time) {
  std::string prefix = active.stem + "-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::string gz_ext = active.ext + ".gz";
  std::string_view stamp;
  // The compressed form is tried first: with an empty extension the second test matches any name
  // and would leave ".gz" in the stamp.
  if (rest.ends_with(gz_ext)) {
    stamp = rest.substr(0, rest.size() - gz_ext.size());
  } else if (rest.ends_with(active.ext)) {
    stamp = rest.substr(0, rest.size() - active.ext.size());
  } else {
    return std::nullopt;
  }
  TimePoint t;
  if (!ParseStamp(stamp, local_time, &t)) return std::nullopt;
  return t;
}

}  // namespace internal

std::string BackupName(std::string_view filename, TimePoint t, bool local_time) {
  internal::NameParts parts = internal::SplitName(filename);
  // The directory is taken as written, not from parts.dir, so "app.log" gains no "./" and
  // "/app.log" no second slash.
  std::string dir = filename.find('/') == std::string_view::npos
                        ? std::string()
                        : std::string(filename.substr(0, filename.rfind('/') + 1));
  return dir + parts.stem + "-" + base::BackupStamp(t, local_time) + parts.ext;
}

}  // namespace norv::rotate
