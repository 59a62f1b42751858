// The write-behind of the indexer's passes: a pass's writes run on threads
// of their own while it goes on producing rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "new_index/db.h"
#include "util/mod.h"

namespace quarvex::new_index::schema {

using db::DBRow;

// Runs a pass's writes on threads of their own, so that a batch's rows
// are written while the next batch is fetched and produced. A write comes
// in two steps: its preparation (building its table files) may run beside
// that of the write submitted before it, and the commit the preparation
// returns (the ingestion, or the write batch) runs only once that write's
// commit is done, so the writes reach the database in submission order.
// At most kDepth writes are in flight: a new one waits for the oldest.
// wait() returns once all are done. Rows of one pass are never read by
// that pass, and an update waits for all of its writes before it writes
// 't', so the durability order is that of writing in line.
//
// The rows of a written batch are freed on a thread of their own, while
// the next write runs: freeing a batch's rows one by one (two allocations
// a row) took about a third of a writer's time.
//
// A write or a freeing that finds no thread to spare (the process at its
// thread limit) runs on the thread that asked for it instead: slower, but
// the update goes on.
class WriteBehind {
 public:
  using Commit = std::function<void()>;
  using Prepare = std::function<Commit()>;

  WriteBehind() = default;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { wait(); }

  void submit(Prepare prepare) {
    const auto t0 = Clock::now();
    while (writers_.size() >= kDepth) {
      writers_.front().join();
      writers_.pop_front();
    }
    waited_ += seconds_since(t0);
    const uint64_t turn = submitted_++;
    auto write = [this, turn, prepare = std::move(prepare)] {
      auto w0 = Clock::now();
      Commit commit = prepare();
      double busy = seconds_since(w0);
      {
        std::unique_lock<std::mutex> lock(mu_);
        turn_.wait(lock, [&] { return committed_ == turn; });
      }
      w0 = Clock::now();
      commit();
      busy += seconds_since(w0);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++committed_;
        busy_ += busy;
      }
      turn_.notify_all();
    };
    auto writer = util::start_named_thread("index_writer", write);
    if (writer) {
      writers_.push_back(std::move(*writer));
      return;
    }
    // No thread to spare: the write runs here, after those in flight, as
    // writing in line would.
    for (auto& w : writers_) w.join();
    writers_.clear();
    write();
  }
  // Called by a write, on its thread, once it is done with `rows`. The
  // rows freed before are freed first, so that at most one batch's rows
  // wait to be freed. Without a thread to spare they are freed here.
  void free_later(std::vector<DBRow> rows) {
    std::lock_guard<std::mutex> lock(freer_mu_);
    if (freer_.joinable()) freer_.join();
    auto held = std::make_shared<std::vector<DBRow>>(std::move(rows));
    auto freer = util::start_named_thread("index_freer", [held] { std::vector<DBRow>().swap(*held); });
    if (freer) {
      freer_ = std::move(*freer);
    } else {
      std::vector<DBRow>().swap(*held);
    }
  }
  void wait() {
    for (auto& w : writers_) w.join();
    writers_.clear();
    std::lock_guard<std::mutex> lock(freer_mu_);
    if (freer_.joinable()) freer_.join();
  }
  // Once wait() has returned: the seconds the writes took (beside each
  // other, so they may add up to more than the pass), and those the owner
  // spent waiting for one to end before it could submit the next.
  double busy_seconds() const { return busy_; }
  double waited_seconds() const { return waited_; }

 private:
  static constexpr size_t kDepth = 2;
  using Clock = std::chrono::steady_clock;
  static double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Started and joined by the thread that owns this object.
  std::deque<std::thread> writers_;
  uint64_t submitted_ = 0;  // the owner's
  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t committed_ = 0;  // guarded by mu_
  double busy_ = 0;         // guarded by mu_; read after wait()
  double waited_ = 0;       // the owner's
  // Started by the writes and joined by them or by wait().
  std::mutex freer_mu_;
  std::thread freer_;  // guarded by freer_mu_
};

}  // namespace quarvex::new_index::schema
