// Fee estimates and the relay fee: what reaches the node, how often, and
// how its replies become rates in sat/vB. The node is a fake that answers
// with the captured regtest replies unless a test says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "../daemon/fake_node.h"
#include "../index/chain_query_testlib.h"
#include "daemon/daemon.h"
#include "new_index/query.h"
#include "signal.h"

namespace quarvex::testlib {
namespace {

using namespace std::chrono_literals;
using new_index::FeeEstimates;
using new_index::kFeeEstimateTargets;
using new_index::Query;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;
using quarvex::testing::LogCapture;

const std::string kFixtureRpc = fixture_dir() + "/rpc/";

// The "result" member of a captured reply.
json::value captured_result(const std::string& name) {
  std::string text = read_file(kFixtureRpc + name + ".response");
  return json::parse(text.substr(text.find("\r\n\r\n") + 4)).at("result");
}

// A node with a table of estimatesmartfee replies (the captured one for
// targets not in the table) and the captured getnetworkinfo.
class FeeNode {
 public:
  FeeNode()
      : node_([this](const FakeRequest& r) { return answer(r); }) {}

  void set_reply(uint16_t target, json::value reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  void set_relayfee(double btc_per_kvb) {
    std::lock_guard lock(mu_);
    relayfee_ = btc_per_kvb;
  }
  void fail_networkinfo(bool fail) { fail_networkinfo_ = fail; }

  size_t calls(std::string_view method) const {
    auto reqs = node_.requests();
    return static_cast<size_t>(
        std::count_if(reqs.begin(), reqs.end(), [&](const auto& r) { return r.method == method; }));
  }
  std::vector<FakeRequest> requests() const { return node_.requests(); }
  const util::SocketAddr& addr() const { return node_.addr(); }

 private:
  FakeReply answer(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "estimatesmartfee") {
      auto target = static_cast<uint16_t>(r.params.at(0).to_number<int64_t>());
      auto found = replies_.find(target);
      return quarvex::testing::ok_reply(
          r.id, found != replies_.end() ? found->second : captured_result("estimatesmartfee-1"));
    }
    if (r.method == "getnetworkinfo") {
      if (fail_networkinfo_) return quarvex::testing::error_reply(r.id, -1, "no network info");
      json::value info = captured_result("getnetworkinfo");
      if (relayfee_) info.as_object()["relayfee"] = *relayfee_;
      return quarvex::testing::ok_reply(r.id, info);
    }
    return quarvex::testing::error_reply(r.id, -32601, "Method not found");
  }

  std::mutex mu_;
  std::map<uint16_t, json::value> replies_;  // protected by mu_
  std::optional<double> relayfee_;           // protected by mu_
  std::atomic<bool> fail_networkinfo_{false};
  FakeNode node_;
};

// A Query over an empty index, a fee node and a clock the test moves.
struct FeeQuery {
  explicit FeeQuery(Network network = Network::Bitcoin) {
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 4;
    o.cookie_getter = std::make_shared<config::StaticCookie>("fixture:fixturepass");
    o.network = network;
    daemon = Daemon::create_unchecked(std::move(o), waiter.waiter, metrics).value();
    index = build_index(IndexSettings{}, {}, {});
    auto config = std::make_shared<Config>(index->config);
    config->network_type = network;
    query = Query::create(index->query, nullptr, daemon, config, [this] { return now; });
  }

  FeeNode node;
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;
  std::unique_ptr<TestIndex> index;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<const Query> query;
};

TEST(FeeEstimates, OneBatchOfTheTwentyEightTargetsAtMostOnceAMinute) {
  FeeQuery q;
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 0u);  // creating asks nothing
  EXPECT_NEAR(*q.query->estimate_fee(1), 0.995, 1e-9);
  ASSERT_EQ(q.node.calls("estimatesmartfee"), 28u);
  // Exactly the table's targets, each in the economical mode.
  std::vector<int64_t> targets;
  for (const auto& r : q.node.requests()) {
    ASSERT_EQ(r.params.as_array().size(), 2u);
    EXPECT_EQ(r.params.at(1), json::value("ECONOMICAL"));
    targets.push_back(r.params.at(0).as_int64());
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_TRUE(std::equal(targets.begin(), targets.end(), std::begin(kFeeEstimateTargets)));

  // However often it is asked within the minute, nothing more is sent.
  for (auto step : {1s, 30s, 28s}) {
    q.now += step;
    for (uint16_t t : {1, 6, 144, 1008}) EXPECT_TRUE(q.query->estimate_fee(t).has_value());
    EXPECT_EQ(q.query->estimate_fee_map().size(), 28u);
  }
  q.now += 999ms;  // 59.999 s: whole seconds still 59
  (void)q.query->estimate_fee(2);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 28u);
  q.now += 1ms;  // 60 s
  (void)q.query->estimate_fee_map();
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 56u);
  (void)q.query->estimate_fee(3);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 56u);
  // A target outside the table never has an estimate.
  EXPECT_EQ(q.query->estimate_fee(26), std::nullopt);
  EXPECT_EQ(q.node.calls("getnetworkinfo"), 0u);
}

TEST(FeeEstimates, RepliesBecomeRatesOrAreSkippedWithAWarning) {
  FeeQuery q;
  q.node.set_reply(1, json::parse(R"({"feerate":0.0002,"errors":["Insufficient data"],"blocks":2})"));
  q.node.set_reply(2, json::parse(R"({"errors":["Insufficient data or no feerate found"],"blocks":0})"));
  q.node.set_reply(3, json::parse(R"({"feerate":-1,"blocks":3})"));
  q.node.set_reply(4, json::parse(R"({"feerate":0,"blocks":4})"));
  q.node.set_reply(5, json::parse(R"({"feerate":0.00012,"blocks":5})"));
  q.node.set_reply(6, json::parse(R"({"feerate":1,"errors":null,"blocks":6})"));
  LogCapture logs;
  FeeEstimates got = q.query->estimate_fee_map();
  EXPECT_FALSE(got.count(1));
  EXPECT_FALSE(got.count(2));
  EXPECT_FALSE(got.count(3));
  EXPECT_EQ(got.at(4), 0.0);
  EXPECT_NEAR(got.at(5), 12.0, 1e-9);
  EXPECT_EQ(got.at(6), 100000.0);
  EXPECT_NEAR(got.at(1008), 0.995, 1e-9);
  EXPECT_EQ(got.size(), 25u);
  std::string text = logs.text();
  EXPECT_NE(text.find("warning failed estimating fee for target 1: [\"Insufficient data\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("failed estimating fee for target 2: "), std::string::npos);
  EXPECT_NE(text.find("warning not enough data to estimate fee for target 3"), std::string::npos);
  EXPECT_EQ(logs.count("estimating fee"), 2u);
  EXPECT_EQ(q.query->estimate_fee(3), std::nullopt);
}

TEST(FeeEstimates, AFailedBatchKeepsTheOldEstimatesAndIsRetriedNextCall) {
  FeeQuery q;
  ASSERT_EQ(q.query->estimate_fee_map().size(), 28u);
  q.now += 61s;
  // One reply without a numeric feerate fails the whole batch.
  q.node.set_reply(144, json::parse(R"({"feerate":"0.0001","blocks":2})"));
  q.node.set_reply(7, json::parse(R"({"feerate":0.5,"blocks":7})"));
  LogCapture logs;
  FeeEstimates kept = q.query->estimate_fee_map();
  EXPECT_EQ(kept.size(), 28u);
  EXPECT_NEAR(kept.at(7), 0.995, 1e-9);  // nothing of the failed batch
  // The error in its debug form, with the whole reply.
  EXPECT_NE(logs.text().find("failed estimating feerates: Msg(\"invalid estimatesmartfee response: "
                             "{\\\"feerate\\\":\\\"0.0001\\\",\\\"blocks\\\":2}\")"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 56u);
  // Still stale: every call asks again, within the same second too.
  (void)q.query->estimate_fee(7);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 84u);
  q.node.set_reply(144, json::parse(R"({"feerate":0.0001,"blocks":144})"));
  EXPECT_NEAR(*q.query->estimate_fee(7), 50000.0, 1e-6);
  (void)q.query->estimate_fee(7);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 112u);
}

TEST(FeeEstimates, EveryTargetSkippedLeavesAnEmptyButFreshCache) {
  FeeQuery q;
  for (uint16_t t : kFeeEstimateTargets) q.node.set_reply(t, json::parse(R"({"feerate":-1})"));
  LogCapture logs;
  EXPECT_TRUE(q.query->estimate_fee_map().empty());
  q.now += 59s;
  EXPECT_EQ(q.query->estimate_fee(1), std::nullopt);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 28u);
}

TEST(RelayFee, AskedOnceAndKeptAndOnRegtestItIsEveryEstimate) {
  FeeQuery q(Network::Regtest);
  // The captured node's relay fee: 0.00000100 BTC/kvB.
  auto first = q.query->get_relayfee();
  ASSERT_TRUE(first.ok());
  EXPECT_NEAR(*first, 0.1, 1e-12);
  q.node.set_relayfee(0.001);
  for (uint16_t t : {1, 26, 1008}) EXPECT_NEAR(*q.query->estimate_fee(t), 0.1, 1e-12);
  EXPECT_NEAR(q.query->get_relayfee().value(), 0.1, 1e-12);
  EXPECT_EQ(q.node.calls("getnetworkinfo"), 1u);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 0u);
  // The map still comes from the node's estimates.
  EXPECT_EQ(q.query->estimate_fee_map().size(), 28u);
  EXPECT_EQ(q.node.calls("estimatesmartfee"), 28u);
}

TEST(RelayFee, ANodeFailureIsReturnedAndAskedAgain) {
  FeeQuery q(Network::Regtest);
  q.node.fail_networkinfo(true);
  auto failed = q.query->get_relayfee();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "getnetworkinfo RPC error -1: no network info");
  EXPECT_EQ(q.query->estimate_fee(1), std::nullopt);  // on regtest the error becomes no value
  q.node.fail_networkinfo(false);
  EXPECT_NEAR(q.query->get_relayfee().value(), 0.1, 1e-12);
  EXPECT_EQ(q.node.calls("getnetworkinfo"), 3u);
}

}  // namespace
}  // namespace quarvex::testlib
