// A value behind its own reader-writer lock, and the writer-first mutex for
// values whose writer must not be held off by a stream of readers.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "errors.h"

namespace quarvex::util {

// A reader-writer mutex (SharedMutex: usable with std::unique_lock and
// std::shared_lock) that lets a waiting writer in before any reader that
// asks after it. glibc's default, which std::shared_mutex uses, admits new
// readers for as long as one reader still holds the lock, so with readers
// that overlap a writer can wait for ever.
//
// The price of the preference: a thread must never take the shared lock
// while it holds it already. With a writer waiting the second request
// waits behind the writer, which waits for the first: a deadlock. Nor may
// a thread take either lock while it holds the exclusive one; glibc
// reports that (EDEADLK) and it is a fatal fault here rather than a hang.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    check(pthread_rwlock_init(&rw_, &attr), "init");
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&rw_), "write lock"); }
  bool try_lock() { return try_check(pthread_rwlock_trywrlock(&rw_), "write lock"); }
  void unlock() { check(pthread_rwlock_unlock(&rw_), "unlock"); }

  void lock_shared() {
    int rc;
    // EAGAIN: the count of readers is at its maximum for a moment.
    while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
    }
    check(rc, "read lock");
  }
  bool try_lock_shared() { return try_check(pthread_rwlock_tryrdlock(&rw_), "read lock"); }
  void unlock_shared() { unlock(); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) fatal(std::string("reader-writer lock, ") + what + ": " + std::strerror(rc));
  }
  static bool try_check(int rc, const char* what) {
    if (rc == EBUSY || rc == EAGAIN) return false;
    check(rc, what);
    return true;
  }

  pthread_rwlock_t rw_;
};

// read() runs `f` on a const reference under the shared lock, write() on a
// mutable one under the exclusive lock; both return what `f` returns. Any
// thread may call either; the owner of the value says who may write. `f`
// must not keep the reference past the call nor take this lock again.
template <class T, class Mutex = std::shared_mutex>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  // Builds the value in place (for values that cannot be moved).
  template <class... Args>
  explicit RwLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return f(value_);
  }

  // The value with its shared lock, for a reader whose reads span several
  // calls. The reference is valid while `lock` is held; the same rules as
  // for read() apply meanwhile.
  struct ReadGuard {
    std::shared_lock<Mutex> lock;
    const T& value;
  };
  ReadGuard read_guard() const { return ReadGuard{std::shared_lock(mu_), value_}; }

 private:
  mutable Mutex mu_;
  T value_;  // protected by mu_
};

}  // namespace quarvex::util
