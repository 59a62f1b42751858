// The node request pool and the parallel calls that run on it.
//
// Each pool thread keeps a Daemon of its own (its own connection, its own
// id sequence) from its first item to the end of the process, so a batch
// costs no connection set-up once the threads have made theirs.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "daemon.h"
#include "daemon_internal.h"

namespace quarvex::daemon {

namespace {

using namespace std::chrono_literals;

// The pool thread's own node client, made on its first item.
thread_local std::unique_ptr<Daemon> tls_daemon_instance;

std::string strip_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs on a pool thread: the item's request on the thread's own client.
Result<json::value> run_item(const Daemon& source, std::string_view method,
                             const json::value& params) {
  while (!tls_daemon_instance) {
    auto d = source.reconnect();
    if (d.ok()) {
      tls_daemon_instance = std::move(*d);
      break;
    }
    spdlog::warn("failed connecting to RPC daemon: {}", strip_newline(d.error().display_chain()));
    if (d.error().is(ErrorKind::Tag::Interrupt)) return d.take_error();
    // A failure that is not a stop signal (the socket could not be
    // duplicated: out of descriptors) would repeat at once; pause as the
    // other back-offs do rather than spin.
    auto w = source.waiter().wait(3s, false);
    if (!w) return w.take_error();
  }
  return tls_daemon_instance->retry_request(method, params);
}

}  // namespace

std::optional<Error> Daemon::run_batch(std::string_view method,
                                       const std::vector<json::value>& params_list,
                                       bool stop_on_error, const ItemHandler& on_result) const {
  const size_t n = params_list.size();
  if (n == 0) return std::nullopt;

  struct Batch {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex slot_mu;
    std::optional<Error> slot;  // protected by slot_mu
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t runners_left = 0;  // protected by done_mu
  } batch;

  // One runner per thread taking part; each takes the next item until none
  // is left, so at most one request per pool thread is in flight and the
  // caller's thread only waits.
  const size_t runners = std::min(n, shared_->pool->size());
  batch.runners_left = runners;
  for (size_t r = 0; r < runners; ++r) {
    shared_->pool->submit([&, this] {
      for (;;) {
        if (stop_on_error && batch.stop.load()) break;
        size_t i = batch.next.fetch_add(1);
        if (i >= n) break;
        auto err = on_result(i, run_item(*this, method, params_list[i]));
        if (err) {
          // The first error recorded in time wins; a thread that finds the
          // slot busy or filled drops its own.
          if (batch.slot_mu.try_lock()) {
            if (!batch.slot) batch.slot = std::move(err);
            batch.slot_mu.unlock();
          }
          batch.stop.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(batch.done_mu);
      if (--batch.runners_left == 0) batch.done_cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(batch.done_mu);
  batch.done_cv.wait(lock, [&] { return batch.runners_left == 0; });
  std::lock_guard<std::mutex> slot_lock(batch.slot_mu);
  return std::move(batch.slot);
}

std::vector<Result<json::value>> Daemon::requests_iter(
    std::string_view method, const std::vector<json::value>& params_list) const {
  std::vector<std::optional<Result<json::value>>> slots(params_list.size());
  auto err = run_batch(method, params_list, false,
                       [&](size_t i, Result<json::value> r) -> std::optional<Error> {
                         slots[i].emplace(std::move(r));
                         return std::nullopt;
                       });
  (void)err;
  std::vector<Result<json::value>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

Result<std::vector<json::value>> Daemon::requests(
    std::string_view method, const std::vector<json::value>& params_list) const {
  std::vector<json::value> values(params_list.size());
  auto err = run_batch(method, params_list, true,
                       [&](size_t i, Result<json::value> r) -> std::optional<Error> {
                         if (!r) return r.take_error();
                         values[i] = std::move(*r);
                         return std::nullopt;
                       });
  if (err) return std::move(*err);
  return values;
}

}  // namespace quarvex::daemon
