// A connection's queue: the messages its peer thread takes, one at a time,
// and the bound on the bytes of request lines the connection holds.
//
// The queue holds at most kQueueCapacity messages. The request lines a
// connection holds (queued, or taken and not yet answered) are also
// bounded in bytes, by its RequestBudget: the reader waits before it
// queues a line that would take them past kQueueBytes. So a client that
// sends without reading holds at most kQueueBytes of lines in the queue
// and one more, of at most kMaxLineBytes, in the reader: 64 MiB.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/string.hpp>

#include "util/channel.h"

namespace quarvex::electrum {

// Messages a connection's queue holds; the reader stops reading the socket
// while it is full, which bounds what a fast sender makes us keep.
inline constexpr size_t kQueueCapacity = 10;
// The bytes of request lines a connection holds beyond the one its reader
// is reading.
inline constexpr size_t kQueueBytes = size_t{32} << 20;
// The longest request line taken (newline included): far beyond any valid
// request, short of letting one client make us buffer without end.
inline constexpr size_t kMaxLineBytes = size_t{32} << 20;

// The bytes of request lines one connection holds, shared by its reader
// (which takes) and its peer thread (which gives back). Any thread.
class RequestBudget {
 public:
  explicit RequestBudget(size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes `bytes`, waiting while they would pass the limit; a line is
  // always let in when nothing is held, however long it is. false once
  // the budget is closed (the connection is ending).
  [[nodiscard]] bool take(size_t bytes);
  void give_back(size_t bytes);
  // Wakes a waiting take, and fails every later one.
  void close();
  size_t held() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t held_ = 0;      // protected by mu_
  bool closed_ = false;  // protected by mu_
};

// The bytes of one line taken from a budget, given back when the charge
// goes (once its request is answered). Move-only; empty by default.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<RequestBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { release(); }

 private:
  void release() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
  }
  std::shared_ptr<RequestBudget> budget_;
  size_t bytes_ = 0;
};

// One item of a connection's queue.
struct Message {
  enum class Kind { Request, PeriodicUpdate, Done };
  Kind kind = Kind::Done;
  // Request: the line received, without its line end, in the pieces the
  // reader cut it into (util::LineReader::read_pieces), and its length.
  std::vector<boost::json::string> line;
  size_t bytes = 0;
  Charge charge;  // Request: the line's bytes, held until it is answered

  static Message request(std::vector<boost::json::string> line, size_t bytes, Charge charge);
  static Message periodic_update() { return Message{Kind::PeriodicUpdate, {}, 0, {}}; }
  static Message done() { return Message{Kind::Done, {}, 0, {}}; }

  // Request("...") with the line quoted and escaped, cut as the log cuts
  // outside text; PeriodicUpdate; Done.
  std::string debug() const;
};

using MessageSender = util::Sender<Message>;
using MessageReceiver = util::Receiver<Message>;

}  // namespace quarvex::electrum
