// The query layer over the captured regtest chain and its mempool: every
// script's history, statistics, balance and unspent outputs against the
// oracle, spends from the rows and from the mirror, and broadcasts against
// an in-process node.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "../mempool/mempool_testlib.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema_query.h"

namespace quarvex::mempool_test {
namespace {

using namespace std::chrono_literals;
using chain::BlockId;
using new_index::HistoryEntry;
using new_index::Query;
using new_index::ScriptStats;
using new_index::SpendingInput;
using new_index::Utxo;
using testlib::display_hash;
using testlib::script_hash_of;
using testlib::stats_of;

// The fixture's chain and its whole mempool behind one Query, with a node
// for the broadcasts.
struct FixtureQuery {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<RwLocked<Mempool>> mirror;
  TestNode node;
  std::shared_ptr<const Query> query;

  explicit FixtureQuery(bool with_mempool = true, uint64_t utxos_limit = UINT64_MAX) {
    config->network_type = Network::Regtest;
    config->index_unspendables = true;  // as the fixture's index was built
    config->utxos_limit = utxos_limit;
    mirror = std::make_shared<RwLocked<Mempool>>(std::in_place, fixture_chain(), metrics, config);
    if (with_mempool) {
      TxMap batch;
      for (const auto& e : manifest_mempool()) {
        batch.emplace(e.txid, daemon::tx_from_value(json::string(e.hex)).value());
      }
      Status added = mirror->write([&](Mempool& m) { return m.add(std::move(batch)); });
      EXPECT_TRUE(added.ok());
    }
    query = Query::create(fixture_chain(), mirror, node.daemon, config);
  }
};

const FixtureQuery& shared_query() {
  static const FixtureQuery q;
  return q;
}

TEST(QueryHistory, EveryScriptWithTheMempoolEqualsTheOracle) {
  const Query& q = *shared_query().query;
  size_t with_mempool = 0;
  for (const auto& [script, entry] : testlib::Fixture::get().scripts()) {
    SCOPED_TRACE(std::string(script));
    auto sh = script_hash_of(std::string(script));
    const auto& want = entry.at("history_with_mempool").as_array();
    auto got = q.history_txids(sh, UINT64_MAX);
    ASSERT_EQ(got.size(), want.size());
    // Confirmed entries first, in the node's order; then the mempool ones,
    // whose order is that of their arrival (the oracle sorts them by txid),
    // with -1 for a transaction that spends another mempool transaction.
    std::set<std::pair<Txid, int64_t>> want_mempool, got_mempool;
    for (size_t i = 0; i < want.size(); ++i) {
      int64_t height = want[i].at("height").as_int64();
      Txid txid = display_hash(want[i].at("txid"));
      if (want[i].as_object().contains("position")) {  // confirmed
        EXPECT_EQ(got[i].first, txid);
        ASSERT_TRUE(got[i].second.has_value());
        EXPECT_EQ(static_cast<int64_t>(got[i].second->height), height);
      } else {
        want_mempool.emplace(txid, height);
        ASSERT_FALSE(got[i].second.has_value()) << got[i].first.to_hex();
        got_mempool.emplace(got[i].first, q.has_unconfirmed_parents(got[i].first) ? -1 : 0);
      }
    }
    EXPECT_EQ(got_mempool, want_mempool);
    with_mempool += !want_mempool.empty();
    // A limit cuts the same list; 0 gives nothing.
    auto cut = q.history_txids(sh, 2);
    EXPECT_EQ(cut.size(), std::min<size_t>(2, got.size()));
    for (size_t i = 0; i < cut.size() && got[i].second; ++i) EXPECT_EQ(cut[i], got[i]);
    EXPECT_TRUE(q.history_txids(sh, 0).empty());
  }
  EXPECT_EQ(with_mempool, 41u);
}

TEST(QueryHistory, ATransactionConfirmedAndStillInTheMirrorIsListedAsConfirmedOnly) {
  // Between a block and the next synchronisation the mirror may still hold
  // a transaction the block confirmed.
  FixtureQuery fq(false);
  const auto& block = testlib::Fixture::get().best[150];
  const Transaction& tx = block.block.txdata.at(1);
  TxMap batch;
  batch.emplace(tx.txid(), tx);
  ASSERT_TRUE(fq.mirror->write([&](Mempool& m) { return m.add(std::move(batch)); }).ok());
  auto sh = bitcoin::sha256(tx.output[0].script_pubkey);
  auto history = fq.query->history_txids(sh, UINT64_MAX);
  size_t listed = 0;
  for (const auto& [txid, blockid] : history) {
    if (txid != tx.txid()) continue;
    ++listed;
    EXPECT_EQ(blockid, BlockId::from(block.entry));
  }
  EXPECT_EQ(listed, 1u);
}

TEST(QueryStats, ConfirmedMempoolTogetherAndBalance) {
  const Query& q = *shared_query().query;
  for (const auto& [script, entry] : testlib::Fixture::get().scripts()) {
    SCOPED_TRACE(std::string(script));
    auto [chain, mempool] = q.stats(script_hash_of(std::string(script)));
    EXPECT_EQ(chain, stats_of(entry.at("chain_stats")));
    EXPECT_EQ(mempool, stats_of(entry.at("mempool_stats")));
    ScriptStats together = stats_of(entry.at("with_mempool_stats"));
    EXPECT_EQ(chain.tx_count + mempool.tx_count, together.tx_count);
    EXPECT_EQ(chain.funded_txo_sum + mempool.funded_txo_sum, together.funded_txo_sum);
    EXPECT_EQ(chain.spent_txo_sum + mempool.spent_txo_sum, together.spent_txo_sum);
    EXPECT_EQ(chain.funded_txo_count + mempool.funded_txo_count, together.funded_txo_count);
    EXPECT_EQ(chain.spent_txo_count + mempool.spent_txo_count, together.spent_txo_count);
    const auto& balance = entry.at("balance");
    EXPECT_EQ(chain.funded_txo_sum - chain.spent_txo_sum, balance.at("confirmed").to_number<uint64_t>());
    EXPECT_EQ(static_cast<int64_t>(mempool.funded_txo_sum - mempool.spent_txo_sum),
              balance.at("unconfirmed").to_number<int64_t>());
  }
  // A script never seen: two all-zero records.
  auto [chain, mempool] = q.stats(script_hash_of("51"));
  EXPECT_EQ(chain, ScriptStats{});
  EXPECT_EQ(mempool, ScriptStats{});
}

TEST(QueryUtxo, EveryScriptWithTheMempoolEqualsTheOracle) {
  const Query& q = *shared_query().query;
  using Key = std::tuple<Txid, uint32_t, uint64_t, uint64_t>;  // txid, vout, height, value
  size_t mempool_outputs = 0;
  for (const auto& [script, entry] : testlib::Fixture::get().scripts()) {
    SCOPED_TRACE(std::string(script));
    std::set<Key> want;
    for (const auto& u : entry.at("utxos_with_mempool").as_array()) {
      want.emplace(display_hash(u.at("txid")), u.at("vout").to_number<uint32_t>(),
                   u.at("height").to_number<uint64_t>(), u.at("value").to_number<uint64_t>());
    }
    auto got = q.utxo(script_hash_of(std::string(script)));
    ASSERT_TRUE(got.ok());
    std::set<Key> got_set;
    bool mempool_part = false;
    for (const Utxo& u : *got) {
      // Confirmed outputs first, then the mempool's.
      EXPECT_FALSE(mempool_part && u.confirmed.has_value());
      mempool_part = !u.confirmed.has_value();
      mempool_outputs += mempool_part;
      got_set.emplace(u.txid, u.vout, u.confirmed ? u.confirmed->height : 0, u.value);
    }
    EXPECT_EQ(got_set, want);
  }
  EXPECT_GT(mempool_outputs, 10u);
}

TEST(QueryUtxo, PastTheLimitIsRefusedWithThePartsError) {
  std::string script;
  for (const auto& [key, entry] : testlib::Fixture::get().scripts()) {
    ScriptStats s = stats_of(entry.at("chain_stats"));
    if (!entry.at("unspendable").as_bool() && s.funded_txo_count + s.spent_txo_count <= 100 &&
        entry.at("utxos").as_array().size() == 1) {
      script = std::string(key);
      break;
    }
  }
  ASSERT_FALSE(script.empty());
  FixtureQuery none(true, 0);
  auto refused = none.query->utxo(script_hash_of(script));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Tag::TooPopular));
  EXPECT_EQ(refused.error().display(), "Too many history entries");
  // The configured limit is the fold's limit, not one more or less: the
  // peak size of the set passes, one below it does not.
  uint64_t peak = 1;
  while (!fixture_chain()->utxo_delta(script_hash_of(script), {}, 0, peak).ok()) ++peak;
  FixtureQuery below(true, peak - 1), at(true, peak);
  EXPECT_FALSE(below.query->utxo(script_hash_of(script)).ok());
  EXPECT_TRUE(at.query->utxo(script_hash_of(script)).ok());
}

TEST(QuerySpends, ConfirmedFromTheRowsUnconfirmedFromTheMirror) {
  const Query& q = *shared_query().query;
  const auto& f = testlib::Fixture::get();
  std::unordered_map<OutPoint, SpendingInput, bitcoin::OutPointHasher> want;
  for (const auto& e : manifest_mempool()) {
    auto tx = daemon::tx_from_value(json::string(e.hex)).value();
    for (uint32_t vin = 0; vin < tx.input.size(); ++vin) {
      want[tx.input[vin].previous_output] = SpendingInput{e.txid, vin, std::nullopt};
    }
  }
  // Best-chain spends win over mempool ones.
  for (const auto& b : f.best) {
    for (const auto& tx : b.block.txdata) {
      for (uint32_t vin = 0; vin < tx.input.size(); ++vin) {
        if (tx.input[vin].previous_output.is_null()) continue;
        want[tx.input[vin].previous_output] =
            SpendingInput{tx.txid(), vin, BlockId::from(b.entry)};
      }
    }
  }
  std::vector<Transaction> all;
  for (const auto& b : f.best) {
    for (const auto& tx : b.block.txdata) all.push_back(tx);
  }
  for (const auto& e : manifest_mempool()) {
    all.push_back(daemon::tx_from_value(json::string(e.hex)).value());
  }
  size_t unconfirmed = 0, op_return = 0;
  for (const auto& tx : all) {
    auto spends = q.lookup_tx_spends(tx);
    ASSERT_EQ(spends.size(), tx.output.size());
    for (uint32_t i = 0; i < tx.output.size(); ++i) {
      OutPoint op{tx.txid(), i};
      auto found = want.find(op);
      if (!tx.output[i].script_pubkey.empty() && tx.output[i].script_pubkey[0] == 0x6a) {
        EXPECT_EQ(spends[i], std::nullopt);
        ++op_return;
        continue;
      }
      std::optional<SpendingInput> expected;
      if (found != want.end()) expected = found->second;
      EXPECT_EQ(q.lookup_spend(op), expected) << op.debug();
      EXPECT_EQ(spends[i], expected) << op.debug();
      unconfirmed += expected && !expected->confirmed;
    }
  }
  EXPECT_GT(unconfirmed, 5u);
  EXPECT_GT(op_return, 100u);
}

TEST(QueryLookups, ConfirmedCopyFirstThenTheMirror) {
  const Query& q = *shared_query().query;
  for (const auto& e : manifest_mempool()) {
    auto raw = q.lookup_raw_txn(e.txid);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(bitcoin::hex_encode(*raw), e.hex);
    EXPECT_EQ(q.lookup_txn(e.txid)->txid(), e.txid);
  }
  const auto& genesis = testlib::Fixture::get().best[0].block.txdata[0];
  EXPECT_EQ(q.lookup_txn(genesis.txid())->txid(), genesis.txid());
  EXPECT_EQ(q.lookup_txn(Txid{}), std::nullopt);
  EXPECT_FALSE(q.has_unconfirmed_parents(genesis.txid()));
}

// ---- Broadcast -------------------------------------------------------------

// A transaction of the fixture's mempool, which the test mirror lacks.
struct Broadcast : ::testing::Test {
  // Declared before `fq`: the node's threads use them until `fq` is gone.
  ManifestTx tx = manifest_mempool()[0];
  std::mutex mu;
  std::optional<json::value> send_reply;  // replaces the node's txid; protected by mu
  std::function<void()> on_follow_up;     // runs in the node's "getrawtransaction"; protected by mu
  FixtureQuery fq{false};

  void SetUp() override {
    // The node accepts by answering the txid, then serves the transaction.
    fq.node.state->put_hex(tx.txid, tx.hex);
    fq.node.state->fault = [this](const FakeRequest& r) -> std::optional<FakeReply> {
      std::unique_lock lock(mu);
      if (r.method == "sendrawtransaction") {
        if (send_reply) return testing::ok_reply(r.id, *send_reply);
        if (r.params.at(0) != json::value(tx.hex)) {
          return testing::error_reply(r.id, -26, "mandatory-script-verify-flag-failed");
        }
        return testing::ok_reply(r.id, json::string(tx.txid.to_hex()));
      }
      if (r.method == "getrawtransaction" && on_follow_up) {
        auto hook = on_follow_up;
        lock.unlock();
        hook();
      }
      return std::nullopt;
    };
  }
  bool in_mirror() const {
    return fq.mirror->read([&](const Mempool& m) { return m.txs.contains(tx.txid); });
  }
};

TEST_F(Broadcast, AcceptedTransactionIsInTheMirrorForTheNextQuery) {
  ASSERT_FALSE(in_mirror());
  auto txid = fq.query->broadcast_raw(tx.hex);
  ASSERT_TRUE(txid.ok()) << txid.error().display_chain();
  EXPECT_EQ(*txid, tx.txid);
  // No synchronisation ran: the broadcast itself put it in.
  EXPECT_TRUE(in_mirror());
  EXPECT_EQ(fq.node.calls("getrawmempool"), 0u);
  EXPECT_EQ(fq.node.calls("getrawtransaction"), 1u);
  EXPECT_EQ(bitcoin::hex_encode(fq.query->lookup_raw_txn(tx.txid).value()), tx.hex);
  // Broadcasting it again asks the node only for the broadcast.
  ASSERT_TRUE(fq.query->broadcast_raw(tx.hex).ok());
  EXPECT_EQ(fq.node.calls("sendrawtransaction"), 2u);
  EXPECT_EQ(fq.node.calls("getrawtransaction"), 1u);
}

TEST_F(Broadcast, TheNodesRefusalComesBackAndTheMirrorStaysAsItWas) {
  auto refused = fq.query->broadcast_raw(tx.hex + "00");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Tag::RpcError));
  EXPECT_EQ(refused.error().display(),
            "sendrawtransaction RPC error -26: mandatory-script-verify-flag-failed");
  EXPECT_FALSE(in_mirror());
  EXPECT_EQ(fq.node.calls("getrawtransaction"), 0u);
}

TEST_F(Broadcast, AFailedFollowUpStillReturnsTheTxid) {
  fq.node.state->drop(tx.txid);  // getrawtransaction answers -5
  auto txid = fq.query->broadcast_raw(tx.hex);
  ASSERT_TRUE(txid.ok());
  EXPECT_EQ(*txid, tx.txid);
  EXPECT_FALSE(in_mirror());
}

TEST_F(Broadcast, RepliesThatAreNotATxid) {
  struct Case {
    json::value reply;
    std::string error;
  } cases[] = {{json::value(5), "Error: non-string txid\n"},
               {json::value("abcd"), "Error: failed to parse txid\nCaused by: "}};
  for (auto& tc : cases) {
    {
      std::lock_guard lock(mu);
      send_reply = tc.reply;
    }
    auto got = fq.query->broadcast_raw(tx.hex);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display_chain().rfind(tc.error, 0), 0u) << got.error().display_chain();
    EXPECT_FALSE(in_mirror());
  }
}

TEST_F(Broadcast, HoldsTheWriteLockThroughTheNodeCall) {
  // While the node answers the follow-up, a reader on another thread must
  // wait for the broadcast to finish.
  std::atomic<bool> read_done{false};
  std::atomic<bool> read_during_call{false};
  std::thread reader;
  {
    std::lock_guard lock(mu);
    on_follow_up = [&] {
      reader = std::thread([&] {
        auto guard = fq.query->mempool();
        read_done = true;
      });
      // Long enough for an unblocked reader to get through many times over.
      std::this_thread::sleep_for(300ms);
      read_during_call = read_done.load();
    };
  }
  ASSERT_TRUE(fq.query->broadcast_raw(tx.hex).ok());
  reader.join();
  EXPECT_FALSE(read_during_call);
  EXPECT_TRUE(read_done);
}

}  // namespace
}  // namespace quarvex::mempool_test
