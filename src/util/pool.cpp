/*
 * Runs queued jobs on detached worker threads that share one heap-allocated queue. submit appends
 * under the mutex and wakes one worker, which takes the oldest job and runs it.
 */
#include "util/pool.h"

#include <fmt/format.h>

#include "errors.h"
#include "util/mod.h"

namespace quarvex::util {

NamedPool::NamedPool(std::string_view prefix, size_t threads)
    : threads_(threads), queue_(std::make_shared<Queue>()) {
  if (threads == 0) fatal("a pool needs at least one thread");
  for (size_t i = 0; i < threads; ++i) {
    auto q = queue_;
    // Detached: pool threads live until the process ends.
    spawn_named_thread(fmt::format("{}-{}", prefix, i), [q] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(q->mu);
          q->cv.wait(lock, [&] { return !q->jobs.empty(); });
          job = std::move(q->jobs.front());
          q->jobs.pop_front();
        }
        // Runs outside the lock, so other workers can take jobs meanwhile and a job may itself
        // call submit.
        job();
      }
    }).detach();
  }
}

void NamedPool::submit(std::function<void()> job) const {
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->cv.notify_one();
}

}  // namespace quarvex::util
