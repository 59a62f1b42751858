// The one place where the server waits for time to pass.
//
// A wait ends when its time is up, when SIGINT, SIGTERM or SIGUSR1 arrives,
// or when the block listener announces a new block. Signals reach the waiter
// as messages: the signal handler only marks the signal pending and wakes a
// forwarding thread, which sends the number into a one-slot signal channel;
// new block hashes go into a one-slot block channel.
//
// A stop signal (SIGINT/SIGTERM) is remembered once a wait has taken it:
// every later wait on any copy returns the same Interrupt at once, so a stop
// taken by a back-off wait on some worker thread still reaches the main loop.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::signal {

namespace detail {
struct WaiterState;
}

// The sending side of the block channel, for the block listener. Copies
// share the one channel; when the last copy is gone the channel is
// disconnected. Sending blocks while a hash is still pending.
class BlockSender {
 public:
  // Queues `hash`, blocking while the previous one has not been taken.
  // Fails with Msg "block channel disconnected" when no Waiter is left.
  [[nodiscard]] Status send(const bitcoin::BlockHash& hash) const;

 private:
  friend class Waiter;
  BlockSender(std::shared_ptr<detail::WaiterState> s, std::shared_ptr<void> token)
      : s_(std::move(s)), token_(std::move(token)) {}
  std::shared_ptr<detail::WaiterState> s_;
  std::shared_ptr<void> token_;  // shared by the copies; its end disconnects
};

// The sending side of the signal channel. In the server only the forwarding
// thread holds one; tests feed a manual waiter through it.
class SignalSender {
 public:
  // Queues signal number `sig`, blocking while one is still pending.
  // Fails with Msg "signal channel disconnected" when no Waiter is left.
  [[nodiscard]] Status send(int sig) const;

 private:
  friend class Waiter;
  SignalSender(std::shared_ptr<detail::WaiterState> s, std::shared_ptr<void> token)
      : s_(std::move(s)), token_(std::move(token)) {}
  std::shared_ptr<detail::WaiterState> s_;
  std::shared_ptr<void> token_;
};

class Waiter {
 public:
  struct Started;
  struct Manual;

  // Creates the channels, registers SIGINT, SIGTERM and SIGUSR1 (from now on
  // they no longer end the process) and starts the forwarding thread. Call
  // once per process. Fatal fault "failed to register signal hook" when the
  // handlers cannot be installed.
  static Started start();

  // A waiter hooked to no process signal: its signal channel is fed through
  // the returned SignalSender. For tests of code that waits.
  static Manual manual();

  // Waits up to `duration`. Success when the time is up, or at a SIGUSR1 or
  // block notification if `accept_notification`; otherwise a notification
  // is consumed and the wait runs on to the deadline set when it began.
  // SIGINT/SIGTERM give Interrupt(n) (also to every later wait). A channel
  // that lost its senders gives Msg "signal hook channel disconnected".
  // Thread-safe; each message is taken by exactly one wait.
  [[nodiscard]] Status wait(std::chrono::nanoseconds duration, bool accept_notification) const;

 private:
  explicit Waiter(std::shared_ptr<detail::WaiterState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WaiterState> s_;
  std::shared_ptr<void> token_;  // shared by the copies; its end disconnects the senders
};

struct Waiter::Started {
  Waiter waiter;
  BlockSender block_sender;  // keep it alive even when nothing sends
};

struct Waiter::Manual {
  Waiter waiter;
  BlockSender block_sender;
  SignalSender signal_sender;
};

}  // namespace quarvex::signal

namespace quarvex {
using signal::Waiter;
}  // namespace quarvex
