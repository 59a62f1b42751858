// The routes that go to the node: package submission (what reaches the
// node, its per-transaction results passed through, its failures by their
// short description) and the fee estimates. The node is a fake answering
// with the captured regtest replies.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "../daemon/fake_node.h"
#include "../index/chain_query_testlib.h"
#include "daemon/daemon.h"
#include "new_index/query.h"
#include "rest/routes.h"
#include "signal.h"

namespace quarvex::rest {
namespace {

namespace json = boost::json;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;

const std::string kRpc = testlib::fixture_dir() + "/rpc/";

json::value captured_body(const std::string& name) {
  // Replies end their head with CRLF CRLF, the captured requests with LF LF.
  std::string text = quarvex::testing::read_file(kRpc + name);
  size_t crlf = text.find("\r\n\r\n");
  return json::parse(crlf != std::string::npos ? text.substr(crlf + 4)
                                               : text.substr(text.find("\n\n") + 2));
}

// A Query over an empty index whose node answers submitpackage with the
// reply the test sets, and estimatesmartfee with the captured one.
struct NodeRoutes {
  NodeRoutes()
      : node([this](const FakeRequest& r) { return answer(r); }) {
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 2;
    o.cookie_getter = std::make_shared<config::StaticCookie>("fixture:fixturepass");
    o.network = Network::Regtest;
    daemon = Daemon::create_unchecked(std::move(o), waiter.waiter, metrics).value();
    index = testlib::build_index(testlib::IndexSettings{}, {}, {});
    config = std::make_shared<Config>(index->config);
    query = new_index::Query::create(index->query, nullptr, daemon, config);
  }

  FakeReply answer(const FakeRequest& r) {
    if (r.method == "submitpackage") {
      std::lock_guard lock(mu);
      if (package_error) return quarvex::testing::error_reply(r.id, -25, "package topology disallowed");
      return quarvex::testing::ok_reply(r.id, captured_body("submitpackage-ok.response").at("result"));
    }
    if (r.method == "estimatesmartfee") {
      return quarvex::testing::ok_reply(
          r.id, captured_body("estimatesmartfee-1.response").at("result"));
    }
    return quarvex::testing::error_reply(r.id, -32601, "Method not found");
  }

  HttpResult<Response> request(std::string_view method, std::string_view target,
                               std::string_view body = "") {
    return handle_request(Request{method, target, body}, *query, *config);
  }

  std::mutex mu;
  bool package_error = false;  // protected by mu
  FakeNode node;
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;
  std::unique_ptr<testlib::TestIndex> index;
  std::shared_ptr<Config> config;
  std::shared_ptr<const new_index::Query> query;
};

TEST(RestNodeRoutes, PackageResultsPassThroughAndFailuresGiveTheirShortDescription) {
  NodeRoutes n;
  // The captured parent and child, sent as the node received them then.
  const json::value sent = captured_body("submitpackage-ok.request");
  const std::string body = json::serialize(sent.at("params").at(0));
  auto r = n.request("POST", "/txs/package?maxfeerate=0.1&maxfeerate=0.25", body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ttl, kTtlVolatile);
  EXPECT_EQ(r->content_type, kApplicationJson);
  EXPECT_EQ(r->body,
            "{\"package_msg\":\"success\",\"tx-results\":{"
            "\"2c86061bedf1c6963d71309058f7943019ce7eb8392ef66a898fd0c7e1aad83f\":{\"txid\":"
            "\"ebca2830be57c0259f58f539ede593373b7fe9118942f2363c16539269698aff\",\"other-wtxid\":"
            "null,\"vsize\":121,\"fees\":{\"base\":0.0000305,\"effective-feerate\":0.00025206,"
            "\"effective-includes\":[\"2c86061bedf1c6963d71309058f7943019ce7eb8392ef66a898fd0c7e1aad"
            "83f\"]},\"error\":null},"
            "\"aca79b9adcfe622b20986bee19343aad66101264f82fa6f3ea3424ec53c1d2f7\":{\"txid\":"
            "\"59a012fa480d26959abcee9cc0a92c03c43b04f514cd453e922be3007ef61595\",\"other-wtxid\":"
            "null,\"vsize\":141,\"fees\":{\"base\":1.41e-6,\"effective-feerate\":0.00001,"
            "\"effective-includes\":[\"aca79b9adcfe622b20986bee19343aad66101264f82fa6f3ea3424ec53c1d2"
            "f7\"]},\"error\":null}},\"replaced-transactions\":[]}");
  // The strings reach the node as received; the last maxfeerate counts.
  auto reqs = n.node.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params.at(0), sent.at("params").at(0));
  EXPECT_EQ(reqs[0].params.at(1), "0.25000000");

  {
    std::lock_guard lock(n.mu);
    n.package_error = true;
  }
  auto refused = n.request("POST", "/txs/package", body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "RPC error");
  // Checks that fail before the node is asked.
  auto bad = n.request("POST", "/txs/package", "[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(n.node.requests().size(), 2u);
  // Only POST takes the route.
  EXPECT_EQ(n.request("GET", "/txs/package", body).error().status, 404);
}

TEST(RestNodeRoutes, FloatOptionsReachTheNodeAsGivenOrAreRefused) {
  NodeRoutes n;
  const std::string body =
      json::serialize(captured_body("submitpackage-ok.request").at("params").at(0));
  const struct {
    std::string query;
    std::string refused;      // the answer's message, or "" when it goes to the node
    json::array options;      // the parameters after the transactions
  } cases[] = {
      {"maxfeerate=0.1", "", {"0.10000000"}},
      {"maxburnamount=inf", "", {nullptr, "inf"}},
      {"maxfeerate=1.7976931348623157e308&maxburnamount=0", "",
       {json::string(fmt::format("{:.8f}", 1.7976931348623157e308)), "0.00000000"}},
      // Past the float range there is no value to send: never 0 or inf.
      {"maxfeerate=1e400", "Invalid maxfeerate", {}},
      {"maxfeerate=-1e400", "Invalid maxfeerate", {}},
      {"maxfeerate=1e-400", "Invalid maxfeerate", {}},
      {"maxfeerate=0.1&maxburnamount=1e400", "Invalid maxburnamount", {}},
  };
  for (const auto& c : cases) {
    const size_t before = n.node.requests().size();
    auto r = n.request("POST", "/txs/package?" + c.query, body);
    if (!c.refused.empty()) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().message, c.refused);
      EXPECT_EQ(n.node.requests().size(), before) << c.query;
      continue;
    }
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    const json::array params = n.node.requests().back().params.as_array();
    EXPECT_EQ(json::array(params.begin() + 1, params.end()), c.options) << c.query;
  }
}

TEST(RestNodeRoutes, FeeEstimatesMapEveryTarget) {
  NodeRoutes n;
  auto r = n.request("GET", "/fee-estimates");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ttl, kTtlVolatile);
  const json::object map = json::parse(r->body).as_object();
  EXPECT_EQ(map.size(), 28u);
  ASSERT_TRUE(map.contains("1008"));
  EXPECT_TRUE(map.at("1").is_double());
}

}  // namespace
}  // namespace quarvex::rest
