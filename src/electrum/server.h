// The Electrum server's threads: "rpc" runs the accept loop and owns the
// peer threads, "acceptor" listens, "notification" fans the main loop's
// updates out to every connection's queue, and each client gets a "peer"
// thread (and, through it, a "reader").
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <thread>

#include "config.h"
#include "metrics.h"
#include "util/channel.h"
#include "util/mod.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::electrum {

// How long the stop waits for connections to answer what they had queued
// and close; after it, the sockets of connections still open are shut
// down, which ends a peer blocked writing to a client that reads nothing.
inline constexpr auto kStopGrace = std::chrono::seconds(2);

// The connections there is room for when `room` more threads may be
// started and `reserved` of them are kept for the rest of the process:
// each connection runs two, its peer and its reader.
size_t connection_bound(size_t room, size_t reserved);

// What the main loop tells the server.
enum class Notification {
  Update,    // after each main-loop iteration: refresh every subscription
  Shutdown,  // sent once, by the destructor
};

// The handle the main thread keeps. Start-up creates it; destroying it
// stops the server in order.
class RPC {
 public:
  // Registers electrum_rpc, electrum_clients and electrum_subscriptions and
  // starts the "rpc" thread, which starts the acceptor. Returns at once:
  // the listening socket is bound shortly after, on the acceptor thread. A
  // failure to bind or listen prints its message and ends the process
  // with status 1 from there.
  // Every connection shares `query`, through which the methods read the
  // system. At most `max_connections` are open at once (see
  // connection_bound); one accepted over that is closed at once, with a
  // warning.
  static std::unique_ptr<RPC> start(std::shared_ptr<const Config> config,
                                    std::shared_ptr<const new_index::Query> query, const Metrics& metrics,
                                    std::shared_ptr<util::Salt> salt,
                                    size_t max_connections = std::numeric_limits<size_t>::max());

  // The orderly stop: no connection is accepted any more, every open one
  // answers what it had queued and closes (or is cut off after kStopGrace),
  // and the "rpc" thread is joined. Main thread.
  ~RPC();
  RPC(const RPC&) = delete;
  RPC& operator=(const RPC&) = delete;

  // Asks every connection to refresh its subscriptions. Never blocks.
  void send_periodic() const;

 private:
  RPC(util::Sender<Notification> notification, std::thread server)
      : notification_(std::move(notification)), server_(std::move(server)) {}

  util::Sender<Notification> notification_;
  std::thread server_;  // the "rpc" thread, joined by the destructor
};

}  // namespace quarvex::electrum
