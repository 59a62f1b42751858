// The node client: construction, the request attempt with its reply
// checks, the retry loop, and the typed node calls with the start-up
// checks.
#include "daemon.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "daemon_internal.h"

namespace quarvex::daemon {

namespace {

using namespace std::chrono_literals;

// Removes all trailing '\n' characters, so an error text that ends in line breaks still logs as
// one entry: "x\n\n" becomes "x". Inner line breaks and an empty string are left as they are.
std::string strip_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string request_body(uint64_t id, std::string_view method, const json::value& params) {
  // Keys in order: id, method, params.
  json::object o;
  o["id"] = id;
  o["method"] = json::string(method);
  o["params"] = params;
  return to_compact_json(o);
}

}  // namespace

// Takes the reply by value so that the result can be moved out at the end. The error member is
// examined before the id, so a node error is reported with its own code even when the reply's id
// is null or missing.
Result<json::value> check_reply(json::value reply, std::string_view method, uint64_t id) {
  if (!reply.is_object()) {
    return Error(fmt::format("non-object reply: {}", to_compact_json(reply)));
  }
  json::object& obj = reply.get_object();
  // A null "error", as in a successful reply, is passed over. So is an error object without an
  // integer code; such a reply must still satisfy the id and result checks below.
  if (auto it = obj.find("error"); it != obj.end() && it->value().is_object()) {
    const json::object& err = it->value().get_object();
    auto code_it = err.find("code");
    if (code_it != err.end() && code_it->value().is_int64()) {
      int64_t code = code_it->value().get_int64();
      // Giving this code the Connection kind is what makes retry_request wait and try again; other
      // codes become rpc errors, which go straight back to the caller.
      if (code == -28) {
        return Error(ErrorKind::connection(to_compact_json(it->value())));
      }
      // Without a string message, the whole error object becomes the text, so the node's details
      // are not lost.
      auto msg_it = err.find("message");
      std::string message = (msg_it != err.end() && msg_it->value().is_string())
                                ? std::string(msg_it->value().get_string())
                                : to_compact_json(it->value());
      return Error(ErrorKind::rpc(code, std::move(message), std::string(method)));
    }
  }
  auto id_it = obj.find("id");
  if (id_it == obj.end()) {
    return Error(fmt::format("no id in reply: {}", to_compact_json(reply)));
  }
  const json::value& got = id_it->value();
  // The number may be held as signed or unsigned, so both forms are compared. The sign test comes
  // before the cast because -1 would otherwise turn into 18446744073709551615. An id sent as a
  // string never matches.
  bool id_ok = (got.is_uint64() && got.get_uint64() == id) ||
               (got.is_int64() && got.get_int64() >= 0 &&
                static_cast<uint64_t>(got.get_int64()) == id);
  if (!id_ok) {
    return Error(fmt::format("wrong {} response id {}, expected {}", method, to_compact_json(got),
                             id));
  }
  auto res_it = obj.find("result");
  if (res_it == obj.end()) {
    return Error(fmt::format("no result in reply: {}", to_compact_json(reply)));
  }
  // Only the presence of the key was checked: a null result counts as success and is returned as a
  // JSON null.
  return std::move(res_it->value());
}

// Makes the file-local builder callable from outside, giving the same bytes that request_attempt
// sends.
std::string build_request_body(uint64_t id, std::string_view method, const json::value& params) {
  return request_body(id, method, params);
}

// Does no I/O: the connection and the shared state arrive ready-made, so whatever can fail happens
// in the factory functions, which can return an Error.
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
  // Blocks until the node accepts a connection or the wait is interrupted. The signal is copied
  // here because the new Daemon takes the original below.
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
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Daemon>(new Daemon(std::move(opts.daemon_dir),
                                            std::move(opts.blocks_dir), opts.network,
                                            std::move(signal), std::move(*conn), std::move(shared)));
}

Result<std::shared_ptr<Daemon>> Daemon::create(Options opts, Waiter signal,
                                               const Metrics& metrics) {
  auto d = create_unchecked(std::move(opts), std::move(signal), metrics);
  if (!d) return d;
  auto st = (*d)->check_node();
  if (!st) return st.take_error();
  return d;
}

// The lock is needed because request_attempt and retry_request may replace conn_ at the same
// moment. The copy can number its requests from 1 again, since replies are matched only within its
// own connection.
Result<std::unique_ptr<Daemon>> Daemon::reconnect() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  auto conn = conn_->reconnect();
  if (!conn) return conn.take_error();
  return std::unique_ptr<Daemon>(
      new Daemon(daemon_dir_, blocks_dir_, network_, signal_, std::move(*conn), shared_));
}

// Makes a single try, without a back-off. The id lock is released before the connection lock is
// taken, so ids can go out of order between threads; this is harmless, as a whole exchange runs
// under conn_mu_ and is checked against its own id.
Result<json::value> Daemon::request_attempt(std::string_view method,
                                            const json::value& params) const {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(id_mu_);
    id = ++message_id_;
  }
  const std::string body = request_body(id, method, params);
  Result<json::value> parsed = [&]() -> Result<json::value> {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Started once the lock is held, so the time spent queuing behind other threads is not
    // measured, while a reconnect and the JSON parsing are.
    auto timer = shared_->latency->start_timer({method});
    if (conn_->is_desynced()) {
      // The last reply left bytes behind; never read them as this reply.
      auto fresh = conn_->reconnect();
      if (!fresh) return fresh.take_error();
      conn_ = std::move(*fresh);
    }
    auto st = conn_->write_request(body);
    if (!st) return st.take_error();
    // Counts the JSON body alone, without the HTTP headers, and only after the write has
    // succeeded.
    shared_->size->observe({method, "send"}, static_cast<double>(body.size()));
    auto line = conn_->read_reply();
    if (!line) return line.take_error();
    auto v = parse_json(*line);
    if (!v) return Error(ErrorKind::msg("invalid JSON"), v.take_error());
    timer.observe_duration();
    shared_->size->observe({method, "recv"}, static_cast<double>(line->size()));
    return v;
  }();
  if (!parsed) return parsed;
  // Runs after the connection lock is released. Replies that carry a node error have therefore
  // already been counted in the metrics.
  return check_reply(std::move(*parsed), method, id);
}

// Each pass is a fresh attempt with a new id. A request whose reply was lost is sent again, so the
// node may run the same method twice.
Result<json::value> Daemon::retry_request(std::string_view method,
                                          const json::value& params) const {
  for (;;) {
    auto r = request_attempt(method, params);
    if (r.ok() || !r.error().is(ErrorKind::Tag::Connection)) return r;
    spdlog::warn("reconnecting to bitcoind: {}", strip_newline(r.error().display_chain()));
    // Waits without holding conn_mu_, so other threads can use the connection in the meantime.
    auto w = signal_.wait(3s, false);
    if (!w) return w.take_error();
    std::lock_guard<std::mutex> lock(conn_mu_);
    auto conn = conn_->reconnect();
    if (!conn) return conn.take_error();
    // Assigning closes out the old connection under the lock, when no other thread can be in the
    // middle of an exchange on it.
    conn_ = std::move(*conn);
  }
}

// ---- typed calls ------------------------------------------------------------

Result<NetworkInfo> Daemon::getnetworkinfo() const {
  auto v = retry_request("getnetworkinfo", json::array());
  if (!v) return v.take_error();
  // Only a failure to read the record gets this added context; request errors were returned
  // unchanged above.
  return wrap(read_network_info(*v), [] { return "invalid network info"; });
}

Result<BlockchainInfo> Daemon::getblockchaininfo() const {
  auto v = retry_request("getblockchaininfo", json::array());
  if (!v) return v.take_error();
  return wrap(read_blockchain_info(*v), [] { return "invalid blockchain info"; });
}

Result<bitcoin::BlockHash> Daemon::getbestblockhash() const {
  auto v = retry_request("getbestblockhash", json::array());
  if (!v) return v.take_error();
  return blockhash_from_value(*v);
}

Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v) {
  if (!v.is_string()) return Error(fmt::format("non-string value: {}", to_compact_json(v)));
  std::string_view s = v.get_string();
  auto bytes = bitcoin::hex_decode(s);
  // The size is looked at only when decoding succeeded. For example, 62 hex digits decode but give
  // "expected 32 bytes, got 31".
  if (!bytes || bytes->size() != 32) {
    std::string why = !bytes ? "invalid hex digit or odd length"
                             : fmt::format("expected 32 bytes, got {}", bytes->size());
    return Error(ErrorKind::msg(fmt::format("non-hex value: {}", to_compact_json(v))),
                 Error::foreign(std::move(why)));
  }
  bitcoin::BlockHash h;
  // Hashes are written in hex with their bytes reversed, so the first text byte goes to data[31]
  // and the last to data[0]. The leading zeros of a block hash thus end up at the high indexes.
  for (size_t i = 0; i < 32; ++i) h.data[i] = (*bytes)[31 - i];
  return h;
}

// Returns plain JSON because the shape depends on the verbosity: 0 gives a hex string, higher
// values give an object.
Result<json::value> Daemon::getblock_raw(const bitcoin::BlockHash& hash,
                                         uint32_t verbosity) const {
  json::array params;
  params.emplace_back(json::string(hash.to_hex()));
  params.emplace_back(verbosity);
  return retry_request("getblock", params);
}

Result<SubmitPackageResult> Daemon::submit_package(const std::vector<std::string>& txs,
                                                   std::optional<double> maxfeerate,
                                                   std::optional<double> maxburnamount) const {
  auto v = retry_request("submitpackage", submit_package_params(txs, maxfeerate, maxburnamount));
  if (!v) return v.take_error();
  return wrap(read_submit_package_result(*v), [] { return "invalid submitpackage reply"; });
}

// An index of one network's chain kept under another network's name would
// hold wrong addresses, so a node on another chain stops start-up before
// anything is written.
Status Daemon::check_chain(std::string_view node_chain) const {
  const std::string_view expected = config::network_node_chain(network_);
  if (node_chain == expected) return ok_status();
  // The hint appears only for a chain name this program knows: a node on "test" yields "; start
  // with --network testnet for it", an unknown name yields nothing.
  auto theirs = config::network_from_node_chain(node_chain);
  std::string hint = theirs ? fmt::format("; start with --network {} for it",
                                          config::network_cli_name(*theirs))
                            : std::string();
  return Error(fmt::format(
      "network mismatch: --network {} expects the node's chain \"{}\", but the node runs \"{}\"{}",
      config::network_cli_name(network_), expected, node_chain, hint));
}

Status Daemon::check_node() const {
  auto net = getnetworkinfo();
  if (!net) return net.take_error();
  spdlog::info("{}", net->debug());
  // The node states its version as one integer in which 0.16.0 is 160000, so 159900 is refused.
  if (net->version < 160000) {
    return Error(fmt::format("{} is not supported - please use bitcoind 0.16+", net->subversion));
  }
  auto info = getblockchaininfo();
  if (!info) return info.take_error();
  spdlog::info("{}", info->debug());
  // The chain and pruning checks come before the sync loop, so an unusable node is refused at once
  // and not after a long wait.
  if (Status st = check_chain(info->chain); !st) return st;
  if (info->pruned) {
    return Error("pruned node is not supported (use '-prune=0' bitcoind flag)");
  }
  for (;;) {
    auto now = getblockchaininfo();
    if (!now) return now.take_error();
    // Equal counts are not enough, since a node that has just started may report 0 of 0. The
    // download flag covers that case; when it is absent, the node counts as synced. Regtest
    // ignores the flag because an idle regtest chain with an old tip can keep it set.
    bool synced = now->blocks == now->headers &&
                  (network_ == config::Network::Regtest || now->initialblockdownload != true);
    if (synced) return ok_status();
    // The progress is a fraction, so 0.5 is shown as 50.000%.
    spdlog::warn("waiting for bitcoind sync to finish: {}/{} blocks, verification progress: {:.3f}%",
                 now->blocks, now->headers, now->verificationprogress * 100.0f);
    auto w = signal_.wait(5s, false);
    if (!w) return w.take_error();
  }
}

}  // namespace quarvex::daemon
