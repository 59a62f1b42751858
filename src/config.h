// The server's configuration, built once from the command line at start-up
// and shared read-only (std::shared_ptr<const Config>) by every thread
// without a lock. Also the node credential sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bitcoin/network.h"
#include "errors.h"
#include "util/mod.h"

namespace quarvex::config {

// The chain served (Bitcoin, Testnet, Testnet4, Regtest, Signet).
using Network = bitcoin::Network;

// "Bitcoin", "Testnet", "Testnet4", "Regtest", "Signet".
std::string_view network_debug_name(Network n);
// The command-line name: "mainnet", "testnet", "testnet4", "regtest", "signet".
std::string_view network_cli_name(Network n);
// The inverse of network_cli_name (exact, case-sensitive match).
std::optional<Network> network_from_cli_name(std::string_view name);
// The node's name of the chain, the "chain" of getblockchaininfo: "main",
// "test", "testnet4", "regtest", "signet".
std::string_view network_node_chain(Network n);
// The inverse of network_node_chain.
std::optional<Network> network_from_node_chain(std::string_view chain);

// The per-network defaults.
struct NetworkParams {
  uint16_t daemon_rpc_port;
  uint16_t electrum_port;
  uint16_t http_port;
  uint16_t monitoring_port;
  std::string_view daemon_subdir;  // appended to the node's data dir; "" for mainnet
};
const NetworkParams& network_params(Network n);

enum class LogLevel : uint8_t { Error, Warn, Info, Debug, Trace };

// Settings of the process-wide logger on standard error.
struct LogSettings {
  LogLevel level = LogLevel::Error;  // -v raises it one step per occurrence
  bool timestamp = false;            // "%Y-%m-%dT%H:%M:%S.mmm+HH:MM - " prefix
  // The prefix is coloured only when standard error is a terminal at start.
};

// Switches of the Electrum JSON event log.
struct RpcLogging {
  bool enabled = false;
  bool hide_params = false;
  bool anonymize_ip = false;
};

// The node credentials: "USER:PASSWORD" as raw bytes. Called before every
// node request, concurrently from several threads.
class CookieGetter {
 public:
  virtual ~CookieGetter() = default;
  // The credential bytes (kept in a std::string), or an Error.
  [[nodiscard]] virtual Result<std::string> get() const = 0;
};

// The --cookie text. get() returns a copy and never fails.
class StaticCookie final : public CookieGetter {
 public:
  explicit StaticCookie(std::string value) : value_(std::move(value)) {}
  Result<std::string> get() const override { return value_; }

 private:
  const std::string value_;
};

// The node's ".cookie" file in its data directory, read anew (whole, not
// trimmed) on every call so that a restarted node's new cookie is used at
// once. A file that cannot be read gives Connection "failed to read cookie
// from \"<path>\"" with the I/O error as its cause, which the node client
// retries like an unreachable node.
class CookieFile final : public CookieGetter {
 public:
  explicit CookieFile(std::filesystem::path daemon_dir) : daemon_dir_(std::move(daemon_dir)) {}
  Result<std::string> get() const override;

 private:
  const std::filesystem::path daemon_dir_;
};

struct Config {
  // Fields in the order of the printed configuration.
  LogSettings log;
  Network network_type = Network::Bitcoin;
  std::filesystem::path db_path;     // --db-dir (default "./db") / network name as typed
  std::filesystem::path daemon_dir;  // the node's data dir of this network
  std::filesystem::path blocks_dir;  // the node's blk*.dat directory
  util::SocketAddr daemon_rpc_addr;
  // Size of the node client's request pool, as given; 0 is accepted, and
  // the pool must then still run one thread.
  uint64_t daemon_parallelism = 4;
  // "USER:PASSWORD" from --cookie. A secret: never log or print it.
  std::optional<std::string> cookie;
  util::SocketAddr electrum_rpc_addr;
  util::SocketAddr http_addr;
  std::optional<std::filesystem::path> http_socket_file;
  util::SocketAddr monitoring_addr;
  bool jsonrpc_import = false;
  bool light_mode = false;
  bool address_search = false;
  bool index_unspendables = false;
  std::optional<std::string> cors;
  std::optional<std::string> precache_scripts;
  uint64_t utxos_limit = 500;
  uint64_t electrum_txs_limit = 500;
  std::string electrum_banner;
  RpcLogging rpc_logging;
  std::optional<util::SocketAddr> zmq_addr;
  bool initial_sync_compaction = false;
  // The three below were checked to fit in bytes: mb << 20 never overflows.
  uint64_t db_block_cache_mb = 8;
  uint64_t db_parallelism = 2;  // as given; 0 must still mean one thread
  uint64_t db_write_buffer_size_mb = 256;

  // Parses the process's command line, installs the logger on standard
  // error and prints the configuration there. Never returns on a usage or
  // configuration error (message on standard error, status 1), nor after
  // --help / --version (standard output, status 0).
  static std::shared_ptr<const Config> from_args(int argc, char** argv);

  // StaticCookie when --cookie was given, else CookieFile over daemon_dir.
  std::shared_ptr<const CookieGetter> cookie_getter() const;

  // The printed form: "Config { log: ..., network_type: Bitcoin, ... }",
  // with the cookie shown only as given or not.
  std::string to_debug_string() const;
};

// What the parser decided when it did not produce a Config: print `text` to
// the chosen stream and end with `status`.
struct Exit {
  int status = 1;
  bool to_stdout = false;
  std::string text;  // without a final newline
};

// The environment the parser reads (HOME); nullopt when a variable is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The parser behind Config::from_args, without side effects: `args` are the
// arguments after the program name. Installs no logger and prints nothing.
std::variant<Config, Exit> parse_args(const std::vector<std::string>& args, const EnvLookup& env);

// Resolves an address: a literal (see SocketAddr::parse_literal), else
// "host:port" split at the last ':' and resolved by the system resolver,
// taking the last address it lists. The error text is
// "unable to resolve {role} address".
[[nodiscard]] Result<util::SocketAddr> str_to_socketaddr(std::string_view text,
                                                         std::string_view role);

// The help listing printed by --help.
std::string help_text();

}  // namespace quarvex::config

namespace quarvex {
using config::Config;
using config::Network;
}  // namespace quarvex
