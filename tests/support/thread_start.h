// Makes thread creation fail in this process for a while.
#ifndef TESTS_SUPPORT_THREAD_START_H_
#define TESTS_SUPPORT_THREAD_START_H_

#include <pthread.h>

#include <cstddef>

namespace testing_support {

// While it lives, every new thread of this process fails to start, as under
// a thread or memory limit: the default stack of a new thread is set larger
// than the address space, so std::thread throws std::system_error (EAGAIN).
// Threads already running, and threads given their own stack size, are not
// touched. Not for use while other tests run threads of their own.
class ThreadStartsFail {
 public:
  ThreadStartsFail() {
    if (::pthread_getattr_default_np(&old_) != 0) return;
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    ok_ = ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadStartsFail() {
    if (ok_) ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

  bool ok() const { return ok_; }

 private:
  pthread_attr_t old_;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_THREAD_START_H_
