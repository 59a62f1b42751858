// The ZMQ listener against an in-process publisher: a "hashblock"
// notification wakes a wait that accepts notifications; malformed
// messages wake nothing.
#include <gtest/gtest.h>

#include <zmq.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_node.h"
#include "new_index/zmq.h"

namespace quarvex::new_index::zmq {
namespace {

using namespace std::chrono_literals;

void publish(void* pub, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    zmq_send(pub, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
}

std::string hash_frame(uint8_t first) {
  std::string h(32, '\0');
  h[0] = static_cast<char>(first);
  h[31] = 0x7f;
  return h;
}

TEST(Zmq, HashblockWakesTheWaitAndMalformedMessagesDoNot) {
  quarvex::testing::LogCapture logs;
  void* ctx = zmq_ctx_new();
  void* pub = zmq_socket(ctx, ZMQ_PUB);
  ASSERT_EQ(zmq_bind(pub, "tcp://127.0.0.1:*"), 0);
  char endpoint[256];
  size_t len = sizeof(endpoint);
  zmq_getsockopt(pub, ZMQ_LAST_ENDPOINT, endpoint, &len);

  auto w = signal::Waiter::manual();
  start(endpoint, w.block_sender);

  // Until the subscription has reached the publisher, messages are lost:
  // repeat a first notification until it arrives.
  const std::string seq("\x01\x00\x00\x00", 4);
  for (int i = 0; i < 200 && logs.count("New block from ZMQ") == 0; ++i) {
    publish(pub, {"hashblock", hash_frame(0xaa), seq});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(logs.count("New block from ZMQ"), 1u);
  ASSERT_TRUE(w.waiter.wait(100ms, true).ok());  // takes the pending one
  // Drain any repeats that were still in flight.
  std::this_thread::sleep_for(200ms);
  while (w.waiter.wait(50ms, true).ok() && logs.count("New block from ZMQ") < 1) {
  }
  const size_t before = logs.count("New block from ZMQ");

  publish(pub, {"hashblocks", hash_frame(1), seq});        // longer topic
  publish(pub, {"hashblock", hash_frame(2).substr(0, 31)});  // 31 bytes
  publish(pub, {"hashblock", hash_frame(3) + "x", seq});     // 33 bytes
  publish(pub, {"hashblock"});                               // no hash
  publish(pub, {"hashtx", hash_frame(4), seq});              // filtered by topic
  publish(pub, {"hashblock", hash_frame(5), seq});
  // The good one ends a wait that accepts notifications.
  ASSERT_TRUE(w.waiter.wait(30s, true).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count("New block from ZMQ"), before + 1) << logs.text();
  // Frame 2 arrived in display order; the text shows the same order.
  bitcoin::BlockHash expected;
  expected.data[31] = 5;
  expected.data[0] = 0x7f;
  EXPECT_EQ(logs.count("debug New block from ZMQ: " + expected.to_hex()), 1u) << logs.text();
  EXPECT_EQ(expected.to_hex().substr(0, 2), "05");
  zmq_close(pub);
}

}  // namespace
}  // namespace quarvex::new_index::zmq
