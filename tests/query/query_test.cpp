// The query layer over the captured regtest chain and its mempool: every
// script's history, statistics, balance and unspent outputs against the
// oracle, spends from the rows and from the mirror, and broadcasts against
// an in-process node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <functional>
#include <map>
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
using new_index::ScriptHash;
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
  std::shared_ptr<MempoolLock> mirror;
  TestNode node;
  std::shared_ptr<const Query> query;

  explicit FixtureQuery(bool with_mempool = true, uint64_t utxos_limit = UINT64_MAX) {
    config->network_type = Network::Regtest;
    config->index_unspendables = true;  // as the fixture's index was built
    config->utxos_limit = utxos_limit;
    mirror = std::make_shared<MempoolLock>(std::in_place, fixture_chain(), metrics, config);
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

// The scripts a transaction touches: those of its outputs and of the
// outputs it spends.
std::vector<ScriptHash> scripts_of(const Transaction& tx) {
  std::vector<ScriptHash> out;
  for (const auto& o : tx.output) out.push_back(bitcoin::sha256(o.script_pubkey));
  auto spent = fixture_chain()->lookup_txos([&] {
    std::vector<OutPoint> ps;
    for (const auto& in : tx.input) ps.push_back(in.previous_output);
    std::sort(ps.begin(), ps.end());
    return ps;
  }());
  for (const auto& [p, o] : spent.value()) out.push_back(bitcoin::sha256(o.script_pubkey));
  return out;
}

std::vector<Utxo> sorted(std::vector<Utxo> v) {
  std::sort(v.begin(), v.end(), [](const Utxo& a, const Utxo& b) {
    return std::tie(a.txid, a.vout) < std::tie(b.txid, b.vout);
  });
  return v;
}

TEST(QueryBothSides, ATransactionConfirmedAndStillInTheMirrorCountsOnceAsConfirmed) {
  // Between a block and the next synchronisation the mirror may still hold
  // a transaction the block confirmed, here with a child that spends it.
  // Every answer about the scripts they touch equals that of a mirror
  // holding the child alone.
  const auto& block = testlib::Fixture::get().best[150];
  const Transaction& tx = block.block.txdata.at(1);
  ASSERT_TRUE(fixture_chain()->tx_confirming_block(tx.txid()).has_value());
  Transaction child = make_tx({{tx.txid(), 0}}, {{tx.output[0].value - 500, test_script(7)}});
  FixtureQuery both(false), child_only(false);
  ASSERT_TRUE(both.mirror->write([&](Mempool& m) { return m.add(batch_of({tx, child})); }).ok());
  ASSERT_TRUE(child_only.mirror->write([&](Mempool& m) { return m.add(batch_of({child})); }).ok());
  for (const ScriptHash& sh : scripts_of(tx)) {
    SCOPED_TRACE(sh.to_hex());
    const Query& q = *both.query;
    const Query& want = *child_only.query;
    EXPECT_EQ(q.history_txids(sh, UINT64_MAX), want.history_txids(sh, UINT64_MAX));
    EXPECT_EQ(q.stats(sh), want.stats(sh));
    EXPECT_EQ(sorted(q.utxo(sh).value()), sorted(want.utxo(sh).value()));
  }
  auto history = both.query->history_txids(bitcoin::sha256(tx.output[0].script_pubkey), UINT64_MAX);
  EXPECT_EQ(std::count(history.begin(), history.end(), HistoryEntry{tx.txid(), BlockId::from(block.entry)}),
            1);
}

// A history read as its parts, joined as history_txids lists it.
std::vector<HistoryEntry> joined(const Query::HistoryParts& parts) {
  std::vector<HistoryEntry> out;
  for (const auto& [txid, block] : parts.confirmed) out.emplace_back(txid, block);
  for (const Txid& txid : parts.unconfirmed) out.emplace_back(txid, std::nullopt);
  return out;
}

TEST(QueryHistory, EveryLimitCutsTheSameListWhenTheMirrorStillHoldsAConfirmedTransaction) {
  // The mirror's first transaction for the script is one a block already
  // confirmed; the others are its child and an unrelated payment.
  const auto& block = testlib::Fixture::get().best[150];
  const Transaction& tx = block.block.txdata.at(1);
  const Bytes& script = tx.output[0].script_pubkey;
  const Coin& coin = spare_coins().at(0);
  Transaction child = make_tx({{tx.txid(), 0}}, {{tx.output[0].value - 500, script}});
  Transaction other = make_tx({coin.outpoint}, {{coin.value - 700, script}});
  FixtureQuery q(false);
  ASSERT_TRUE(q.mirror->write([&](Mempool& m) { return m.add(batch_of({tx})); }).ok());
  ASSERT_TRUE(q.mirror->write([&](Mempool& m) { return m.add(batch_of({child, other})); }).ok());
  const ScriptHash sh = bitcoin::sha256(script);
  const auto full = q.query->history_txids(sh, UINT64_MAX);
  ASSERT_GE(full.size(), 3u);
  ASSERT_EQ(std::count(full.begin(), full.end(), HistoryEntry{tx.txid(), BlockId::from(block.entry)}), 1);
  ASSERT_FALSE(full[full.size() - 2].second.has_value());
  ASSERT_FALSE(full.back().second.has_value());
  auto reader = q.query->history_reader();
  for (uint64_t limit = 0; limit <= full.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    const std::vector<HistoryEntry> want(full.begin(), full.begin() + std::min<size_t>(limit, full.size()));
    EXPECT_EQ(q.query->history_txids(sh, limit), want);
    // Through a reader, and as parts with each mempool entry's fee and
    // parent test.
    auto got = q.query->history_txids(sh, limit, reader);
    EXPECT_EQ(std::vector<HistoryEntry>(got.begin(), got.end()), want);
    const auto parts = q.query->history_parts(sh, limit, reader);
    EXPECT_EQ(joined(parts), want);
    const auto details = parts.details;
    const size_t unconfirmed = std::count_if(want.begin(), want.end(), [](const auto& e) { return !e.second; });
    ASSERT_EQ(details.size(), unconfirmed);
    for (size_t k = 0; k < details.size(); ++k) {
      const Txid& id = want[want.size() - unconfirmed + k].first;
      // The child spends the confirmed transaction, which the mirror also
      // holds: a parent in the mirror.
      EXPECT_EQ(details[k], (new_index::UnconfirmedTx{q.mirror->read([&](const Mempool& m) {
                                                        return m.feeinfo().at(id).fee;
                                                      }),
                                                      id == child.txid()}));
    }
  }
}

TEST(QueryHistory, AMirrorSynchronisedAtTheTipAnswersAsOneBuiltByAdds) {
  // A synchronisation records the tip it ran at, and the history then
  // trusts the mirror to hold nothing that tip confirms.
  TestNode node;
  for (const auto& t : manifest_mempool()) node.state->put_hex(t.txid, t.hex);
  FixtureQuery synced(false);
  auto done = Mempool::update(*synced.mirror, *node.daemon, fixture_tip());
  ASSERT_TRUE(done.ok() && *done);
  ASSERT_EQ(synced.mirror->read([](const Mempool& m) { return m.synced_tip(); }), fixture_tip());
  const Query& want = *shared_query().query;
  auto reader = synced.query->history_reader();
  for (const auto& [script, entry] : testlib::Fixture::get().scripts()) {
    SCOPED_TRACE(std::string(script));
    const auto sh = script_hash_of(std::string(script));
    // The mempool part in each mirror's own order of arrival.
    const auto expected = want.history_txids(sh, UINT64_MAX);
    const auto parts = synced.query->history_parts(sh, UINT64_MAX, reader);
    const auto got = joined(parts);
    ASSERT_EQ(got.size(), expected.size());
    std::set<Txid> want_mempool, got_mempool;
    for (size_t i = 0; i < got.size(); ++i) {
      if (expected[i].second) {
        EXPECT_EQ(got[i], expected[i]);
      } else {
        want_mempool.insert(expected[i].first);
      }
    }
    const auto details = parts.details;
    size_t k = 0;
    for (const auto& [txid, block] : got) {
      if (block) continue;
      got_mempool.insert(txid);
      ASSERT_LT(k, details.size());
      EXPECT_EQ(details[k++].unconfirmed_parents, want.has_unconfirmed_parents(txid)) << txid.to_hex();
    }
    EXPECT_EQ(k, details.size());
    EXPECT_EQ(got_mempool, want_mempool);
  }
}

TEST(QueryHistory, MempoolEntriesAlwaysComeWithTheirFeesWhileTheMirrorChanges) {
  // Readers ask for a script's history while the mirror takes in and
  // drops transactions paying it: every mempool entry listed has its fee
  // and parent test, read under the same hold of the lock as the entry.
  FixtureQuery q(false);
  const Bytes script = test_script(120);
  const ScriptHash sh = bitcoin::sha256(script);
  const Coin& coin = spare_coins().at(0);
  const Transaction parent = make_tx({coin.outpoint}, {{coin.value - 1000, script}});
  const Transaction child = make_tx({{parent.txid(), 0}}, {{coin.value - 3000, script}});
  std::map<Txid, new_index::UnconfirmedTx> expected{{parent.txid(), {1000, false}}, {child.txid(), {2000, true}}};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<size_t> seen_entries{0};
  std::atomic<bool> mismatch{false};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      auto reader = q.query->history_reader();
      while (!done.load()) {
        const auto history = q.query->history_parts(sh, UINT64_MAX, reader);
        if (history.details.size() != history.unconfirmed.size() || !history.confirmed.empty()) mismatch = true;
        for (size_t k = 0; k < std::min(history.details.size(), history.unconfirmed.size()); ++k) {
          auto want = expected.find(history.unconfirmed[k]);
          if (want == expected.end() || !(history.details[k] == want->second)) mismatch = true;
        }
        seen_entries += history.unconfirmed.size();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(q.mirror->write([&](Mempool& m) { return m.add(batch_of({parent})); }).ok());
    ASSERT_TRUE(q.mirror->write([&](Mempool& m) { return m.add(batch_of({child})); }).ok());
    q.mirror->write([&](Mempool& m) { m.remove(new_index::mempool::TxidSet{child.txid()}); });
    q.mirror->write([&](Mempool& m) { m.remove(new_index::mempool::TxidSet{parent.txid()}); });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_GT(seen_entries.load(), 0u);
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

TEST(QueryLookups, ATransactionInBothAnswersWithTheConfirmedCopy) {
  // The mirror's copy has another witness (the same txid): the answer
  // shows which copy it is.
  const Transaction* confirmed = nullptr;
  for (const auto& b : testlib::Fixture::get().best) {
    for (const auto& tx : b.block.txdata) {
      if (!tx.input[0].previous_output.is_null() && !tx.input[0].witness.empty()) confirmed = &tx;
    }
  }
  ASSERT_NE(confirmed, nullptr);
  Transaction copy = *confirmed;
  copy.input[0].witness = {Bytes(64, 0x42)};
  ASSERT_EQ(copy.txid(), confirmed->txid());
  ASSERT_NE(copy.serialize(), confirmed->serialize());
  FixtureQuery fq(false);
  ASSERT_TRUE(fq.mirror->write([&](Mempool& m) { return m.add(batch_of({copy})); }).ok());
  EXPECT_EQ(fq.query->lookup_txn(copy.txid())->serialize(), confirmed->serialize());
  EXPECT_EQ(fq.query->lookup_raw_txn(copy.txid()), confirmed->serialize());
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
    return fq.mirror->read([&](const Mempool& m) { return m.txs().contains(tx.txid); });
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

TEST(BroadcastOfAConfirmedTransaction, IsCountedOnceAsConfirmed) {
  // After a synchronisation against the chain's tip the mirror holds
  // nothing the chain confirms, and the query layer stops asking. A
  // broadcast breaks that: the node took the transaction at its own tip,
  // which can be another one (here it serves one the index confirms).
  FixtureQuery fq(false);
  const auto& block = testlib::Fixture::get().best[150];
  const Transaction& confirmed = block.block.txdata.at(1);
  const Transaction unrelated = make_tx({spare_coins().at(0).outpoint},
                                        {{spare_coins().at(0).value - 1000, test_script(3)}});
  fq.node.state->put(unrelated);
  fq.node.state->put(confirmed, false);
  fq.node.state->fault = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method != "sendrawtransaction") return std::nullopt;
    return testing::ok_reply(r.id, json::string(confirmed.txid().to_hex()));
  };
  ASSERT_TRUE(*Mempool::update(*fq.mirror, *fq.node.daemon, fixture_tip()));
  ASSERT_EQ(fq.mirror->read([](const Mempool& m) { return m.synced_tip(); }), fixture_tip());
  const ScriptHash sh = bitcoin::sha256(confirmed.output[0].script_pubkey);
  const auto before = fq.query->stats(sh);
  const auto utxos_before = sorted(fq.query->utxo(sh).value());
  ASSERT_TRUE(fq.query->broadcast_raw(bitcoin::hex_encode(confirmed.serialize())).ok());
  ASSERT_TRUE(fq.mirror->read([&](const Mempool& m) { return m.txs().contains(confirmed.txid()); }));
  EXPECT_EQ(fq.mirror->read([](const Mempool& m) { return m.synced_tip(); }), std::nullopt);
  EXPECT_EQ(fq.query->stats(sh), before);
  EXPECT_EQ(sorted(fq.query->utxo(sh).value()), utxos_before);
}

TEST(PooledWorkUnderTheMempoolLock, ABroadcastALookupOfSpendsAndASynchronisationAllEnd) {
  // A broadcast holds the write lock while the node answers its follow-up
  // call, and then looks up the transaction's spent outputs on the shared
  // pool, still holding it. Meanwhile another request runs
  // lookup_tx_spends, whose pooled tasks each want the read lock, and a
  // synchronisation adds transactions (its add looks up outputs on the
  // pool under the write lock too). Had a lock holder's thread run one of
  // the lookups' tasks while it waited for its own, that task's read lock
  // would have failed (EDEADLK), a fatal fault of the lock; and with the
  // pool's threads waiting on the lock, nothing may wait for ever. (Why a
  // holder never runs a foreign task: util/parallel_test.cpp.)
  std::vector<OutPoint> spent;  // outputs with rows, enough for several chunks
  for (const auto& b : testlib::Fixture::get().best) {
    for (const auto& tx : b.block.txdata) {
      for (uint32_t i = 0; i < tx.output.size() && spent.size() < 400; ++i) {
        if (!tx.output[i].script_pubkey.empty() && tx.output[i].script_pubkey[0] == 0x6a) continue;
        spent.push_back({tx.txid(), i});
      }
    }
  }
  ASSERT_EQ(spent.size(), 400u);
  const Transaction big = make_tx(spent, {{1000, test_script(4)}});
  std::vector<std::pair<uint64_t, Bytes>> outs(2000, {600, test_script(5)});
  const Transaction wide = make_tx({spare_coins().at(1).outpoint}, outs);
  // Declared before `fq`: the node's threads use them until `fq` is gone.
  std::mutex mu;
  bool parked = false;  // protected by mu, as the two futures
  std::future<std::vector<std::optional<SpendingInput>>> spends;
  std::future<Result<bool>> synced;
  FixtureQuery fq(false);
  for (size_t i = 2; i < 6; ++i) {
    const Coin& c = spare_coins().at(i);
    fq.node.state->put(make_tx({c.outpoint}, {{c.value - 1000, test_script(6)}}));
  }
  fq.node.state->put(big);  // listed too: the synchronisation keeps it
  fq.node.state->fault = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "sendrawtransaction") {
      return testing::ok_reply(r.id, json::string(big.txid().to_hex()));
    }
    if (r.method != "getrawtransaction" || r.params.at(0) != json::value(big.txid().to_hex())) {
      return std::nullopt;
    }
    {
      std::lock_guard lock(mu);
      if (parked) return std::nullopt;
      parked = true;
      spends = std::async(std::launch::async, [&] { return fq.query->lookup_tx_spends(wide); });
      synced = std::async(std::launch::async, [&] {
        return Mempool::update(*fq.mirror, *fq.node.daemon, fixture_tip());
      });
    }
    // Long enough for the lookups to take every thread of the pool.
    std::this_thread::sleep_for(300ms);
    return std::nullopt;
  };
  auto broadcast = std::async(std::launch::async, [&] {
    return fq.query->broadcast_raw(bitcoin::hex_encode(big.serialize()));
  });
  // A deadlock would leave these threads stuck for good: end the binary
  // with the report rather than hang in the futures' destructors.
  auto finish = [](auto& f, const char* what) {
    if (f.wait_for(60s) == std::future_status::ready) return;
    std::fprintf(stderr, "%s did not finish within a minute\n", what);
    std::abort();
  };
  finish(broadcast, "the broadcast");
  std::lock_guard lock(mu);
  ASSERT_TRUE(parked);
  finish(spends, "lookup_tx_spends");
  finish(synced, "the synchronisation");
  EXPECT_EQ(broadcast.get().value(), big.txid());
  auto answers = spends.get();
  EXPECT_EQ(answers.size(), wide.output.size());
  EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](const auto& a) { return !a; }));
  EXPECT_TRUE(synced.get().value());
  EXPECT_EQ(fq.mirror->read([](const Mempool& m) { return m.txs().size(); }), 5u);
}

}  // namespace
}  // namespace quarvex::mempool_test
