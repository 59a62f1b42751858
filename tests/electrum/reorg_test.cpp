// Answers after a reorganisation: for every script that the moved
// transactions touch, the history, the statistics, the unspent outputs,
// the spends and the Electrum status equal those of an index built afresh
// from the new best chain alone, with the same mempool. The first index
// followed the first branch, answered queries there (which cached the
// busy script's statistics, unspent outputs and history), and keeps every
// row of the branch that left. A subscription refresh's reader made on the
// first branch, used again on the new chain, gives the fresh statuses too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../mempool/mempool_testlib.h"
#include "bitcoin/merkle.h"
#include "bitcoin/sha256.h"
#include "electrum/subscriptions.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/utxo_cache.h"

namespace quarvex::electrum {
namespace {

using bitcoin::Bytes;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::TxIn;
using bitcoin::TxOut;
using bitcoin::Txid;
using chain::HeaderEntry;
using mempool_test::make_tx;
using mempool_test::Mempool;
using mempool_test::test_script;
using new_index::HistoryEntry;
using new_index::Query;
using new_index::ScriptHash;
using new_index::Utxo;
using testlib::FixtureBlock;

// The busy script: 101 outputs in block 1 and 70 transactions of block 2
// that spend and pay it, enough rows and transactions for every cache.
const Bytes kBusy = test_script(1);
const Bytes kPayee = test_script(2);
const Bytes kChild = test_script(3);
const Bytes kMiner = test_script(4);

Transaction coinbase(uint64_t height, uint32_t branch, std::vector<TxOut> outs) {
  Transaction tx;
  tx.version = 2;
  TxIn in;
  in.previous_output = OutPoint::null();
  in.script_sig = {static_cast<uint8_t>(height), static_cast<uint8_t>(branch), 0x51};
  tx.input.push_back(std::move(in));
  tx.output = std::move(outs);
  return tx;
}

// A block on top of `prev` (none for the first) with a coinbase and `txs`.
FixtureBlock make_block(const FixtureBlock* prev, uint32_t branch, std::vector<Transaction> txs,
                        std::vector<TxOut> coinbase_outs = {{50, kMiner}}) {
  const uint64_t height = prev == nullptr ? 0 : prev->entry.height() + 1;
  bitcoin::Block block;
  block.txdata.push_back(coinbase(height, branch, std::move(coinbase_outs)));
  for (auto& tx : txs) block.txdata.push_back(std::move(tx));
  std::vector<bitcoin::Hash256> ids;
  for (const auto& tx : block.txdata) ids.push_back(tx.txid());
  block.header.version = 0x20000000;
  if (prev != nullptr) block.header.prev_blockhash = prev->entry.hash();
  block.header.merkle_root = bitcoin::merkle_root(ids);
  block.header.time = 1700000000 + static_cast<uint32_t>(height) * 600 + branch;
  block.header.bits = 0x207fffff;
  FixtureBlock out{block.serialize(), block, HeaderEntry(height, block.block_hash(), block.header),
                   true};
  return out;
}

// What one case moves: T spends a busy output and pays the busy script and
// the payee; S spends T's busy output and pays the child script.
enum Tx { T, S };

struct Case {
  const char* name;
  std::vector<std::vector<Tx>> first;   // blocks 3.. of the branch that leaves
  std::vector<Tx> mempool_first;        // the mirror on that branch
  std::vector<std::vector<Tx>> second;  // blocks 3.. of the new best chain
  std::vector<Tx> mempool_second;       // the node's mempool on it
  std::vector<Tx> not_yet_removed;      // confirmed anew, still in the mirror
};

// The chain below the fork and the two moved transactions.
struct Base {
  std::vector<FixtureBlock> blocks;  // heights 0..2
  Transaction t, s;

  Base() {
    blocks.reserve(3);
    blocks.push_back(make_block(nullptr, 0, {}));
    blocks.push_back(make_block(&blocks[0], 0, {}, std::vector<TxOut>(101, TxOut{1000, kBusy})));
    const Txid funding = blocks[1].block.txdata[0].txid();
    std::vector<Transaction> churn;
    for (uint32_t i = 1; i <= 70; ++i) churn.push_back(make_tx({{funding, i}}, {{900, kBusy}}));
    blocks.push_back(make_block(&blocks[1], 0, std::move(churn)));
    t = make_tx({{funding, 0}}, {{400, kBusy}, {500, kPayee}});
    s = make_tx({{t.txid(), 0}}, {{300, kChild}});
  }
  const Transaction& tx(Tx which) const { return which == T ? t : s; }
  std::vector<Transaction> txs(const std::vector<Tx>& which) const {
    std::vector<Transaction> out;
    for (Tx w : which) out.push_back(tx(w));
    return out;
  }
};

// A branch of blocks 3.. on the base; `branch` keeps its coinbases apart.
std::vector<FixtureBlock> branch_blocks(const Base& base, const std::vector<std::vector<Tx>>& contents,
                                        uint32_t branch) {
  std::vector<FixtureBlock> out;
  out.reserve(contents.size());
  for (const auto& txs : contents) {
    out.push_back(make_block(out.empty() ? &base.blocks.back() : &out.back(), branch, base.txs(txs)));
  }
  return out;
}

std::vector<const FixtureBlock*> pointers(std::initializer_list<const std::vector<FixtureBlock>*> lists) {
  std::vector<const FixtureBlock*> out;
  for (const auto* list : lists) {
    for (const auto& b : *list) out.push_back(&b);
  }
  return out;
}

std::vector<HeaderEntry> entries(std::initializer_list<const std::vector<FixtureBlock>*> lists) {
  std::vector<HeaderEntry> out;
  for (const auto* b : pointers(lists)) out.push_back(b->entry);
  return out;
}

// A Query over `idx` with a mirror holding `txs`.
struct QueryOver {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<new_index::mempool::MempoolLock> mirror;
  std::shared_ptr<const Query> query;

  QueryOver(const testlib::TestIndex& idx, const std::vector<Transaction>& txs) {
    config->network_type = Network::Regtest;
    config->utxos_limit = UINT64_MAX;
    mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, idx.query, metrics,
                                                                config);
    Status added = mirror->write([&](Mempool& m) { return m.add(mempool_test::batch_of(txs)); });
    EXPECT_TRUE(added.ok()) << added.error().display_chain();
    query = Query::create(idx.query, mirror, nullptr, config);
  }
};

// Everything a client can see of one script, and of the spends of `txs`.
struct Seen {
  std::vector<HistoryEntry> history;
  std::pair<new_index::ScriptStats, new_index::ScriptStats> stats;
  std::vector<Utxo> utxos;
  std::optional<bitcoin::Hash256> status;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen(const Query& q, const ScriptHash& sh) {
  Seen out;
  out.history = q.history_txids(sh, UINT64_MAX);
  out.stats = q.stats(sh);
  out.utxos = q.utxo(sh).value();
  std::sort(out.utxos.begin(), out.utxos.end(), [](const Utxo& a, const Utxo& b) {
    return std::tie(a.txid, a.vout) < std::tie(b.txid, b.vout);
  });
  out.status = get_status_hash(out.history, q);
  return out;
}

TEST(Reorganisation, EveryAnswerEqualsAFreshIndexOfTheNewBestChain) {
  const Case cases[] = {
      {"moved up", {{T}}, {S}, {{}, {T}, {S}}, {}, {}},
      {"moved down below its spender", {{}, {}, {T}}, {S}, {{T}, {S}, {}, {}}, {}, {}},
      {"moved down below its spender, the mirror not yet synchronised", {{}, {}, {T}}, {S},
       {{T}, {S}, {}, {}}, {}, {S}},
      {"dropped back to the mempool", {{T}}, {}, {{}, {}}, {T}, {}},
      {"dropped with its spender", {{T}, {S}}, {}, {{}, {}, {}}, {T, S}, {}},
  };
  const Base base;
  const std::vector<ScriptHash> scripts{bitcoin::sha256(kBusy), bitcoin::sha256(kPayee),
                                        bitcoin::sha256(kChild), bitcoin::sha256(kMiner)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = branch_blocks(base, c.first, 1);
    const auto second = branch_blocks(base, c.second, 2);

    // The index that followed the first branch, answered there, then saw
    // the second one win.
    auto moved = testlib::build_index(testlib::IndexSettings{}, pointers({&base.blocks, &first}),
                                      entries({&base.blocks, &first}));
    QueryOver before(*moved, base.txs(c.mempool_first));
    for (const auto& sh : scripts) (void)seen(*before.query, sh);
    auto reader = before.query->history_reader();
    std::string text;
    for (const auto& sh : scripts) {
      ASSERT_TRUE(current_status(*before.query, reader, sh, UINT64_MAX - 1, text).ok());
    }
    ASSERT_TRUE(moved->store->cache_db().get(new_index::UtxoSetRow::key(scripts[0])));
    testlib::write_block_rows(*moved, pointers({&second}));
    moved->set_chain(entries({&base.blocks, &second}));
    std::vector<Tx> mirror_after = c.mempool_second;
    mirror_after.insert(mirror_after.end(), c.not_yet_removed.begin(), c.not_yet_removed.end());
    QueryOver after(*moved, base.txs(mirror_after));
    // The first branch's mirror takes the new chain's, as a synchronisation
    // would.
    before.mirror->write([&](Mempool& m) {
      new_index::mempool::TxidSet all;
      for (const auto& [txid, tx] : m.txs()) all.insert(txid);
      m.remove(all);
      ASSERT_TRUE(m.add(mempool_test::batch_of(base.txs(mirror_after))).ok());
    });

    auto fresh_index = testlib::build_index(testlib::IndexSettings{},
                                            pointers({&base.blocks, &second}),
                                            entries({&base.blocks, &second}));
    QueryOver fresh(*fresh_index, base.txs(c.mempool_second));

    for (const auto& sh : scripts) {
      SCOPED_TRACE(sh.to_hex());
      auto status = current_status(*before.query, reader, sh, UINT64_MAX - 1, text);
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(*status, seen(*fresh.query, sh).status);
      // Twice: the second answer comes from what the first one cached.
      EXPECT_EQ(seen(*after.query, sh), seen(*fresh.query, sh));
      EXPECT_EQ(seen(*after.query, sh), seen(*fresh.query, sh));
    }
    for (const auto* list : {&base.blocks, &first, &second}) {
      for (const auto& b : *list) {
        for (const auto& tx : b.block.txdata) {
          EXPECT_EQ(after.query->lookup_tx_spends(tx), fresh.query->lookup_tx_spends(tx))
              << tx.txid().to_hex();
        }
      }
    }
    for (Tx w : {T, S}) {
      EXPECT_EQ(after.query->lookup_tx_spends(base.tx(w)), fresh.query->lookup_tx_spends(base.tx(w)));
    }
  }
}

}  // namespace
}  // namespace quarvex::electrum
