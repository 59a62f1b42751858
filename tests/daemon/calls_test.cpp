// The node calls the index and the mempool make beyond the record calls:
// "getblock" passed through unchanged, "submitpackage", and the parallel
// "getrawtransaction" of fetch_transactions, against a fake node that
// replays the exchanges captured from a real node; and the bytes of a
// broadcast or a package whatever their texts hold, which the client
// writes in pieces without ever holding them whole.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bitcoin/encode.h"
#include "bitcoin/transaction.h"
#include "daemon/daemon.h"
#include "daemon/records.h"
#include "fake_node.h"

namespace quarvex::daemon {
namespace {

using quarvex::testing::error_reply;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;
using quarvex::testing::ok_reply;

// Replays captured HTTP exchanges to a client under test and compares what it sends and returns
// with the captures. The fake node's handler picks a reply by the request's parameters, and
// captured_reply puts the live request id into it; captured_request does the same for the request
// expected on the wire. Client joins a daemon to the fake node, so a test builds the node first
// and the client after it. Request ids are expected to count from 1 for a new client, which is why
// tests pass 1, then 2, in call order.
const std::string kFixture = std::string(QV_FIXTURES_DIR) + "/core-regtest-a/";
// Has to stay below kFixture: objects at namespace scope in one file are initialised in the order
// they are defined.
const std::string kRpc = kFixture + "rpc/";

// The captured reply `name`, with its "id" set to `id` (the client checks
// it) and every other byte of the body kept.
FakeReply captured_reply(const std::string& name, uint64_t id) {
  const std::string raw = quarvex::testing::read_file(kRpc + name + ".response");
  const size_t line_end = raw.find("\r\n");
  const std::string status = raw.substr(9, line_end - 9);  // after "HTTP/1.1 "
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  body.pop_back();  // the final LF, which http_reply adds back
  // The search runs from the end so that an "id" inside the result is left alone. Everything from
  // there to the last brace is replaced, which needs "id" to be the body's last member: "id":1}
  // with id 7 becomes "id":7}.
  const size_t at = body.rfind("\"id\":");
  body.replace(at, body.rfind('}') - at, "\"id\":" + std::to_string(id));
  return {quarvex::testing::http_reply(status, body)};
}

// The captured request `name` with its "id" set to `id`.
std::string captured_request(const std::string& name, uint64_t id) {
  std::string raw = quarvex::testing::read_file(kRpc + name + ".request");
  // Skips the six characters of {"id": to land on the first digit; the comma after the number ends
  // it, so "id" must be the first member here, unlike in the replies.
  const size_t at = raw.find("{\"id\":") + 6;
  const size_t end = raw.find(',', at);
  const std::string from = raw.substr(at, end - at);
  raw.replace(at, end - at, std::to_string(id));
  // The body's length changes with the id's digits.
  const size_t cl = raw.find("Content-Length: ") + 16;
  const size_t cl_end = raw.find('\n', cl);
  // Swaps the old digit count for the new one: a captured length of 100 with id 12 becomes 99 for
  // id 1.
  const size_t len = std::stoul(raw.substr(cl, cl_end - cl)) - from.size() + std::to_string(id).size();
  raw.replace(cl, cl_end - cl, std::to_string(len));
  return raw;
}

// The captured result of `name`, parsed.
boost::json::value captured_result(const std::string& name) {
  const std::string raw = quarvex::testing::read_file(kRpc + name + ".response");
  // The LF that ends the capture can stay, as the JSON parser accepts trailing whitespace.
  return boost::json::parse(raw.substr(raw.find("\r\n\r\n") + 4)).at("result");
}

struct Client {
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  // Declared last and so released first, before the waiter and the metrics it was created with.
  std::shared_ptr<Daemon> daemon;

  // Takes the address of a node that is already running. The tests compare whole raw requests with
  // the captures, so an option that changes the bytes sent would break them.
  explicit Client(const FakeNode& node) {
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 3;
    o.cookie_getter = std::make_shared<config::StaticCookie>("fixture:fixturepass");
    o.network = config::Network::Regtest;
    daemon = std::move(*Daemon::create_unchecked(o, waiter.waiter, metrics));
  }
};

// The block named in the getblock captures; the handler below answers any other hash with the
// captured error.
const bitcoin::BlockHash kBlock =
    *bitcoin::Hash256::from_hex("7bc08287f1446cd411d6cd2531a18a6d410f85bff286c0d3829a33480f29c238");

TEST(DaemonCalls, GetblockRawSendsHashAndVerbosityAndReturnsTheResultUnchanged) {
  FakeNode node([](const FakeRequest& r) {
    const auto& p = r.params.as_array();
    if (p[0].as_string() != kBlock.to_hex()) return captured_reply("getblock-unknown", r.id);
    return captured_reply(p[1].as_int64() == 0 ? "getblock-raw" : "getblock-verbose1", r.id);
  });
  Client c(node);

  auto verbose = c.daemon->getblock_raw(kBlock, 1);
  ASSERT_TRUE(verbose.ok()) << verbose.error().display_chain();
  EXPECT_EQ(*verbose, captured_result("getblock-verbose1"));
  // Compares the request byte for byte, headers and id included, not just its parameters.
  EXPECT_EQ(node.requests()[0].raw, captured_request("getblock-verbose1", 1));

  auto raw = c.daemon->getblock_raw(kBlock, 0);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, captured_result("getblock-raw"));
  EXPECT_EQ(node.requests()[1].raw, captured_request("getblock-raw", 2));

  bitcoin::BlockHash unknown{};
  auto missing = c.daemon->getblock_raw(unknown, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "getblock RPC error -5: Block not found");
}

TEST(DaemonCalls, SubmitPackage) {
  // Names the reply to serve next. The handler reads it while the test changes it between calls,
  // so both sides take mu; both are declared before the node and so outlive its handler.
  std::string reply = "submitpackage-ok";
  std::mutex mu;
  FakeNode node([&](const FakeRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (reply == "invalid") {
      // A successful RPC reply with the wrong shape: "tx-results" is an array, where the client
      // looks its entries up by key.
      return ok_reply(r.id, boost::json::parse(R"({"package_msg":"x","tx-results":[]})"));
    }
    return captured_reply(reply, r.id);
  });
  Client c(node);
  // The transactions of the captured request.
  const std::string sent = quarvex::testing::read_file(kRpc + "submitpackage-ok.request");
  // The captured requests end their lines with a bare LF, so the body starts after "\n\n", not
  // after "\r\n\r\n" as in the replies.
  const boost::json::value body = boost::json::parse(sent.substr(sent.find("\n\n") + 2));
  std::vector<std::string> txs;
  for (const auto& t : body.at("params").at(0).as_array()) txs.emplace_back(t.as_string());

  auto ok = c.daemon->submit_package(txs, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().display_chain();
  EXPECT_EQ(node.requests()[0].raw, captured_request("submitpackage-ok", 1));
  EXPECT_EQ(ok->package_msg, "success");
  ASSERT_EQ(ok->tx_results.size(), 2u);
  // The key and the txid field below hold different hashes, so the entry cannot be looked up by
  // txid.
  auto it = ok->tx_results.find("aca79b9adcfe622b20986bee19343aad66101264f82fa6f3ea3424ec53c1d2f7");
  ASSERT_NE(it, ok->tx_results.end());
  EXPECT_EQ(it->second.txid, "59a012fa480d26959abcee9cc0a92c03c43b04f514cd453e922be3007ef61595");
  EXPECT_EQ(it->second.vsize, 141u);

  // A node error is passed on unchanged; a reply that does not read is an
  // error of the call with the reader's error as its cause.
  {
    // The lock must be released before the next call: the handler needs mu to answer, and the call
    // waits for that answer.
    std::lock_guard<std::mutex> lock(mu);
    reply = "submitpackage-bad-topology";
  }
  auto refused = c.daemon->submit_package(txs, 0.1, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "submitpackage RPC error -25: package topology disallowed. not child-with-parents or "
            "parents depend on each other.");
  // The package and the one option that was set; the unset last option is left out rather than
  // sent as null.
  EXPECT_EQ(node.requests()[1].params.as_array().size(), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    reply = "invalid";
  }
  auto invalid = c.daemon->submit_package(txs, std::nullopt, std::nullopt);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().display(), "invalid submitpackage reply");
  EXPECT_NE(invalid.error().display_chain().find("Caused by:"), std::string::npos);
}

// Keeps the id and hex as the fixture states them, so expectations do not depend on the client's
// decoding.
struct FixtureTx {
  bitcoin::Txid txid;
  std::string hex;
};

// Reads one JSON object per line and stops at n entries or at the end of the file, so the result
// can be shorter than n and callers check its size.
std::vector<FixtureTx> fixture_txs(size_t n) {
  std::ifstream in(kFixture + "txs.jsonl");
  std::vector<FixtureTx> out;
  for (std::string line; out.size() < n && std::getline(in, line);) {
    auto v = boost::json::parse(line);
    out.push_back({*bitcoin::Hash256::from_hex(v.at("txid").as_string()),
                   std::string(v.at("hex").as_string())});
  }
  return out;
}

// Asks for the first three transactions and varies the reply for the middle one; the fourth serves
// as a valid transaction that was not asked for.
TEST(DaemonPool, FetchTransactionsLeavesOutUnknownIdsAndChecksEachReply) {
  const auto txs = fixture_txs(4);
  ASSERT_EQ(txs.size(), 4u);
  struct Case {
    const char* name;
    // The reply for the middle id.
    std::function<FakeReply(uint64_t id)> middle;
    std::string error;  // "" = the two other pairs in order
  };
  // The bad replies get one step further each time: not a string, a string but not hex, hex that
  // does not parse, and a transaction whose own id differs from the one requested.
  const std::vector<Case> cases = {
      {"unknown to the node (-5)", [](uint64_t id) {
         return captured_reply("getrawtransaction-replaced", id);
       }, ""},
      {"another node error", [](uint64_t id) { return error_reply(id, -1, "boom"); },
       "getrawtransaction RPC error -1: boom"},
      {"not a string", [](uint64_t id) { return ok_reply(id, 5); }, "non-string tx"},
      {"not hex", [](uint64_t id) { return ok_reply(id, "zz"); }, "non-hex tx"},
      {"not a transaction", [](uint64_t id) { return ok_reply(id, "0100"); },
       "failed to parse tx 0100"},
      {"another transaction", [&](uint64_t id) { return ok_reply(id, txs[3].hex.c_str()); },
       "getrawtransaction returned transaction " + txs[3].txid.to_hex() + " instead of " +
           txs[1].txid.to_hex()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Answers by requested id, not by position, because parallel requests can arrive in any order.
    // A new node per case keeps the request list to that case.
    FakeNode node([&](const FakeRequest& r) {
      const std::string asked(r.params.as_array()[0].as_string());
      if (asked == txs[1].txid.to_hex()) return tc.middle(r.id);
      for (const auto& t : txs) {
        if (asked == t.txid.to_hex()) return ok_reply(r.id, t.hex.c_str());
      }
      return error_reply(r.id, -5, "No such mempool transaction.");
    });
    Client c(node);
    auto got = c.daemon->fetch_transactions({txs[0].txid, txs[1].txid, txs[2].txid});
    for (const auto& r : node.requests()) {
      ASSERT_EQ(r.params.as_array().size(), 2u);
      // The second parameter is false, which asks the node for plain hex instead of a JSON object.
      EXPECT_EQ(r.params.as_array()[1], false);
    }
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display_chain();
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0].first, txs[0].txid);
      EXPECT_EQ((*got)[0].second.txid(), txs[0].txid);
      // The third id moves up to index 1: the unknown one leaves no gap and the order asked for is
      // kept.
      EXPECT_EQ((*got)[1].first, txs[2].txid);
      EXPECT_EQ((*got)[1].second.txid(), txs[2].txid);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), tc.error) << got.error().display_chain();
    }
  }
  // No ids, no requests.
  FakeNode idle([](const FakeRequest& r) { return error_reply(r.id, -1, "unexpected"); });
  Client c(idle);
  auto none = c.daemon->fetch_transactions({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(idle.requests().empty());
}

// ---- the bytes of long and escaped requests ---------------------------------

// The bytes the node must get: the request object written whole by the
// shared writer, after the head.
std::string whole_request(uint64_t id, std::string_view method, const json::value& params) {
  json::object o;
  o["id"] = id;
  o["method"] = json::string(method);
  o["params"] = params;
  const std::string body = to_compact_json(o);
  return fmt::format("POST / HTTP/1.1\nAuthorization: Basic Zml4dHVyZTpmaXh0dXJlcGFzcw==\n"
                     "Content-Length: {}\n\n{}",
                     body.size(), body);
}

// Where two long texts part, for a failure message that does not print
// megabytes.
std::string first_difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return fmt::format("{} bytes sent, {} expected, first difference at byte {}", got.size(),
                     want.size(), i);
}

std::string every_control_byte() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DaemonRequestBytes, TextsReachTheNodeAsTheWriterWritesThemWhole) {
  FakeNode node([](const FakeRequest& r) { return ok_reply(r.id, nullptr); });
  Client c(node);
  // The client's pieces are 64 KiB: the long texts cross many of them, with
  // escapes, multi-byte characters and long plain runs on the boundaries.
  const std::string piece_minus_3(65533, 'f');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"hex", "0200000001abcdef0123456789"},
      {"control bytes", every_control_byte()},
      {"quotes and backslashes", R"(a"b\c""\\)"},
      {"non-ASCII UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      {"escape across a piece", piece_minus_3 + "\x01\"\\" + piece_minus_3 + "\xf0\x9f\x98\x80"},
      {"long hex", std::string(3 << 20, 'a')},
      {"long control bytes", std::string(512 << 10, '\x01')},
      {"long mixed", [] {
         std::string s;
         for (int i = 0; i < 40000; ++i) s += "ab\x01\"\xc3\xa9\\" + std::string(i % 97, 'c');
         return s;
       }()},
  };
  uint64_t id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::value params = json::array{json::string(tc.text)};
    ASSERT_TRUE(c.daemon->retry_request("sendrawtransaction", params).ok());
    const std::string got = node.requests().back().raw;
    const std::string want = whole_request(++id, "sendrawtransaction", params);
    EXPECT_TRUE(got == want) << first_difference(got, want);
    node.forget_requests();
  }
}

// A package goes the same way: its texts, and the options after them.
TEST(DaemonRequestBytes, PackagesReachTheNodeAsTheWriterWritesThemWhole) {
  FakeNode node([](const FakeRequest& r) {
    return ok_reply(r.id, *parse_json(R"({"package_msg":"success","tx-results":{}})"));
  });
  Client c(node);
  std::vector<std::string> txs(25, std::string(799998, 'e'));
  txs[3] = every_control_byte() + "\"\\\xc3\xa9";
  const struct {
    std::optional<double> maxfeerate, maxburnamount;
  } options[] = {{std::nullopt, std::nullopt}, {0.1, std::nullopt}, {std::nullopt, 2.5}};
  uint64_t id = 0;
  for (const auto& o : options) {
    ASSERT_TRUE(c.daemon->submit_package(txs, o.maxfeerate, o.maxburnamount).ok());
    const std::string got = node.requests().back().raw;
    const std::string want =
        whole_request(++id, "submitpackage", submit_package_params(txs, o.maxfeerate, o.maxburnamount));
    EXPECT_TRUE(got == want) << first_difference(got, want);
    node.forget_requests();
  }
}

}  // namespace
}  // namespace quarvex::daemon
