// Pieces of the node client shared by its source files, not by its users.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "daemon.h"

namespace quarvex::daemon {

// A fixed set of named threads that run submitted jobs in FIFO order. The
// threads are detached and live until the process ends; they hold the
// queue, not the pool object.
class RequestPool {
 public:
  // Starts `threads` threads "rpc-requests-{i}" (i from 0).
  // REQUIRES: threads >= 1.
  explicit RequestPool(size_t threads);
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  size_t size() const { return threads_; }
  void submit(std::function<void()> job) const;

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // protected by mu
  };
  const size_t threads_;
  std::shared_ptr<Queue> queue_;
};

struct Daemon::Shared {
  std::shared_ptr<RequestPool> pool;
  std::shared_ptr<metrics::HistogramVec> latency;  // "daemon_rpc"
  std::shared_ptr<metrics::HistogramVec> size;     // "daemon_bytes"
};

// {"id":N,"method":"M","params":P}
std::string build_request_body(uint64_t id, std::string_view method, const json::value& params);

// A block hash in the node's text form (display order) to internal order:
// "non-string value: {}" or "non-hex value: {}".
[[nodiscard]] Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v);

}  // namespace quarvex::daemon
