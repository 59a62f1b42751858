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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "config.h"
#include "daemon/records.h"
#include "daemon/reply_values.h"
#include "errors.h"
#include "metrics.h"
#include "signal.h"
#include "util/json.h"
#include "util/mod.h"

namespace quarvex::chain {
class HeaderList;
}

namespace quarvex::daemon {

namespace json = boost::json;

// The shared JSON writer and strict reader (util/json.h): request bodies
// and the texts that error messages show are written compact with sorted
// keys; replies are read strictly, a key given twice being an error.
using util::parse_json;
using util::to_compact_json;

class Connection;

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
