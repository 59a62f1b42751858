// The node client's exchange with a fake node: request bytes, reply framing
// and checks, retries, stop signals, the request pool and the node checks.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "daemon/connection.h"
#include "daemon/daemon.h"
#include "fake_node.h"

namespace quarvex::daemon {
namespace {

using quarvex::testing::error_reply;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;
using quarvex::testing::http_reply;
using quarvex::testing::LogCapture;
using quarvex::testing::ok_reply;

// Short time-outs for the whole test binary, set before any connection
// reads them: a silent fake node then costs 2 seconds, not 10 minutes.
const bool kEnvSet = [] {
  ::setenv("DAEMON_READ_TIMEOUT", "2", 1);
  ::setenv("DAEMON_CONNECTION_TIMEOUT", "2", 1);
  return true;
}();

const std::string kFixtureRpc = std::string(QV_FIXTURES_DIR) + "/core-regtest-a/rpc/";

struct Client {
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;
};

Daemon::Options options(const util::SocketAddr& addr, uint64_t parallelism = 2,
                        std::shared_ptr<const config::CookieGetter> cookie = nullptr,
                        config::Network network = config::Network::Regtest) {
  Daemon::Options o;
  o.daemon_rpc_addr = addr;
  o.daemon_parallelism = parallelism;
  o.cookie_getter = cookie ? cookie : std::make_shared<config::StaticCookie>("fixture:fixturepass");
  o.network = network;
  return o;
}

std::unique_ptr<Client> connect(const FakeNode& node, uint64_t parallelism = 2) {
  auto c = std::make_unique<Client>();
  auto d = Daemon::create_unchecked(options(node.addr(), parallelism), c->waiter.waiter, c->metrics);
  EXPECT_TRUE(d.ok());
  c->daemon = std::move(*d);
  return c;
}

json::value parse(std::string_view s) { return *parse_json(s); }

TEST(DaemonRequest, FirstRequestsAreByteExactWithIncreasingIds) {
  FakeNode node([](const FakeRequest& r) { return ok_reply(r.id, json::object()); });
  auto c = connect(node);
  ASSERT_TRUE(c->daemon->retry_request("getblockchaininfo", json::array()).ok());
  ASSERT_TRUE(c->daemon->retry_request("getblockhash", parse("[0]")).ok());
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The captured request of a real client, with id 1 in place of 5.
  std::string expected = quarvex::testing::read_file(kFixtureRpc + "getblockchaininfo.request");
  expected.replace(expected.find("\"id\":5"), 6, "\"id\":1");
  EXPECT_EQ(reqs[0].raw, expected);
  EXPECT_EQ(reqs[1].raw,
            "POST / HTTP/1.1\nAuthorization: Basic Zml4dHVyZTpmaXh0dXJlcGFzcw==\n"
            "Content-Length: 45\n\n{\"id\":2,\"method\":\"getblockhash\",\"params\":[0]}");
  // Members of every object in key order, whatever the caller's order.
  auto params = parse(R"([{"zeta":1,"alpha":{"b":2,"a":[true,null,"x\"y"]}}])");
  ASSERT_TRUE(c->daemon->retry_request("m", params).ok());
  EXPECT_EQ(node.requests()[2].body,
            R"({"id":3,"method":"m","params":[{"alpha":{"a":[true,null,"x\"y"],"b":2},"zeta":1}]})");
}

TEST(DaemonRequest, CookieFileIsReadForEveryRequest) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-cookie-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write_cookie = [&](const std::string& v) { std::ofstream(dir / ".cookie") << v; };
  write_cookie("__cookie__:first");
  FakeNode node([](const FakeRequest& r) { return ok_reply(r.id, nullptr); });
  Client c;
  auto d = Daemon::create_unchecked(
      options(node.addr(), 1, std::make_shared<config::CookieFile>(dir)), c.waiter.waiter,
      c.metrics);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->retry_request("a", json::array()).ok());
  write_cookie("__cookie__:second");
  ASSERT_TRUE((*d)->retry_request("b", json::array()).ok());
  auto reqs = node.requests();
  EXPECT_NE(reqs[0].raw.find("Basic X19jb29raWVfXzpmaXJzdA=="), std::string::npos);
  EXPECT_NE(reqs[1].raw.find("Basic X19jb29raWVfXzpzZWNvbmQ="), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Replies that are errors of the call (never retried).
struct CallFailure {
  const char* name;
  std::function<FakeReply(const FakeRequest&)> reply;
  std::string error;  // display_chain's first line
};

TEST(DaemonReply, MalformedRepliesFailTheCall) {
  auto body = [](const FakeRequest& r, const std::string& json) {
    (void)r;
    return FakeReply{http_reply("200 OK", json)};
  };
  std::vector<CallFailure> cases = {
      {"rpc error in 500",
       [](const FakeRequest& r) { return error_reply(r.id, -5, "Block not found"); },
       "Error: getblock RPC error -5: Block not found"},
      {"bad status line",
       [&](const FakeRequest& r) {
         return FakeReply{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n{}\n"};
       },
       "Error: request failed \"HTTP/1.0 200 OK\": {\"Content-Length\": \"3\"} = \"{}\""},
      {"missing content-length",
       [](const FakeRequest&) { return FakeReply{"HTTP/1.1 200 OK\r\n\r\n{}\n"}; },
       "Error: Content-Length is missing: {}"},
      {"lowercase content-length counts as missing",
       [](const FakeRequest&) {
         return FakeReply{"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n{}\n"};
       },
       "Error: Content-Length is missing: {\"content-length\": \"3\"}"},
      {"non-numeric content-length",
       [](const FakeRequest&) {
         return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 3 \r\n\r\n{}\n"};
       },
       "Error: invalid Content-Length: \"3 \""},
      {"non-json body", [&](const FakeRequest& r) { return body(r, "{\"id\":1,"); },
       "Error: invalid JSON"},
      {"trailing garbage", [&](const FakeRequest& r) { return body(r, "{} x"); },
       "Error: invalid JSON"},
      {"non-object", [&](const FakeRequest& r) { return body(r, "[1]"); },
       "Error: non-object reply: [1]"},
      {"wrong id",
       [&](const FakeRequest& r) { return body(r, R"({"result":1,"error":null,"id":9})"); },
       "Error: wrong getblock response id 9, expected 1"},
      {"float id",
       [&](const FakeRequest& r) { return body(r, R"({"result":1,"error":null,"id":1.0})"); },
       "Error: wrong getblock response id 1.0, expected 1"},
      {"no id", [&](const FakeRequest& r) { return body(r, R"({"result":1})"); },
       "Error: no id in reply: {\"result\":1}"},
      {"no result", [&](const FakeRequest& r) { return body(r, R"({"id":1,"error":null})"); },
       "Error: no result in reply: {\"error\":null,\"id\":1}"},
      {"error without integer code does not count",
       [&](const FakeRequest& r) { return body(r, R"({"id":1,"error":{"code":1.5}})"); },
       "Error: no result in reply: {\"error\":{\"code\":1.5},\"id\":1}"},
      {"wrong password (captured)",
       [](const FakeRequest&) {
         return FakeReply{quarvex::testing::read_file(kFixtureRpc + "wrong-password.response")};
       },
       "Error: request failed \"HTTP/1.1 401 Unauthorized\""},
      {"unknown method (captured)",
       [](const FakeRequest&) {
         return FakeReply{quarvex::testing::read_file(kFixtureRpc + "unknown-method.response")};
       },
       "Error: request failed \"HTTP/1.1 404 Not Found\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeNode node([&](const FakeRequest& r) { return tc.reply(r); });
    auto c = connect(node);
    auto r = c->daemon->retry_request("getblock", json::array());
    ASSERT_FALSE(r.ok());
    std::string chain = r.error().display_chain();
    EXPECT_EQ(chain.substr(0, tc.error.size()), tc.error) << chain;
    EXPECT_FALSE(r.error().is(ErrorKind::Tag::Connection));
    EXPECT_EQ(node.requests().size(), 1u) << "a call failure is not retried";
    // The connection stays usable after a failure of the call.
    EXPECT_EQ(node.connections(), 1);
  }
}

TEST(DaemonReply, AKeyGivenTwiceIsAnError) {
  // Which of two values a reader keeps is not defined: a reply naming the
  // right id once and another id again must not be taken for either.
  struct Case {
    const char* name;
    std::string body;  // "ID" is replaced by the request id
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"the id twice", R"({"result":7,"error":null,"id":ID,"id":ID})", R"(duplicate key "id")"},
      {"a key twice inside the result",
       R"({"result":{"blocks":1,"chain":"main","blocks":2},"error":null,"id":ID})",
       R"(duplicate key "blocks")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeNode node([&](const FakeRequest& r) {
      std::string body = tc.body;
      for (size_t at; (at = body.find("ID")) != std::string::npos;) {
        body.replace(at, 2, std::to_string(r.id));
      }
      return FakeReply{http_reply("200 OK", body)};
    });
    auto c = connect(node);
    auto r = c->daemon->retry_request("getblockchaininfo", json::array());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_chain(), "Error: invalid JSON\nCaused by: " + tc.cause + "\n");
    EXPECT_EQ(node.requests().size(), 1u) << "a malformed reply is not retried";
  }
}

TEST(DaemonReply, AcceptedFramings) {
  struct Case {
    const char* name;
    std::string head;  // "CL" is replaced by the body's length plus one
    std::string body;  // "ID" is replaced by the request id
    std::string result;
  };
  std::vector<Case> cases = {
      {"crlf headers, lf body", "HTTP/1.1 200 OK\r\nContent-Length: CL\r\n\r\n",
       R"({"result":7,"error":null,"id":ID})", "7"},
      {"blank lines before the body, a header without separator, the later length wins",
       "HTTP/1.1 200 OK\nX-Junk\nContent-Length: 99\nContent-Length: CL\n\n\n\n",
       R"({"result":7,"error":null,"id":ID})", "7"},
      {"null error and null result", "HTTP/1.1 200 OK\r\nContent-Length: CL\r\n\r\n",
       R"({"result":null,"error":null,"id":ID})", "null"},
      {"codeless error object is ignored", "HTTP/1.1 200 OK\r\nContent-Length: CL\r\n\r\n",
       R"({"result":[],"error":{"message":"x"},"id":ID})", "[]"},
      {"plus sign in the length", "HTTP/1.1 200 OK\r\nContent-Length: +CL\r\n\r\n",
       R"({"result":{"b":1,"a":2},"id":ID})", R"({"a":2,"b":1})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    FakeNode node([&](const FakeRequest& r) {
      std::string body = tc.body;
      body.replace(body.find("ID"), 2, std::to_string(r.id));
      std::string head = tc.head;
      head.replace(head.find("CL"), 2, std::to_string(body.size() + 1));
      return FakeReply{head + body + "\n"};
    });
    auto c = connect(node);
    auto r = c->daemon->retry_request("x", json::array());
    ASSERT_TRUE(r.ok()) << r.error().display_chain();
    EXPECT_EQ(to_compact_json(*r), tc.result);
    EXPECT_EQ(node.requests().size(), 1u);
    if (std::string(tc.name).find("separator") != std::string::npos) {
      EXPECT_EQ(logs.count("warning invalid header: \"X-Junk\""), 1u) << logs.text();
    }
  }
}

// Connection failures: the first attempt fails this way, the retry (a new
// connection, a new id) succeeds.
TEST(DaemonRetry, ConnectionFailuresAreRetriedOnANewConnection) {
  struct Case {
    const char* name;
    std::function<FakeReply(const FakeRequest&)> first;
    std::string warning;
  };
  std::vector<Case> cases = {
      {"content-length equal to the json length",
       [](const FakeRequest& r) {
         std::string b = "{\"result\":1,\"error\":null,\"id\":" + std::to_string(r.id) + "}";
         return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                          "\r\n\r\n" + b + "\n"};
       },
       "reconnecting to bitcoind: Error: Connection error: expected 31 bytes, got 32"},
      {"warm-up -28 (captured)",
       [](const FakeRequest&) {
         return FakeReply{quarvex::testing::read_file(kFixtureRpc + "warmup.response")};
       },
       "reconnecting to bitcoind: Error: Connection error: {\"code\":-28,\"message\":\"Loading P2P addresses\xE2\x80\xA6\"}"},
      {"closed before the status line", [](const FakeRequest&) { return FakeReply{"", true}; },
       "reconnecting to bitcoind: Error: Connection error: disconnected from daemon while receiving"},
      {"cut mid-body",
       [](const FakeRequest&) {
         return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"result\":", true};
       },
       "reconnecting to bitcoind: Error: Connection error: expected 39 bytes, got 10"},
      {"cut in the headers",
       [](const FakeRequest&) { return FakeReply{"HTTP/1.1 200 OK\r\nContent-Le", true}; },
       "reconnecting to bitcoind: Error: Connection error: no reply from daemon"},
      {"invalid utf-8 status",
       [](const FakeRequest&) { return FakeReply{"HTTP/1.1 200 \xff\r\n", true}; },
       "reconnecting to bitcoind: Error: Connection error: failed to read status\nCaused by: "},
      {"overlong utf-8 after a long ascii run",
       [](const FakeRequest&) { return FakeReply{"HTTP/1.1 200 OK OK OK OK\xc0\xaf\r\n", true}; },
       "reconnecting to bitcoind: Error: Connection error: failed to read status\nCaused by: "},
      // A head (headers, or blank lines before the body) past its bound
      // would otherwise be read, and its headers kept, without end.
      {"head past its bound",
       [](const FakeRequest&) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         for (size_t i = 0; head.size() <= 2 * kMaxReplyHead; ++i) head += fmt::format("X-Pad-{}: v\r\n", i);
         return FakeReply{head, true};
       },
       "reconnecting to bitcoind: Error: Connection error: reply head longer than 1048576 bytes"},
      {"blank lines past the head's bound",
       [](const FakeRequest&) {
         return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" +
                              std::string(kMaxReplyHead, '\n') + "{\"a\":1}\n",
                          true};
       },
       "reconnecting to bitcoind: Error: Connection error: reply head longer than 1048576 bytes"},
      {"silent node (read time-out)", [](const FakeRequest&) { return FakeReply{"", false, true}; },
       "reconnecting to bitcoind: Error: Connection error: failed to read status\nCaused by: read timed out"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    FakeNode node([&](const FakeRequest& r) {
      if (r.connection == 1) return tc.first(r);
      return ok_reply(r.id, "done");
    });
    auto c = connect(node);
    auto r = c->daemon->retry_request("getblock", json::array());
    ASSERT_TRUE(r.ok()) << r.error().display_chain();
    EXPECT_EQ(r->as_string(), "done");
    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].id, 1u);
    EXPECT_EQ(reqs[1].id, 2u);
    EXPECT_EQ(reqs[1].connection, 2);
    EXPECT_NE(logs.text().find(tc.warning), std::string::npos) << logs.text();
  }
}

TEST(DaemonRetry, StopSignalDuringConnectBackoffInterrupts) {
  LogCapture logs;
  Client c;
  auto addr = quarvex::testing::closed_port();
  auto fut = std::async(std::launch::async, [&] {
    return Daemon::create(options(addr), c.waiter.waiter, c.metrics);
  });
  // A notification is consumed by the back-off without ending it.
  ASSERT_TRUE(c.waiter.signal_sender.send(SIGUSR1).ok());
  ASSERT_TRUE(c.waiter.signal_sender.send(SIGTERM).ok());
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display_chain(), "Error: Iterrupted by signal 15\n");
  EXPECT_NE(logs.text().find("warning failed to connect daemon at " + addr.to_string() + ": "),
            std::string::npos);
  EXPECT_NE(logs.text().find(" (backoff 3 seconds)"), std::string::npos);
  // The stop is remembered: a later back-off returns at once as well.
  auto again = Daemon::create(options(addr), c.waiter.waiter, c.metrics);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::Tag::Interrupt));
}

TEST(DaemonRetry, NodeDownThenUpWithNewCookie) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / ".cookie");
  // First the node serves with the old cookie, then dies; the restarted
  // node (another port is not possible: the client keeps its address) is
  // simulated by a handler that fails while "down" and checks the cookie.
  std::atomic<int> phase{0};
  FakeNode node([&](const FakeRequest& r) {
    if (phase == 0) return ok_reply(r.id, 1);
    if (r.raw.find("Basic X19jb29raWVfXzpuZXc=") == std::string::npos) {
      return FakeReply{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
    }
    return ok_reply(r.id, 2);
  });
  std::ofstream(dir / ".cookie") << "__cookie__:old";
  Client c;
  auto d = Daemon::create_unchecked(
      options(node.addr(), 1, std::make_shared<config::CookieFile>(dir)), c.waiter.waiter,
      c.metrics);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->retry_request("a", json::array()).ok());
  // The node stops: its cookie file goes away. An unreadable cookie is a
  // connection failure and is retried.
  std::filesystem::remove(dir / ".cookie");
  phase = 1;
  LogCapture logs;
  auto fut = std::async(std::launch::async, [&] { return (*d)->retry_request("b", json::array()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(dir / ".cookie") << "__cookie__:new";
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().display_chain();
  EXPECT_EQ(r->as_int64(), 2);
  EXPECT_NE(logs.text().find("reconnecting to bitcoind: Error: Connection error: failed to read cookie"),
            std::string::npos)
      << logs.text();
  std::filesystem::remove_all(dir);
}

// ---- connections the node is done with ---------------------------------------

// A connection the node closed while it sat idle (Bitcoin Core does so
// after its -rpcservertimeout), or one that holds bytes no request asked
// for, is replaced before the next request is written: at once, without
// the retry loop's warning and pause, and without spending an attempt.
TEST(DaemonIdle, AConnectionTheNodeIsDoneWithIsReplacedAtOnce) {
  struct Case {
    const char* name;
    std::string after_first;  // bytes the node sends after its first reply
    bool idle_close;          // the node closes connections idle for 50 ms
  };
  const std::vector<Case> cases = {
      {"closed by the node's idle time-out", "", true},
      {"stray bytes after a reply", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dir = std::filesystem::temp_directory_path() / ("qv-idle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".cookie") << "__cookie__:first";
    FakeNode node([&](const FakeRequest& r) {
      FakeReply reply = ok_reply(r.id, r.connection);
      if (r.id == 1) reply.bytes += tc.after_first;
      return reply;
    });
    if (tc.idle_close) node.close_idle_after(std::chrono::milliseconds(50));
    Client c;
    auto d = Daemon::create_unchecked(
        options(node.addr(), 2, std::make_shared<config::CookieFile>(dir)), c.waiter.waiter,
        c.metrics);
    ASSERT_TRUE(d.ok());
    const std::vector<json::value> batch = {json::array{0}, json::array{1}, json::array{2}};
    ASSERT_TRUE((*d)->retry_request("a", json::array()).ok());
    ASSERT_TRUE((*d)->requests("getblockhash", batch).ok());
    const size_t sent = node.requests().size();
    const int opened = node.connections();
    if (tc.idle_close) {
      // The client's own connection and each pool thread's that was used.
      while (node.idle_closes() < opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The new connection's request carries the credentials read for it.
    std::ofstream(dir / ".cookie") << "__cookie__:second";
    LogCapture logs;
    auto r = (*d)->retry_request("b", json::array());
    ASSERT_TRUE(r.ok()) << r.error().display_chain();
    EXPECT_EQ(r->as_int64(), opened + 1) << "answered on a new connection";
    auto again = (*d)->requests("getblockhash", batch);
    ASSERT_TRUE(again.ok()) << again.error().display_chain();
    EXPECT_EQ(logs.text().find("warning"), std::string::npos) << logs.text();
    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), sent + 1 + batch.size()) << "every request is sent once";
    const FakeRequest& b = reqs[sent];
    EXPECT_EQ(b.method, "b");
    EXPECT_EQ(b.id, 2u) << "no attempt was spent on the old connection";
    EXPECT_NE(b.raw.find("Basic X19jb29raWVfXzpzZWNvbmQ="), std::string::npos);
    std::filesystem::remove_all(dir);
  }
}

// The rule is checked before a request is written, never after: a node
// that closes the connection once it has read a request makes a connection
// failure, retried with the warning and the pause.
TEST(DaemonIdle, ACloseAfterTheRequestWasWrittenKeepsTheRetryLoop) {
  LogCapture logs;
  FakeNode node([](const FakeRequest& r) {
    if (r.id == 2) return FakeReply{"", true};
    return ok_reply(r.id, r.connection);
  });
  auto c = connect(node);
  ASSERT_TRUE(c->daemon->retry_request("a", json::array()).ok());
  auto r = c->daemon->retry_request("b", json::array());
  ASSERT_TRUE(r.ok()) << r.error().display_chain();
  EXPECT_EQ(r->as_int64(), 2);
  EXPECT_NE(logs.text().find("warning reconnecting to bitcoind: Error: Connection error: disconnected "
                             "from daemon while receiving"),
            std::string::npos)
      << logs.text();
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[2].id, 3u);
  EXPECT_EQ(reqs[2].connection, 2);
}

// A node that closed the connection because it went away: the one connect
// attempt fails, which is a connection failure with the warning and the
// pause (ended here by the stop signal sent beforehand).
TEST(DaemonIdle, ANodeThatIsGoneKeepsTheWarningAndThePause) {
  auto node = std::make_unique<FakeNode>([](const FakeRequest& r) { return ok_reply(r.id, 1); });
  const std::string addr = node->addr().to_string();
  auto c = connect(*node);
  ASSERT_TRUE(c->daemon->retry_request("a", json::array()).ok());
  node.reset();
  LogCapture logs;
  ASSERT_TRUE(c->waiter.signal_sender.send(SIGTERM).ok());
  auto r = c->daemon->retry_request("b", json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Tag::Interrupt));
  EXPECT_NE(logs.text().find("warning reconnecting to bitcoind: Error: Connection error: failed to "
                             "connect daemon at " + addr + "\nCaused by: "),
            std::string::npos)
      << logs.text();
}

TEST(DaemonMetrics, EveryAttemptIsObserved) {
  FakeNode node([](const FakeRequest& r) {
    if (r.connection == 1) return FakeReply{"", true};
    return ok_reply(r.id, 1);
  });
  auto c = connect(node);
  ASSERT_TRUE(c->daemon->retry_request("getblockcount", json::array()).ok());
  std::string text = c->metrics.gather();
  EXPECT_NE(text.find("daemon_rpc_count{method=\"getblockcount\"} 2"), std::string::npos) << text;
  // Only the attempt that was answered records a reply size.
  EXPECT_NE(text.find("daemon_bytes_count{method=\"getblockcount\",dir=\"recv\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("daemon_bytes_sum{method=\"getblockcount\",dir=\"send\"} 90"),
            std::string::npos)
      << text;
}

// ---- request pool -------------------------------------------------------------

TEST(DaemonPool, ResultsInInputOrderOnLastingConnections) {
  std::mt19937 rng(7);
  std::mutex mu;
  FakeNode node([&](const FakeRequest& r) {
    int delay;
    {
      std::lock_guard<std::mutex> lock(mu);
      delay = static_cast<int>(rng() % 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return ok_reply(r.id, r.params.as_array()[0]);
  });
  auto c = connect(node, 4);
  std::vector<json::value> params;
  for (int i = 0; i < 200; ++i) params.push_back(json::array{i});
  for (int round = 0; round < 2; ++round) {
    auto r = c->daemon->requests("getblockhash", params);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ((*r)[i].as_int64(), i);
  }
  // The client's own connection plus one lasting connection per pool thread.
  EXPECT_EQ(node.connections(), 5);
  EXPECT_LE(node.max_in_flight(), 4);
  EXPECT_TRUE(c->daemon->requests("getblockhash", {}).ok());
  EXPECT_EQ(node.connections(), 5);
}

TEST(DaemonPool, FirstErrorStopsTheBatch) {
  FakeNode node([&](const FakeRequest& r) {
    int64_t i = r.params.as_array()[0].as_int64();
    if (i == 1) return error_reply(r.id, -8, "Block height out of range");
    return ok_reply(r.id, i);
  });
  auto c = connect(node, 1);
  std::vector<json::value> params;
  for (int i = 0; i < 200; ++i) params.push_back(json::array{i});
  auto r = c->daemon->requests("getblockhash", params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "getblockhash RPC error -8: Block height out of range");
  // One thread: items go one after another and none is sent after the error.
  EXPECT_EQ(node.requests().size(), 2u);

  auto all = c->daemon->requests_iter("getblockhash", {json::array{0}, json::array{1}, json::array{2}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].ok());
  EXPECT_FALSE(all[1].ok());
  EXPECT_TRUE(all[2].ok());
}

TEST(DaemonPool, ZeroParallelismStillRunsOneThread) {
  FakeNode node([](const FakeRequest& r) { return ok_reply(r.id, 1); });
  auto c = connect(node, 0);
  auto r = c->daemon->requests("x", {json::array(), json::array()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(node.connections(), 2);
}

// ---- node checks --------------------------------------------------------------

struct NodeState {
  std::string networkinfo;
  std::vector<std::string> chaininfo;  // successive getblockchaininfo results; last repeats
};

FakeNode::Handler node_with(NodeState st) {
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  return [st, calls](const FakeRequest& r) {
    if (r.method == "getnetworkinfo") return ok_reply(r.id, *parse_json(st.networkinfo));
    size_t i = std::min(calls->fetch_add(1), st.chaininfo.size() - 1);
    return ok_reply(r.id, *parse_json(st.chaininfo[i]));
  };
}

std::string netinfo(const std::string& version) {
  return R"({"version":)" + version + R"(,"subversion":"/Satoshi:0.15.0/","relayfee":0.00001})";
}
std::string chaininfo(int blocks, int headers, const std::string& ibd, bool pruned = false,
                      const std::string& chain = "main") {
  return R"({"chain":")" + chain + R"(","blocks":)" + std::to_string(blocks) + R"(,"headers":)" +
         std::to_string(headers) + R"(,"bestblockhash":"00","pruned":)" +
         (pruned ? "true" : "false") + R"(,"verificationprogress":0.5,"initialblockdownload":)" + ibd +
         "}";
}

TEST(DaemonChecks, VersionAndPruning) {
  struct Case {
    std::string version;
    bool pruned;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"159999", false, "/Satoshi:0.15.0/ is not supported - please use bitcoind 0.16+"},
      {"160000", false, ""},
      {"300000", true, "pruned node is not supported (use '-prune=0' bitcoind flag)"},
      {"-1", false, "invalid network info"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    FakeNode node(node_with({netinfo(tc.version), {chaininfo(5, 5, "false", tc.pruned)}}));
    Client c;
    auto d = Daemon::create(options(node.addr(), 1, nullptr, config::Network::Bitcoin),
                            c.waiter.waiter, c.metrics);
    if (tc.error.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().display_chain();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().display(), tc.error);
    }
  }
}

TEST(DaemonChecks, NodeOnAnotherChainStopsStartUp) {
  struct Case {
    config::Network network;
    std::string node_chain;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {config::Network::Bitcoin, "main", ""},
      {config::Network::Testnet, "test", ""},
      {config::Network::Testnet4, "testnet4", ""},
      {config::Network::Signet, "signet", ""},
      {config::Network::Regtest, "regtest", ""},
      {config::Network::Testnet, "regtest",
       "network mismatch: --network testnet expects the node's chain \"test\", but the node runs "
       "\"regtest\"; start with --network regtest for it"},
      {config::Network::Bitcoin, "testnet4",
       "network mismatch: --network mainnet expects the node's chain \"main\", but the node runs "
       "\"testnet4\"; start with --network testnet4 for it"},
      {config::Network::Signet, "mars",
       "network mismatch: --network signet expects the node's chain \"signet\", but the node runs "
       "\"mars\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node_chain);
    FakeNode node(node_with({netinfo("300000"), {chaininfo(5, 5, "false", false, tc.node_chain)}}));
    Client c;
    auto d = Daemon::create(options(node.addr(), 1, nullptr, tc.network), c.waiter.waiter,
                            c.metrics);
    if (tc.error.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().display_chain();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().display(), tc.error);
    }
  }
}

TEST(DaemonChecks, WaitsForSync) {
  LogCapture logs;
  FakeNode node(node_with({netinfo("250000"),
                           {chaininfo(5, 10, "true"), chaininfo(5, 10, "true"),
                            chaininfo(10, 10, "true"), chaininfo(10, 10, "false")}}));
  Client c;
  auto d = Daemon::create(options(node.addr(), 1, nullptr, config::Network::Bitcoin),
                          c.waiter.waiter, c.metrics);
  ASSERT_TRUE(d.ok()) << d.error().display_chain();
  EXPECT_EQ(logs.count("warning waiting for bitcoind sync to finish: 5/10 blocks, verification "
                       "progress: 50.000%"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("warning waiting for bitcoind sync to finish: 10/10 blocks"), 1u);
  EXPECT_NE(logs.text().find("info NetworkInfo { version: 250000"), std::string::npos);
  EXPECT_NE(logs.text().find("initialblockdownload: Some(true) }"), std::string::npos);
}

TEST(DaemonChecks, RegtestIgnoresInitialBlockDownloadAndStopEndsTheWait) {
  {
    FakeNode node(node_with({netinfo("250000"), {chaininfo(10, 10, "true", false, "regtest")}}));
    Client c;
    auto d = Daemon::create(options(node.addr(), 1, nullptr, config::Network::Regtest),
                            c.waiter.waiter, c.metrics);
    EXPECT_TRUE(d.ok());
  }
  FakeNode node(node_with({netinfo("250000"), {chaininfo(10, 10, "true")}}));
  Client c;
  ASSERT_TRUE(c.waiter.signal_sender.send(SIGINT).ok());
  auto d = Daemon::create(options(node.addr(), 1, nullptr, config::Network::Bitcoin),
                          c.waiter.waiter, c.metrics);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display(), "Iterrupted by signal 2");
}

}  // namespace
}  // namespace quarvex::daemon
