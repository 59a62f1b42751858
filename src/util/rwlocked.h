// A value behind its own reader-writer lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarvex::util {

// read() runs `f` on a const reference under the shared lock, write() on a
// mutable one under the exclusive lock; both return what `f` returns. Any
// thread may call either; the owner of the value says who may write. `f`
// must not keep the reference past the call nor take this lock again.
template <class T>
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
    std::shared_lock<std::shared_mutex> lock;
    const T& value;
  };
  ReadGuard read_guard() const { return ReadGuard{std::shared_lock(mu_), value_}; }

 private:
  mutable std::shared_mutex mu_;
  T value_;  // protected by mu_
};

}  // namespace quarvex::util
