#include "bin/startup.h"

#include "daemon.h"
#include "new_index/zmq.h"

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

}  // namespace

Result<std::unique_ptr<Server>> start(StartupArgs args) {
  auto server = std::make_unique<Server>(std::move(args));
  auto daemon = start_node_access(server->args_);
  if (!daemon) return daemon.take_error();
  // The node client must be kept by Server for the index steps and the
  // main-loop updates (a member in startup.h); the later steps are added
  // here in order.
  return server;
}

Status Server::update() { return ok_status(); }

void Server::stop_rest() {}

void Server::stop_electrum() {}

void Server::abandon_rest() {}

}  // namespace quarvex::startup
