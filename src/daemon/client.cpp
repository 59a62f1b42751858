// The node client: construction, copies, one request attempt and the retry
// loop around it.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "daemon/connection.h"
#include "daemon/daemon.h"
#include "daemon/jsonrpc.h"
#include "daemon/shared.h"

namespace quarvex::daemon {

namespace {

using namespace std::chrono_literals;

// Removes every newline at the end, so "a\n\n" becomes "a" and the warning does not end in blank
// lines. Newlines inside the text stay.
std::string strip_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

Daemon::Daemon(std::filesystem::path daemon_dir, std::filesystem::path blocks_dir,
               config::Network network, Waiter signal, std::unique_ptr<Connection> conn,
               std::shared_ptr<Shared> shared)
    : daemon_dir_(std::move(daemon_dir)),
      blocks_dir_(std::move(blocks_dir)),
      network_(network),
      signal_(std::move(signal)),
      shared_(std::move(shared)),
      conn_(std::move(conn)) {}

Daemon::~Daemon() = default;

Result<std::shared_ptr<Daemon>> Daemon::create_unchecked(Options opts, Waiter signal,
                                                         const Metrics& metrics) {
  // Connecting comes first, so a stop during its retries returns before any thread pool or metric
  // exists. The signal is passed by copy because the Daemon built below still needs it.
  auto conn = Connection::open(opts.daemon_rpc_addr, opts.cookie_getter, signal);
  if (!conn) return conn.take_error();
  auto shared = std::make_shared<Shared>();
  // A parallelism of 0 still runs one thread.
  shared->pool = std::make_shared<util::NamedPool>(
      "rpc-requests", std::max<uint64_t>(opts.daemon_parallelism, 1));
  shared->latency = metrics.histogram_vec(
      {"daemon_rpc", "Bitcoind RPC latency (in seconds)"}, {"method"});
  shared->size = metrics.histogram_vec({"daemon_bytes", "Bitcoind RPC size (in bytes)"},
                                       {"method", "dir"});
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<Daemon>(new Daemon(std::move(opts.daemon_dir),
                                            std::move(opts.blocks_dir), opts.network,
                                            std::move(signal), std::move(*conn), std::move(shared)));
}

Result<std::shared_ptr<Daemon>> Daemon::create(Options opts, Waiter signal,
                                               const Metrics& metrics) {
  auto d = create_unchecked(std::move(opts), std::move(signal), metrics);
  if (!d) return d;
  // On a failed check the only pointer to the client goes away with this function, and the
  // connection is closed with it.
  auto st = (*d)->check_node();
  if (!st) return st.take_error();
  return d;
}

Result<std::unique_ptr<Daemon>> Daemon::reconnect() const {
  // conn_ can be swapped by request_attempt or retry_request on another thread, so it may only be
  // read under this lock.
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto conn = conn_->reconnect();
  if (!conn) return conn.take_error();
  return std::unique_ptr<Daemon>(
      new Daemon(daemon_dir_, blocks_dir_, network_, signal_, std::move(*conn), shared_));
}

Result<json::value> Daemon::request_attempt(std::string_view method,
                                            const json::value& params) const {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(id_mu_);
    // Ids start at 1 and have a lock of their own, so taking one never waits for an exchange in
    // progress. Threads may therefore send their ids out of order; each checks the reply against
    // its own.
    id = ++message_id_;
  }
  const RequestBody body(id, method, params);
  Result<json::value> parsed = [&]() -> Result<json::value> {
    // Held from the write to the end of the read: replies carry no routing on the connection, so a
    // second request in between could take this one's reply. The timer starts after the lock,
    // which keeps the wait for other calls out of the latency.
    std::lock_guard<std::mutex> lock(conn_mu_);
    auto timer = shared_->latency->start_timer({method});
    if (conn_->must_be_replaced()) {
      // Before anything is written, so no request is ever sent twice this
      // way; at once and without a warning, as a node closing an idle
      // connection is routine, not an outage. One connect attempt only:
      // a node that is really gone makes it a connection failure of this
      // attempt, with the retry loop's warning and pause.
      spdlog::debug("node connection closed or unusable; opening a new one");
      auto fresh = conn_->reopen();
      if (!fresh) return fresh.take_error();
      // Reached only with a working replacement; when reopen fails, the old connection stays in
      // place and conn_ is never null.
      conn_ = std::move(*fresh);
    }
    auto st = conn_->write_request(body);
    if (!st) return st.take_error();
    shared_->size->observe({method, "send"}, static_cast<double>(body.size()));
    auto line = conn_->read_reply();
    if (!line) return line.take_error();
    auto v = parse_json(*line);
    // This is not a Connection error, so retry_request hands it to the caller and does not send
    // the call again.
    if (!v) return Error(ErrorKind::msg("invalid JSON"), v.take_error());
    timer.observe_duration();
    shared_->size->observe({method, "recv"}, static_cast<double>(line->size()));
    return v;
  }();
  if (!parsed) return parsed;
  // Runs after the connection lock is released, as it needs only the parsed reply, the method and
  // the id.
  return check_reply(std::move(*parsed), method, id);
}

Result<json::value> Daemon::retry_request(std::string_view method,
                                          const json::value& params) const {
  for (;;) {
    auto r = request_attempt(method, params);
    // Only Connection errors go round again. Each turn is a new attempt with a new id, so a call
    // whose reply was lost after sending can reach the node twice.
    if (r.ok() || !r.error().is(ErrorKind::Tag::Connection)) return r;
    spdlog::warn("reconnecting to bitcoind: {}", strip_newline(r.error().display_chain()));
    auto w = signal_.wait(3s, false);
    if (!w) return w.take_error();
    // Taken only after the pause, so other threads can use the client during those 3 seconds.
    // While reconnect runs, their requests wait here for the new connection.
    std::lock_guard<std::mutex> lock(conn_mu_);
    auto conn = conn_->reconnect();
    if (!conn) return conn.take_error();
    conn_ = std::move(*conn);
  }
}

}  // namespace quarvex::daemon
