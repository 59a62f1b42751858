/*
 * Implements the byte budget that makes a connection's reader wait, and the building and logging
 * of queue messages. Taking, returning and closing change the same state under one mutex, then
 * wake waiters where room may have appeared.
 */
#include "electrum/queue.h"

#include <algorithm>

#include "util/log.h"

namespace quarvex::electrum {

bool RequestBudget::take(size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  // With a limit of 100 and 60 held, a take of 50 waits until at most 50 are held.
  room_.wait(lock, [&] { return closed_ || held_ == 0 || held_ + bytes <= limit_; });
  if (closed_) return false;
  held_ += bytes;
  return true;
}

void RequestBudget::give_back(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clamped so that the unsigned count stops at 0 instead of wrapping round.
    held_ -= std::min(held_, bytes);
  }
  room_.notify_all();
}

void RequestBudget::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

size_t RequestBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

Message Message::request(std::vector<boost::json::string> line, size_t bytes, Charge charge) {
  return Message{Kind::Request, std::move(line), bytes, std::move(charge)};
}

std::string Message::debug() const {
  switch (kind) {
    case Kind::Request: {
      // The start of the line is in its first pieces.
      std::string head;
      for (const boost::json::string& piece : line) {
        if (head.size() > util::log::kOutsideTextMax) break;
        head += std::string_view(piece);
      }
      return "Request(" + util::log::to_string(util::log::outside_start(head, bytes, true)) + ")";
    }
    case Kind::PeriodicUpdate: return "PeriodicUpdate";
    case Kind::Done: return "Done";
  }
  return "Done";
}

}  // namespace quarvex::electrum
