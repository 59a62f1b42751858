// The query layer over a light-mode index, whose transactions and block
// contents come from the node: the answers of the full index where the
// rows suffice, the node's where they do not, and a failed node call as an
// error or an absence of that one query.
#include <gtest/gtest.h>

#include "../index/fake_chain_node.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema_query.h"

namespace quarvex::testlib {
namespace {

using chain::BlockId;
using new_index::Mempool;
using new_index::Query;
using new_index::SpendingInput;

struct LightQuery {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config = std::make_shared<Config>(light_index().idx->config);
  std::shared_ptr<new_index::mempool::MempoolLock> mirror =
      std::make_shared<new_index::mempool::MempoolLock>(std::in_place, light_index().idx->query,
                                                            metrics, config);
  std::shared_ptr<const Query> query =
      Query::create(light_index().idx->query, mirror, light_index().node->daemon, config);
};

TEST(LightQuery, HistoryStatsAndSpendsAnswerAsTheFullIndex) {
  const Fixture& f = Fixture::get();
  LightQuery lq;
  const Query& q = *lq.query;
  for (const auto& [script, entry] : f.scripts()) {
    SCOPED_TRACE(std::string(script));
    auto sh = script_hash_of(std::string(script));
    std::vector<std::pair<Txid, uint64_t>> want, got;
    for (const auto& h : entry.at("history").as_array()) {
      want.emplace_back(display_hash(h.at("txid")), h.at("height").to_number<uint64_t>());
    }
    for (const auto& [txid, block] : q.history_txids(sh, UINT64_MAX)) {
      got.emplace_back(txid, block->height);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(q.stats(sh).first.tx_count, entry.at("chain_stats").at("tx_count").to_number<uint64_t>());
  }
  size_t spent = 0;
  for (const auto& b : f.best) {
    for (const auto& tx : b.block.txdata) {
      for (uint32_t vin = 0; vin < tx.input.size(); ++vin) {
        if (tx.input[vin].previous_output.is_null()) continue;
        EXPECT_EQ(q.lookup_spend(tx.input[vin].previous_output),
                  (SpendingInput{tx.txid(), vin, BlockId::from(b.entry)}));
        ++spent;
      }
    }
  }
  EXPECT_GT(spent, 500u);
  // Transactions come from the node.
  const auto& tx = f.best[150].block.txdata.at(1);
  EXPECT_EQ(q.lookup_txn(tx.txid())->txid(), tx.txid());
  EXPECT_EQ(bitcoin::hex_encode(*q.lookup_raw_txn(tx.txid())), bitcoin::hex_encode(tx.serialize()));
}

TEST(LightQuery, ANodeFailureIsAnErrorOrAnAbsenceOfThatQueryAlone) {
  const Fixture& f = Fixture::get();
  LightQuery lq;
  const Query& q = *lq.query;
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  auto sh = script_hash_of(reused);
  const auto& tx = f.best[150].block.txdata.at(1);
  light_index().node->fail_transactions = true;
  auto page = q.chain_history(sh, std::nullopt);
  auto missing = q.lookup_txn(tx.txid());
  auto raw = q.lookup_raw_txn(tx.txid());
  // The rows still answer what needs no transaction.
  auto history = q.history_txids(sh, UINT64_MAX);
  auto stats = q.stats(sh);
  light_index().node->fail_transactions = false;
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().display(), "failed looking up txs in history index");
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(raw, std::nullopt);
  EXPECT_EQ(history.size(), 193u);
  EXPECT_EQ(stats.first.tx_count, 193u);
  // And the next query is answered again.
  auto again = q.chain_history(sh, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 25u);
}

}  // namespace
}  // namespace quarvex::testlib
