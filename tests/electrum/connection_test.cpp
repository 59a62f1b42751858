// One connection over a socket pair: framing, batches, what closes a
// connection, replies, metrics and the event log.
#include "electrum/connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bitcoin/sha256.h"
#include "client.h"
#include "metrics.h"
#include "util/json.h"

namespace quarvex::electrum {
namespace {

namespace json = boost::json;
using testing::LogCapture;
using testing::RawClient;

// Drives a Connection through a real socket pair and checks what the client end sees, what is
// logged and what is counted. Peer runs the connection on its own thread and keeps the client
// socket, a sender to the connection's message queue and the metrics for the test to use. Many
// tests send this ping first: its reply shows that the connection worked before the line under
// test arrived. Logs and final counts are read after the peer has been joined, since only then has
// the thread finished with them.
const char* kPing = R"({"id":1,"method":"server.ping"})";
const char* kPingReply = R"({"id":1,"jsonrpc":"2.0","result":null})";

// A connection running on its own thread, with the client end of its
// socket pair.
class Peer {
 public:
  explicit Peer(config::RpcLogging logging = {}, std::string banner = "Welcome",
                std::string addr = "127.0.0.1:50123")
      : metrics_(util::SocketAddr()), stats_(RpcStats::register_metrics(metrics_)) {
    LogCapture::install();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client_ = std::make_unique<RawClient>(sv[0]);
    auto queue = util::Channel<Message>::bounded(kQueueCapacity);
    sender_.emplace(queue.sender());
    ConnectionParams p{.own_sender = queue.sender(),
                       .addr = *util::SocketAddr::parse_literal(addr),
                       .stats = stats_,
                       .salt = std::string(64, 'a'),
                       .txs_limit = 500,
                       .stream = std::make_shared<ClientSocket>(util::Fd(sv[1])),
                       .rpc_logging = logging,
                       .banner = std::move(banner),
                       .query = nullptr};
    thread_ = std::thread([p = std::move(p), rx = queue.receiver()]() mutable {
      Connection c(std::move(p));
      c.run(std::move(rx));
    });
  }
  ~Peer() { join(); }

  RawClient& client() { return *client_; }
  const MessageSender& queue() { return *sender_; }
  RpcStats& stats() { return *stats_; }
  std::string gather() { return metrics_.gather(); }
  // Waits for the connection's thread to end.
  void join() {
    // A second call does nothing, so a test may join early to look at logs and the destructor can
    // still call this.
    if (thread_.joinable()) {
      // The half-close gives the connection's reader an end of stream. Without it, a connection
      // that is still waiting for requests would keep the join from returning.
      client_->shutdown_write();
      thread_.join();
    }
  }

 private:
  // Declared before stats_, which is registered with it in the initialiser list; members are built
  // in the order of declaration.
  Metrics metrics_;
  std::shared_ptr<RpcStats> stats_;
  std::unique_ptr<RawClient> client_;
  std::optional<MessageSender> sender_;
  std::thread thread_;
};

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Every reply arrives, in order, however the requests were cut into writes,
// and a half-close still gets the answers to the lines sent before it.
TEST(ConnectionFraming, RequestsAreAnsweredWhateverTheWrites) {
  const std::string two = std::string(kPing) + "\n" + R"({"id":2,"method":"server.ping"})" + "\n";
  const std::string two_replies = lines({kPingReply, R"({"id":2,"jsonrpc":"2.0","result":null})"});
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string expected;
  };
  std::vector<std::string> bytewise;
  // Turns the two requests into one write per byte, so that no line arrives whole.
  for (char c : two) bytewise.emplace_back(1, c);
  // A line may end in CRLF, have blanks around the value or, if it is the last, have no newline at
  // all: the half-close then ends it.
  const std::vector<Case> cases = {
      {"two in one write", {two}, two_replies},
      {"a byte at a time", bytewise, two_replies},
      {"CRLF", {std::string(kPing) + "\r\n"}, lines({kPingReply})},
      {"last line without newline", {std::string(kPing) + "\n" + R"({"id":2,"method":"server.ping"})"}, two_replies},
      {"blanks around the value", {std::string(" \t") + kPing + "  \n"}, lines({kPingReply})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    for (const auto& w : c.writes) ASSERT_TRUE(peer.client().send(w));
    peer.client().shutdown_write();
    // Reads until the server closes, so an extra reply, a missing one or a connection left open
    // all fail the comparison.
    EXPECT_EQ(peer.client().read_to_end(), c.expected);
    peer.join();
    EXPECT_EQ(peer.stats().clients->get(), 0);
  }
}

TEST(ConnectionFraming, BatchesOfUpToTwentyAreAnsweredOnOneLine) {
  // Builds a batch of n pings with ids from 0: for n = 2 it is [{"id":0,...},{"id":1,...}] and a
  // newline. The doubled braces are fmt's escape for single ones.
  auto batch = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + fmt::format(R"({{"id":{},"method":"server.ping"}})", i);
    return s + "]\n";
  };
  {
    Peer peer;
    // An empty batch is answered with an empty array and leaves the connection open, so the full
    // batch of 20 after it is still answered.
    ASSERT_TRUE(peer.client().send("[]\n" + batch(20)));
    EXPECT_EQ(peer.client().read_line(), "[]");
    std::string reply = peer.client().read_line();
    auto parsed = util::parse_json(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    ASSERT_EQ(parsed->as_array().size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(parsed->as_array()[i].at("id").as_int64(), static_cast<int64_t>(i));
  }
  {
    // Declared before the peer, so it is still capturing when the peer's thread ends.
    LogCapture log;
    Peer peer;
    // One element over the limit refuses the whole batch: none of the 21 pings is answered, only
    // the single ping sent before it.
    ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n" + batch(21)));
    EXPECT_EQ(peer.client().read_to_end(), lines({kPingReply}));
    peer.join();
    EXPECT_TRUE(log.contains("Too many elements in batch requests 21 max:20"));
  }
}

// Each of these lines closes the connection without a reply: the ping sent
// before it is still answered, and the log names the cause, showing at
// most the first KiB of what the client sent.
TEST(ConnectionClose, LinesThatCannotBeHandledCloseWithoutReply) {
  struct Case {
    std::string line;
    std::string log;
  };
  std::string zeros = "0";
  for (size_t i = 0; i < kMaxLineValues; ++i) zeros += ",0";
  const std::string long_text(100000, 'x');
  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) batch += std::string(i ? "," : "") + kPing;
  const std::string long_command = R"({"id":1,"params":[")" + long_text + R"("]})";
  const std::vector<Case> cases = {
      {"\n", "connection handling failed: Error: invalid JSON format"},
      {"{\"id\":1\n", "connection handling failed: Error: invalid JSON format"},
      {std::string(kPing) + " " + kPing + "\n", "invalid JSON format"},
      {"[" + std::string(kPing) + ",{\"method\":\"server.ping\"}]\n",
       R"(invalid command: {"method":"server.ping"})"},
      {R"({"method":"server.ping","params":[]})" "\n", R"(invalid command: {"method":"server.ping","params":[]})"},
      {R"({"id":1,"method":"server.ping","params":{}})" "\n", "invalid command:"},
      {R"({"id":1,"method":5})" "\n", "invalid command:"},
      {"5\n", "invalid command: 5"},
      {R"({"id":1,"method":"Server.ping","params":[1,"x"]})" "\n", R"(unknown method Server.ping [1,"x"])"},
      {"\xff\n", "receiver failed: invalid UTF8:"},
      {std::string("\x16\x03\x01\x02\x00\n", 6), "receiver failed: invalid request - maybe SSL-encrypted data?: [22, 3, 1, 2, 0]"},
      {std::string("\x16\x03\x01", 3) + long_text + "\n",
       "maybe SSL-encrypted data?: [22, 3, 1, " + [] {
         std::string shown;
         for (int i = 3; i < 199; ++i) shown += "120, ";
         return shown;
       }() + "120, ...] (100003 bytes)"},
      // The batch limit is found while the line is read; the count is still
      // the whole array's.
      {batch + "]\n", "Too many elements in batch requests 1000 max:20"},
      {R"({"id":1,"method":"server.ping","params":[)" + zeros + "]}\n",
       "invalid JSON format\nCaused by: more than 100000 values"},
      {long_command + "\n",
       "invalid command: " + long_command.substr(0, 1024) + fmt::format("... ({} bytes)", long_command.size())},
      {R"({"id":1,"method":"no.such","params":[")" + long_text + R"("]})" "\n",
       R"(unknown method no.such [")" + long_text.substr(0, 1022) + "... (100004 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.line));
    LogCapture log;
    Peer peer;
    ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n" + c.line));
    EXPECT_EQ(peer.client().read_to_end(), lines({kPingReply}));
    peer.join();
    EXPECT_TRUE(log.contains(c.log)) << c.log.substr(0, 200) << ::testing::PrintToString(log.lines()).substr(0, 4000);
    for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 2500u) << line.substr(0, 200);
    EXPECT_EQ(peer.stats().clients->get(), 0);
  }
}

TEST(ConnectionClose, AnOverlongLineIsRefused) {
  LogCapture log;
  Peer peer;
  ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n"));
  // Taking the reply now leaves nothing unread, so the read after the flood must return an empty
  // string.
  EXPECT_EQ(peer.client().read_line(), kPingReply);
  // The reader gives up at the cap; the rest of our write may then fail.
  const std::string chunk(1 << 20, ' ');
  // The blanks never include a newline, so they count as one growing line. The loop runs until
  // sent exceeds kMaxLineBytes, which offers at least one byte more than the cap unless a send
  // fails first.
  for (size_t sent = 0; sent <= kMaxLineBytes && peer.client().send(chunk); sent += chunk.size()) {
  }
  EXPECT_EQ(peer.client().read_to_end(), "");
  peer.join();
  EXPECT_TRUE(log.contains(fmt::format("receiver failed: invalid request - line longer than {} bytes", kMaxLineBytes)));
}

// A client that sends without reading holds a bounded part of what it
// sends: the lines being answered and queued (kQueueBytes in all) and the
// one being read; the rest stays in the socket. Each reply here echoes an
// id of 6 MiB, so the first one to be written already fills the socket,
// and fewer lines than the queue's count fill its bytes.
TEST(ConnectionQueue, AClientThatDoesNotReadHoldsBoundedBytes) {
  Peer peer;
  const std::string line = R"({"id":")" + std::string(6 << 20, 'i') + R"(","method":"server.ping"})" "\n";
  ASSERT_EQ(::fcntl(peer.client().fd(), F_SETFL, O_NONBLOCK), 0);
  size_t sent = 0;
  size_t stalls = 0;
  // Until the server has taken nothing for a while.
  while (stalls < 50 && sent < size_t{512} << 20) {
    ssize_t n = ::send(peer.client().fd(), line.data() + sent % line.size(), line.size() - sent % line.size(),
                       MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      stalls = 0;
    } else {
      ++stalls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // What the socket pair buffers comes on top: well under a MiB.
  EXPECT_LT(sent, kQueueBytes + 2 * line.size() + (size_t{2} << 20));
  EXPECT_GT(sent, kQueueBytes);
  ::shutdown(peer.client().fd(), SHUT_RDWR);
}

TEST(ConnectionReplies, IdsAreEchoedAndServerMethodsAnswer) {
  Peer peer(config::RpcLogging{}, "Hello \"wallet\"");
  // All cases share one connection, so each answer also shows that the request before it did not
  // close it. An id may be any JSON value, null included, and comes back as it was, except that an
  // object's members are sorted: {"b":1,"a":2} returns as {"a":2,"b":1}. Leaving out params works
  // like sending an empty array, and server.version answers "1.4" even when the client asks for
  // "9.9".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":null,"method":"server.ping"})", R"({"id":null,"jsonrpc":"2.0","result":null})"},
      {R"({"id":"x","method":"server.ping","jsonrpc":"2.0"})", R"({"id":"x","jsonrpc":"2.0","result":null})"},
      {R"({"id":1.5,"method":"server.ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":null})"},
      {R"({"id":[1],"method":"server.ping"})", R"({"id":[1],"jsonrpc":"2.0","result":null})"},
      {R"({"id":{"b":1,"a":2},"method":"server.ping"})", R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":null})"},
      {R"({"id":2,"method":"server.version","params":["electrum/4.3.4","9.9"]})",
       R"({"id":2,"jsonrpc":"2.0","result":["quarvex-vantaro 0.4.1","1.4"]})"},
      {R"({"id":3,"method":"server.banner","params":[]})", R"({"id":3,"jsonrpc":"2.0","result":"Hello \"wallet\""})"},
      {R"({"id":4,"method":"server.donation_address"})", R"({"id":4,"jsonrpc":"2.0","result":null})"},
      {R"({"id":5,"method":"server.peers.subscribe"})", R"({"id":5,"jsonrpc":"2.0","result":[]})"},
  };
  for (const auto& [request, reply] : cases) {
    ASSERT_TRUE(peer.client().send(request + "\n"));
    EXPECT_EQ(peer.client().read_line(), reply) << request;
  }
}

// A periodic update with nothing subscribed writes nothing, but is timed.
TEST(ConnectionReplies, IdleRefreshWritesNothing) {
  Peer peer;
  // Queued before the ping is written, so the update is handled first. If it wrote anything, that
  // line would be read below in place of the ping's reply.
  ASSERT_TRUE(peer.queue().send(Message::periodic_update()).ok());
  ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n"));
  EXPECT_EQ(peer.client().read_line(), kPingReply);
  EXPECT_THAT(peer.gather(), ::testing::HasSubstr(R"(electrum_rpc_count{method="periodic_update"} 1)"));
}

TEST(ConnectionMetrics, LatencyPerOfferedMethodOnly) {
  Peer peer;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.client().read_line(), kPingReply);
  // Each method is counted under its own name, found once and then kept.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer.client().send(R"({"id":2,"method":"server.banner"})" "\n"));
    EXPECT_THAT(peer.client().read_line(), ::testing::HasSubstr(R"("id":2)"));
  }
  EXPECT_EQ(peer.stats().clients->get(), 1);
  ASSERT_TRUE(peer.client().send(R"({"id":1,"method":"no.such.method"})" "\n"));
  EXPECT_EQ(peer.client().read_to_end(), "");
  peer.join();
  const std::string text = peer.gather();
  EXPECT_THAT(text, ::testing::HasSubstr(R"(electrum_rpc_count{method="server.ping"} 3)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(electrum_rpc_count{method="server.banner"} 2)"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("no.such.method")));
  // A method never asked for shows no series.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("server.version")));
  EXPECT_EQ(peer.stats().clients->get(), 0);
}

// A server-side close (here Done from outside) ends a reader that is still
// reading: its final Done finds the queue gone.
TEST(ConnectionClose, DoneFromTheServerClosesAndEndsTheReader) {
  LogCapture log;
  Peer peer;
  ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n"));
  // Waiting for this reply makes sure the connection is up and its reader is running before Done
  // arrives.
  EXPECT_EQ(peer.client().read_line(), kPingReply);
  ASSERT_TRUE(peer.queue().send(Message::done()).ok());
  EXPECT_EQ(peer.client().read_to_end(), "");
  peer.join();
  EXPECT_TRUE(log.contains("DEBUG [127.0.0.1:50123] shutting down connection"));
  EXPECT_TRUE(log.contains("WARN failed closing channel: sending on a closed channel"));
  // A close asked for by the server is an orderly end and must not be logged as a failure.
  EXPECT_FALSE(log.contains("connection handling failed"));
}

// The event log: three lines per connection, in order, with the sizes of
// the compact forms.
TEST(ConnectionEvents, EventLinesOnStandardOutput) {
  struct Case {
    config::RpcLogging logging;
    std::string params;
    std::string ip;
  };
  // The salt Peer passes in, followed by the address without its port.
  const std::string salted = std::string(64, 'a') + "127.0.0.1";
  const std::string digest =
      bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(salted.data()), salted.size())).to_hex_internal();
  // The first flag turns the event log on, the second replaces the params with null, and the third
  // replaces the address with its salted digest. The port stays readable in all three cases.
  const std::vector<Case> cases = {
      {{true, false, false}, "[]", "127.0.0.1"},
      {{true, true, false}, "null", "127.0.0.1"},
      {{true, false, true}, "[]", digest},
  };
  LogCapture log;  // the test's default logger writes to standard output
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    {
      // The peer lives in its own scope: its destructor joins the thread, so the closing event has
      // been written before the output is collected.
      Peer peer(c.logging);
      // Blanks and member order do not change request_size.
      ASSERT_TRUE(peer.client().send(R"({ "method" : "server.ping", "id" : 7 })" "\n"));
      EXPECT_EQ(peer.client().read_line(), R"({"id":7,"jsonrpc":"2.0","result":null})");
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> events;
    // Splits the output at newlines. Text after the last newline would be dropped, so each event
    // has to end its line.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      events.push_back(out.substr(pos, nl - pos));
    }
    ASSERT_EQ(events.size(), 3u) << out;
    const std::string source = R"("source":{"ip":")" + c.ip + R"(","port":50123})";
    EXPECT_EQ(events[0], R"({"event":"connection_established",)" + source + "}");
    auto rpc = util::parse_json(events[1]);
    ASSERT_TRUE(rpc.ok()) << events[1];
    // The sizes are those of the compact JSON without the newline: {"id":7,"method":"server.ping"}
    // has 31 bytes, though the line sent is longer, and {"id":7,"jsonrpc":"2.0","result":null} has
    // 38. The request left out its params, yet they are logged as []. The duration varies, so only
    // its digits are matched, and the source is compared literally in the next check.
    EXPECT_THAT(events[1], ::testing::MatchesRegex(
                               R"(\{"duration_micros":[0-9]+,"event":"rpc_response","id":7,"method":"server.ping",)"
                               R"("params":)" + std::string(c.params == "[]" ? R"(\[\])" : "null") +
                               R"(,"request_size":31,"response_size":38,"source":.*)"));
    EXPECT_THAT(events[1], ::testing::HasSubstr(source));
    EXPECT_EQ(events[2], R"({"event":"connection_closed",)" + source + "}");
  }
}

// An error reply has its event like a success, with the error reply's
// size; parameters of any length are written whole.
TEST(ConnectionEvents, ErrorRepliesAndLongParameters) {
  LogCapture log;  // the test's default logger writes to standard output
  const std::string long_param(300000, 'p');
  const std::string failing = R"({"id":3,"method":"blockchain.block.header","params":["x"]})";
  const std::string error_reply = R"({"error":"non-integer height","id":3,"jsonrpc":"2.0"})";
  const std::string long_ping = R"({"id":4,"method":"server.ping","params":[")" + long_param + R"("]})";
  ::testing::internal::CaptureStdout();
  {
    Peer peer(config::RpcLogging{true, false, false});
    ASSERT_TRUE(peer.client().send(failing + "\n" + long_ping + "\n"));
    EXPECT_EQ(peer.client().read_line(), error_reply);
    EXPECT_EQ(peer.client().read_line(), R"({"id":4,"jsonrpc":"2.0","result":null})");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<json::value> events;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto e = util::parse_json(std::string_view(out).substr(pos, nl - pos));
    ASSERT_TRUE(e.ok()) << out.substr(pos, 200);
    events.push_back(std::move(*e));
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].at("method"), "blockchain.block.header");
  EXPECT_EQ(util::to_compact_json(events[1].at("params")), R"(["x"])");
  EXPECT_EQ(events[1].at("request_size").to_number<size_t>(), failing.size());
  EXPECT_EQ(events[1].at("response_size").to_number<size_t>(), error_reply.size());
  EXPECT_EQ(events[2].at("params").at(0).as_string(), long_param);
  EXPECT_EQ(events[2].at("request_size").to_number<size_t>(), long_ping.size());
}

// In a batch that is refused, the elements answered before the refused one
// still have their events, though no reply is sent.
TEST(ConnectionEvents, ARefusedBatchLogsTheElementsBeforeIt) {
  LogCapture log;  // the test's default logger writes to standard output
  ::testing::internal::CaptureStdout();
  {
    Peer peer(config::RpcLogging{true, false, false});
    // The third element has no id, which refuses the batch after two pings have already been
    // handled.
    ASSERT_TRUE(peer.client().send(std::string("[") + kPing + "," + kPing + R"(,{"method":"server.ping"}])" "\n"));
    EXPECT_EQ(peer.client().read_to_end(), "");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // One line for the opening, two for the answered elements and one for the close.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  size_t responses = 0;
  // The step past each match keeps find from returning the same position for ever.
  for (size_t pos = 0; (pos = out.find(R"("event":"rpc_response")", pos)) != std::string::npos; ++pos) ++responses;
  EXPECT_EQ(responses, 2u) << out;
}

// IPv6 sources in their canonical text; a mapped IPv4 address keeps the
// IPv6 form.
TEST(ConnectionEvents, Ipv6Sources) {
  LogCapture log;
  // The second address is given in its long form and must be logged shortened, as 2001:db8::1. The
  // brackets belong to the address with its port and do not appear in the event.
  for (const auto& [addr, ip] : std::vector<std::pair<std::string, std::string>>{
           {"[::ffff:127.0.0.1]:50123", "::ffff:127.0.0.1"}, {"[2001:db8:0:0:0:0:0:1]:50123", "2001:db8::1"}}) {
    ::testing::internal::CaptureStdout();
    { Peer peer(config::RpcLogging{true, false, false}, "Welcome", addr); }
    // The peer above sent no request, but it was joined on leaving its scope, so the opening event
    // is already in the captured text.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith(R"({"event":"connection_established","source":{"ip":")" + ip +
                                           R"(","port":50123}})"));
  }
}

TEST(ConnectionEvents, NothingWithTheLogOff) {
  LogCapture log;
  ::testing::internal::CaptureStdout();
  {
    Peer peer;
    ASSERT_TRUE(peer.client().send(std::string(kPing) + "\n"));
    // The reply proves that a request was really handled, so the empty output below is not just a
    // connection that never ran.
    EXPECT_EQ(peer.client().read_line(), kPingReply);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace quarvex::electrum
