#include "signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quarvex::signal {

namespace detail {

// Both one-message channels share one mutex and condition variable, so that
// a wait can block on either of them and on its deadline at once.
struct WaiterState {
  std::mutex mu;
  std::condition_variable readable;  // a slot filled, or a side went away
  std::condition_variable writable;  // a slot emptied, or the waiters went away

  // Protected by mu.
  std::optional<int> signal_slot;
  std::optional<bitcoin::BlockHash> block_slot;
  bool signal_senders_gone = false;
  bool block_senders_gone = false;
  bool waiters_gone = false;
  // A stop signal some wait has already returned: every later wait returns
  // it too, so a stop taken by a back-off wait on a worker thread still
  // reaches the main loop.
  std::optional<int> stop_signal;
};

}  // namespace detail

using detail::WaiterState;

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGUSR1};

// Set by the handler, cleared by the forwarder: deliveries of one signal
// before it is forwarded count as one.
std::array<std::atomic<bool>, kSignals.size()> g_pending{};
// The self-pipe that wakes the forwarder; written from signal context.
int g_wake_write = -1;
int g_wake_read = -1;

void on_signal(int sig) {
  int saved = errno;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) g_pending[i].store(true);
  }
  char b = 0;
  // A full pipe already holds a wake-up; nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(g_wake_write, &b, 1);
  errno = saved;
}

// A token whose end marks one side of the state as gone.
std::shared_ptr<void> side_token(std::shared_ptr<WaiterState> s, bool WaiterState::*gone) {
  return std::shared_ptr<void>(static_cast<void*>(s.get()), [s, gone](void*) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      (*s).*gone = true;
    }
    s->readable.notify_all();
    s->writable.notify_all();
  });
}

// Blocks while the slot is full; fails when no waiter is left.
template <class T>
Status put(WaiterState& s, std::optional<T> WaiterState::*slot, T value, const char* gone_text) {
  std::unique_lock<std::mutex> lock(s.mu);
  s.writable.wait(lock, [&] { return s.waiters_gone || !(s.*slot).has_value(); });
  if (s.waiters_gone) return Error(gone_text);
  (s.*slot).emplace(std::move(value));
  lock.unlock();
  s.readable.notify_all();
  return ok_status();
}

void forward_signals(SignalSender sender) {
  for (;;) {
    char buf[64];
    ssize_t n = ::read(g_wake_read, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) fatal("signal wake-up pipe failed");
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (!g_pending[i].exchange(false)) continue;
      if (!sender.send(kSignals[i]).ok()) fatal(fmt::format("failed to send signal {}", kSignals[i]));
    }
  }
}

std::mt19937& rng() {
  thread_local std::mt19937 gen(std::random_device{}());
  return gen;
}

}  // namespace

Status BlockSender::send(const bitcoin::BlockHash& hash) const {
  return put(*s_, &WaiterState::block_slot, hash, "block channel disconnected");
}

Status SignalSender::send(int sig) const {
  return put(*s_, &WaiterState::signal_slot, sig, "signal channel disconnected");
}

namespace {

struct Parts {
  std::shared_ptr<WaiterState> state;
  std::shared_ptr<void> waiter_token;
  std::shared_ptr<void> block_token;
  std::shared_ptr<void> signal_token;
};

Parts make_parts() {
  auto s = std::make_shared<WaiterState>();
  return {s, side_token(s, &WaiterState::waiters_gone), side_token(s, &WaiterState::block_senders_gone),
          side_token(s, &WaiterState::signal_senders_gone)};
}

}  // namespace

Waiter::Started Waiter::start() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) fatal("failed to register signal hook: already registered");

  Parts p = make_parts();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fatal("failed to register signal hook");
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  // The forwarder blocks on its end; only the handler's end must never block.
  int flags = ::fcntl(g_wake_read, F_GETFL);
  if (flags < 0 || ::fcntl(g_wake_read, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fatal("failed to register signal hook");
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) fatal("failed to register signal hook");
  }

  SignalSender signal_sender(p.state, p.signal_token);
  // Unnamed, detached: lives until the process ends.
  try {
    std::thread([sender = std::move(signal_sender)]() mutable { forward_signals(std::move(sender)); })
        .detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  Waiter w(p.state);
  w.token_ = p.waiter_token;
  return Started{std::move(w), BlockSender(p.state, p.block_token)};
}

Waiter::Manual Waiter::manual() {
  Parts p = make_parts();
  Waiter w(p.state);
  w.token_ = p.waiter_token;
  return Manual{std::move(w), BlockSender(p.state, p.block_token),
                SignalSender(p.state, p.signal_token)};
}

Status Waiter::wait(std::chrono::nanoseconds duration, bool accept_notification) const {
  using Clock = std::chrono::steady_clock;
  // A deadline beyond a century is as good as none, and cannot overflow.
  constexpr auto kMaxWait = std::chrono::hours(24 * 365 * 100);
  if (duration > kMaxWait) duration = kMaxWait;
  if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
  const auto deadline = Clock::now() + duration;

  WaiterState& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    if (s.stop_signal) return Error(ErrorKind::interrupt(*s.stop_signal));
    auto signal_ready = [&] { return s.signal_slot.has_value() || s.signal_senders_gone; };
    auto block_ready = [&] { return s.block_slot.has_value() || s.block_senders_gone; };
    s.readable.wait_until(lock, deadline, [&] { return signal_ready() || block_ready(); });

    enum Event { kTimeout, kSignal, kBlock };
    std::array<Event, 3> ready{};
    size_t n = 0;
    if (Clock::now() >= deadline) ready[n++] = kTimeout;
    if (signal_ready()) ready[n++] = kSignal;
    if (block_ready()) ready[n++] = kBlock;
    if (n == 0) continue;  // spurious wake-up
    Event ev = ready[n == 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng())];

    if (ev == kTimeout) return ok_status();
    if (ev == kSignal) {
      if (!s.signal_slot) return Error("signal hook channel disconnected");
      int sig = *s.signal_slot;
      s.signal_slot.reset();
      s.writable.notify_all();
      if (sig != SIGUSR1) {
        s.stop_signal = sig;
        return Error(ErrorKind::interrupt(sig));
      }
      spdlog::trace("notified via SIGUSR1");
    } else {
      if (!s.block_slot) return Error("signal hook channel disconnected");
      s.block_slot.reset();
      s.writable.notify_all();
    }
    // A notification: it ends the wait only when accepted; otherwise it is
    // consumed and the wait runs on to the deadline set at its start.
    if (accept_notification) return ok_status();
  }
}

}  // namespace quarvex::signal
