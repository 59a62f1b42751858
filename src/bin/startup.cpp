#include "bin/startup.h"

namespace quarvex::startup {

Result<std::unique_ptr<Server>> start(StartupArgs args) {
  auto server = std::make_unique<Server>(std::move(args));
  // The node, index, mempool and front-end steps are added here in order.
  return server;
}

Status Server::update() { return ok_status(); }

void Server::stop_rest() {}

void Server::stop_electrum() {}

void Server::abandon_rest() {}

}  // namespace quarvex::startup
