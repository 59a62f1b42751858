// The Electrum methods and subscriptions over the query layer, on the
// captured regtest chain and its mempool: every answer against the
// fixture's manifest and oracle (headers, checkpoint and merkle proofs
// folded back to their roots, transactions, balances, histories, unspent
// outputs), the error texts of every method, and the refresh of
// subscriptions as the mempool changes.
#include <sys/socket.h>

#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "../mempool/mempool_testlib.h"
#include "bitcoin/sha256.h"
#include "client.h"
#include "system.h"
#include "electrum/connection.h"
#include "electrum/params.h"
#include "new_index/query.h"
#include "util/json.h"

namespace quarvex::electrum {
namespace {

namespace json = boost::json;
using bitcoin::Hash256;
using bitcoin::Txid;
using mempool_test::manifest_mempool;
using mempool_test::Mempool;
using mempool_test::TestNode;
using testlib::display_hash;
using testlib::str;

// The captured data is read through this one accessor: `manifest` gives the blocks and reused
// addresses, `expected` the tip, and `scripts()` the oracle's answers per script.
const testlib::Fixture& fixture() { return testlib::Fixture::get(); }

// Built on the first call and then kept for the whole process, so the tests that use it see the
// same mirror. They must leave that mirror as it is; a test that adds transactions makes a
// ChangingSystem of its own.
FixtureSystem& shared_system() {
  static FixtureSystem s;
  return s;
}

// One connection's state, driven from the test thread: requests go
// straight to handle_value and refreshes to refresh_subscriptions; the
// test holds the connection's queue to see what it queues for itself.
class Session {
 public:
  // `query` is shared, so several sessions can run over one system. `txs_limit` is the history
  // limit handed to the connection; tests lower it to reach the "Too many history entries" errors.
  explicit Session(std::shared_ptr<const new_index::Query> query, uint64_t txs_limit = 500)
      : metrics_(util::SocketAddr()), stats_(RpcStats::register_metrics(metrics_)) {
    // The connection is given a real socket, one end of a local pair. The other end is kept in
    // `peer_` so that it stays open as long as the Session; nothing here reads or writes it. A
    // constructor cannot use the ASSERT macros, which return from the function, hence the abort.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    peer_ = util::Fd(sv[0]);
    // The queue holds kQueueCapacity messages, which lets fill_queue fill it for good. Session
    // keeps the receiver and a sender of its own, while the connection gets another sender to the
    // same queue.
    auto queue = util::Channel<Message>::bounded(kQueueCapacity);
    queue_.emplace(queue.receiver());
    sender_.emplace(queue.sender());
    // `own_sender` is what makes the connection's messages to itself visible to queued(). The
    // address, salt and banner are fixed values that no test here compares.
    ConnectionParams p{.own_sender = queue.sender(),
                       .addr = *util::SocketAddr::parse_literal("127.0.0.1:50001"),
                       .stats = stats_,
                       .salt = std::string(64, 'a'),
                       .txs_limit = txs_limit,
                       .stream = std::make_shared<ClientSocket>(util::Fd(sv[1])),
                       .rpc_logging = {},
                       .banner = "banner",
                       .query = std::move(query)};
    conn_.emplace(std::move(p));
  }

  // A method that fails still gives an ok Result here: its failure is a reply with an "error"
  // member. A Result that is not ok therefore counts as a test failure, and the caller gets a null
  // value.
  json::value reply(std::string_view method, json::array params) {
    json::object request{{"id", 1}, {"method", method}, {"params", std::move(params)}};
    auto r = conn_->handle_value(json::value(std::move(request)));
    EXPECT_TRUE(r.ok()) << method;
    if (!r.ok()) return json::value();
    auto parsed = util::parse_json(*r);
    EXPECT_TRUE(parsed.ok()) << *r;
    if (!parsed.ok()) return json::value();
    // The reply's text is what the writer gives for its value: compact,
    // members in key order.
    EXPECT_EQ(*r, util::to_compact_json(*parsed)) << method;
    return std::move(*parsed);
  }
  // The result of a call that must succeed.
  json::value result(std::string_view method, json::array params = {}) {
    json::value r = reply(method, std::move(params));
    EXPECT_TRUE(r.as_object().contains("result")) << method << " " << util::to_compact_json(r);
    // Null is also a proper result, such as the status of a script without history, so the check
    // above is what tells it from a failed call.
    return r.as_object().contains("result") ? r.at("result") : json::value();
  }
  // The error text of a call that must fail.
  std::string error(std::string_view method, json::array params = {}) {
    json::value r = reply(method, std::move(params));
    const json::value* e = r.as_object().if_contains("error");
    EXPECT_NE(e, nullptr) << method << " " << util::to_compact_json(r);
    // An unexpected success gives the empty text, so the caller's comparison fails too, next to
    // the check above that prints the whole reply.
    return e != nullptr ? str(*e) : "";
  }
  // Runs the refresh at once in the test thread. Nothing in Session acts on a queued message, so a
  // test that expects a refresh has to call this itself.
  Result<std::vector<json::value>> refresh() { return conn_->refresh_subscriptions(); }
  // Messages the connection queued for itself.
  size_t queued() {
    // Counting takes the messages out, so a second call reports only what was queued since the
    // first.
    size_t n = 0;
    while (queue_->try_recv().status == util::RecvStatus::Ok) ++n;
    return n;
  }
  // The gauge belongs to this Session's own Metrics, so it starts afresh with each Session even
  // when the system underneath is shared.
  int64_t subscriptions() const { return stats_->subscriptions->get(); }
  // Fills the connection's queue, as a client that reads nothing does.
  void fill_queue() {
    // Ends at the first send that is refused. That must come, since the queue is bounded and only
    // queued() takes messages out.
    while (sender_->try_send(Message::periodic_update()) == util::SendStatus::Ok) {
    }
  }

 private:
  // The order of the members matters: `metrics_` has to exist before `stats_` is registered in it,
  // and destruction runs backwards, so the connection goes first while its queue, peer and stats
  // are still there.
  Metrics metrics_;
  std::shared_ptr<RpcStats> stats_;
  util::Fd peer_;
  std::optional<MessageReceiver> queue_;
  std::optional<MessageSender> sender_;
  std::optional<Connection> conn_;
};

// The merkle root over `leaves` computed here, independently of the code
// under test: odd levels repeat their last hash.
Hash256 root_of(std::vector<Hash256> level) {
  // Needs at least one leaf, as front() of an empty vector is undefined. A single leaf is its own
  // root. Three leaves a, b, c become a, b, c, c, then H(ab), H(cc), then the root.
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Hash256> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      up.push_back(bitcoin::sha256d_concat({level[i].bytes(), level[i + 1].bytes()}));
    }
    level = std::move(up);
  }
  return level.front();
}

// A leaf folded up its branch (display hex), `index` its position.
Hash256 fold(Hash256 leaf, const json::value& branch, uint64_t index) {
  // The lowest bit of `index` tells the side: an even position is a left child and its sibling
  // goes on the right, an odd one the reverse. Halving gives the parent's position. An empty
  // branch returns the leaf itself.
  for (const auto& sibling : branch.as_array()) {
    Hash256 s = display_hash(sibling);
    leaf = index % 2 == 0 ? bitcoin::sha256d_concat({leaf.bytes(), s.bytes()})
                          : bitcoin::sha256d_concat({s.bytes(), leaf.bytes()});
    index /= 2;
  }
  return leaf;
}

// The tests index this array by height, so entry h has to be the block at height h, from genesis
// on.
const json::array& manifest_blocks() { return fixture().manifest.at("blocks").as_array(); }
// Taken from the oracle and not from the length of the block list, so that the two can be checked
// against each other.
uint64_t tip_height() { return static_cast<uint64_t>(fixture().expected.at("tip").at("height").as_int64()); }

// One JSON object per line, blank lines skipped. The file is read and parsed anew on each call, so
// callers should keep the result and not call this in a loop.
std::vector<json::value> confirmed_txs() {
  std::vector<json::value> out;
  std::istringstream in(testlib::read_file(testlib::fixture_dir() + "/txs.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

TEST(ElectrumHeaders, EveryHeaderAndCheckpointProofFoldsToTheRoot) {
  Session s(shared_system().query);
  std::vector<Hash256> hashes;
  for (const auto& b : manifest_blocks()) hashes.push_back(display_hash(b.at("hash")));
  // The loops below index the blocks by height without a bounds check, so a list of another length
  // has to stop the test here.
  ASSERT_EQ(hashes.size(), tip_height() + 1);
  for (uint64_t h = 0; h <= tip_height(); ++h) {
    EXPECT_EQ(s.result("blockchain.block.header", {h}), manifest_blocks()[h].at("header"));
    // A checkpoint of 0 asks for no proof: the answer is the bare header text, as when the
    // parameter is left out.
    EXPECT_EQ(s.result("blockchain.block.header", {h, 0}), manifest_blocks()[h].at("header"));
  }
  // The trees differ in shape: checkpoint 1 has two leaves, 7 has a full tree of eight, and 100
  // has 101 leaves, whose odd levels need the repeated last hash.
  for (uint64_t cp : {uint64_t{1}, uint64_t{7}, uint64_t{100}, tip_height()}) {
    // The checkpoint block is itself a leaf, hence the + 1: checkpoint 7 covers heights 0 to 7,
    // eight hashes.
    const Hash256 root = root_of(std::vector<Hash256>(hashes.begin(), hashes.begin() + cp + 1));
    // The first, a middle and the last leaf. The last is the one that is paired with itself when
    // the level is odd, as leaf 100 is among 101.
    for (uint64_t h : {uint64_t{0}, cp / 2, cp}) {
      json::value proof = s.result("blockchain.block.header", {h, cp});
      EXPECT_EQ(proof.at("header"), manifest_blocks()[h].at("header"));
      EXPECT_EQ(display_hash(proof.at("root")), root) << h << " " << cp;
      EXPECT_EQ(fold(hashes[h], proof.at("branch"), h), root) << h << " " << cp;
    }
  }
  // The best header, which a headers subscription starts from.
  json::value best = s.result("blockchain.headers.subscribe");
  // The subscription's answer is an object with the height and the header under "hex", unlike the
  // bare text of block.header without a checkpoint.
  EXPECT_EQ(best.at("height").to_number<uint64_t>(), tip_height());
  EXPECT_EQ(best.at("hex"), manifest_blocks()[tip_height()].at("header"));
}

TEST(ElectrumHeaders, HeaderRanges) {
  Session s(shared_system().query);
  const uint64_t tip = tip_height();
  std::string all;
  // A header is 80 bytes or 160 hex digits, so the header of height h starts at h * 160 in this
  // text. The slices below rely on it.
  for (const auto& b : manifest_blocks()) all += str(b.at("header"));
  // More than 2016 asked: all there are, and the cut shows in "max".
  EXPECT_EQ(s.result("blockchain.block.headers", {0, 5000}),
            (json::object{{"count", tip + 1}, {"hex", all}, {"max", 2016}}));
  // Checkpoint 10 is given, yet no header is asked for: the reply has no "root" or "branch", which
  // the comparison of the whole object shows.
  EXPECT_EQ(s.result("blockchain.block.headers", {5, 0, 10}), (json::object{{"count", 0}, {"hex", ""}, {"max", 2016}}));
  // Three below the tip, ten asked: four found.
  json::value near = s.result("blockchain.block.headers", {tip - 3, 10});
  // Heights tip - 3, tip - 2, tip - 1 and tip; the range is cut at the tip and is no error.
  EXPECT_EQ(near.at("count").to_number<uint64_t>(), 4u);
  EXPECT_EQ(str(near.at("hex")), all.substr((tip - 3) * 160));
  // With a proof: it is asked for start + 9, above the tip.
  EXPECT_EQ(s.error("blockchain.block.headers", {tip - 3, 10, tip}),
            fmt::format("cp_height #{} < height #{}", tip, tip + 6));
  // With tip + 6 the checkpoint reaches the last height asked for, (tip - 3) + 9, so the first
  // check passes and the one against the best block answers. The two cases together fix the order
  // of the checks.
  EXPECT_EQ(s.error("blockchain.block.headers", {tip - 3, 10, tip + 6}),
            fmt::format("cp_height #{} above best block height #{}", tip + 6, tip));
  // A window with a proof folds to the root of the checkpoint.
  json::value window = s.result("blockchain.block.headers", {10, 5, 20});
  EXPECT_EQ(window.at("count").to_number<uint64_t>(), 5u);
  // Five headers from height 10: digits 1600 to 2399 of the whole text.
  EXPECT_EQ(str(window.at("hex")), all.substr(10 * 160, 5 * 160));
  std::vector<Hash256> hashes;
  for (uint64_t h = 0; h <= 20; ++h) hashes.push_back(display_hash(manifest_blocks()[h].at("hash")));
  EXPECT_EQ(display_hash(window.at("root")), root_of(hashes));
  // The branch belongs to the last header of the window, 10 + 5 - 1 = 14. Among 21 leaves the
  // positions on the way up are 14, 7, 3, 1, 0, so the hash is left, right, right, right, left in
  // turn.
  EXPECT_EQ(fold(hashes[14], window.at("branch"), 14), root_of(hashes));
  // A window whose end passes the largest height walks nothing.
  EXPECT_EQ(s.result("blockchain.block.headers", {UINT64_MAX, 2}).at("count"), 0);
}

TEST(ElectrumHeaders, ErrorTexts) {
  Session s(shared_system().query);
  const uint64_t tip = tip_height();
  // The cases also fix which check comes first. With height tip + 1 and checkpoint tip + 5 both
  // are too high, and the missing header is what is reported. A null counts as a wrong value, not
  // as one left out, and 5.0 and 1e2 are refused because they are floating-point values, whole or
  // not.
  const std::vector<std::tuple<std::string, json::array, std::string>> cases = {
      {"blockchain.block.header", {}, "missing height"},
      {"blockchain.block.header", {-1}, "non-integer height"},
      {"blockchain.block.header", {5.0}, "non-integer height"},
      {"blockchain.block.header", {"5"}, "non-integer height"},
      {"blockchain.block.header", {1, nullptr}, "non-integer cp_height"},
      {"blockchain.block.header", {1, true}, "non-integer cp_height"},
      {"blockchain.block.header", {tip + 1}, "missing header"},
      {"blockchain.block.header", {tip + 1, tip + 5}, "missing header"},
      {"blockchain.block.header", {5, 4}, "cp_height #4 < height #5"},
      {"blockchain.block.header", {5, tip + 1}, fmt::format("cp_height #{} above best block height #{}", tip + 1, tip)},
      {"blockchain.block.headers", {}, "missing start_height"},
      {"blockchain.block.headers", {0}, "missing count"},
      {"blockchain.block.headers", {0, -3}, "non-integer count"},
      {"blockchain.block.headers", {nullptr, 1}, "non-integer start_height"},
      {"blockchain.block.headers", {0, 1, "x"}, "non-integer cp_height"},
      {"blockchain.estimatefee", {}, "missing blocks_count"},
      {"blockchain.estimatefee", {1e2}, "non-integer blocks_count"},
  };
  for (const auto& [method, params, text] : cases) {
    // The parameters are printed with a failure because many cases share a method and differ only
    // in them.
    EXPECT_EQ(s.error(method, params), text) << method << " " << util::to_compact_json(params);
  }
}

TEST(ElectrumTransactions, EveryTransactionWithItsMerkleProof) {
  Session s(shared_system().query);
  // Counts the transactions whose proof was checked, so that an empty or shortened transaction
  // file cannot let the test pass.
  size_t checked = 0;
  for (const json::value& tx : confirmed_txs()) {
    const json::value& txid = tx.at("txid");
    const uint64_t height = tx.at("height").to_number<uint64_t>();
    EXPECT_EQ(s.result("blockchain.transaction.get", {txid}), tx.at("hex"));
    // An explicit false for the verbose flag is the same as leaving it out; true is an error, as
    // the error test shows.
    EXPECT_EQ(s.result("blockchain.transaction.get", {txid, false}), tx.at("hex"));
    // The skip comes after the raw transaction was compared, so only the proof and position checks
    // are left out for height 0.
    if (height == 0) continue;  // the genesis coinbase is in no index
    json::value proof = s.result("blockchain.transaction.get_merkle", {txid, height});
    EXPECT_EQ(proof.at("block_height").to_number<uint64_t>(), height);
    EXPECT_EQ(proof.at("pos"), tx.at("position"));
    // The header's merkle root, bytes 36..68 of the 80.
    auto header = *bitcoin::hex_decode(str(manifest_blocks()[height].at("header")));
    // The header keeps the root in internal byte order, so it is read with from_hex_internal,
    // while txids and branches come as display hex and go through display_hash. Mixing the two
    // would make the roots differ.
    Hash256 root = *Hash256::from_hex_internal(bitcoin::hex_encode(bitcoin::ByteView(header.data() + 36, 32)));
    // One comparison ties the txid, the branch and the position to the block's header: if one of
    // them were wrong, the fold would end in another root.
    EXPECT_EQ(fold(display_hash(txid), proof.at("merkle"), proof.at("pos").to_number<uint64_t>()), root)
        << str(txid);
    // The same transaction by its position, with the same branch.
    EXPECT_EQ(s.result("blockchain.transaction.id_from_pos", {height, tx.at("position")}), txid);
    // With the merkle flag the answer changes from a bare txid to an object holding these two
    // members and no more.
    EXPECT_EQ(s.result("blockchain.transaction.id_from_pos", {height, tx.at("position"), true}),
              (json::object{{"merkle", proof.at("merkle")}, {"tx_hash", txid}}));
    ++checked;
  }
  EXPECT_GT(checked, 600u);
  // Mempool transactions come from the mirror.
  for (const auto& e : manifest_mempool()) {
    // A mempool transaction is answered in the same form as a confirmed one, the bare hex text.
    EXPECT_EQ(s.result("blockchain.transaction.get", {e.txid.to_hex()}), json::value(json::string(e.hex)));
  }
  // A block of one transaction has an empty branch.
  json::value coinbase = s.result("blockchain.transaction.id_from_pos", {1, 0, true});
  // The only transaction's hash is already the merkle root, so there is no sibling to list.
  EXPECT_EQ(coinbase.at("merkle"), json::array());
  EXPECT_EQ(coinbase.at("tx_hash"), manifest_blocks()[1].at("txids").at(0));
}

TEST(ElectrumTransactions, ErrorTexts) {
  Session s(shared_system().query);
  // A copy, because the vector it comes from is gone at the end of this statement.
  const json::value confirmed = confirmed_txs().at(5);
  const json::value txid = confirmed.at("txid");
  const uint64_t height = confirmed.at("height").to_number<uint64_t>();
  const std::string mempool_txid = manifest_mempool().front().txid.to_hex();
  // The right length and all hex digits, so it gets past the "bad tx_hash" check and is refused by
  // the lookup.
  const std::string unknown(64, '0');
  const uint64_t tip = tip_height();
  // Positions count from 0, so the number of transactions is the first position that does not
  // exist.
  const uint64_t tx_count = manifest_blocks()[height].at("txids").as_array().size();
  // The hash is checked before the other parameters: "zz" with a bad verbose value still gives
  // "bad tx_hash". The verbose flag has to be a bool, so 0 is not taken for false. A confirmed
  // transaction asked for at the wrong height has its own text, while one in the mempool and an
  // unknown one share theirs.
  const std::vector<std::tuple<std::string, json::array, std::string>> cases = {
      {"blockchain.transaction.get", {}, "bad tx_hash"},
      {"blockchain.transaction.get", {std::string(63, 'a')}, "bad tx_hash"},
      {"blockchain.transaction.get", {12}, "bad tx_hash"},
      {"blockchain.transaction.get", {"zz", 0}, "bad tx_hash"},
      {"blockchain.transaction.get", {txid, 0}, "non-bool verbose value"},
      {"blockchain.transaction.get", {txid, true}, "verbose transactions are currently unsupported"},
      {"blockchain.transaction.get", {unknown}, "missing transaction"},
      {"blockchain.transaction.get_merkle", {"x", 1}, "bad tx_hash"},
      {"blockchain.transaction.get_merkle", {txid}, "missing height"},
      {"blockchain.transaction.get_merkle", {txid, "1"}, "non-integer height"},
      {"blockchain.transaction.get_merkle", {txid, height + 1}, "invalid confirmation height provided"},
      {"blockchain.transaction.get_merkle", {mempool_txid, 0}, "tx not found or is unconfirmed"},
      {"blockchain.transaction.get_merkle", {unknown, 1}, "tx not found or is unconfirmed"},
      {"blockchain.transaction.id_from_pos", {}, "missing height"},
      {"blockchain.transaction.id_from_pos", {1}, "missing tx_pos"},
      {"blockchain.transaction.id_from_pos", {1, -1}, "non-integer tx_pos"},
      {"blockchain.transaction.id_from_pos", {1, 0, 1}, "not a bool merkle"},
      {"blockchain.transaction.id_from_pos", {tip + 1, 0}, fmt::format("missing block #{}", tip + 1)},
      {"blockchain.transaction.id_from_pos",
       {height, tx_count},
       fmt::format("No tx in position #{} in block #{}", tx_count, height)},
      {"blockchain.transaction.broadcast", {}, "missing tx"},
      {"blockchain.transaction.broadcast", {7}, "non-string tx"},
  };
  for (const auto& [method, params, text] : cases) {
    EXPECT_EQ(s.error(method, params), text) << method << " " << util::to_compact_json(params);
  }
}

// The status text of an Electrum history reply, hashed here.
json::value status_of(const json::array& history) {
  // A script without history has the status null, not the hash of an empty text.
  if (history.empty()) return nullptr;
  std::string text;
  // The text is "txid:height:" for each entry in the order of the reply, so the order changes the
  // status. Heights are signed: a mempool entry has 0, or -1 when it spends an unconfirmed output.
  for (const auto& e : history) text += fmt::format("{}:{}:", str(e.at("tx_hash")), e.at("height").to_number<int64_t>());
  // A single SHA-256, with the digest's bytes written in their own order and not reversed as a
  // txid's are.
  return json::string(bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                          .to_hex_internal());
}

TEST(ElectrumScripts, EveryScriptAgainstTheOracle) {
  Session s(shared_system().query);
  std::map<Txid, uint64_t> fees;
  // The oracle's history entries are matched with the fees of the manifest; fees.at below throws
  // if the oracle names a mempool transaction the manifest lacks.
  for (const auto& e : manifest_mempool()) fees[e.txid] = e.fee;
  size_t with_mempool = 0;
  for (const auto& [script, entry] : fixture().scripts()) {
    SCOPED_TRACE(std::string(script));
    const json::value sh = entry.at("scripthash_reversed");
    // Balance.
    EXPECT_EQ(s.result("blockchain.scripthash.get_balance", {sh}), entry.at("balance"));

    // History: the confirmed part in the oracle's order, then the mempool
    // part (arrival order; the oracle sorts it by txid) with its fees.
    json::value history = s.result("blockchain.scripthash.get_history", {sh});
    const auto& want = entry.at("history_with_mempool").as_array();
    // The loop uses one index for both arrays, so they must have the same length before it starts.
    ASSERT_EQ(history.as_array().size(), want.size());
    // Sets, because the mempool parts are in different orders: entry i of the reply need not be
    // the transaction of entry i of the oracle.
    std::set<std::tuple<std::string, int64_t, uint64_t>> want_mempool, got_mempool;
    for (size_t i = 0; i < want.size(); ++i) {
      const json::object& got = history.as_array()[i].as_object();
      // Only the oracle's confirmed entries have a "position", and those are compared index by
      // index. Comparing the whole object also shows that a confirmed entry carries no fee.
      if (want[i].as_object().contains("position")) {
        EXPECT_EQ(got, (json::object{{"height", want[i].at("height")}, {"tx_hash", want[i].at("txid")}}));
        continue;
      }
      Txid txid = display_hash(want[i].at("txid"));
      want_mempool.emplace(str(want[i].at("txid")), want[i].at("height").as_int64(), fees.at(txid));
      ASSERT_TRUE(got.contains("fee")) << util::to_compact_json(got);
      // Fee, height and tx_hash, and nothing else.
      EXPECT_EQ(got.size(), 3u);
      got_mempool.emplace(str(got.at("tx_hash")), got.at("height").as_int64(), got.at("fee").to_number<uint64_t>());
    }
    EXPECT_EQ(got_mempool, want_mempool);
    // Adds 1 for a script that has at least one mempool entry; the total is checked after the
    // loop.
    with_mempool += !want_mempool.empty();

    // The status, subscribed and as the history says.
    EXPECT_EQ(s.result("blockchain.scripthash.subscribe", {sh}), status_of(history.as_array()));

    // Unspent outputs as a set.
    using Key = std::tuple<std::string, uint64_t, int64_t, uint64_t>;
    // Compared as sets, since the order of the unspent outputs is not fixed by this test. The key
    // is txid, output number, height and value; the oracle's "vout" is the reply's "tx_pos".
    std::set<Key> want_utxos, got_utxos;
    for (const auto& u : entry.at("utxos_with_mempool").as_array()) {
      want_utxos.emplace(str(u.at("txid")), u.at("vout").to_number<uint64_t>(), u.at("height").as_int64(),
                         u.at("value").to_number<uint64_t>());
    }
    json::value utxos = s.result("blockchain.scripthash.listunspent", {sh});
    for (const auto& u : utxos.as_array()) {
      EXPECT_EQ(u.as_object().size(), 4u);
      got_utxos.emplace(str(u.at("tx_hash")), u.at("tx_pos").to_number<uint64_t>(), u.at("height").to_number<int64_t>(),
                        u.at("value").to_number<uint64_t>());
    }
    EXPECT_EQ(got_utxos, want_utxos);
  }
  // A fixed count, so the mempool branch above cannot go unused without the test failing.
  EXPECT_EQ(with_mempool, 41u);
  // One Session subscribed to every script once, so the gauge must have grown by one for each.
  EXPECT_EQ(s.subscriptions(), static_cast<int64_t>(fixture().scripts().size()));
}

TEST(ElectrumScripts, ErrorTextsAndTheHistoryLimit) {
  const std::string busy = str(fixture().manifest.at("reused_addresses").at("R").at("script"));
  const json::value& entry = fixture().scripts().at(busy);
  const json::value sh = entry.at("scripthash_reversed");
  // The limit counts confirmed and mempool entries together, so the length is taken with the
  // mempool included.
  const uint64_t length = entry.at("history_with_mempool").as_array().size();
  {
    Session s(shared_system().query, length);  // exactly the limit: answered
    EXPECT_EQ(s.result("blockchain.scripthash.get_history", {sh}).as_array().size(), length);
    EXPECT_TRUE(s.result("blockchain.scripthash.subscribe", {sh}).is_string());
    EXPECT_EQ(s.subscriptions(), 1);
  }
  {
    // The largest limit: one more than it does not wrap around to nothing.
    Session s(shared_system().query, UINT64_MAX);
    EXPECT_EQ(s.result("blockchain.scripthash.get_history", {sh}).as_array().size(), length);
    EXPECT_TRUE(s.result("blockchain.scripthash.subscribe", {sh}).is_string());
  }
  // One below the length: the whole request fails, and no shortened history is returned.
  Session s(shared_system().query, length - 1);
  EXPECT_EQ(s.error("blockchain.scripthash.get_history", {sh}), "Too many history entries");
  EXPECT_EQ(s.error("blockchain.scripthash.subscribe", {sh}), "Too many history entries");
  // A refused subscription must leave nothing behind, or the gauge would count a script that has
  // no status.
  EXPECT_EQ(s.subscriptions(), 0);
  std::string upper = str(sh);
  // The cast to unsigned char is needed because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* method : {"blockchain.scripthash.get_balance", "blockchain.scripthash.get_history",
                             "blockchain.scripthash.listunspent", "blockchain.scripthash.subscribe",
                             "blockchain.scripthash.unsubscribe"}) {
    SCOPED_TRACE(method);
    // Missing, null, one digit too long, and the right length with a last character that is not
    // hex: they share one text, for each of the five methods.
    for (const json::array& bad : {json::array{}, json::array{nullptr}, json::array{std::string(65, 'a')},
                                   json::array{std::string(63, 'a') + "g"}}) {
      EXPECT_EQ(s.error(method, bad), "bad script_hash");
    }
  }
  // Upper-case hex names the same script.
  EXPECT_EQ(s.result("blockchain.scripthash.get_balance", {upper}), entry.at("balance"));
}

TEST(ElectrumScripts, UnsubscribeAndTheGauge) {
  Session s(shared_system().query);
  const json::value sh = fixture().scripts().begin()->value().at("scripthash_reversed");
  const std::string none(64, 'e');
  // A script hash without history can be subscribed: its status is null, and it still counts in
  // the gauge below.
  EXPECT_EQ(s.result("blockchain.scripthash.subscribe", {none}), nullptr);
  s.result("blockchain.scripthash.subscribe", {sh});
  // Subscribing again replaces the entry and adds none, so the gauge reads 2 with `none` and not
  // 3.
  s.result("blockchain.scripthash.subscribe", {sh});
  EXPECT_EQ(s.subscriptions(), 2);
  EXPECT_EQ(s.result("blockchain.scripthash.unsubscribe", {sh}), true);
  // The first call removed the subscription; the second finds nothing to remove, which is a false
  // result and not an error, and the gauge goes down only once.
  EXPECT_EQ(s.result("blockchain.scripthash.unsubscribe", {sh}), false);
  EXPECT_EQ(s.subscriptions(), 1);
}

TEST(ElectrumFees, RelayFeeEstimatesAndHistogram) {
  Session s(shared_system().query);
  // Compared as text to fix the notation as well as the value: a writer that gave 1e-05 would fail
  // here.
  EXPECT_EQ(util::to_compact_json(s.result("blockchain.relayfee")), "0.00001");
  // On regtest every target is answered with the relay fee.
  EXPECT_EQ(s.result("blockchain.estimatefee", {6}), s.result("blockchain.relayfee"));
  EXPECT_EQ(s.result("blockchain.estimatefee", {65537}), s.result("blockchain.relayfee"));

  json::value histogram = s.result("mempool.get_fee_histogram");
  // The lambda returns its statistics by value, so nothing refers to the mempool once read() is
  // done.
  const auto want = shared_system().mirror->read([](const Mempool& m) { return m.backlog_stats().first; });
  ASSERT_EQ(histogram.as_array().size(), want.fee_histogram.size());
  uint64_t vsize = 0;
  // Infinity lets the first row pass; from then on each fee rate must be strictly below the one
  // before, so no rate appears twice.
  double last = INFINITY;
  for (size_t i = 0; i < want.fee_histogram.size(); ++i) {
    const auto& row = histogram.as_array()[i].as_array();
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].as_double(), want.fee_histogram[i].first);
    EXPECT_EQ(row[1].to_number<uint64_t>(), want.fee_histogram[i].second);
    EXPECT_LT(row[0].as_double(), last);
    last = row[0].as_double();
    vsize += want.fee_histogram[i].second;
  }
  uint64_t mempool_vsize = 0;
  for (const auto& e : manifest_mempool()) mempool_vsize += e.vsize;
  // The rows add up to the virtual size of the whole mempool: no transaction is left out or
  // counted twice, however the rows are cut.
  EXPECT_EQ(vsize, mempool_vsize);
}

TEST(ElectrumFees, WithoutAnEstimateTheCountIsShownAsSent) {
  // Off regtest the node's table decides; target 0 (65536 modulo 2^16) has
  // no estimate.
  FixtureSystem& sys = shared_system();
  // A copy, so that the change of network stays in this test and the shared system remains on
  // regtest.
  auto config = std::make_shared<Config>(*sys.config);
  config->network_type = Network::Bitcoin;
  TestNode node;
  node.state->fault = [](const quarvex::testing::FakeRequest& r) -> std::optional<quarvex::testing::FakeReply> {
    if (r.method == "estimatesmartfee") {
      // The same rate for whatever target is asked, with the target sent back as "blocks". The
      // other calls get no answer from this hook.
      return quarvex::testing::ok_reply(r.id, json::object{{"feerate", 0.0002}, {"blocks", r.params.at(0)}});
    }
    return std::nullopt;
  };
  // Only the node and the config are this test's own; the mirror is the shared one and is not
  // changed.
  auto query = new_index::Query::create(mempool_test::fixture_chain(), sys.mirror, node.daemon, config);
  Session s(query);
  // The target is reduced to 16 bits for the lookup, 65536 to 0 and 65537 to 1, but the error text
  // shows the number the client sent.
  EXPECT_EQ(s.error("blockchain.estimatefee", {65536}), "cannot estimate fee for 65536 blocks");
  // 7000 fits into 16 bits and is looked up as it is. It has no estimate although the hook would
  // answer for any target, so the failure does not come from the node's reply.
  EXPECT_EQ(s.error("blockchain.estimatefee", {7000}), "cannot estimate fee for 7000 blocks");
  // 0.0002 BTC/kvB is 20 sat/vB, shown again as BTC per kilobyte.
  EXPECT_EQ(s.result("blockchain.estimatefee", {65537}).as_double(), 20.0 / 100000.0);
}

// A fresh mirror for the tests that change it.
TEST(ElectrumSubscriptions, OneNotificationPerChangeAndNoneWhenIdle) {
  // Declared before the Session, so that it outlives it.
  ChangingSystem sys;
  Session s(sys.query);
  const bitcoin::Bytes script = mempool_test::test_script(201);
  const json::value sh = scripthash_param_of(script);
  // The subscription is made in upper case while the notification below is compared with the
  // lower-case `sh`: the hash is shown in one form however the client wrote it.
  std::string upper = str(sh);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(s.result("blockchain.scripthash.subscribe", {upper}), nullptr);
  // With this, refresh also looks at the tip. The tip does not move in this test, so a stray
  // header notification would break the counts below.
  s.result("blockchain.headers.subscribe");
  auto idle = s.refresh();
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->empty());

  // A payment in the mempool: one notification, height 0 in the status.
  const bitcoin::Transaction parent = sys.pay(script, 0);
  sys.add(parent);
  auto first = s.refresh();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  const std::string one = parent.txid().to_hex() + ":0:";
  const std::string one_status =
      bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(one.data()), one.size())).to_hex_internal();
  // The full text is compared, which fixes the order of the members and shows that a notification
  // has no "id".
  EXPECT_EQ(util::to_compact_json((*first)[0]),
            R"({"jsonrpc":"2.0","method":"blockchain.scripthash.subscribe","params":[")" + str(sh) + R"(",")" +
                one_status + R"("]})");
  // The refresh stored the new status as it reported it; without that, the same payment would be
  // announced each time.
  auto again = s.refresh();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());

  // A child of it pays the script again: -1 for the child.
  const bitcoin::Transaction child = mempool_test::make_tx({{parent.txid(), 0}}, {{1000, script}});
  // The child spends output 0 of the parent, which is itself unconfirmed, and that is what makes
  // its height -1.
  sys.add(child);
  auto second = s.refresh();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  // Entries follow arrival, the parent first, so the new status text is the old one with the child
  // added.
  const std::string two = one + child.txid().to_hex() + ":-1:";
  EXPECT_EQ(str((*second)[0].at("params").at(1)),
            bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(two.data()), two.size()))
                .to_hex_internal());
  // The parent pays 1000 in fees; the child keeps 1000 of what it spends.
  const uint64_t child_fee = mempool_test::spare_coins().at(0).value - 2000;
  // With a coin of 50000, for example, the parent pays out 49000 and the child 1000 of that,
  // leaving the child a fee of 48000, the coin's value less 2000.
  EXPECT_EQ(s.result("blockchain.scripthash.get_history", {sh}),
            (json::array{json::object{{"fee", 1000}, {"height", 0}, {"tx_hash", parent.txid().to_hex()}},
                         json::object{{"fee", child_fee}, {"height", -1}, {"tx_hash", child.txid().to_hex()}}}));
}

TEST(ElectrumSubscriptions, AScriptThatGrowsPastTheLimitFailsTheRefresh) {
  ChangingSystem sys;
  Session s(sys.query, 1);
  const bitcoin::Bytes script = mempool_test::test_script(202);
  const json::value sh = scripthash_param_of(script);
  // One payment before the subscription: exactly the limit of 1, so subscribing works. The second
  // payment then takes the history over it.
  sys.add(sys.pay(script, 1));
  EXPECT_TRUE(s.result("blockchain.scripthash.subscribe", {sh}).is_string());
  sys.add(sys.pay(script, 2));
  auto refreshed = s.refresh();
  // One script over the limit fails the refresh as a whole, and no list of the other notifications
  // is returned.
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().display(), "failed to update subscriptions");
  // The outer text is general and the reason is in the cause, so the cause has to exist before the
  // next line reads it.
  ASSERT_NE(refreshed.error().cause(), nullptr);
  EXPECT_EQ(refreshed.error().cause()->display(), "Too many history entries");
}

TEST(ElectrumSubscriptions, ABroadcastQueuesARefreshBehindItsReply) {
  ChangingSystem sys;
  Session s(sys.query);
  const bitcoin::Bytes script = mempool_test::test_script(203);
  const json::value sh = scripthash_param_of(script);
  EXPECT_EQ(s.result("blockchain.scripthash.subscribe", {sh}), nullptr);
  const bitcoin::Transaction tx = sys.pay(script, 3);
  // The node serves the transaction back for the mirror's insertion.
  sys.node.state->put(tx, false);
  EXPECT_EQ(s.result("blockchain.transaction.broadcast", {bitcoin::hex_encode(tx.serialize())}), json::value(json::string(tx.txid().to_hex())));
  // One message, and taken out by the count, so the check after the refused broadcast starts from
  // an empty queue.
  EXPECT_EQ(s.queued(), 1u);
  auto refreshed = s.refresh();
  ASSERT_TRUE(refreshed.ok());
  ASSERT_EQ(refreshed->size(), 1u);
  EXPECT_EQ((*refreshed)[0].at("params").at(0), sh);
  // A refusal by the node is the method's error, shown as the node gave it.
  EXPECT_EQ(s.error("blockchain.transaction.broadcast", {"zz"}), "sendrawtransaction RPC error -22: TX decode failed");
  // A refused broadcast changes nothing in the mempool, so it queues no refresh.
  EXPECT_EQ(s.queued(), 0u);
}

// A broadcast whose connection's queue is full has no refresh of its own:
// the warning says so, and the next update reports the new transaction.
TEST(ElectrumSubscriptions, ABroadcastWhoseQueueIsFullIsNotifiedWithTheNextUpdate) {
  // In place before the broadcast, so that the warning is caught.
  testing::LogCapture log;
  ChangingSystem sys;
  Session s(sys.query);
  const bitcoin::Bytes script = mempool_test::test_script(204);
  const json::value sh = scripthash_param_of(script);
  EXPECT_EQ(s.result("blockchain.scripthash.subscribe", {sh}), nullptr);
  // After the subscription and before the broadcast, so the message the broadcast wants to queue
  // is the one that finds no room.
  s.fill_queue();
  const bitcoin::Transaction tx = sys.pay(script, 4);
  sys.node.state->put(tx, false);
  // The full queue does not fail the method: the transaction has been sent, and the client still
  // gets its txid.
  EXPECT_EQ(s.result("blockchain.transaction.broadcast", {bitcoin::hex_encode(tx.serialize())}),
            json::value(json::string(tx.txid().to_hex())));
  EXPECT_TRUE(log.contains("WARN failed to issue PeriodicUpdate after broadcast: the connection's queue is full"));
  // Just the messages fill_queue put there; the broadcast added none.
  EXPECT_EQ(s.queued(), kQueueCapacity);
  // The refresh compares the current status with the stored one and does not depend on what caused
  // it, so the payment is found though its message was dropped.
  auto refreshed = s.refresh();
  ASSERT_TRUE(refreshed.ok());
  ASSERT_EQ(refreshed->size(), 1u);
  EXPECT_EQ((*refreshed)[0].at("params").at(0), sh);
  EXPECT_TRUE((*refreshed)[0].at("params").at(1).is_string());
}

// The text goes to the node as it came, whatever its length: the node
// refuses what is no transaction.
TEST(ElectrumTransactions, ABroadcastLongerThanAnyTransactionIsPassedOn) {
  ChangingSystem sys;
  Session s(sys.query);
  // Two hex digits per byte: 4,000,000 bytes, and then one byte more. Both must give the same
  // text, the node's own, so no length check of the method may answer first.
  for (size_t digits : {size_t{2 * 4'000'000}, size_t{2 * 4'000'000 + 2}}) {
    EXPECT_EQ(s.error("blockchain.transaction.broadcast", {std::string(digits, '0')}),
              "sendrawtransaction RPC error -22: TX decode failed");
  }
}

}  // namespace
}  // namespace quarvex::electrum
