// Process entry: the salt and its rotation, the configuration, the signal
// waiter, the metrics endpoint, start-up, the main loop and the two ways
// out (orderly stop, status 0; failure, status 1).
//
// main never returns: it ends through util::exit_process, which skips
// static destructors, since the detached threads (salt rotation, signal
// forwarding, metrics, statistics exporters...) may still be running.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "bin/startup.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "signal.h"
#include "util/log.h"
#include "util/mod.h"

namespace quarvex {

namespace {

constexpr uint64_t kDefaultSaltRotationSecs = 86400;
constexpr auto kMainLoopWait = std::chrono::seconds(5);

// SALT_ROTATION_INTERVAL_SECS: an optional '+' then ASCII digits, at most
// 2^64-1; anything else (unset, empty, blanks, a sign, overflow) gives the
// default.
uint64_t salt_rotation_interval() {
  const char* v = std::getenv("SALT_ROTATION_INTERVAL_SECS");
  if (v == nullptr) return kDefaultSaltRotationSecs;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultSaltRotationSecs;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSaltRotationSecs;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return kDefaultSaltRotationSecs;
    n = n * 10 + d;
  }
  return n;
}

// Sleeps `secs` seconds in steps of at most a day: one sleep_for of a huge
// count overflows the clock and returns at once, which would rotate in a
// busy loop. Zero counts as one second for the same reason.
void sleep_seconds(uint64_t secs) {
  constexpr uint64_t kStep = 86400;
  if (secs == 0) secs = 1;
  while (secs > 0) {
    uint64_t step = secs < kStep ? secs : kStep;
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(std::chrono::seconds(step));
    secs -= step;
  }
}

void spawn_salt_rotation_thread(std::shared_ptr<util::Salt> salt, uint64_t interval_secs) {
  try {
    // Unnamed, detached: lives until the process ends.
    std::thread([salt = std::move(salt), interval_secs] {
      for (;;) {
        sleep_seconds(interval_secs);
        salt->rotate();
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

[[noreturn]] void orderly_stop(startup::Server& server, const Error& reason) {
  spdlog::info("stopping server: {}", reason.display());
  server.stop_rest();
  spdlog::info("server stopped");
  server.stop_electrum();
  util::exit_process(0);
}

[[noreturn]] void fail(startup::Server* server, const Error& error) {
  if (server != nullptr) {
    server->stop_electrum();
    server->abandon_rest();
  }
  spdlog::error("server failed: {}", error.display_chain());
  util::exit_process(1);
}

[[noreturn]] void run(int argc, char** argv) {
  util::limit_malloc_arenas();
  // A write to a socket whose peer has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Until the configured logger is installed nothing may log to standard
  // output, which belongs to the Electrum event log.
  util::log::install_silent_logger();

  auto salt = std::make_shared<util::Salt>();
  // Reading the configuration installs the configured logger in place of
  // the silent one: no thread may run yet, as threads read the default
  // logger without a lock.
  std::shared_ptr<const Config> config = Config::from_args(argc, argv);
  spawn_salt_rotation_thread(salt, salt_rotation_interval());
  auto [waiter, block_sender] = Waiter::start();
  Metrics metrics(config->monitoring_addr);
  metrics.start();

  auto started = startup::start(startup::StartupArgs{config, waiter, block_sender, metrics, salt});
  if (!started.ok()) fail(nullptr, started.error());
  std::unique_ptr<startup::Server> server = std::move(started).value();

  auto loop_count = metrics.gauge(
      {"quarvex_main_loop_count", "count of iterations of quarvex main loop each 5 seconds or after interrupts"});
  for (;;) {
    loop_count->inc();
    Status waited = waiter.wait(kMainLoopWait, true);
    // An Interrupt, or a disconnected waiter channel: both stop in order.
    if (!waited.ok()) orderly_stop(*server, waited.error());
    Status updated = server->update();
    if (!updated.ok()) fail(server.get(), updated.error());
  }
}

}  // namespace

}  // namespace quarvex

int main(int argc, char** argv) {
  try {
    quarvex::run(argc, argv);
  } catch (const std::exception& e) {
    quarvex::fatal(std::string("unexpected exception: ") + e.what());
  }
}
