// The server threads over loopback TCP: accept, serve, fan-out, the stop
// and the failure to listen.
#include "electrum/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.h"
#include "system.h"
#include "electrum/connection.h"
#include "metrics.h"
#include "new_index/query.h"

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
  void start(std::string banner = "Welcome", size_t max_connections = std::numeric_limits<size_t>::max(),
             std::shared_ptr<const new_index::Query> query = nullptr) {
    LogCapture::install();
    rpc = RPC::start(test_config(port, std::move(banner)), std::move(query), metrics, std::make_shared<util::Salt>(),
                     max_connections);
  }

  // Two clients, each answered once.
  std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>> two_clients() {
    auto a = connect_to(port);
    auto b = connect_to(port);
    EXPECT_TRUE(a && b && a->send(kPing) && b->send(kPing));
    EXPECT_EQ(a->read_line(), kPingReply);
    EXPECT_EQ(b->read_line(), kPingReply);
    return {std::move(a), std::move(b)};
  }

  LogCapture log;
  const uint16_t port = testing::free_port();
  Metrics metrics{util::SocketAddr{}};
  std::unique_ptr<RPC> rpc;
};

TEST_F(ServerTest, ServesClientsAndStopsInOrder) {
  start();
  auto [a, b] = two_clients();
  ASSERT_TRUE(a && b);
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

// Two threads a connection, besides those kept for the rest of the process.
TEST(ServerBound, TwoThreadsAConnection) {
  EXPECT_EQ(connection_bound(100, 46), 27u);
  EXPECT_EQ(connection_bound(47, 46), 0u);
  EXPECT_EQ(connection_bound(10, 46), 0u);
}

// A connection over the bound is closed at once, with a warning; those
// taken are served, and one that ends makes room for the next.
TEST_F(ServerTest, ConnectionsOverTheBoundAreClosedAtOnce) {
  start("Welcome", 2);
  auto [a, b] = two_clients();
  ASSERT_TRUE(a && b);
  auto over = connect_to(port);
  EXPECT_EQ(over->read_to_end(), "");
  EXPECT_TRUE(log.contains("WARN [" + local_addr(*over) +
                           "] closing the connection: 2 Electrum connections are open, as many as the thread "
                           "limits leave room for"));
  const std::string gone = local_addr(*a);
  a.reset();
  ASSERT_TRUE(wait_until([&] { return log.contains("[" + gone + "] disconnected peer"); }));
  ASSERT_TRUE(wait_until([&] { return log.contains("TRACE thread peer stopped"); }));
  auto next = connect_to(port);
  ASSERT_TRUE(next->send(kPing));
  EXPECT_EQ(next->read_line(), kPingReply);
  ASSERT_TRUE(b->send(kPing));
  EXPECT_EQ(b->read_line(), kPingReply);
  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
}

// An update that finds a connection's queue full is missed by it (its
// refresh never runs); the next one that finds room reports what changed
// meanwhile.
TEST_F(ServerTest, AFullQueueMissesAnUpdateAndTheNextOneCatchesUp) {
  ChangingSystem sys;
  // One banner reply fills the socket buffers: the client's peer then waits
  // in its write while the updates pile up in the queue.
  start(std::string(32 << 20, 'b'), std::numeric_limits<size_t>::max(), sys.query);
  auto c = connect_to(port);
  ASSERT_TRUE(c);
  const bitcoin::Bytes script = mempool_test::test_script(205);
  const std::string sh = boost::json::value_to<std::string>(scripthash_param_of(script));
  ASSERT_TRUE(c->send(R"({"id":1,"method":"blockchain.scripthash.subscribe","params":[")" + sh + "\"]}\n"));
  EXPECT_EQ(c->read_line(), R"({"id":1,"jsonrpc":"2.0","result":null})");
  ASSERT_TRUE(c->send(R"({"id":2,"method":"server.banner"})" "\n"));
  char head[4096];
  ASSERT_GT(::recv(c->fd(), head, sizeof head, 0), 0);
  for (size_t i = 0; i <= kQueueCapacity; ++i) rpc->send_periodic();
  ASSERT_TRUE(wait_until([&] { return log.contains("[" + local_addr(*c) + "] misses an update: its queue is full"); }));

  // The queued updates run once the banner is read: nothing changed, so
  // they write nothing; the one missed never ran.
  std::string rest;
  while (rest.find('\n') == std::string::npos) {
    char buf[65536];
    ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    rest.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(rest.substr(rest.find('\n') + 1), "");
  ASSERT_TRUE(c->send(kPing));
  EXPECT_EQ(c->read_line(), kPingReply);
  EXPECT_THAT(metrics.gather(), ::testing::HasSubstr(
                                    fmt::format(R"(electrum_rpc_count{{method="periodic_update"}} {})", kQueueCapacity)));

  const bitcoin::Transaction tx = sys.pay(script, 5);
  sys.add(tx);
  rpc->send_periodic();
  const std::string status = c->read_line();
  EXPECT_THAT(status, ::testing::StartsWith(R"({"jsonrpc":"2.0","method":"blockchain.scripthash.subscribe","params":[")" +
                                            sh + R"(",")"));
  ASSERT_TRUE(stop_within_a_minute(std::move(rpc)));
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
