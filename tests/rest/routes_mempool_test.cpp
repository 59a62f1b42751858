// The routes whose answer is more than one lookup, over the captured chain
// topped with a block of 40 transactions, and the captured mempool: block
// transaction pages, the one lookup of spent outputs per page and its
// fallback when an output is gone, script histories that list a
// transaction confirmed meanwhile once, and the mempool's own lists.
#include <map>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "../mempool/mempool_testlib.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "rest/prepare_txs.h"
#include "rest/routes.h"

namespace quarvex::rest {
namespace {

namespace json = boost::json;
using mempool_test::make_tx;
using mempool_test::spare_coins;
using mempool_test::test_script;
using new_index::mempool::Mempool;
using bitcoin::Bytes;
using testlib::Fixture;

constexpr size_t kBigBlockTxs = 40;
constexpr size_t kInPage = 30;     // a transaction of the newest chain page
constexpr size_t kBeforePage = 5;  // one of the next page

// A block on top of the fixture's tip: a coinbase and 39 spends of
// confirmed outputs that the fixture's mempool leaves alone.
testlib::FixtureBlock big_block() {
  const Fixture& f = Fixture::get();
  const chain::HeaderEntry& tip = f.best.back().entry;
  bitcoin::Block b;
  b.header = tip.header();
  b.header.prev_blockhash = tip.hash();
  b.header.time += 600;
  bitcoin::Transaction coinbase;
  coinbase.version = 2;
  bitcoin::TxIn in;
  in.previous_output = bitcoin::OutPoint::null();
  in.script_sig = {0x02, 0xcc, 0x00};
  coinbase.input.push_back(in);
  coinbase.output.push_back(bitcoin::TxOut{50000, test_script(200)});
  b.txdata.push_back(coinbase);
  for (size_t i = 1; i < kBigBlockTxs; ++i) {
    const auto& coin = spare_coins()[i];
    b.txdata.push_back(make_tx({coin.outpoint}, {{coin.value - 1000, test_script(1)}}));
  }
  chain::HeaderEntry entry(tip.height() + 1, b.block_hash(), b.header);
  Bytes raw = b.serialize();
  return testlib::FixtureBlock{std::move(raw), std::move(b), std::move(entry)};
}

// The index, a mirror holding the fixture's mempool, and the Query over
// both, with no node: nothing here asks it.
struct Served {
  testlib::FixtureBlock top = big_block();
  std::unique_ptr<testlib::TestIndex> index;
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config;
  std::shared_ptr<new_index::mempool::MempoolLock> mirror;
  std::shared_ptr<const new_index::Query> query;

  explicit Served(bool with_mempool) {
    auto blocks = testlib::all_blocks();
    blocks.push_back(&top);
    auto chain = Fixture::get().best_entries();
    chain.push_back(top.entry);
    index = testlib::build_index({}, blocks, chain);
    config = std::make_shared<Config>(index->config);
    mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, index->query, metrics, config);
    if (with_mempool) {
      new_index::mempool::TxMap batch;
      for (const auto& e : mempool_test::manifest_mempool()) {
        batch.emplace(e.txid, daemon::tx_from_value(json::string(e.hex)).value());
      }
      // Two transactions of the top block are still in the mirror, as
      // between a block and the next synchronisation: one among the newest
      // 25 of their script, one older.
      for (size_t i : {kInPage, kBeforePage}) batch.emplace(top.block.txdata[i].txid(), top.block.txdata[i]);
      mirror->write([&](Mempool& m) {
        EXPECT_TRUE(m.add(std::move(batch)).ok());
        m.update_backlog_stats();
      });
    }
    query = new_index::Query::create(index->query, mirror, nullptr, config);
  }

  HttpResult<Response> get(const std::string& target) const {
    return handle_request(Request{"GET", target, ""}, *query, *config);
  }
  json::value ok(const std::string& target) const {
    auto r = get(target);
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().message);
    return r ? json::parse(r->body) : json::value();
  }
  // Calls of the mirror's output lookup so far.
  std::string lookups() const {
    const std::string text = metrics.gather();
    const std::string name = "mempool_latency_count{part=\"lookup_txos\"} ";
    const size_t p = text.find(name);
    return p == std::string::npos ? "0" : text.substr(p + name.size(), text.find('\n', p) - p - name.size());
  }
};

const Served& served() {
  static const Served s(true);
  return s;
}

std::vector<std::string> txids_of(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& t : list.as_array()) out.push_back(testlib::str(t.at("txid")));
  return out;
}

TEST(RestBlockPages, PagesOf25FromMultiplesOf25) {
  const Served& s = served();
  const std::string base = "/block/" + s.top.entry.hash().to_hex() + "/txs";
  std::vector<std::string> all;
  for (const auto& tx : s.top.block.txdata) all.push_back(tx.txid().to_hex());
  auto first = s.get(base);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ttl, kTtlVolatile);  // the tip
  EXPECT_EQ(txids_of(json::parse(first->body)),
            std::vector<std::string>(all.begin(), all.begin() + 25));
  EXPECT_EQ(txids_of(s.ok(base + "/+25")), std::vector<std::string>(all.begin() + 25, all.end()));
  EXPECT_EQ(s.ok(base + "/abc"), json::parse(first->body));
  const struct {
    std::string start;
    uint16_t status;
    std::string message;
  } refused[] = {
      {"30", 400, "start index must be a multipication of 25"},
      {"40", 404, "start index out of range"},
      {"50", 404, "start index out of range"},
  };
  for (const auto& c : refused) {
    auto r = s.get(base + "/" + c.start);
    ASSERT_FALSE(r) << c.start;
    EXPECT_EQ(r.error().status, c.status) << c.start;
    EXPECT_EQ(r.error().message, c.message) << c.start;
  }
  // Every transaction of the page is confirmed by the block; the spent
  // outputs of the whole page came from one lookup.
  const std::string before = s.lookups();
  const json::value page = s.ok(base + "/25");
  EXPECT_EQ(std::stoi(s.lookups()), std::stoi(before) + 1);
  for (const auto& t : page.as_array()) {
    EXPECT_EQ(t.at("status").at("block_height"), s.top.entry.height());
    EXPECT_EQ(t.at("fee"), 1000);
  }
}

TEST(RestBlockPages, AStaleBlockShowsItsTransactionsUnconfirmed) {
  const Served& s = served();
  const auto& stale = Fixture::get().stale.at(0);
  auto r = s.get("/block/" + stale.entry.hash().to_hex() + "/txs");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ttl, kTtlVolatile);
  const json::value page = json::parse(r->body);
  ASSERT_EQ(page.as_array().size(), stale.block.txdata.size());
  for (const auto& t : page.as_array()) EXPECT_EQ(t.at("status"), json::parse(R"({"confirmed":false})"));
}

TEST(RestPrepareTxs, AnOutputGoneFromMirrorAndIndexShowsAsNoPrevout) {
  const Served& s = served();
  const auto& coin = spare_coins()[0];
  const bitcoin::OutPoint gone{bitcoin::Txid::from_hex(std::string(64, 'a')).value(), 3};
  // Two spends of one output in one list, and one of an output nobody has.
  TxPairs txs;
  txs.emplace_back(make_tx({coin.outpoint, gone}, {{coin.value + 5000, test_script(2)}}), std::nullopt);
  txs.emplace_back(make_tx({coin.outpoint}, {{coin.value - 700, test_script(3)}}), std::nullopt);
  const json::value list = json::parse(prepare_txs(txs, *s.query, Network::Regtest));
  ASSERT_EQ(list.as_array().size(), 2u);
  const json::array& vin = list.at(0).at("vin").as_array();
  EXPECT_EQ(vin.at(0).at("prevout").at("value"), coin.value);
  EXPECT_TRUE(vin.at(1).at("prevout").is_null());
  // The outputs found are worth less than those paid: 0, not a wrapped fee.
  EXPECT_EQ(list.at(0).at("fee"), 0);
  EXPECT_EQ(list.at(1).at("fee"), 700);
  // An empty list still asks once.
  const std::string before = s.lookups();
  EXPECT_EQ(prepare_txs({}, *s.query, Network::Regtest), "[]");
  EXPECT_EQ(std::stoi(s.lookups()), std::stoi(before) + 1);
}

TEST(RestScriptLists, ATransactionConfirmedAndStillInTheMirrorIsListedOnceAsConfirmed) {
  const Served& s = served();
  const std::string sh = bitcoin::sha256(test_script(1)).to_hex_internal();
  const json::value combined = s.ok("/scripthash/" + sh + "/txs");
  const std::vector<std::string> ids = txids_of(combined);
  auto count = [&](size_t i) {
    return std::count(ids.begin(), ids.end(), s.top.block.txdata[i].txid().to_hex());
  };
  EXPECT_EQ(count(kInPage), 1);
  EXPECT_EQ(count(kBeforePage), 0);
  EXPECT_EQ(ids.size(), 25u);  // the chain page alone: the mirror adds nothing
  for (const auto& t : combined.as_array()) EXPECT_TRUE(t.at("status").at("confirmed").as_bool());
  EXPECT_EQ(s.ok("/scripthash/" + sh + "/txs/mempool"), json::array());
  EXPECT_EQ(txids_of(s.ok("/scripthash/" + sh + "/txs/chain")), ids);
  // The page after the last one seen; pieces after it are never read,
  // however many there are.
  const std::string next = "/scripthash/" + sh + "/txs/chain/" + ids.back();
  const json::value page = s.ok(next);
  EXPECT_FALSE(page.as_array().empty());
  EXPECT_EQ(s.ok(next + "/x/y"), page);
  EXPECT_EQ(s.ok(next + std::string(1 << 20, '/')), page);
}

TEST(RestSpends, AnIndexOfTheSameLow16BitsOrPastTheOutputsIsUnspent) {
  const Served& s = served();
  // A confirmed spend of an output 0, found in the best chain.
  const bitcoin::Transaction* spent = nullptr;
  bitcoin::Txid spender;
  std::map<bitcoin::Txid, const bitcoin::Transaction*> confirmed;
  for (const auto& b : Fixture::get().best) {
    for (const auto& tx : b.block.txdata) {
      confirmed.emplace(tx.txid(), &tx);
      for (const auto& in : tx.input) {
        auto funding = confirmed.find(in.previous_output.txid);
        if (!spent && in.previous_output.vout == 0 && funding != confirmed.end()) {
          spent = funding->second;
          spender = tx.txid();
        }
      }
    }
  }
  ASSERT_NE(spent, nullptr);
  const std::string base = "/tx/" + spent->txid().to_hex() + "/outspend/";
  EXPECT_EQ(testlib::str(s.ok(base + "0").at("txid")), spender.to_hex());
  for (uint64_t vout : {uint64_t{65536}, uint64_t{131072}, uint64_t{spent->output.size()}}) {
    EXPECT_EQ(s.ok(base + std::to_string(vout)), json::parse(R"({"spent":false})")) << vout;
  }
}

TEST(RestMempoolLists, AMirrorThatNeverTookATransaction) {
  const Served fresh(false);
  EXPECT_EQ(fresh.get("/mempool")->body,
            R"({"count":0,"vsize":0,"total_fee":0,"fee_histogram":[[0.0,0]]})");
  EXPECT_EQ(fresh.get("/mempool/txids")->body, "[]");
  auto recent = fresh.get("/mempool/recent");
  EXPECT_EQ(recent->body, "[]");
  EXPECT_EQ(recent->ttl, kTtlRecent);
  // The captured mempool, with the two transactions already confirmed.
  const Served& s = served();
  const json::value summary = s.ok("/mempool");
  EXPECT_EQ(summary.at("count"), mempool_test::manifest_mempool().size() + 2);
  EXPECT_EQ(s.ok("/mempool/txids").as_array().size(), mempool_test::manifest_mempool().size() + 2);
  EXPECT_EQ(s.ok("/mempool/recent").as_array().size(), 10u);
}

}  // namespace
}  // namespace quarvex::rest
