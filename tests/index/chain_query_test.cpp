// Chain queries over an index of the captured Bitcoin Core regtest chain:
// headers, blocks, transactions, history pages and address search, checked
// against the fixture's manifest, its blk-file bytes and its oracle.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bitcoin/sha256.h"
#include "chain_query_testlib.h"

namespace quarvex::testlib {
namespace {

using bitcoin::OutPoint;
using chain::BlockId;
using new_index::schema::ScriptHash;

// One index of every fixture block (stale ones too), best chain applied.
const TestIndex& full_index() {
  // Built on the first call and shared by the tests that only read. Tests that move the chain or
  // count metric samples build an index of their own, so this one stays on the best chain.
  static const std::unique_ptr<TestIndex> idx =
      build_index(IndexSettings{}, all_blocks(), Fixture::get().best_entries());
  return *idx;
}

// The key is a single SHA-256 over the script's bytes, not over its hex text. value() requires
// script_hex to be valid hex.
ScriptHash script_hash_of(const std::string& script_hex) {
  auto bytes = bitcoin::hex_decode(script_hex).value();
  return bitcoin::sha256(bytes);
}

// ---- Headers and blocks ------------------------------------------------------

TEST(ChainQueryHeaders, AgreeWithManifest) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  const auto& blocks = f.manifest.at("blocks").as_array();
  // 204 blocks counted from genesis at height 0 put the tip at 203.
  ASSERT_EQ(blocks.size(), 204u);
  EXPECT_EQ(q.best_height(), 203u);
  EXPECT_EQ(q.best_hash(), display_hash(f.manifest.at("tip").at("hash")));
  EXPECT_EQ(q.best_header().height(), 203u);
  for (const auto& bv : blocks) {
    uint64_t h = static_cast<uint64_t>(bv.at("height").as_int64());
    BlockHash hash = display_hash(bv.at("hash"));
    SCOPED_TRACE("height " + std::to_string(h));
    // An assertion that stops the test, because the next line dereferences the optional header at
    // the same height.
    ASSERT_EQ(q.hash_by_height(h), hash);
    EXPECT_EQ(q.header_by_height(h)->hash(), hash);
    auto by_hash = q.header_by_hash(hash);
    ASSERT_TRUE(by_hash.has_value());
    EXPECT_EQ(by_hash->height(), h);
    // Encoding the stored header again must give the node's 80 bytes back exactly.
    EXPECT_EQ(bitcoin::hex_encode(by_hash->header().encode()), str(bv.at("header")));
    // Comparing an optional with a plain value also fails when the optional is empty, so no
    // separate has_value() check is needed.
    EXPECT_EQ(q.height_by_hash(hash), h);
    auto id = q.blockid_by_hash(hash);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->time, static_cast<uint32_t>(bv.at("time").as_int64()));
    EXPECT_EQ(q.get_block_header(hash), by_hash->header());

    auto status = q.get_block_status(hash);
    EXPECT_TRUE(status.in_best_chain);
    EXPECT_EQ(status.height, h);
    // Each block's successor is the one listed next; at height 203 there is none, and next_best is
    // empty.
    if (h + 1 < blocks.size()) {
      EXPECT_EQ(status.next_best, display_hash(blocks[h + 1].at("hash")));
    } else {
      EXPECT_EQ(status.next_best, std::nullopt);
    }

    std::vector<Txid> want_txids;
    for (const auto& t : bv.at("txids").as_array()) want_txids.push_back(display_hash(t));
    // The vectors are compared in order, so the ids must stand as they do in the block, not merely
    // be the same set.
    EXPECT_EQ(q.get_block_txids(hash), want_txids);
    chain::BlockMeta want_meta{static_cast<uint32_t>(bv.at("nTx").as_int64()),
                               static_cast<uint32_t>(bv.at("size").as_int64()),
                               static_cast<uint32_t>(bv.at("weight").as_int64())};
    EXPECT_EQ(q.get_block_meta(hash), want_meta);
    auto with_meta = q.get_block_with_meta(hash);
    ASSERT_TRUE(with_meta.has_value());
    EXPECT_EQ(with_meta->header_entry.hash(), hash);
    EXPECT_EQ(with_meta->meta, want_meta);
    // Median time past is the median of the times of up to eleven blocks ending with this one; the
    // expected value is the node's own.
    EXPECT_EQ(with_meta->mtp, static_cast<uint32_t>(bv.at("mediantime").as_int64()));
  }
  // One past the tip is an ordinary miss that gives an empty result.
  EXPECT_EQ(q.header_by_height(204), std::nullopt);
  EXPECT_EQ(q.hash_by_height(204), std::nullopt);
}

TEST(ChainQueryHeaders, StaleBlocksKeepTheirRowsButLeaveTheChain) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  // Two branches: three blocks at heights 152 to 154 and two at 195 and 196.
  ASSERT_EQ(f.stale.size(), 5u);
  for (const auto& b : f.stale) {
    const BlockHash& hash = b.entry.hash();
    SCOPED_TRACE(hash.to_hex());
    // Queries that depend on the best chain find nothing for a stale block, while the txids and
    // meta read further down are stored under the block hash and still answer.
    EXPECT_EQ(q.header_by_hash(hash), std::nullopt);
    EXPECT_EQ(q.height_by_hash(hash), std::nullopt);
    EXPECT_EQ(q.blockid_by_hash(hash), std::nullopt);
    EXPECT_EQ(q.get_block_header(hash), std::nullopt);
    EXPECT_EQ(q.get_block_with_meta(hash), std::nullopt);
    // Raw bytes are refused off the best chain here, though the light index passes on the node's
    // bytes for such a block.
    EXPECT_EQ(q.get_block_raw(hash), std::nullopt);
    EXPECT_EQ(q.get_block_status(hash), chain::BlockStatus::orphaned());
    std::vector<Txid> txids;
    for (const auto& tx : b.block.txdata) txids.push_back(tx.txid());
    EXPECT_EQ(q.get_block_txids(hash), txids);
    auto meta = q.get_block_meta(hash);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->tx_count, b.block.txdata.size());
    EXPECT_EQ(meta->size, b.raw.size());
  }
  BlockHash unknown = display_hash(json::value(std::string(64, '7')));
  // An unknown block gets the same status as a stale one, so the status alone cannot tell them
  // apart; the txids and meta can.
  EXPECT_EQ(q.get_block_status(unknown), chain::BlockStatus::orphaned());
  EXPECT_EQ(q.get_block_txids(unknown), std::nullopt);
  EXPECT_EQ(q.get_block_meta(unknown), std::nullopt);
}

TEST(ChainQueryHeaders, GenesisOnly) {
  const Fixture& f = Fixture::get();
  // The smallest chain with a tip: one block, with neither parent nor successor.
  auto idx = build_index(IndexSettings{}, {&f.best[0]}, {f.best[0].entry});
  const ChainQuery& q = *idx->query;
  EXPECT_EQ(q.best_height(), 0u);
  EXPECT_EQ(q.best_header(), f.best[0].entry);
  auto status = q.get_block_status(f.best[0].entry.hash());
  EXPECT_EQ(status, chain::BlockStatus::confirmed(0, std::nullopt));
  auto with_meta = q.get_block_with_meta(f.best[0].entry.hash());
  ASSERT_TRUE(with_meta.has_value());
  // With a single header in the window, the median is that header's own time.
  EXPECT_EQ(with_meta->mtp, f.best[0].entry.header().time);
}

TEST(ChainQueryHeadersDeathTest, EmptyChainHasNoTip) {
  auto idx = build_index(IndexSettings{}, {}, {});
  // The two readers differ on an empty chain: best_hash falls back to a default value, while
  // best_header ends the process. Code that may run before the first block is applied cannot call
  // best_header.
  EXPECT_EQ(idx->query->best_hash(), chain::DEFAULT_BLOCKHASH);
  EXPECT_DEATH(idx->query->best_header(), "missing chain tip");
}

TEST(ChainQueryMetrics, NestedOperationsRecordTheirOwnSamples) {
  const Fixture& f = Fixture::get();
  // An index of its own, so that the counters start from nothing; on the shared one, other tests
  // would add samples.
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  const FixtureBlock& b = f.best[105];  // the fan-out block
  ASSERT_TRUE(q.get_block_raw(b.entry.hash()).has_value());
  // Assembling one raw block runs the meta and txid queries once each and one raw lookup per
  // transaction. The inner calls are recorded under their own names besides the outer one.
  EXPECT_EQ(samples(*idx, "get_block_raw"), 1u);
  EXPECT_EQ(samples(*idx, "get_block_meta"), 1u);
  EXPECT_EQ(samples(*idx, "get_block_txids"), 1u);
  EXPECT_EQ(samples(*idx, "lookup_raw_txn"), b.block.txdata.size());
  ASSERT_TRUE(q.get_block_with_meta(b.entry.hash()).has_value());
  EXPECT_EQ(samples(*idx, "get_block_with_meta"), 1u);
  EXPECT_EQ(samples(*idx, "get_block_mtp"), 1u);
  // The second sample comes from get_block_with_meta; the first was left by get_block_raw above.
  EXPECT_EQ(samples(*idx, "get_block_meta"), 2u);
  // One confirmation lookup per history row of a statistics fold.
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  (void)q.stats(script_hash_of(reused));
  EXPECT_EQ(samples(*idx, "stats"), 1u);
  EXPECT_EQ(samples(*idx, "stats_delta"), 1u);
  const auto& cs = f.scripts().at(reused).at("chain_stats");
  // A funded output and a spent output are separate history rows, so the two counts are added. The
  // check below is a lower bound because the index also holds rows from stale blocks.
  uint64_t best_rows = cs.at("funded_txo_count").to_number<uint64_t>() +
                       cs.at("spent_txo_count").to_number<uint64_t>();
  EXPECT_GE(samples(*idx, "tx_confirming_block"), best_rows);
  // Header readers are not timed.
  (void)q.header_by_hash(b.entry.hash());
  // The call just above makes this meaningful: the name is missing although the reader has run.
  EXPECT_EQ(idx->metrics.gather().find("name=\"header_by_hash\""), std::string::npos);
}

// ---- Transactions and raw blocks -------------------------------------------

TEST(ChainQueryTransactions, EveryTransactionHasItsBestChainBlock) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  // The file holds one JSON object per line.
  std::istringstream lines(read_file(fixture_dir() + "/txs.jsonl"));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are skipped, since json::parse would throw on one.
    if (line.empty()) continue;
    auto tx = json::parse(line);
    Txid txid = display_hash(tx.at("txid"));
    uint64_t height = static_cast<uint64_t>(tx.at("height").as_int64());
    SCOPED_TRACE(txid.to_hex());
    auto block = q.tx_confirming_block(txid);
    ASSERT_TRUE(block.has_value());
    // Compares the whole block id with the one made from the chain entry, not only the hash.
    EXPECT_EQ(*block, BlockId::from(f.best[height].entry));
    EXPECT_EQ(block->hash, display_hash(tx.at("block_hash")));
    // The raw lookup gets no block hash and the decoded one below gets the known hash, so both
    // ways of calling are covered.
    auto raw = q.lookup_raw_txn(txid, std::nullopt);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(bitcoin::hex_encode(*raw), str(tx.at("hex")));
    auto decoded = q.lookup_txn(txid, block->hash);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->txid(), txid);
    ++count;
  }
  // Without this count, a missing or shortened file would pass, as the loop would simply run fewer
  // times.
  EXPECT_EQ(count, 846u);
}

TEST(ChainQueryTransactions, StaleOnlyTransactionsAreNotConfirmed) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(f.stale_txs.empty());
  for (const auto& tx : f.stale_txs) {
    Txid txid = display_hash(tx.at("txid"));
    SCOPED_TRACE(txid.to_hex());
    EXPECT_EQ(q.tx_confirming_block(txid), std::nullopt);
    // A proof needs a confirming block on the best chain, and these transactions have none.
    EXPECT_EQ(q.get_merkleblock_proof(txid), std::nullopt);
    // The full index keeps the bytes of transactions whose block left.
    auto raw = q.lookup_raw_txn(txid, std::nullopt);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(bitcoin::hex_encode(*raw), str(tx.at("hex")));
  }
  Txid unknown = display_hash(json::value(std::string(64, 'e')));
  EXPECT_EQ(q.tx_confirming_block(unknown), std::nullopt);
  EXPECT_EQ(q.lookup_raw_txn(unknown, std::nullopt), std::nullopt);
  EXPECT_EQ(q.lookup_txn(unknown, std::nullopt), std::nullopt);
}

TEST(ChainQueryTransactions, RawBlocksEqualTheBlkFileBytes) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  for (const auto& b : f.best) {
    auto raw = q.get_block_raw(b.entry.hash());
    ASSERT_TRUE(raw.has_value()) << b.entry.height();
    // Equality of all bytes covers the header, the transaction count, the order of the
    // transactions and their witness data.
    EXPECT_TRUE(*raw == b.raw) << "block at height " << b.entry.height();
  }
}

TEST(ChainQueryTransactions, ReorganisationMovesConfirmations) {
  // A chain that ends in the first stale branch confirms the stale-only
  // transactions there and drops the best-chain blocks above the fork.
  const Fixture& f = Fixture::get();
  // A private index, because set_chain changes the state that every query reads.
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  auto branch = f.stale_branch(152);
  ASSERT_EQ(branch.size(), 3u);
  // The branch holds only the blocks from the fork upward; those below height 152 stay in place.
  idx->set_chain(branch);
  const ChainQuery& q = *idx->query;
  // The new chain is shorter: the tip goes from 203 down to 154, which is 152 + 3 - 1.
  EXPECT_EQ(q.best_height(), 154u);
  EXPECT_EQ(q.best_hash(), branch.back().hash());
  EXPECT_FALSE(q.get_block_status(f.best[153].entry.hash()).in_best_chain);
  // The last common block must now point into the branch, so next_best follows the current chain
  // and not the one that was indexed first.
  EXPECT_EQ(q.get_block_status(f.best[151].entry.hash()).next_best, branch[0].hash());
  size_t confirmed_stale = 0;
  for (const auto& tx : f.stale_txs) {
    uint64_t height = static_cast<uint64_t>(tx.at("height").as_int64());
    // stale_txs also covers the branch at 195, which is not part of this chain.
    if (height > 154) continue;
    auto block = q.tx_confirming_block(display_hash(tx.at("txid")));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->height, height);
    EXPECT_EQ(block->hash, display_hash(tx.at("block_hash")));
    ++confirmed_stale;
  }
  // Shows that the height filter above did not skip every transaction.
  EXPECT_GT(confirmed_stale, 0u);
  // A stale block of the chain now assembles like any other.
  auto raw = q.get_block_raw(branch[1].hash());
  ASSERT_TRUE(raw.has_value());
  // branch[1] and f.stale[1] are the same block, as the fixture lists the lower branch first.
  EXPECT_TRUE(*raw == f.stale[1].raw);

  // And back: the rows of the branch stop counting again.
  idx->set_chain(f.best_entries(152));
  for (const auto& tx : f.stale_txs) {
    EXPECT_EQ(q.tx_confirming_block(display_hash(tx.at("txid"))), std::nullopt);
  }
}

// ---- History ---------------------------------------------------------------

// The oracle's confirmed history of a script: each transaction once, at its
// best-chain block, by height and then by place in the block.
std::vector<Txid> oracle_history(const json::value& entry) {
  std::vector<Txid> out;
  for (const auto& h : entry.at("history").as_array()) out.push_back(display_hash(h.at("txid")));
  return out;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<Txid> reversed(std::vector<Txid> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

TEST(ChainQueryHistory, OldestFirstEqualsTheOracle) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  size_t scripts = 0;
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    SCOPED_TRACE(std::string(script));
    // UINT64_MAX serves as no limit, so the whole history is returned.
    auto got = q.history_txids_iter(sh, UINT64_MAX);
    // Same transactions at the same heights as the node's answer...
    std::multiset<std::pair<uint64_t, std::string>> want_set, got_set;
    // Multisets keep repeats, so a transaction returned twice would fail here where plain sets
    // would hide it.
    for (const auto& h : entry.at("history").as_array()) {
      want_set.emplace(h.at("height").as_int64(), str(h.at("txid")));
    }
    for (const auto& [txid, block] : got) got_set.emplace(block.height, txid.to_hex());
    // Contents are settled before order, so a failure further down can only mean a wrong order.
    ASSERT_EQ(got_set, want_set);
    // ...in the node's order: heights ascend, block order within a block,
    // also for transactions that a stale block mined too.
    std::vector<Txid> got_order;
    for (const auto& [txid, block] : got) got_order.push_back(txid);
    EXPECT_EQ(got_order, oracle_history(entry));
    // A limit cuts the same list.
    auto first = q.history_txids_iter(sh, 3);
    // A history shorter than the limit comes back whole: two entries with limit 3 give two.
    EXPECT_EQ(first.size(), std::min<size_t>(3, got.size()));
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], got[i]);
    EXPECT_TRUE(q.history_txids_iter(sh, 0).empty());
    ++scripts;
  }
  // Guards against a fixture that loads with few or no scripts.
  EXPECT_GT(scripts, 1800u);
}

// Walks history() page after page from the newest transaction.
std::vector<std::vector<std::pair<Txid, BlockId>>> all_pages(const ChainQuery& q,
                                                             const ScriptHash& sh) {
  std::vector<std::vector<std::pair<Txid, BlockId>>> pages;
  std::optional<Txid> last_seen;
  // The last txid of one page is the cursor for the next, and an empty page ends the walk. A
  // history of 193 takes nine calls: seven pages of 25, one of 18 and one empty.
  while (true) {
    auto page = q.history(sh, last_seen);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void;
    // the next line leaves the loop on an error.
    EXPECT_TRUE(page.ok());
    if (!page.ok() || page->empty()) break;
    std::vector<std::pair<Txid, BlockId>> ids;
    for (const auto& [tx, block] : *page) ids.emplace_back(tx.txid(), block);
    // Must come before the move into pages, which leaves ids in an unspecified state.
    last_seen = ids.back().first;
    pages.push_back(std::move(ids));
    // Ends the loop if the cursor ever stops advancing, so that a paging error fails the test
    // instead of hanging it.
    if (pages.size() > 1000) break;
  }
  return pages;
}

TEST(ChainQueryHistory, NewestFirstPagesOf25) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  size_t multi_page = 0;
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    SCOPED_TRACE(std::string(script));
    auto pages = all_pages(q, sh);
    std::vector<Txid> got;
    for (size_t i = 0; i < pages.size(); ++i) {
      // Only the last page may be short; a short page earlier would mean that entries were
      // dropped.
      if (i + 1 < pages.size()) {
        EXPECT_EQ(pages[i].size(), 25u);
      }
      EXPECT_LE(pages[i].size(), 25u);
      for (const auto& [txid, block] : pages[i]) {
        got.push_back(txid);
        EXPECT_EQ(q.tx_confirming_block(txid), block);
      }
    }
    // The pages joined together must be the exact reverse of the oracle's list, within a block as
    // well. That rules out gaps and repeats at the page boundaries.
    EXPECT_EQ(got, reversed(oracle_history(entry)));
    EXPECT_EQ(got.size(), entry.at("history").as_array().size());
    if (pages.size() > 1) ++multi_page;
  }
  // Makes sure that some histories really cross a page boundary.
  EXPECT_GE(multi_page, 2u);
}

TEST(ChainQueryHistory, LastSeenEdgeCases) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  ScriptHash sh = script_hash_of(reused);
  auto newest = reversed(oracle_history(f.scripts().at(reused)));
  ASSERT_EQ(newest.size(), 193u);
  // An unknown last-seen txid, and the oldest one, give empty pages.
  auto unknown = q.history(sh, display_hash(json::value(std::string(64, 'e'))));
  // Neither case is an error: the result is ok and holds nothing, so a caller cannot tell an
  // unknown cursor from the end of the history.
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
  auto after_oldest = q.history(sh, newest.back());
  ASSERT_TRUE(after_oldest.ok());
  EXPECT_TRUE(after_oldest->empty());
  // After position 10 the page starts at 11, wherever page boundaries are.
  auto mid = q.history(sh, newest[10]);
  ASSERT_TRUE(mid.ok());
  ASSERT_EQ(mid->size(), 25u);
  // The cursor itself is excluded: the page runs from newest[11] to newest[35].
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ((*mid)[i].first.txid(), newest[11 + i]);
  // A script with no history.
  ScriptHash none = script_hash_of("51");
  auto empty = q.history(none, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(q.history_txids_iter(none, 100).empty());
}

TEST(ChainQueryHistory, OrphanedRowsStopCountingAfterAReorganisation) {
  // With the chain on the stale branch at 195, then back on the best chain,
  // every script's history follows the chain of the moment.
  const Fixture& f = Fixture::get();
  // Built separately because the chain is switched twice below.
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  auto branch = f.stale_branch(195);
  ASSERT_EQ(branch.size(), 2u);
  std::unordered_set<Txid, bitcoin::Hash256Hasher> on_branch;
  for (const auto& b : f.stale) {
    // Leaves out the lower stale branch at 152 to 154, which is on neither chain used here.
    if (b.entry.height() >= 195) {
      for (const auto& tx : b.block.txdata) on_branch.insert(tx.txid());
    }
  }
  idx->set_chain(branch);
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    // Starts again for each script; within one history, heights may repeat but must not go down.
    uint64_t last_height = 0;
    for (const auto& [txid, block] : q.history_txids_iter(sh, UINT64_MAX)) {
      // Two blocks from 195 make 196 the tip, so a higher block would be left over from the old
      // chain.
      EXPECT_LE(block.height, 196u);
      EXPECT_GE(block.height, last_height) << txid.to_hex();
      last_height = block.height;
      // Below the fork both chains share their blocks. From 195 up, a transaction counts only if
      // the branch mined it, even though the rows of the best-chain blocks are still in the index.
      if (block.height >= 195) {
        EXPECT_TRUE(on_branch.count(txid)) << txid.to_hex();
      }
    }
  }
  idx->set_chain(f.best_entries(195));
  for (const auto& [script, entry] : f.scripts()) {
    ScriptHash sh = script_hash_of(std::string(script));
    std::vector<Txid> got;
    for (const auto& [txid, block] : q.history_txids_iter(sh, UINT64_MAX)) got.push_back(txid);
    // After the return, every history must equal the oracle's again, so the switch left nothing
    // behind.
    EXPECT_EQ(got, oracle_history(entry)) << std::string(script);
  }
}

// ---- Address search ----------------------------------------------------------

TEST(ChainQueryAddressSearch, FindsIndexedAddressesByPrefix) {
  const Fixture& f = Fixture::get();
  const ChainQuery& q = *full_index().query;
  std::vector<std::string> confirmed;
  for (const auto& [script, entry] : f.scripts()) {
    // A script with no address form cannot be found by address, and one with no confirmed funding
    // is outside what this test claims.
    if (entry.at("address").is_null()) continue;
    if (entry.at("chain_stats").at("funded_txo_count").as_int64() == 0) continue;
    confirmed.push_back(str(entry.at("address")));
  }
  ASSERT_GT(confirmed.size(), 100u);
  for (const auto& addr : confirmed) {
    auto exact = q.address_search(addr);
    ASSERT_FALSE(exact.empty()) << addr;
    // Results are sorted, and a full address sorts before any longer string that begins with it,
    // so an exact match comes first.
    EXPECT_EQ(exact[0], addr);
    // Three characters shorter still leaves a prefix long enough for the address to fit within the
    // ten results.
    auto by_prefix = q.address_search(addr.substr(0, addr.size() - 3));
    EXPECT_NE(std::find(by_prefix.begin(), by_prefix.end(), addr), by_prefix.end()) << addr;
  }
  for (std::string prefix : {"", "bcrt1q", "bcrt1p", "2", "m"}) {
    auto got = q.address_search(prefix);
    // Ten is the most that one search returns; the empty prefix matches every address and is cut
    // the same way.
    EXPECT_EQ(got.size(), 10u) << prefix;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << prefix;
    std::set<std::string> unique(got.begin(), got.end());
    // An address has to appear once, however many rows its script has.
    EXPECT_EQ(unique.size(), got.size());
    // rfind with position 0 tests only the start of the string, so 0 means that a begins with the
    // prefix.
    for (const auto& a : got) EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
  }
  // Bytewise: case matters.
  EXPECT_TRUE(q.address_search("BCRT1Q").empty());
  EXPECT_TRUE(q.address_search("zzz").empty());
}

TEST(ChainQueryAddressSearch, EmptyWithoutTheSwitch) {
  const Fixture& f = Fixture::get();
  IndexSettings s;
  s.address_search = false;
  std::vector<const FixtureBlock*> blocks;
  for (size_t i = 0; i < 20; ++i) blocks.push_back(&f.best[i]);
  auto entries = f.best_entries(0);
  // Trims the chain to heights 0 to 19, matching the twenty blocks indexed, so that no chain entry
  // lacks its block.
  entries.erase(entries.begin() + 20, entries.end());
  auto idx = build_index(s, blocks, entries);
  // The same empty prefix gives ten results on the full index; here the switch leaves nothing to
  // find, and the query answers with an empty list instead of failing.
  EXPECT_TRUE(idx->query->address_search("").empty());
  EXPECT_TRUE(idx->query->address_search("bcrt1").empty());
}

}  // namespace
}  // namespace quarvex::testlib
