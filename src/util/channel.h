// First-in-first-out channels between threads.
//
// A channel has any number of sending handles and any number of receiving
// handles over one shared queue; each message is taken by exactly one
// receive. It is either unbounded (a send never blocks) or bounded (a send
// blocks while `capacity` messages are queued). A channel is disconnected
// for its receivers once every Sender is gone and the queue is empty, and
// for its senders once every Receiver is gone: a send then fails and hands
// nothing over.
//
// All operations may be called from any thread. Messages from one sender
// arrive in the order sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "errors.h"

namespace quarvex::util {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  const size_t capacity;  // 0 = unbounded; constant after construction

  // Protected by mu.
  std::mutex mu;
  std::condition_variable readable;  // a message arrived or senders left
  std::condition_variable writable;  // room freed or receivers left
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
};

}  // namespace detail

// Outcome of a send that may not wait (or not wait long): Full when a
// bounded channel had no room, Disconnected when no receiver is left. The
// value is dropped unless the outcome is Ok.
enum class SendStatus { Ok, Full, Disconnected };

// Outcome of a receive that may time out.
enum class RecvStatus { Ok, Timeout, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Disconnected;
  std::optional<T> value;  // set when status == Ok
};

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while a bounded channel is full; false once no receiver is
  // left. A producer that calls it before making its next message holds
  // that message only once the channel can take it, so a chain of stages
  // keeps one message per channel in memory, not one more per stage.
  [[nodiscard]] bool wait_ready() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->capacity != 0) {
      s_->writable.wait(lock, [&] { return s_->receivers == 0 || s_->queue.size() < s_->capacity; });
    }
    return s_->receivers != 0;
  }

  // Queues `value`. On a bounded channel, blocks while it is full. Fails
  // with Msg "sending on a disconnected channel" when no receiver is left.
  [[nodiscard]] Status send(T value) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->capacity != 0) {
      s_->writable.wait(lock, [&] { return s_->receivers == 0 || s_->queue.size() < s_->capacity; });
    }
    if (s_->receivers == 0) return Error("sending on a disconnected channel");
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return ok_status();
  }

  // Queues `value` only if there is room right now; never blocks.
  SendStatus try_send(T value) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->receivers == 0) return SendStatus::Disconnected;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return SendStatus::Full;
    return push(lock, std::move(value));
  }

  // Like send, but gives up at `deadline` (Full) while a bounded channel
  // stays full.
  template <class Clock, class Dur>
  SendStatus send_until(T value, std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->capacity != 0) {
      bool room = s_->writable.wait_until(lock, deadline, [&] {
        return s_->receivers == 0 || s_->queue.size() < s_->capacity;
      });
      if (!room) return SendStatus::Full;
    }
    if (s_->receivers == 0) return SendStatus::Disconnected;
    return push(lock, std::move(value));
  }

 private:
  template <class>
  friend class Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }

  // REQUIRES: lock holds s_->mu, a receiver is left and there is room.
  SendStatus push(std::unique_lock<std::mutex>& lock, T value) const {
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return SendStatus::Ok;
  }

  void attach() {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;  // moved from
    bool last;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->readable.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Blocks until a message arrives; nullopt once the channel is
  // disconnected (every sender gone and nothing left queued).
  std::optional<T> recv() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->readable.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock);
  }

  // Like recv, but gives up at `deadline` (status Timeout).
  template <class Clock, class Dur>
  RecvResult<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    bool ready = s_->readable.wait_until(lock, deadline,
                                         [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = take(lock);
    if (!v) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Ok, std::move(v)};
  }

  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a queued message without blocking: Ok, Timeout (nothing queued)
  // or Disconnected.
  RecvResult<T> try_recv() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->queue.empty()) {
      return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
    }
    return {RecvStatus::Ok, take(lock)};
  }

 private:
  template <class>
  friend class Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }

  // REQUIRES: lock holds s_->mu.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) const {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    lock.unlock();
    // Every waiter: a wait_ready() woken alone would leave a blocked send
    // asleep with room in the channel.
    if (s_->capacity != 0) s_->writable.notify_all();
    return v;
  }

  void attach() {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->receivers;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      last = --s_->receivers == 0;
      // Nobody can take what is queued any more; free it now rather than
      // when the last sender goes.
      if (last) s_->queue.clear();
    }
    if (last) s_->writable.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Both ends of one channel. The Channel object itself counts as neither a
// sender nor a receiver: take the handles you need, then drop it.
template <class T>
class Channel {
 public:
  static Channel unbounded() { return Channel(0); }
  // REQUIRES: capacity >= 1.
  static Channel bounded(size_t capacity) {
    if (capacity == 0) fatal("bounded channel needs a capacity of at least 1");
    return Channel(capacity);
  }

  // A new sending handle.
  Sender<T> sender() const { return Sender<T>(s_); }
  // A new receiving handle.
  Receiver<T> receiver() const { return Receiver<T>(s_); }

 private:
  explicit Channel(size_t capacity) : s_(std::make_shared<detail::ChannelState<T>>(capacity)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

}  // namespace quarvex::util
