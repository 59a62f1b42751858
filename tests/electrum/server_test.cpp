// The server threads over loopback TCP: accept, serve, fan-out, the stop
// and the failure to listen.
#include "electrum/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.h"
#include "electrum/connection.h"
#include "metrics.h"

namespace quarvex::electrum {
namespace {

using testing::LogCapture;
using testing::loopback;
using testing::RawClient;

const char* kPing = "{\"id\":1,\"method\":\"server.ping\"}\n";
const char* kPingReply = R"({"id":1,"jsonrpc":"2.0","result":null})";

std::shared_ptr<Config> test_config(uint16_t port, std::string banner = "Welcome") {
  auto config = std::make_shared<Config>();
  config->electrum_rpc_addr = loopback(port);
  config->electrum_banner = std::move(banner);
  return config;
}

std::unique_ptr<RawClient> connect_to(uint16_t port) {
  int fd = testing::connect_loopback(port);
  return fd < 0 ? nullptr : std::make_unique<RawClient>(fd);
}

std::string local_addr(const RawClient& c) { return testing::local_addr_of(c.fd()).to_string(); }

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Destroys the handle on another thread; false if the stop did not end
// within a generous wait (the test then fails instead of hanging).
bool stop_within_a_minute(std::unique_ptr<RPC> rpc) {
  auto stopped = std::async(std::launch::async, [rpc = std::move(rpc)]() mutable { rpc.reset(); });
  return stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// A server on a port of its own, with the log kept.
class ServerTest : public ::testing::Test {
 protected:
  void start(std::string banner = "Welcome") {
    LogCapture::install();
    rpc = RPC::start(test_config(port, std::move(banner)), nullptr, metrics, std::make_shared<util::Salt>());
  }

  LogCapture log;
  const uint16_t port = testing::free_port();
  Metrics metrics{util::SocketAddr{}};
  std::unique_ptr<RPC> rpc;
};

TEST_F(ServerTest, ServesClientsAndStopsInOrder) {
  start();
  auto a = connect_to(port);
  ASSERT_TRUE(a);
  auto b = connect_to(port);
  ASSERT_TRUE(a->send(kPing) && b->send(kPing));
  EXPECT_EQ(a->read_line(), kPingReply);
  EXPECT_EQ(b->read_line(), kPingReply);
  EXPECT_THAT(metrics.gather(), ::testing::HasSubstr("electrum_clients 2"));
  // A request queued before the stop is still answered.
  ASSERT_TRUE(b->send(kPing));
  EXPECT_EQ(b->read_line(), kPingReply);

  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
  EXPECT_EQ(a->read_to_end(), "");
  EXPECT_EQ(b->read_to_end(), "");
  EXPECT_THAT(metrics.gather(), ::testing::HasSubstr("electrum_clients 0"));
  const std::vector<std::string> expected = {"INFO Electrum RPC server running on " + loopback(port).to_string(),
                                             "TRACE stop accepting new RPCs", "TRACE closing 2 RPC connections",
                                             "TRACE RPC connections are closed", "TRACE RPC server is stopped"};
  for (const std::string& line : expected) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains("[" + local_addr(*a) + "] connected peer"));
  EXPECT_TRUE(log.contains("[" + local_addr(*a) + "] disconnected peer"));
}

// A finished peer is joined at the next accept, under the address of the
// connection just accepted.
TEST_F(ServerTest, FinishedPeersAreJoinedAtTheNextAccept) {
  start();
  auto first = connect_to(port);
  ASSERT_TRUE(first);
  first.reset();
  // The thread's last line, after it has told the server it finished.
  ASSERT_TRUE(wait_until([&] { return log.contains("TRACE thread peer stopped"); }));
  auto second = connect_to(port);
  ASSERT_TRUE(second->send(kPing));
  EXPECT_EQ(second->read_line(), kPingReply);
  EXPECT_TRUE(log.contains("[" + local_addr(*second) + "] joining "));
  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
}

// An update prunes the queues of connections that have ended: the stop
// then counts only the open ones.
TEST_F(ServerTest, UpdatesDropTheQueuesOfClosedConnections) {
  start();
  auto open = connect_to(port);
  ASSERT_TRUE(open);
  std::vector<std::string> gone;
  for (int i = 0; i < 2; ++i) {
    auto c = connect_to(port);
    ASSERT_TRUE(c->send(kPing));
    EXPECT_EQ(c->read_line(), kPingReply);
    gone.push_back(local_addr(*c));
  }
  for (const auto& addr : gone) {
    ASSERT_TRUE(wait_until([&] { return log.contains("[" + addr + "] disconnected peer"); }));
  }
  rpc->send_periodic();  // handled before the stop: one channel, in order
  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
  EXPECT_TRUE(log.contains("TRACE closing 1 RPC connections"));
}

// A client that sends without reading blocks only its own connection: the
// others are answered, updates are offered without waiting, and the stop
// cuts it off after the grace period.
TEST_F(ServerTest, ClientsThatDoNotReadHoldUpNeitherOthersNorTheStop) {
  // One reply is larger than all the socket buffers between us: the
  // flooder's peer blocks in its first write.
  start(std::string(32 << 20, 'b'));
  auto flooder = connect_to(port);
  ASSERT_TRUE(flooder);
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += R"({"id":1,"method":"server.banner"})" "\n";
  std::thread sender([&] { (void)flooder->send(requests); });
  // The first reply is being written.
  char head[4096];
  ASSERT_GT(::recv(flooder->fd(), head, sizeof head, 0), 0);
  auto silent = connect_to(port);  // neither reads nor sends
  auto other = connect_to(port);
  ASSERT_TRUE(other && silent);
  ASSERT_TRUE(other->send(kPing));
  EXPECT_EQ(other->read_line(), kPingReply);
  for (int i = 0; i < 50; ++i) rpc->send_periodic();
  ASSERT_TRUE(other->send(kPing));
  EXPECT_EQ(other->read_line(), kPingReply);

  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
  ::shutdown(flooder->fd(), SHUT_RDWR);  // ends our own blocked send, if any
  sender.join();
  EXPECT_EQ(other->read_to_end(), "");
  EXPECT_EQ(silent->read_to_end(), "");
  EXPECT_THAT(metrics.gather(), ::testing::HasSubstr("electrum_clients 0"));
  EXPECT_TRUE(log.contains("[" + local_addr(*flooder) + "] still open at the end of the stop's grace period"));
}

// Another listener on the address (without port reuse) makes the bind
// fail: the process ends with status 1.
TEST(ServerDeathTest, AnAddressThatCannotBeBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  util::SocketAddr any = loopback(0);
  ASSERT_EQ(::bind(holder, any.sockaddr_ptr(), any.sockaddr_len()), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const uint16_t port = testing::local_addr_of(holder).port();
  EXPECT_EXIT(
      {
        Metrics metrics(util::SocketAddr{});
        auto rpc = RPC::start(test_config(port), nullptr, metrics, std::make_shared<util::Salt>());
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "cannot bind: Address already in use");
  ::close(holder);
}

}  // namespace
}  // namespace quarvex::electrum
