#include "bin/startup.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>

#include <spdlog/spdlog.h>

#include "chain.h"
#include "daemon/daemon.h"
#include "electrum/server.h"
#include "new_index/mempool.h"
#include "new_index/precache.h"
#include "new_index/query.h"
#include "new_index/schema_indexer.h"
#include "new_index/schema_query.h"
#include "new_index/utxo_cache.h"
#include "new_index/zmq.h"
#include "rest/routes.h"
#include "util/parallel.h"
#include "util/threads.h"

namespace quarvex::startup {

namespace {

// Start-up steps 1 to 3: the ZMQ listener (only with --zmq-addr), the
// credential source and the node client, which returns only once the node
// answers, is recent enough, is not pruned and has synced. Its back-off and
// sync waits are the only start-up waits that take signals.
[[nodiscard]] Result<std::shared_ptr<Daemon>> start_node_access(const StartupArgs& args) {
  const Config& config = *args.config;
  if (config.zmq_addr) {
    new_index::zmq::start("tcp://" + config.zmq_addr->to_string(), args.block_sender);
  }
  Daemon::Options opts;
  opts.daemon_dir = config.daemon_dir;
  opts.blocks_dir = config.blocks_dir;
  opts.daemon_rpc_addr = config.daemon_rpc_addr;
  opts.daemon_parallelism = config.daemon_parallelism;
  opts.cookie_getter = config.cookie_getter();
  opts.network = config.network_type;
  return Daemon::create(std::move(opts), args.waiter, args.metrics);
}

bool is_interrupt(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->is(ErrorKind::Tag::Interrupt)) return true;
  }
  return false;
}

// The error and its causes on one line, for a warning.
std::string one_line(const Error& e) {
  std::string out = e.display();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) out += ": " + c->display();
  return out;
}

// Threads kept from the Electrum connections for the libraries' own, in
// case one starts a thread later.
constexpr size_t kSpareThreads = 8;

// How many Electrum connections the process's thread limits leave room
// for, measured once the REST server has started. Kept from them: an
// index update's threads, and the REST server's workers (one per online
// processor) and the data-parallel pool's, counted again in case not all
// of them had come up when the room was measured.
size_t electrum_connection_bound() {
  const std::optional<util::ThreadRoom> room = util::thread_room();
  if (!room) {
    spdlog::warn("Electrum connections are not bounded: no thread limit could be read");
    return std::numeric_limits<size_t>::max();
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t reserved = new_index::schema::Indexer::kUpdateThreads + static_cast<size_t>(online > 0 ? online : 1) +
                          static_cast<size_t>(util::parallel::width()) + kSpareThreads;
  const size_t bound = electrum::connection_bound(room->threads, reserved);
  spdlog::info("Electrum connections are bounded at {} by the thread limits ({} more threads may start under {}; {} "
               "are kept for index updates, the REST server and the pools)",
               bound, room->threads, room->limit, reserved);
  return bound;
}

}  // namespace

Result<std::unique_ptr<Server>> start(StartupArgs args) {
  auto server = std::make_unique<Server>(std::move(args));
  auto daemon = start_node_access(server->args_);
  if (!daemon) return daemon.take_error();
  server->daemon_ = std::move(daemon).value();
  // The data-parallel pool's threads start now, while the process has room
  // for them: one that could not be started later would end the process.
  util::parallel::start_workers();
  if (Status st = server->start_index(); !st) return st.take_error();
  if (Status st = server->start_queries(); !st) return st.take_error();
  if (Status st = server->start_mempool(); !st) return st.take_error();
  // Step 11: the one query layer the servers share.
  server->query_ = new_index::Query::create(server->chain_, server->mempool_, server->daemon_,
                                            server->args_.config);
  // The later steps are added here in order.
  // REST server: it returns at once and binds its listener on its own thread.
  server->rest_.emplace(rest::start_server(
      server->args_.config,
      [query = server->query_, config = server->args_.config](const rest::Request& r) {
        return rest::handle_request(r, *query, *config);
      }));
  const StartupArgs& built = server->args_;
  server->electrum_ =
      electrum::RPC::start(built.config, server->query_, built.metrics, built.salt, electrum_connection_bound());
  return server;
}

Server::Server(StartupArgs args) : args_(std::move(args)) {}

Server::~Server() = default;

// The node's raw block files are read only until an index update has
// stored its tip: an import stopped before that starts again from the
// block files, and every later update goes over RPC.
Status Server::start_index() {
  const Config& config = *args_.config;
  store_ = new_index::schema::Store::open(config.db_path / "newindex", config, args_.metrics);
  const auto from = config.jsonrpc_import || store_->stored_tip().has_value()
                        ? new_index::fetch::FetchFrom::Bitcoind
                        : new_index::fetch::FetchFrom::BlkFiles;
  indexer_ = new_index::schema::Indexer::open(store_, from, config, args_.metrics);
  const auto started = std::chrono::steady_clock::now();
  auto tip = indexer_->update(*daemon_);
  if (!tip) return tip.take_error();
  tip_ = *tip;
  // The first update can be the whole import: say when it is over.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t height = store_->header_list().read(
      [](const chain::HeaderList& list) -> uint64_t { return list.len() - 1; });
  spdlog::info("index synced to height {} in {:.1f}s; now following the node's tip", height, secs);
  return ok_status();
}

Status Server::start_queries() {
  const Config& config = *args_.config;
  chain_ = std::make_shared<new_index::schema::ChainQuery>(store_, daemon_, config, args_.metrics);
  // Before anything reads the unspent-output cache rows.
  new_index::UtxoCache::upgrade_rows(*store_);
  if (config.precache_scripts) {
    auto scripthashes = new_index::precache::read_scripthash_file(*config.precache_scripts);
    if (!scripthashes) {
      return Error(ErrorKind::msg("cannot load scripts to precache"), scripthashes.take_error());
    }
    new_index::precache::precache(*chain_, *scripthashes);
  }
  return ok_status();
}

Status Server::start_mempool() {
  mempool_ = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain_,
                                                                args_.metrics, args_.config);
  for (;;) {
    auto synced = new_index::mempool::Mempool::update(*mempool_, *daemon_, tip_);
    if (!synced) return synced.take_error();
    if (*synced) return ok_status();
    // The node's tip moved during the pass: follow it and try again at once.
    auto tip = indexer_->update(*daemon_);
    if (!tip) return tip.take_error();
    tip_ = *tip;
  }
}

Status Server::update_index() {
  auto best = daemon_->getbestblockhash();
  if (!best) return best.take_error();
  if (*best == tip_) return ok_status();
  auto tip = indexer_->update(*daemon_);
  if (!tip) {
    // A thread the update could not start (every one the limits allow is
    // taken) fails this update only: the index stays where it was, the
    // servers go on, and the next iteration tries again.
    if (!tip.error().is_transient()) return tip.take_error();
    spdlog::warn("index update failed: {}; trying again at the next iteration", one_line(tip.error()));
    return ok_status();
  }
  tip_ = *tip;
  return ok_status();
}

Status Server::update() {
  if (Status st = update_index(); !st) return st;
  auto synced = new_index::mempool::Mempool::update(*mempool_, *daemon_, tip_);
  if (!synced) {
    // A stop signal taken by a node back-off wait still ends the loop.
    if (is_interrupt(synced.error())) return synced.take_error();
    // Anything else the node did wrong (a malformed reply, an error it
    // should not have given) fails this pass only: a long-running server
    // does not stop over one bad reply, and the next iteration starts the
    // synchronisation afresh. The removals already applied stay; the index
    // is not touched.
    spdlog::warn("mempool update failed: {}", one_line(synced.error()));
  }
  if (!synced || !*synced) spdlog::warn("skipped failed mempool update, trying again in 5 seconds");
  if (electrum_) electrum_->send_periodic();
  return ok_status();
}

void Server::stop_rest() {
  if (rest_) std::move(*rest_).stop();
  rest_.reset();
}

void Server::stop_electrum() { electrum_.reset(); }

// Dropping the handle signals the shutdown and leaves the REST thread
// running, detached: the process ends right after.
void Server::abandon_rest() { rest_.reset(); }

}  // namespace quarvex::startup
