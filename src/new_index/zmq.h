// The node's ZeroMQ "hashblock" notifications: a subscriber thread that
// forwards each announced block hash to the waiter's block channel, so the
// main loop's wait ends as soon as the node has a new block.
#pragma once

#include <string>

#include "signal.h"

namespace quarvex::new_index::zmq {

// Subscribes to "hashblock" at `endpoint` ("tcp://" + address) and starts
// the detached thread "zmq", which runs until the process ends. The hash
// is only a wake-up: it is forwarded in internal byte order and never
// trusted further. Set-up failures are fatal faults.
void start(const std::string& endpoint, signal::BlockSender block_sender);

}  // namespace quarvex::new_index::zmq
