// A fixed set of named threads running submitted jobs in FIFO order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quarvex::util {

// The threads are detached and live until the process ends; they hold the
// queue, not the pool object, so the pool may be dropped while jobs run.
// Any thread may submit.
class NamedPool {
 public:
  // Starts `threads` threads named "{prefix}-{i}" (i from 0).
  // REQUIRES: threads >= 1.
  NamedPool(std::string_view prefix, size_t threads);
  NamedPool(const NamedPool&) = delete;
  NamedPool& operator=(const NamedPool&) = delete;

  size_t size() const { return threads_; }
  // Queues `job`; a free thread runs it. A job must not throw.
  void submit(std::function<void()> job) const;

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // protected by mu
  };
  const size_t threads_;
  const std::shared_ptr<Queue> queue_;
};

}  // namespace quarvex::util
