// The node client: every call to the Bitcoin Core node goes through here.
//
// A request is a JSON-RPC call written by hand as an HTTP/1.1 POST (LF line
// ends, only the Authorization and Content-Length headers) on one
// persistent TCP connection per Daemon value; the reply is read line by
// line and its body must be a single line. Connection failures (no TCP
// connection, an unreadable cookie, a broken or mis-framed exchange, the
// node's warm-up code -28) are retried every 3 seconds without limit, until
// a stop signal ends a back-off wait with Interrupt. Every other failure is
// returned to the caller.
//
// Parallel batches run on the request pool: `daemon_parallelism` threads
// "rpc-requests-{i}", each with a Daemon (and a connection) of its own made
// on its first item and kept for its whole life.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitcoin/hash.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "signal.h"
#include "util/json.h"
#include "util/mod.h"
#include "util/socket.h"

namespace quarvex::chain {
class HeaderList;
}

namespace quarvex::bitcoin {
struct BlockHeader;
struct Transaction;
struct Block;
class SharedBlock;
}  // namespace quarvex::bitcoin

namespace quarvex::daemon {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// JSON helpers shared by the node calls.

// The shared JSON writer and strict reader (util/json.h): request bodies
// and the texts that error messages show are written compact with sorted
// keys; replies are read strictly, a key given twice being an error.
using util::parse_json;
using util::to_compact_json;

// ---------------------------------------------------------------------------
// Reply records.

struct NetworkInfo {
  uint64_t version = 0;
  std::string subversion;
  double relayfee = 0;  // BTC per 1000 virtual bytes, as the node states it

  // "NetworkInfo { version: 300000, subversion: \"/Satoshi:30.0.0/\", relayfee: 1e-6 }"
  std::string debug() const;
};

struct BlockchainInfo {
  std::string chain;
  uint32_t blocks = 0;
  uint32_t headers = 0;
  std::string bestblockhash;  // as the node sent it
  bool pruned = false;
  float verificationprogress = 0;
  std::optional<bool> initialblockdownload;

  std::string debug() const;
};

struct MempoolFeesSubmitPackage {
  double base = 0;
  std::optional<double> effective_feerate;
  std::optional<std::vector<std::string>> effective_includes;
};

struct TxResult {
  std::string txid;
  std::optional<std::string> other_wtxid;
  std::optional<uint32_t> vsize;
  std::optional<MempoolFeesSubmitPackage> fees;
  std::optional<std::string> error;
};

struct SubmitPackageResult {
  std::string package_msg;
  std::map<std::string, TxResult> tx_results;  // keyed as the node keyed them
  std::optional<std::vector<std::string>> replaced_transactions;
};

// The record readers: the value must be an object; unknown keys are
// ignored; a missing required key, a wrong JSON type, a null optional (no
// value) and integer ranges follow one rule set. The error names the field.
[[nodiscard]] Result<NetworkInfo> read_network_info(const json::value& v);
[[nodiscard]] Result<BlockchainInfo> read_blockchain_info(const json::value& v);
[[nodiscard]] Result<SubmitPackageResult> read_submit_package_result(const json::value& v);

// The submitpackage parameter array: [txs], [txs, fr], [txs, fr, mb] or
// [txs, null, mb], the fee values as strings with exactly eight decimals.
json::value submit_package_params(const std::vector<std::string>& txs,
                                  std::optional<double> maxfeerate,
                                  std::optional<double> maxburnamount);

// A hex transaction of a node reply: "non-string tx", "non-hex tx" or
// "failed to parse tx {hex}" (left-over bytes included).
[[nodiscard]] Result<bitcoin::Transaction> tx_from_value(json::value v);
// A hex 80-byte header: "non-string header: {json}", "non-hex header" or
// "failed to parse header {hex}".
[[nodiscard]] Result<bitcoin::BlockHeader> header_from_value(json::value v);
// A hex block of a "getblock" reply: "non-string block", "non-hex block" or
// "failed to parse block {hex}".
[[nodiscard]] Result<bitcoin::SharedBlock> block_from_value(const json::value& v);

// ---------------------------------------------------------------------------
// Time-outs, read from the environment once per process.

struct Timeouts {
  // DAEMON_CONNECTION_TIMEOUT (default 10 s), read at the first connect.
  static uint64_t connect_secs();
  // DAEMON_READ_TIMEOUT / DAEMON_WRITE_TIMEOUT (default 600 s), read at the
  // first successful connect. A value that does not parse, or 0, ends the
  // process with a message naming the variable (status 1).
  static uint64_t read_secs();
  static uint64_t write_secs();
};

// Parses a time-out value: an optional '+' and decimal digits, 64 bits.
std::optional<uint64_t> parse_timeout_value(std::string_view text);

// Reply lines longer than this are refused rather than buffered without end.
constexpr size_t kMaxReplyLine = size_t{256} << 20;
// The status line, headers and blank lines of one reply, together (the
// node sends about a hundred bytes of them).
constexpr size_t kMaxReplyHead = size_t{1} << 20;

// One open TCP connection to the node. Not thread-safe: its Daemon guards
// it with a mutex.
class Connection {
 public:
  // Connects, retrying every 3 seconds (warning "failed to connect daemon at
  // {}: {} (backoff 3 seconds)") until it succeeds or a wait fails (the
  // Interrupt of a stop signal). Fails too when the socket cannot be
  // duplicated.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(
      const util::SocketAddr& addr, std::shared_ptr<const config::CookieGetter> cookie_getter,
      Waiter signal);
  // Takes over a socket already connected to `addr` (open's last step):
  // sets its time-outs and duplicates it for the reading side.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> adopt(
      util::Fd fd, const util::SocketAddr& addr,
      std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal);
  // A new connection to the same address; this one is not touched.
  [[nodiscard]] Result<std::unique_ptr<Connection>> reconnect() const;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the whole request with the current credentials. Returns the
  // credential source's error unchanged, or Connection "disconnected from
  // daemon while sending".
  [[nodiscard]] Status write_request(std::string_view body);
  // Reads and frames one reply; returns the body line. See the error texts
  // in daemon_http.cpp.
  [[nodiscard]] Result<std::string> read_reply();

  // True when the framing left unread reply bytes behind, so that the next
  // exchange would read them as its own reply: the connection must then be
  // replaced before it is used again.
  bool is_desynced() const { return desynced_; }

 private:
  Connection(util::Fd tx, util::Fd rx, util::SocketAddr addr,
             std::shared_ptr<const config::CookieGetter> cookie_getter, Waiter signal);
  // The next reply line, which must be UTF-8.
  [[nodiscard]] Result<std::optional<std::string>> read_line();

  // Requests are written on tx_ and replies read from its duplicate rx_fd_.
  const util::Fd tx_;
  const util::Fd rx_fd_;
  util::LineReader rx_;
  std::shared_ptr<const config::CookieGetter> cookie_getter_;
  util::SocketAddr addr_;
  Waiter signal_;
  bool desynced_ = false;
};

// The node client. Any thread may call any operation; the calls of one
// Daemon value are serialized on its connection.
class Daemon {
 public:
  struct Options {
    std::filesystem::path daemon_dir;
    std::filesystem::path blocks_dir;
    util::SocketAddr daemon_rpc_addr;
    uint64_t daemon_parallelism = 4;  // 0 runs one thread
    std::shared_ptr<const config::CookieGetter> cookie_getter;
    config::Network network = config::Network::Bitcoin;
  };

  // Connects, creates the request pool and the metric families, then runs
  // the node checks: version 160000 or newer, not pruned, and a wait in
  // 5-second steps until the node has synced. Any error is returned and
  // the partly built client dropped.
  [[nodiscard]] static Result<std::shared_ptr<Daemon>> create(Options opts, Waiter signal,
                                                              const Metrics& metrics);
  // The same without the node checks (tests and benchmarks).
  [[nodiscard]] static Result<std::shared_ptr<Daemon>> create_unchecked(Options opts,
                                                                        Waiter signal,
                                                                        const Metrics& metrics);

  // A copy with its own connection and a request-id counter at 0, sharing
  // the pool and the metric families. Holds this client's connection lock
  // while connecting.
  [[nodiscard]] Result<std::unique_ptr<Daemon>> reconnect() const;

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // The "result" member of the node's reply to `method` with `params`
  // (sent unchanged), retrying connection failures.
  [[nodiscard]] Result<json::value> retry_request(std::string_view method,
                                                  const json::value& params) const;

  // Typed calls.
  [[nodiscard]] Result<NetworkInfo> getnetworkinfo() const;
  [[nodiscard]] Result<BlockchainInfo> getblockchaininfo() const;
  [[nodiscard]] Result<bitcoin::BlockHash> getbestblockhash() const;
  [[nodiscard]] Result<json::value> getblock_raw(const bitcoin::BlockHash& hash,
                                                 uint32_t verbosity) const;
  [[nodiscard]] Result<SubmitPackageResult> submit_package(
      const std::vector<std::string>& txs, std::optional<double> maxfeerate,
      std::optional<double> maxburnamount) const;

  // Parallel calls on the request pool. Results keep the input order.
  // Every outcome, one per entry (no early stop).
  std::vector<Result<json::value>> requests_iter(std::string_view method,
                                                 const std::vector<json::value>& params_list) const;
  // All results, or the first error recorded in time; the items not yet
  // started when an error is recorded are not sent.
  [[nodiscard]] Result<std::vector<json::value>> requests(
      std::string_view method, const std::vector<json::value>& params_list) const;
  // "getrawtransaction" [txid, false] per id; ids the node does not know
  // (-5) are left out. Each transaction's id is checked against the request.
  [[nodiscard]] Result<std::vector<std::pair<bitcoin::Txid, bitcoin::Transaction>>>
  fetch_transactions(const std::vector<bitcoin::Txid>& txids) const;

  // The blocks of `hashes`, in order, each checked to be the block asked
  // for; "Block not found on disk" is retried up to 5 attempts, 1 s apart.
  [[nodiscard]] Result<std::vector<bitcoin::SharedBlock>> getblocks(
      const std::vector<bitcoin::BlockHash>& hashes) const;

  // The headers of the node's best chain up to `tip` that `headers` does
  // not hold, oldest first (full download when the list is empty, else a
  // walk back to the fork point).
  [[nodiscard]] Result<std::vector<bitcoin::BlockHeader>> download_new_headers(
      const chain::HeaderList& headers, const bitcoin::BlockHash& tip) const;

  // The paths matching `blocks_dir`/blk*.dat, sorted component-wise.
  [[nodiscard]] Result<std::vector<std::filesystem::path>> list_blk_files() const;

  const std::filesystem::path& daemon_dir() const { return daemon_dir_; }
  const std::filesystem::path& blocks_dir() const { return blocks_dir_; }
  config::Network network() const { return network_; }
  const Waiter& waiter() const { return signal_; }

 private:
  struct Shared;  // pool and metric families, shared by all copies

  Daemon(std::filesystem::path daemon_dir, std::filesystem::path blocks_dir,
         config::Network network, Waiter signal, std::unique_ptr<Connection> conn,
         std::shared_ptr<Shared> shared);

  [[nodiscard]] Result<json::value> request_attempt(std::string_view method,
                                                    const json::value& params) const;
  [[nodiscard]] Status check_node() const;
  // Fails unless the node's chain is the configured network's.
  [[nodiscard]] Status check_chain(std::string_view node_chain) const;
  // Runs one item per entry on the pool; `on_result` (called on a pool
  // thread, concurrently) returns the error to record for that item, if
  // any. With `stop_on_error`, items not started once an error is
  // recorded are skipped. Returns the error recorded first.
  using ItemHandler = std::function<std::optional<Error>(size_t, Result<json::value>)>;
  std::optional<Error> run_batch(std::string_view method,
                                 const std::vector<json::value>& params_list, bool stop_on_error,
                                 const ItemHandler& on_result) const;

  // Constant after construction.
  const std::filesystem::path daemon_dir_;
  const std::filesystem::path blocks_dir_;
  const config::Network network_;
  const Waiter signal_;
  const std::shared_ptr<Shared> shared_;

  mutable std::mutex conn_mu_;
  mutable std::unique_ptr<Connection> conn_;  // protected by conn_mu_

  mutable std::mutex id_mu_;
  mutable uint64_t message_id_ = 0;  // protected by id_mu_
};

}  // namespace quarvex::daemon

namespace quarvex {
using daemon::Daemon;
}  // namespace quarvex
