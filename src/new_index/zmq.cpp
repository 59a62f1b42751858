#include "new_index/zmq.h"

#include <zmq.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "util/mod.h"

namespace quarvex::new_index::zmq {

namespace {

std::string zmq_error() { return zmq_strerror(zmq_errno()); }

// One multipart message, or the libzmq error text.
bool recv_multipart(void* socket, std::vector<std::string>& frames, std::string& error) {
  frames.clear();
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
      error = zmq_error();
      zmq_msg_close(&msg);
      frames.clear();
      return false;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    // ZMQ_RCVMORE is an int in libzmq 4; zmq_msg_more reads it off the frame.
    const bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) return true;
  }
}

}  // namespace

void start(const std::string& endpoint, signal::BlockSender block_sender) {
  spdlog::debug("Starting ZMQ thread");
  void* ctx = zmq_ctx_new();
  if (ctx == nullptr) fatal("failed creating subscriber: " + zmq_error());
  void* socket = zmq_socket(ctx, ZMQ_SUB);
  if (socket == nullptr) fatal("failed creating subscriber: " + zmq_error());
  if (endpoint.find('[') != std::string::npos) {
    // Without it libzmq never connects to an IPv6 address, and says nothing.
    int one = 1;
    zmq_setsockopt(socket, ZMQ_IPV6, &one, sizeof(one));
  }
  if (zmq_connect(socket, endpoint.c_str()) != 0) {
    fatal("failed connecting subscriber: " + zmq_error());
  }
  static constexpr char kTopic[] = "hashblock";
  if (zmq_setsockopt(socket, ZMQ_SUBSCRIBE, kTopic, sizeof(kTopic) - 1) != 0) {
    fatal("failed subscribing to hashblock: " + zmq_error());
  }
  // Detached: the listener lives as long as the process; the context and
  // socket are never closed.
  util::spawn_named_thread("zmq", [socket, sender = std::move(block_sender)] {
    std::vector<std::string> frames;
    std::string error;
    for (;;) {
      if (!recv_multipart(socket, frames, error)) {
        spdlog::warn("recv_multipart error: {}", debug_quote(error));
        continue;
      }
      if (frames.size() < 2 || frames[0] != kTopic || frames[1].size() != 32) continue;
      bitcoin::BlockHash hash;
      for (size_t i = 0; i < 32; ++i) hash.data[i] = static_cast<uint8_t>(frames[1][31 - i]);
      spdlog::debug("New block from ZMQ: {}", hash.to_hex());
      (void)sender.send(hash);  // no receiver left: nobody to wake
    }
  }).detach();
}

}  // namespace quarvex::new_index::zmq
