// Building the server after the configuration, the waiter and the metrics
// exist, and the updates of one main-loop iteration.
//
// Each start-up step adds the long-lived objects it builds to Server, in the
// order they are built: ZMQ listener, credentials, node client, store, block
// source, indexer (whose first update gives the tip), chain queries,
// pre-cache, mempool, query layer, REST server, Electrum server.
//
// Errors. Any error of a start-up step fails start-up: the process takes
// the failure path and exits with status 1. That includes the first
// mempool synchronisation: a server whose mirror never once matched the
// node does not start serving. In the main loop a failed index update or
// tip check still ends the loop (status 1), but a failed mempool pass does
// not: for any reason but a stop signal (a malformed node reply, an error
// the node should not have given, an add that found an output missing) it
// is logged as "mempool update failed: ..." with "skipped failed mempool
// update, trying again in 5 seconds", the removals it applied stay, and
// the next iteration starts the pass afresh. A long-running server does
// not stop, and stop indexing blocks, over one bad reply; the mirror
// catches up once the node answers well again. A stop signal taken by a
// node back-off wait during the pass still ends the loop.
#pragma once

#include <memory>
#include <optional>

#include "bitcoin/hash.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "rest/server.h"
#include "signal.h"
#include "util/mod.h"
#include "util/rwlocked.h"

namespace quarvex::daemon {
class Daemon;
}
namespace quarvex::electrum {
class RPC;
}
namespace quarvex::new_index::schema {
class Store;
class Indexer;
class ChainQuery;
}  // namespace quarvex::new_index::schema
namespace quarvex::new_index::mempool {
class Mempool;
}
namespace quarvex::new_index {
class Query;
}

namespace quarvex::startup {

// What start-up is given; main keeps these alive until the process ends.
struct StartupArgs {
  std::shared_ptr<const Config> config;
  Waiter waiter;
  // Handed to the ZMQ listener when one is configured; otherwise kept here
  // so the block channel never loses its sender.
  signal::BlockSender block_sender;
  Metrics metrics;
  std::shared_ptr<util::Salt> salt;
};

// The objects start-up built, held by the main thread until the end.
class Server {
 public:
  explicit Server(StartupArgs args);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One iteration's updates, after its wait returned success: follow the
  // node's tip, update the mempool, notify the Electrum server. An error
  // takes the failure path.
  [[nodiscard]] Status update();

  // Orderly stop, first half: signal the REST server and join its thread.
  void stop_rest();
  // Tears the Electrum server down (shutdown notification, then join).
  void stop_electrum();
  // Failure path: release the REST handle without a stop or join.
  void abandon_rest();

 private:
  friend Result<std::unique_ptr<Server>> start(StartupArgs args);
  // Steps 4 to 6: index store, block source, indexer and its first update.
  [[nodiscard]] Status start_index();
  // An iteration's tip check: the indexer runs when the node's best block
  // differs from the tip.
  [[nodiscard]] Status update_index();
  // Steps 7 and 8: the chain queries, and the pre-cache of the configured
  // scripts' statistics (a file that cannot be loaded fails start-up).
  [[nodiscard]] Status start_queries();
  // Steps 9 and 10: the mempool mirror and its first synchronisation,
  // repeated (the index brought up to the node's new tip in between) until
  // one completes against an unchanged tip.
  [[nodiscard]] Status start_mempool();

  StartupArgs args_;
  // The start-up steps add their objects below, in build order.
  std::shared_ptr<daemon::Daemon> daemon_;
  std::shared_ptr<new_index::schema::Store> store_;
  std::shared_ptr<new_index::schema::Indexer> indexer_;
  bitcoin::BlockHash tip_;  // the index's best block, set by every index update
  std::shared_ptr<const new_index::schema::ChainQuery> chain_;
  std::shared_ptr<util::RwLocked<new_index::mempool::Mempool, util::WriterFirstMutex>> mempool_;
  std::shared_ptr<const new_index::Query> query_;  // shared with the servers
  std::optional<rest::Handle> rest_;  // from its start until the stop
  std::unique_ptr<electrum::RPC> electrum_;
};

// Runs the start-up steps; the first error ends it (failure path).
[[nodiscard]] Result<std::unique_ptr<Server>> start(StartupArgs args);

}  // namespace quarvex::startup
