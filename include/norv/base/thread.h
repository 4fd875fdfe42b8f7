// StartThread: std::thread whose failure to start is an error value.
//
// Creating a thread fails when the process is out of threads or memory (a
// thread-count limit, an address-space limit, a cgroup's pids limit);
// std::thread then throws std::system_error, which on a thread of its own
// or in a noexcept function ends the process through std::terminate.
// Everything that starts threads after the program's start-up goes through
// here and handles the error like any other.
//
//   auto t = norv::base::StartThread([&] { Work(); });
//   if (!t) return norv::base::Fail(t.error());
#ifndef NORV_BASE_THREAD_H_
#define NORV_BASE_THREAD_H_

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "norv/base/error.h"

namespace norv::base {

// The text of every error of StartThread begins with this.
inline constexpr const char* kErrThreadStart = "cannot start a thread";

// Starts a thread running `fn`. On failure `fn` has been consumed (its
// captures destroyed) and the error reads "cannot start a thread: <cause>".
template <typename F>
Result<std::thread> StartThread(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(fmt::format("{}: {}", kErrThreadStart, e.code().message()));
  } catch (const std::bad_alloc&) {
    return Fail(fmt::format("{}: out of memory", kErrThreadStart));
  }
}

}  // namespace norv::base

#endif  // NORV_BASE_THREAD_H_
