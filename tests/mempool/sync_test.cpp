// One synchronisation pass against an in-process node: the fixture's
// mempool, churn, transactions that vanish mid-pass, a moving tip, bad
// replies and the backlog refresh rule.
#include <cstdlib>

#include "mempool_testlib.h"

namespace quarvex::mempool_test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Drives Mempool::update against a scripted in-process node and checks the resulting mirror
// through its ids, gauges, backlog, logs and the node's call counts. A test fills the node's
// state, runs a pass through sync, changes the node and often runs another, so later expectations
// depend on what earlier passes left in the mirror. The fault hook can replace the reply to one
// RPC method or change node state mid-pass, and returning nullopt from it leaves the normal answer
// in place. The initializer here sets both timeouts during static initialisation, before gtest
// runs a test body that creates a daemon.
const bool kEnvSet = [] {
  ::setenv("DAEMON_READ_TIMEOUT", "2", 1);
  ::setenv("DAEMON_CONNECTION_TIMEOUT", "2", 1);
  return true;
}();

// Yields true for a completed pass, false when the tip moved during it, and an error when a reply
// or an add fails. The expected tip is fixed to the fixture's, so a test that moves the node's tip
// has to call Mempool::update itself.
Result<bool> sync(TestMirror& mirror, TestNode& node) {
  return Mempool::update(*mirror.lock, *node.daemon, fixture_tip());
}

std::set<Txid> mirror_ids(const TestMirror& mirror) {
  auto ids = mirror.read([](const Mempool& m) { return m.txids(); });
  return {ids.begin(), ids.end()};
}

// Copies the listing under the state's mutex, so callers may drop transactions while looping over
// the result. It reads listed, not txs: an id whose transaction can no longer be fetched still
// appears, and a repeated id collapses to one.
std::set<Txid> node_ids(const TestNode& node) {
  std::lock_guard<std::mutex> lock(node.state->mu);
  return {node.state->listed.begin(), node.state->listed.end()};
}

std::string gauge(const TestMirror& m, const char* type) {
  return m.sample(std::string("mempool_count{type=\"") + type + "\"}");
}

TEST(MempoolSync, FixtureMempoolThenAnUnchangedSecondPass) {
  TestNode node;
  for (const auto& t : manifest_mempool()) node.state->put_hex(t.txid, t.hex);
  TestMirror mirror;
  // The mirror's clock starts exactly ten seconds after the backlog's initial stamp, and a refresh
  // needs more than that. Without this extra millisecond the backlog count checked below would be
  // 0 instead of 16.
  mirror.clock_now += 1ms;
  auto r = sync(mirror, node);
  ASSERT_TRUE(r.ok()) << r.error().display_chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(mirror_ids(mirror), node_ids(node));
  const auto replaced =
      testlib::display_hash(testlib::Fixture::get().manifest.at("replaced").at(0).at("txid"));
  EXPECT_FALSE(mirror_ids(mirror).contains(replaced));
  EXPECT_EQ(gauge(mirror, "all_txs"), "16");
  EXPECT_EQ(gauge(mirror, "indexed_txs"), "0");
  EXPECT_EQ(gauge(mirror, "missing_txs"), "16");
  EXPECT_EQ(gauge(mirror, "txs"), "16");
  EXPECT_EQ(mirror.read([](const Mempool& m) { return m.backlog_stats().first.count; }), 16u);
  EXPECT_EQ(node.calls("getrawtransaction"), 16u);

  // Nothing new: no fetch, no tip check, and the mirror can be read all
  // the while (no write lock is taken).
  size_t best_calls = node.calls("getbestblockhash");
  // The reader stays inside the lock until the other thread has finished its pass. If that pass
  // asked for the write lock, it would wait for this reader while the reader waits in join, so a
  // regression here shows up as a hang, not as a failed expectation.
  mirror.lock->read([&](const Mempool&) {
    std::thread t([&] { EXPECT_TRUE(*sync(mirror, node)); });
    t.join();
  });
  EXPECT_EQ(node.calls("getrawtransaction"), 16u);
  EXPECT_EQ(node.calls("getbestblockhash"), best_calls);
  EXPECT_EQ(gauge(mirror, "indexed_txs"), "16");
  EXPECT_EQ(gauge(mirror, "missing_txs"), "0");
}

// Transactions over spare confirmed coins: independent ones and a chain.
Transaction coin_tx(size_t i, uint8_t script = 1) {
  const Coin& c = spare_coins().at(i);
  return make_tx({c.outpoint}, {{c.value - 1000, test_script(script)}});
}

TEST(MempoolSync, VanishedTransactionsGoAndNewOnesComeIn) {
  TestNode node;
  Transaction a = coin_tx(0), b = coin_tx(1), c = coin_tx(2), d = coin_tx(3), e = coin_tx(4);
  // Spends an output of d, which is itself unconfirmed and arrives in the same pass, so the add
  // must resolve an input from within its own batch.
  Transaction d_child = make_tx({{d.txid(), 0}}, {{d.output[0].value - 500, test_script(9)}});
  for (const auto* t : {&a, &b, &c}) node.state->put(*t);
  // A listing that repeats an id counts it once.
  node.state->listed.push_back(b.txid());
  TestMirror mirror;
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(gauge(mirror, "all_txs"), "3");
  EXPECT_EQ(node.calls("getrawtransaction"), 3u);
  node.state->drop(a.txid());
  node.state->drop(c.txid());
  for (const auto* t : {&d, &d_child, &e}) node.state->put(*t);
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(mirror_ids(mirror), node_ids(node));
  EXPECT_EQ(gauge(mirror, "all_txs"), "4");
  // Counts what the mirror held when the pass began, including the two about to be removed. Here 3
  // held, minus a and c, plus 3 missing ones fetched gives the 4 in all_txs.
  EXPECT_EQ(gauge(mirror, "indexed_txs"), "3");
  EXPECT_EQ(gauge(mirror, "missing_txs"), "3");
  EXPECT_EQ(gauge(mirror, "txs"), "4");
  mirror.read([&](const Mempool& m) {
    // Edges are keyed by the spent outpoint, so removing a must also remove the entry for the coin
    // it spent. A leftover entry would still report that coin as spent in the mempool.
    EXPECT_FALSE(m.edges().contains(spare_coins()[0].outpoint));
    EXPECT_EQ(m.edges().at(OutPoint{d.txid(), 0}).first, d_child.txid());
  });
  // Emptied: everything goes, the txs gauge and the backlog stay.
  for (const auto& id : node_ids(node)) node.state->drop(id);
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_TRUE(mirror_ids(mirror).empty());
  EXPECT_EQ(gauge(mirror, "txs"), "4");
}

TEST(MempoolSync, TransactionVanishingBeforeItsFetchTakesItsDescendants) {
  TestNode node;
  Transaction p = coin_tx(0);
  Transaction c1 = make_tx({{p.txid(), 0}}, {{p.output[0].value - 500, test_script(2)}});
  Transaction c2 = make_tx({{c1.txid(), 0}}, {{c1.output[0].value - 500, test_script(3)}});
  Transaction u = coin_tx(1);
  node.state->put(p);
  node.state->put(c1);
  node.state->put(c2);
  node.state->put(u);
  // Listed, but gone by the time it is fetched.
  node.state->txs.erase(p.txid());
  TestMirror mirror;
  LogCapture log;
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(mirror_ids(mirror), std::set<Txid>{u.txid()});
  std::string text = log.text();
  EXPECT_NE(text.find("warning could not to fetch 1 replaced/evicted mempool transactions: [" +
                      p.txid().to_hex() + "]"),
            std::string::npos)
      << text;
  // The search goes one generation at a time: p leads to c1, c1 leads to c2, and c2 leads to
  // nothing. That makes two lines reporting 1 and a last one reporting 0. The unrelated u is
  // untouched.
  EXPECT_EQ(log.count("detected 1 replaced mempool descendants"), 2u);
  EXPECT_EQ(log.count("detected 0 replaced mempool descendants"), 1u);
  // Served again: the next pass takes in the whole chain.
  node.state->put(p, false);
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(mirror_ids(mirror), node_ids(node));
}

TEST(MempoolSync, TipMovingDuringTheFetchCutsThePassShort) {
  TestNode node;
  Transaction x = coin_tx(0), a = coin_tx(1);
  node.state->put(x);
  TestMirror mirror;
  ASSERT_TRUE(*sync(mirror, node));
  node.state->drop(x.txid());
  node.state->put(a);
  const auto moved = *bitcoin::BlockHash::from_hex(std::string(64, '1'));
  // Moves the tip as a side effect of the first fetch, after the listing has been read, and still
  // lets the node answer normally. The fetch therefore succeeds, and the tip comparison is what
  // stops the pass.
  node.state->fault = [&, s = node.state.get()](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "getrawtransaction") s->tip = moved;
    return std::nullopt;
  };
  LogCapture log;
  auto r = sync(mirror, node);
  ASSERT_TRUE(r.ok());
  // A moved tip is an ordinary outcome, not an error: the result is ok but holds false.
  EXPECT_FALSE(*r);
  EXPECT_EQ(log.count("warning chain tip moved while updating mempool"), 1u);
  // The removal stays; nothing was added.
  EXPECT_TRUE(mirror_ids(mirror).empty());
  // Against the new tip the next pass completes.
  auto again = Mempool::update(*mirror.lock, *node.daemon, moved);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(mirror_ids(mirror), std::set<Txid>{a.txid()});
}

TEST(MempoolSync, BadListingsFailWithTheirCause) {
  // Each reply is valid JSON-RPC with an unusable result; cause is the innermost message expected
  // in the error chain.
  struct Case {
    const char* name;
    json::value reply;
    std::string cause;
  } cases[] = {
      {"object", json::object{{"a", 1}},
       "expected an array of transaction ids, got {\"a\":1}"},
      {"number", json::array{1}, "invalid transaction id 1"},
      {"short id", json::array{"abcd"}, "invalid transaction id \"abcd\""},
  };
  for (auto& c : cases) {
    TestNode node;
    node.state->fault = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.method == "getrawmempool") return testing::ok_reply(r.id, c.reply);
      return std::nullopt;
    };
    TestMirror mirror;
    auto r = sync(mirror, node);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display_chain(),
              "Error: failed to update mempool from daemon\nCaused by: invalid getrawmempool "
              "reply\nCaused by: " + c.cause + "\n")
        << c.name;
  }
  TestNode node;
  node.state->fault = [](const FakeRequest& r) -> std::optional<FakeReply> {
    // An RPC error has no "invalid getrawmempool reply" layer, since no listing arrived to be
    // judged. The chain is thus two levels deep instead of three.
    if (r.method == "getrawmempool") return testing::error_reply(r.id, -1, "boom");
    return std::nullopt;
  };
  TestMirror mirror;
  auto r = sync(mirror, node);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display_chain(),
            "Error: failed to update mempool from daemon\nCaused by: getrawmempool RPC error -1: "
            "boom\n");
}

TEST(MempoolSync, BadTransactionRepliesEndThePassUnchanged) {
  Transaction a = coin_tx(0), b = coin_tx(1);
  // The reply is a function because it must carry the id of the request it answers, known only
  // once that request arrives. The last case returns a well-formed transaction, so it can be
  // caught only by comparing its txid with the one asked for.
  struct Case {
    const char* name;
    std::function<FakeReply(uint64_t)> reply;
    std::string error;
  } cases[] = {
      {"not hex", [](uint64_t id) { return testing::ok_reply(id, "zz"); }, "non-hex tx"},
      {"not a string", [](uint64_t id) { return testing::ok_reply(id, 7); }, "non-string tx"},
      {"other node error", [](uint64_t id) { return testing::error_reply(id, -1, "bad"); },
       "getrawtransaction RPC error -1: bad"},
      {"another transaction",
       [b](uint64_t id) { return testing::ok_reply(id, json::string(bitcoin::hex_encode(b.serialize()))); },
       "getrawtransaction returned transaction " + b.txid().to_hex() + " instead of " +
           a.txid().to_hex()},
  };
  for (auto& c : cases) {
    TestNode node;
    node.state->put(a);
    node.state->fault = [&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.method == "getrawtransaction") return c.reply(r.id);
      return std::nullopt;
    };
    TestMirror mirror;
    auto r = sync(mirror, node);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_TRUE(mirror_ids(mirror).empty()) << c.name;
  }
}

TEST(MempoolSync, AnOutputNobodyHoldsFailsTheAddAndThePassUntilTheNodeDropsIt) {
  // The spent outputs are looked up before the write lock; what that
  // lookup could not find is looked up again under the lock, by the add,
  // whose "missing txo" ends the pass. Nothing of the batch is taken in.
  TestNode node;
  const Txid unknown = *Txid::from_hex(std::string(64, 'b'));
  Transaction good = coin_tx(0);
  // Output 3 of a transaction that neither the chain nor the mempool has; the same index ends the
  // expected "missing txo" message.
  Transaction orphan = make_tx({{unknown, 3}}, {{500, test_script(2)}});
  node.state->put(good);
  node.state->put(orphan);
  TestMirror mirror;
  auto chain_lookups = [] { return testlib::samples(fixture_index(), "lookup_txos"); };
  // The sample count belongs to the fixture index, not to this mirror, so the test compares a
  // difference. The expected 2 is one lookup before the write lock and one under it.
  const uint64_t before = chain_lookups();
  auto r = sync(mirror, node);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "missing txo " + unknown.to_hex() + ":3");
  EXPECT_EQ(chain_lookups() - before, 2u);
  EXPECT_TRUE(mirror_ids(mirror).empty());
  // A failed pass must not record the tip as synced, even though the node's tip never changed; the
  // successful pass below does record it.
  EXPECT_EQ(mirror.read([](const Mempool& m) { return m.synced_tip(); }), std::nullopt);
  // Once the node no longer lists it, the next pass takes the rest in.
  node.state->drop(orphan.txid());
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(mirror_ids(mirror), std::set<Txid>{good.txid()});
  EXPECT_EQ(mirror.read([](const Mempool& m) { return m.synced_tip(); }), fixture_tip());
}

TEST(MempoolSync, DroppedConnectionIsRetried) {
  TestNode node;
  for (size_t i = 0; i < 6; ++i) node.state->put(coin_tx(i));
  // fetch_sub returns the value before subtracting, so the first two fetches see 2 and 1 and are
  // dropped, and later ones see 0 or less and go through. It is atomic because requests may be
  // served concurrently.
  std::atomic<int> drops{2};
  node.state->fault = [&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.method == "getrawtransaction" && drops.fetch_sub(1) > 0) return FakeReply{"", true};
    return std::nullopt;
  };
  TestMirror mirror;
  LogCapture log;
  auto r = sync(mirror, node);
  ASSERT_TRUE(r.ok()) << r.error().display_chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(mirror_ids(mirror), node_ids(node));
  EXPECT_GE(log.count("reconnecting to bitcoind"), 1u);
}

TEST(MempoolSync, BacklogRefreshesOnlyAfterAnAddMoreThanTenSecondsOn) {
  TestNode node;
  TestMirror mirror;
  auto count = [&] { return mirror.read([](const Mempool& m) { return m.backlog_stats().first.count; }); };
  // Later times are set relative to this starting point. A refresh at 1 ms past it becomes the new
  // stamp, so the pass at 1 ms plus 10 s is again exactly ten seconds on and the count stays at 2
  // although a third transaction was added.
  auto stamp0 = mirror.clock_now;
  node.state->put(coin_tx(0));
  // Exactly ten seconds after the initial stamp: no refresh.
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(count(), 0u);
  node.state->put(coin_tx(1));
  mirror.clock_now = stamp0 + 1ms;
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(count(), 2u);
  node.state->put(coin_tx(2));
  mirror.clock_now = stamp0 + 1ms + 10s;
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(count(), 2u);
  // A removal alone never refreshes, however late.
  node.state->drop(coin_tx(0).txid());
  mirror.clock_now += 1h;
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(count(), 2u);
  // Coins 1 and 2 are still held, so this add brings the mirror to three. The last refresh is over
  // an hour old by now, so the add recomputes the backlog without another clock change.
  node.state->put(coin_tx(3));
  ASSERT_TRUE(*sync(mirror, node));
  EXPECT_EQ(count(), 3u);
}

}  // namespace
}  // namespace quarvex::mempool_test
