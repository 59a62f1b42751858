// The mirror's data operations over the captured chain: the fixture's own
// mempool against its oracle, then the edge cases of add and remove.
#include <set>

#include "mempool_testlib.h"

namespace quarvex::mempool_test {
namespace {

using new_index::mempool::TxidSet;
using new_index::schema::TxHistoryEvent;
using new_index::Utxo;

// Keys come from the manifest's txids, not from hashing the decoded transactions. The results of
// both decoding steps are dereferenced unchecked, so the fixture's hex has to be well formed.
TxMap fixture_batch() {
  TxMap batch;
  for (const auto& m : manifest_mempool()) {
    batch.emplace(m.txid, *Transaction::decode(*bitcoin::hex_decode(m.hex)));
  }
  return batch;
}

// Totals of one script's events, in the same five figures as the oracle's mempool_stats. tx_count
// is in transactions, the other counts are in events.
struct Stats {
  uint64_t tx_count = 0, funded_count = 0, funded_sum = 0, spent_count = 0, spent_sum = 0;
};

// One transaction can leave several events under a script, so txids go through a set. A
// transaction that pays a script 1000 and 2000 and spends 500 from it gives tx_count 1, funded 2
// and 3000, spent 1 and 500.
Stats stats_of(const std::vector<TxHistoryEvent>& events) {
  Stats s;
  std::set<Txid> seen;
  for (const auto& ev : events) {
    seen.insert(ev.txid());
    if (ev.is_funding()) {
      ++s.funded_count;
      s.funded_sum += ev.funding().value;
    } else {
      ++s.spent_count;
      s.spent_sum += ev.spending().value;
    }
  }
  s.tx_count = seen.size();
  return s;
}

// Loads the whole fixture in one add, then compares each structure of the mirror with figures
// computed elsewhere: fees and sizes with the manifest, script events with the oracle, edges with
// the inputs, and the ring with both the manifest and the held transactions.
TEST(MempoolMirror, FixtureMempoolMatchesTheNodeAndTheOracle) {
  TestMirror mirror;
  ASSERT_TRUE(mirror.write([](Mempool& m) { return m.add(fixture_batch()); }).ok());
  const auto manifest = manifest_mempool();
  const auto& fixture = testlib::Fixture::get();
  mirror.read([&](const Mempool& m) {
    ASSERT_EQ(m.txs().size(), 16u);
    ASSERT_EQ(m.feeinfo().size(), 16u);
    for (const auto& t : manifest) {
      ASSERT_TRUE(m.txs().contains(t.txid)) << t.txid.to_hex();
      EXPECT_EQ(m.feeinfo().at(t.txid).fee, t.fee) << t.txid.to_hex();
      EXPECT_EQ(m.feeinfo().at(t.txid).vsize, t.vsize) << t.txid.to_hex();
      // The divisor is the unrounded weight / 4, so this can differ slightly from fee / vsize.
      EXPECT_DOUBLE_EQ(m.feeinfo().at(t.txid).fee_per_vbyte,
                       static_cast<double>(t.fee) / (static_cast<double>(t.weight) / 4));
    }
    // Each script's events give the oracle's mempool totals, and its
    // unspent outputs with the mempool are the confirmed ones less those
    // the edges spend, plus the funding events nothing spends.
    size_t scripts_with_mempool = 0;
    for (const auto& [script_hex, s] : fixture.scripts()) {
      auto sh = *bitcoin::Hash256::from_hex_internal(testlib::str(s.at("scripthash")));
      const auto& want = s.at("mempool_stats");
      auto it = m.script_history().find(sh);
      if (s.at("unspendable").as_bool()) {
        // Not indexed while the switch is off.
        EXPECT_EQ(it, m.script_history().end()) << script_hex;
        continue;
      }
      // A script the mempool does not touch must have no entry at all; an empty list left under
      // its hash would fail here.
      if (want.at("tx_count").as_int64() == 0) {
        EXPECT_EQ(it, m.script_history().end()) << script_hex;
        continue;
      }
      ++scripts_with_mempool;
      ASSERT_NE(it, m.script_history().end()) << script_hex;
      Stats got = stats_of(it->second);
      EXPECT_EQ(got.tx_count, want.at("tx_count").as_int64()) << script_hex;
      EXPECT_EQ(got.funded_count, want.at("funded_txo_count").as_int64()) << script_hex;
      EXPECT_EQ(got.funded_sum, want.at("funded_txo_sum").as_int64()) << script_hex;
      EXPECT_EQ(got.spent_count, want.at("spent_txo_count").as_int64()) << script_hex;
      EXPECT_EQ(got.spent_sum, want.at("spent_txo_sum").as_int64()) << script_hex;

      // The unspent set is rebuilt here from the edges and events rather than asked of the mirror,
      // which ties those two structures to each other. Sets make the comparison independent of
      // listing order.
      std::set<std::pair<Txid, uint32_t>> utxos, expected;
      for (const auto& u : s.at("utxos").as_array()) {
        OutPoint p{testlib::display_hash(u.at("txid")), static_cast<uint32_t>(u.at("vout").as_int64())};
        if (!m.edges().contains(p)) utxos.insert({p.txid, p.vout});
      }
      // An output both created and spent in the mempool has a funding event and an edge, and the
      // edge is what keeps it out of the set.
      for (const auto& ev : it->second) {
        if (!ev.is_funding()) continue;
        OutPoint p{ev.funding().txid, ev.funding().vout};
        if (!m.edges().contains(p)) utxos.insert({p.txid, p.vout});
      }
      for (const auto& u : s.at("utxos_with_mempool").as_array()) {
        expected.insert({testlib::display_hash(u.at("txid")),
                         static_cast<uint32_t>(u.at("vout").as_int64())});
      }
      EXPECT_EQ(utxos, expected) << script_hex;
    }
    // Most of the checks above sit behind a continue, so this makes sure that enough scripts got
    // past them.
    EXPECT_GT(scripts_with_mempool, 10u);
    // Every input of every mirror transaction is an edge to it.
    size_t inputs = 0;
    // Edges are keyed by the spent output, so the sizes agree only if no two inputs spend the same
    // one and none was left out.
    for (const auto& [txid, tx] : m.txs()) inputs += tx.input.size();
    EXPECT_EQ(m.edges().size(), inputs);

    // The ring: the last ten of the batch, newest first; value is what the
    // inputs spent, i.e. the outputs plus the fee.
    auto recent = m.recent_txs_overview();
    // The batch holds 16 transactions, so a full ring has dropped six of them.
    ASSERT_EQ(recent.size(), 10u);
    std::set<Txid> distinct;
    for (const auto& r : recent) {
      distinct.insert(r.txid);
      const auto& t = m.txs().at(r.txid);
      uint64_t out_sum = 0;
      for (const auto& o : t.output) out_sum += o.value;
      auto mt = std::find_if(manifest.begin(), manifest.end(),
                             [&](const ManifestTx& x) { return x.txid == r.txid; });
      ASSERT_NE(mt, manifest.end());
      EXPECT_EQ(r.fee, mt->fee);
      EXPECT_EQ(r.vsize, mt->vsize);
      // With outputs of 9000 and a fee of 1000, the value is 10000.
      EXPECT_EQ(r.value, out_sum + mt->fee);
    }
    // Each check above would also pass for one transaction repeated in ten slots.
    EXPECT_EQ(distinct.size(), 10u);
  });
}

// A confirmed coin, a chain A -> B in one batch, and C spending B.
struct Chain {
  // The members initialize in declaration order, and each transaction needs the txid of the one
  // before it, so they cannot be reordered. Each pays a fee of 1000: A takes the coin's value v
  // and pays 1000 + (v - 2000), B pays v - 3000, C pays v - 4000. The amounts are unsigned, so the
  // coin must be worth at least 4000 or they wrap around.
  Coin coin = spare_coins().at(0);
  Transaction a = make_tx({coin.outpoint}, {{1000, test_script(1)}, {coin.value - 2000, test_script(2)}});
  // Spends A's output 1, under script 2; output 0, under script 1, stays unspent.
  Transaction b = make_tx({{a.txid(), 1}}, {{coin.value - 3000, test_script(3)}});
  Transaction c = make_tx({{b.txid(), 0}}, {{coin.value - 4000, test_script(4)}});
};

// A, B and C arrive together, so when B is added its input exists neither in the chain nor in an
// earlier batch.
TEST(MempoolMirror, OutputsSpentWithinTheBatchComeFromTheBatch) {
  TestMirror mirror;
  Chain ch;
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a, ch.b, ch.c})); }).ok());
  mirror.read([&](const Mempool& m) {
    // An edge leads from a spent output to the spender's txid and the index of its input. B has a
    // single input, hence 0.
    auto e = m.edges().at(OutPoint{ch.a.txid(), 1});
    EXPECT_EQ(e, (std::pair<Txid, uint32_t>{ch.b.txid(), 0}));
    EXPECT_EQ(m.edges().at(ch.coin.outpoint).first, ch.a.txid());
    const auto& under2 = m.script_history().at(bitcoin::compute_script_hash(test_script(2)));
    // A funds it and B spends it (in the batch walk's order).
    ASSERT_EQ(under2.size(), 2u);
    // Exactly one of the two is the funding event; which comes first is left open, so the spend is
    // picked by kind and not by position.
    ASSERT_NE(under2[0].is_funding(), under2[1].is_funding());
    const auto& spend = (under2[0].is_funding() ? under2[1] : under2[0]).spending();
    EXPECT_EQ(spend.txid, ch.b.txid());
    EXPECT_EQ(spend.prevout_txid, ch.a.txid());
    EXPECT_EQ(spend.prevout_vout, 1);
    // A spending event carries the value of the output it consumes, v - 2000, not what B pays
    // onward.
    EXPECT_EQ(spend.value, ch.coin.value - 2000);
    EXPECT_EQ(m.feeinfo().at(ch.a.txid()).fee, 1000u);
    EXPECT_EQ(m.feeinfo().at(ch.b.txid()).fee, 1000u);
    EXPECT_EQ(m.feeinfo().at(ch.c.txid()).fee, 1000u);
    // The confirmed coin's script records A's spend.
    const auto& coin_events = m.script_history().at(bitcoin::compute_script_hash(ch.coin.script));
    EXPECT_EQ(coin_events.back().txid(), ch.a.txid());
  });
  // The chain lookup saw only the confirmed coin.
  EXPECT_EQ(mirror.sample("mempool_delta_count{type=\"add\"}"), "1");
}

// An add is all or nothing. The batch holds A and B, which are valid on their own, beside one
// transaction whose input cannot be found, and neither of the valid ones may stay behind.
TEST(MempoolMirror, UnknownSpentOutputFailsTheWholeBatch) {
  Chain ch;
  // A well-formed txid that no transaction has, so the lookup fails on absence and not on parsing.
  const Txid unknown = *Txid::from_hex(std::string(64, 'a'));
  struct Case {
    const char* name;
    Transaction bad;
    std::string missing;
  } cases[] = {
      {"nowhere", make_tx({{unknown, 3}}, {{1, test_script(9)}}), unknown.to_hex() + ":3"},
      {"past the parent's outputs", make_tx({{ch.a.txid(), 5}}, {{1, test_script(9)}}),
       ch.a.txid().to_hex() + ":5"},
  };
  // The second case names a parent that is in the batch but has just outputs 0 and 1, so finding
  // the parent is not enough: the output index has to be checked too.
  for (auto& c : cases) {
    // A fresh mirror for each case, so that the emptiness checked below says something about this
    // add alone.
    TestMirror mirror;
    auto st = mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a, ch.b, c.bad})); });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().display(), "missing txo " + c.missing) << c.name;
    mirror.read([&](const Mempool& m) {
      EXPECT_TRUE(m.txs().empty()) << c.name;
      EXPECT_TRUE(m.feeinfo().empty());
      EXPECT_TRUE(m.script_history().empty());
      EXPECT_TRUE(m.edges().empty());
      EXPECT_EQ(m.recent().length, 0u);
    });
  }
}

TEST(MempoolMirror, UnspendableOutputsFollowTheSwitchAndEmptyScriptsAreIndexed) {
  const Coin& coin = spare_coins().at(1);
  // Output 0 is the OP_RETURN, output 1 has an empty script and output 2 takes the rest, less a
  // fee of 500. The positions matter, as the checks below expect vout 1 for the empty script.
  Transaction t = make_tx({coin.outpoint},
                          {{0, Bytes{0x6a, 0x01, 0x42}}, {0, Bytes{}}, {coin.value - 500, test_script(5)}});
  const auto op_return = bitcoin::compute_script_hash(Bytes{0x6a, 0x01, 0x42});
  const auto empty = bitcoin::compute_script_hash(Bytes{});
  for (bool on : {false, true}) {
    TestMirror mirror(on);
    ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({t})); }).ok());
    mirror.read([&](const Mempool& m) {
      // With the switch off the script has no entry; with it on the entry exists, yet utxo() must
      // still leave the output out.
      EXPECT_EQ(m.script_history().contains(op_return), on);
      ASSERT_TRUE(m.script_history().contains(empty));
      EXPECT_EQ(m.script_history().at(empty)[0].funding().vout, 1);
      // Indexed or not, an OP_RETURN output is never unspent; an empty
      // script's output is.
      EXPECT_TRUE(m.utxo(op_return).empty());
      // The missing confirmation marks the output as unconfirmed, and a value of 0 does not keep
      // it from being listed.
      EXPECT_EQ(m.utxo(empty), (std::vector<Utxo>{{t.txid(), 1, std::nullopt, 0}}));
    });
  }
}

// Feeds A three times, the last time together with a new B. The transactions already held have to
// be skipped one by one: dropping the whole batch would lose B, and taking it whole would record A
// twice.
TEST(MempoolMirror, AddingHeldTransactionsChangesNothing) {
  TestMirror mirror;
  Chain ch;
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a})); }).ok());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a})); }).ok());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a, ch.b})); }).ok());
  mirror.read([&](const Mempool& m) {
    EXPECT_EQ(m.recent().length, 2u);
    // Script 1 is paid by A alone, so a second event here would mean that A was indexed again.
    EXPECT_EQ(m.script_history().at(bitcoin::compute_script_hash(test_script(1))).size(), 1u);
  });
  // Three observations of 1, 0 and 1 transactions.
  EXPECT_EQ(mirror.sample("mempool_delta_count{type=\"add\"}"), "3");
  // The sum counts transactions newly taken in, 1 + 0 + 1 = 2, not the 1 + 1 + 2 = 4 that were
  // passed to add.
  EXPECT_EQ(mirror.sample("mempool_delta_sum{type=\"add\"}"), "2");
}

// Eleven transactions go in, one more than the ring holds, so the oldest falls out.
TEST(MempoolMirror, RingKeepsTheLastTenNewestFirst) {
  TestMirror mirror;
  std::vector<Txid> added;
  for (uint32_t i = 0; i < 11; ++i) {
    // Each transaction spends its own coin, so they are independent of each other, and each gets
    // its own batch, so the order of arrival is the order of this loop.
    const Coin& coin = spare_coins().at(i);
    Transaction t = make_tx({coin.outpoint}, {{coin.value - 100, test_script(7)}});
    added.push_back(t.txid());
    ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({t})); }).ok());
  }
  // Removal does not touch the ring.
  mirror.write([&](Mempool& m) { m.remove(TxidSet{added.back()}); });
  auto recent = mirror.read([](const Mempool& m) { return m.recent_txs_overview(); });
  ASSERT_EQ(recent.size(), 10u);
  // recent[0] is added[10], the one just removed from the mirror, and recent[9] is added[1];
  // added[0] has been pushed out.
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(recent[k].txid, added[10 - k]);
}

// Builds a line of 60 transactions that all pay script 8, each one after the first spending the
// output before it. That leaves 1 + 59 * 2 = 119 events, so the limit of 50 has to count
// transactions, not events.
TEST(MempoolMirror, HistoryListsFiftyTransactionsOnceEachInOrder) {
  TestMirror mirror;
  std::vector<Txid> order;
  // The first transaction both funds and spends script 8.
  const Coin& coin = spare_coins().at(0);
  Transaction first = make_tx({coin.outpoint}, {{coin.value - 1000, test_script(8)}});
  order.push_back(first.txid());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({first})); }).ok());
  Transaction prev = first;
  for (uint32_t i = 1; i < 60; ++i) {
    // Each link passes on 100 less than it received. After the first fee of 1000 and 59 links, the
    // last output is worth v - 6900, which the coin has to cover.
    Transaction t = make_tx({{prev.txid(), 0}}, {{prev.output[0].value - 100, test_script(8)}});
    order.push_back(t.txid());
    ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({t})); }).ok());
    prev = t;
  }
  auto history = mirror.read([&](const Mempool& m) {
    return m.history(bitcoin::compute_script_hash(test_script(8)));
  });
  ASSERT_EQ(history.size(), 50u);
  // The oldest come first, so the cut drops the last ten, order[50] to order[59].
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(history[i].txid(), order[i]) << i;
  EXPECT_TRUE(mirror.read([](const Mempool& m) {
    return m.history(bitcoin::compute_script_hash(test_script(99))).empty();
  }));
}

// The limit applies to the txids returned, after duplicates and confirmed ones are taken out.
TEST(MempoolMirror, HistoryTxidsListEachTransactionOnceLessTheConfirmedUpToTheLimit) {
  TestMirror mirror;
  const Bytes script = test_script(40);
  const auto sh = bitcoin::compute_script_hash(script);
  const Coin& coin = spare_coins().at(0);
  // a pays the script twice; b spends a's first output and pays the script
  // (a funding and a spending event); c, after a removal in between, pays
  // it once. Events: a a b b c.
  Transaction a = make_tx({coin.outpoint}, {{1000, script}, {coin.value - 3000, script}});
  Transaction b = make_tx({{a.txid(), 0}}, {{500, script}});
  // Leaves two events of its own under the script, a spend and a funding, between those of b and
  // c. Their removal has to close the gap without disturbing the order.
  Transaction gone = make_tx({{a.txid(), 1}}, {{700, test_script(41)}, {800, script}});
  // Spends the output under script 41, so c has a single event under the tested script. It stays
  // in the mirror after its parent is removed.
  Transaction c = make_tx({{gone.txid(), 0}}, {{600, script}});
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({a})); }).ok());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({b})); }).ok());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({gone})); }).ok());
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({c})); }).ok());
  mirror.write([&](Mempool& m) { m.remove(TxidSet{gone.txid()}); });

  const Txid elsewhere = spare_coins().at(1).outpoint.txid;  // confirmed, not in the mirror
  struct Case {
    uint64_t limit;
    std::vector<Txid> confirmed;
    std::vector<Txid> want;
  };
  // With limit 2 and nothing confirmed, the first two events both belong to a, yet b is still
  // returned. With limit 1 and a confirmed, a uses up none of the limit and b comes back. A
  // confirmed txid that the mirror does not hold changes nothing.
  const std::vector<Case> cases = {
      {UINT64_MAX, {}, {a.txid(), b.txid(), c.txid()}},
      {0, {}, {}},
      {2, {}, {a.txid(), b.txid()}},
      {UINT64_MAX, {b.txid()}, {a.txid(), c.txid()}},
      {1, {b.txid()}, {a.txid()}},
      {1, {a.txid()}, {b.txid()}},
      {2, {elsewhere, a.txid()}, {b.txid(), c.txid()}},
      {1, {elsewhere, a.txid(), b.txid()}, {c.txid()}},
      {UINT64_MAX, {c.txid(), a.txid(), b.txid()}, {}},
      {UINT64_MAX, {elsewhere}, {a.txid(), b.txid(), c.txid()}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::pair<Txid, chain::BlockId>> confirmed;
    // The block ids are left at their defaults, as the expected results depend on the txids alone.
    for (const Txid& id : cases[i].confirmed) confirmed.emplace_back(id, chain::BlockId{});
    auto got = mirror.read([&](const Mempool& m) { return m.history_txids(sh, cases[i].limit, confirmed); });
    EXPECT_EQ(got, cases[i].want);
  }
  EXPECT_TRUE(mirror.read([&](const Mempool& m) {
    return m.history_txids(bitcoin::compute_script_hash(test_script(99)), UINT64_MAX, {}).empty();
  }));

  // Fees and parent tests: b spends a; a spends a confirmed output; the
  // removed transaction has neither record.
  auto details = mirror.read([&](const Mempool& m) {
    return std::vector{m.unconfirmed_tx(a.txid()), m.unconfirmed_tx(b.txid()), m.unconfirmed_tx(gone.txid())};
  });
  // The fee comes to v - (1000 + v - 3000) = 2000. b takes a's output of 1000 and pays 500, which
  // leaves its fee of 500.
  EXPECT_EQ(details[0], (new_index::UnconfirmedTx{coin.value - (1000 + coin.value - 3000), false}));
  EXPECT_EQ(details[1], (new_index::UnconfirmedTx{500, true}));
  EXPECT_EQ(details[2], (new_index::UnconfirmedTx{std::nullopt, false}));
}

// The script has no events in this mirror, so this also shows that a read which finds nothing is
// still timed.
TEST(MempoolMirror, EachScriptReadIsTimedUnderItsOwnPart) {
  TestMirror mirror;
  const auto sh = bitcoin::compute_script_hash(test_script(42));
  // The counts add up over the rounds: stats shows 2 after the first and 4 after the second.
  for (int round = 1; round <= 2; ++round) {
    mirror.read([&](const Mempool& m) {
      m.history_txids(sh, UINT64_MAX, {});
      m.stats(sh);
      m.stats(sh);
      m.utxo(sh);
    });
    for (const auto& [part, per_round] : std::vector<std::pair<std::string, int>>{
             {"history_txids", 1}, {"stats", 2}, {"utxo", 1}}) {
      SCOPED_TRACE(part);
      EXPECT_EQ(mirror.sample("mempool_latency_count{part=\"" + part + "\"}"), std::to_string(round * per_round));
    }
  }
}

// Removes B and C after a rival of B has taken over the same edge, so the removal must drop what
// belongs to B without harming what b2 now owns.
TEST(MempoolMirror, RemovalTakesOutEveryTraceButTheRing) {
  TestMirror mirror;
  Chain ch;
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({ch.a, ch.b, ch.c})); }).ok());
  // A replacement of B spends the same output of A.
  Transaction b2 = make_tx({{ch.a.txid(), 1}}, {{ch.coin.value - 5000, test_script(6)}});
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({b2})); }).ok());
  mirror.write([&](Mempool& m) { m.remove(TxidSet{ch.b.txid(), ch.c.txid()}); });
  mirror.read([&](const Mempool& m) {
    EXPECT_EQ(m.txs().size(), 2u);
    EXPECT_FALSE(m.feeinfo().contains(ch.b.txid()));
    EXPECT_FALSE(m.feeinfo().contains(ch.c.txid()));
    // The replacement owns the edge; C's own edge is gone.
    EXPECT_EQ(m.edges().at(OutPoint{ch.a.txid(), 1}).first, b2.txid());
    EXPECT_FALSE(m.edges().contains(OutPoint{ch.b.txid(), 0}));
    // What is left is the coin spent by A and A's output 1 spent by b2.
    EXPECT_EQ(m.edges().size(), 2u);
    // Scripts only B or C touched are gone; script 2 keeps A's funding
    // and the replacement's spend.
    EXPECT_FALSE(m.script_history().contains(bitcoin::compute_script_hash(test_script(3))));
    EXPECT_FALSE(m.script_history().contains(bitcoin::compute_script_hash(test_script(4))));
    const auto& s2 = m.script_history().at(bitcoin::compute_script_hash(test_script(2)));
    // Before the removal there were three events: A's funding and the spends by B and b2. B's has
    // to go from between the other two.
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(s2[1].txid(), b2.txid());
    // No event may point to a transaction that is no longer held, whichever script it is under.
    for (const auto& [sh, events] : m.script_history()) {
      for (const auto& ev : events) EXPECT_TRUE(m.txs().contains(ev.txid()));
    }
    EXPECT_EQ(m.recent().length, 4u);
  });
}

TEST(MempoolMirror, RemovalOfManyOutputsLeavesNoneOfTheirScripts) {
  // More outputs than a removal hashes at once, an unspendable one among
  // them, scripts paid twice by the transaction; its child stays, paying
  // one of those scripts and spending from it.
  TestMirror mirror;
  const Coin& coin = spare_coins().at(0);
  std::vector<std::pair<uint64_t, Bytes>> outs;
  // The script numbers run from 100 to 229 and then start over, so the last ten outputs pay
  // scripts 100 to 109 a second time.
  for (int i = 0; i < 140; ++i) outs.emplace_back(1000, test_script(static_cast<uint8_t>(100 + i % 130)));
  // Goes in at position 70, which leaves output 0 in place: the child below relies on it paying
  // script 100.
  outs.insert(outs.begin() + 70, {0, Bytes{0x6a, 0x01, 0x02}});
  Transaction big = make_tx({coin.outpoint}, outs);
  Transaction child = make_tx({{big.txid(), 0}}, {{500, test_script(100)}});
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(batch_of({big, child})); }).ok());
  mirror.write([&](Mempool& m) { m.remove(TxidSet{big.txid()}); });
  mirror.read([&](const Mempool& m) {
    ASSERT_EQ(m.script_history().size(), 1u);
    const auto& kept = m.script_history().at(bitcoin::compute_script_hash(test_script(100)));
    // Script 100 had four events: two fundings by the big transaction, then a spend and a funding
    // by the child. The child's two remain although the output it spends is gone.
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& ev : kept) EXPECT_EQ(ev.txid(), child.txid());
  });
}

}  // namespace
}  // namespace quarvex::mempool_test
