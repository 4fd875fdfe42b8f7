// Time texts shared by the application and the network logger.
#ifndef NORV_BASE_TIME_TEXT_H_
#define NORV_BASE_TIME_TEXT_H_

#include <chrono>
#include <string>

namespace norv::base {

using TimePoint = std::chrono::system_clock::time_point;

// Appends `t` in local time as "2024-03-05 14:07:09.123": year, month and day
// joined by "-", a space, 24-hour hour, minute and second joined by ":", a dot
// and three digits of milliseconds. Cheap when called repeatedly within one
// second on the same thread.
void AppendTimeText(std::string& out, TimePoint t);
std::string TimeText(TimePoint t);

// The stamp of a rotated file name: "2024-03-05T14-07-09.123", in local time
// or in UTC.
std::string BackupStamp(TimePoint t, bool local_time);

}  // namespace norv::base

#endif  // NORV_BASE_TIME_TEXT_H_
