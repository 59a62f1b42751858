// The kept confirmed histories, confirmation answers and block places, and
// a reader's iterators kept across chain changes: never serving another
// chain than the one they were read from (a new block, a reorganisation, a
// cut-back regrown to the same tip), equal to a fresh index's answer each
// time, and the history lists bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "chain_query_testlib.h"
#include "new_index/history_cache.h"
#include "new_index/history_reader.h"

namespace quarvex::testlib {
namespace {

using chain::BlockId;
using new_index::schema::HistoryCache;
using new_index::schema::ScriptHash;

ScriptHash script_hash_of(const std::string& script_hex) {
  return bitcoin::sha256(bitcoin::hex_decode(script_hex).value());
}

// ---- Over the captured chain -------------------------------------------

// Every script's whole history, as the query answers it now.
std::map<std::string, std::vector<std::pair<Txid, BlockId>>> all_histories(const ChainQuery& q) {
  std::map<std::string, std::vector<std::pair<Txid, BlockId>>> out;
  for (const auto& [script, entry] : Fixture::get().scripts()) {
    out[std::string(script)] = q.history_txids_iter(script_hash_of(std::string(script)), UINT64_MAX);
  }
  return out;
}

// The same through one reader, kept from call to call.
std::map<std::string, std::vector<std::pair<Txid, BlockId>>> all_histories(
    const ChainQuery& q, new_index::schema::HistoryReader& reader) {
  std::map<std::string, std::vector<std::pair<Txid, BlockId>>> out;
  for (const auto& [script, entry] : Fixture::get().scripts()) {
    auto h = q.history_txids_iter(script_hash_of(std::string(script)), UINT64_MAX, reader);
    out[std::string(script)].assign(h.begin(), h.end());
  }
  return out;
}

// The number of histories long enough to be kept.
size_t kept_kind(const std::map<std::string, std::vector<std::pair<Txid, BlockId>>>& histories) {
  size_t n = 0;
  for (const auto& [script, h] : histories) n += h.size() >= HistoryCache::kMinEntries;
  return n;
}

TEST(HistoryCacheChain, EveryChainChangeGivesAFreshIndexAnswer) {
  const Fixture& f = Fixture::get();
  auto below = [&](size_t height) {
    std::vector<HeaderEntry> out;
    for (size_t h = 0; h < height; ++h) out.push_back(f.best[h].entry);
    return out;
  };
  auto branch_chain = below(195);
  for (const auto& e : f.stale_branch(195)) branch_chain.push_back(e);
  ASSERT_EQ(branch_chain.size(), 197u);

  // The chains in turn: a tip at 160; one more block; all the blocks; the
  // stale branch from 195; back to the best chain (its old tip, after two
  // cut-backs); then cut back to 160 and regrown block by block.
  struct Step {
    const char* what;
    std::vector<HeaderEntry> chain;  // as a fresh index holds it
    std::function<void(TestIndex&)> move;
  };
  std::vector<Step> steps = {
      {"tip at 160", below(161), [&](TestIndex& i) { i.set_chain(below(161)); }},
      {"one new block", below(162), [&](TestIndex& i) { i.set_chain({f.best[161].entry}); }},
      {"all blocks", f.best_entries(), [&](TestIndex& i) { i.set_chain(f.best_entries(162)); }},
      {"reorganisation", branch_chain, [&](TestIndex& i) { i.set_chain(f.stale_branch(195)); }},
      {"back to the best chain", f.best_entries(), [&](TestIndex& i) { i.set_chain(f.best_entries(195)); }},
      {"cut back to 160", below(161), [&](TestIndex& i) { i.set_chain({f.best[160].entry}); }},
      {"regrown to the same tip", f.best_entries(),
       [&](TestIndex& i) {
         for (size_t h = 161; h < f.best.size(); ++h) i.set_chain({f.best[h].entry});
       }},
  };
  auto idx = build_index(IndexSettings{}, all_blocks(), {});
  const ChainQuery& q = *idx->query;
  // A reader that lives through every move, as a refresh's would through
  // a move in its middle.
  new_index::schema::HistoryReader reader(q);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.move(*idx);
    auto fresh = build_index(IndexSettings{}, all_blocks(), step.chain);
    ASSERT_EQ(q.best_hash(), fresh->query->best_hash());
    const auto want = all_histories(*fresh->query);
    ASSERT_GT(kept_kind(want), 0u);
    // The first read after the move walks the rows and keeps the long
    // histories; the next reads of those are served with no lookup.
    EXPECT_EQ(all_histories(q, reader), want);
    EXPECT_EQ(all_histories(q), want);
    const uint64_t lookups = samples(*idx, "tx_confirming_block");
    for (const auto& [script, h] : want) {
      if (h.size() < HistoryCache::kMinEntries) continue;
      auto sh = script_hash_of(script);
      EXPECT_EQ(q.history_txids_iter(sh, UINT64_MAX), h) << script;
      EXPECT_EQ(q.history_txids_iter(sh, 5), std::vector(h.begin(), h.begin() + 5)) << script;
    }
    EXPECT_EQ(samples(*idx, "tx_confirming_block"), lookups);
  }
}

TEST(HistoryCacheChain, ALimitedWalkIsKeptAsACutList) {
  const Fixture& f = Fixture::get();
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q = *idx->query;
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  ScriptHash sh = script_hash_of(reused);
  auto whole = q.history_txids_iter(sh, UINT64_MAX);
  ASSERT_EQ(whole.size(), 193u);
  auto idx2 = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  const ChainQuery& q2 = *idx2->query;
  auto cut = q2.history_txids_iter(sh, 100);
  ASSERT_EQ(cut.size(), 100u);
  const uint64_t lookups = samples(*idx2, "tx_confirming_block");
  EXPECT_EQ(q2.history_txids_iter(sh, 80), std::vector(whole.begin(), whole.begin() + 80));
  EXPECT_EQ(samples(*idx2, "tx_confirming_block"), lookups);
  EXPECT_EQ(q2.history_txids_iter(sh, 150), std::vector(whole.begin(), whole.begin() + 150));
  EXPECT_GT(samples(*idx2, "tx_confirming_block"), lookups);
  EXPECT_EQ(q2.history_txids_iter(sh, UINT64_MAX), whole);
}

// ---- The cache alone ---------------------------------------------------

HistoryCache::Entries entries_of(size_t n, uint8_t tag) {
  HistoryCache::Entries out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].first.data[0] = tag;
    out[i].first.data[1] = static_cast<uint8_t>(i);
    out[i].second.height = i;
  }
  return out;
}

ScriptHash script_number(size_t n) {
  ScriptHash sh;
  for (size_t i = 0; i < 8; ++i) sh.data[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return sh;
}

HistoryCache::ChainState state_number(uint64_t n) {
  HistoryCache::ChainState s;
  s.tip.data[0] = static_cast<uint8_t>(n);
  s.cutbacks = n;
  return s;
}

TEST(HistoryCache, ServesOnlyItsOwnStateAndLimits) {
  HistoryCache cache;
  const auto a = state_number(1), b = state_number(2);
  const ScriptHash s1 = script_number(1), s2 = script_number(2);
  cache.put(s1, a, entries_of(100, 1), true);
  cache.put(s2, a, entries_of(100, 2), false);
  ASSERT_NE(cache.get(s1, a, UINT64_MAX), nullptr);
  EXPECT_EQ(*cache.get(s1, a, UINT64_MAX), entries_of(100, 1));
  EXPECT_EQ(cache.get(s1, b, 10), nullptr);
  HistoryCache::ChainState same_tip = a;
  ++same_tip.cutbacks;
  EXPECT_EQ(cache.get(s1, same_tip, 10), nullptr);
  // A cut list answers up to its length.
  EXPECT_NE(cache.get(s2, a, 100), nullptr);
  EXPECT_EQ(cache.get(s2, a, 101), nullptr);
  // Short and oversized lists are not kept.
  cache.put(script_number(3), a, entries_of(HistoryCache::kMinEntries - 1, 3), true);
  EXPECT_EQ(cache.get(script_number(3), a, 1), nullptr);
  cache.put(script_number(4), a, entries_of(HistoryCache::kMaxEntries, 4), true);
  EXPECT_EQ(cache.get(script_number(4), a, 1), nullptr);
  // A list of a new state drops every list of the old one in its shard.
  const size_t before = cache.size();
  cache.put(script_number(1 + HistoryCache::kShards), b, entries_of(70, 5), true);
  EXPECT_EQ(cache.get(s1, a, 1), nullptr);
  EXPECT_EQ(cache.size(), before - 100 + 70);
  // A script put again replaces its list.
  cache.put(s2, a, entries_of(90, 6), true);
  EXPECT_EQ(*cache.get(s2, a, UINT64_MAX), entries_of(90, 6));
  EXPECT_EQ(cache.size(), 70u + 90u);
}

TEST(HistoryCache, StaysWithinItsBoundDroppingTheLeastRecentlyRead) {
  HistoryCache cache;
  const auto a = state_number(1);
  const size_t per_list = 1000;
  const size_t lists = 3 * HistoryCache::kMaxEntries / per_list;
  for (size_t i = 0; i < lists; ++i) {
    cache.put(script_number(i), a, entries_of(per_list, 0), true);
    ASSERT_LE(cache.size(), HistoryCache::kMaxEntries);
    // The first list is read after each put and so stays.
    ASSERT_NE(cache.get(script_number(0), a, 1), nullptr) << i;
  }
  EXPECT_GE(cache.size(), HistoryCache::kMaxEntries - HistoryCache::kShards * per_list);
  EXPECT_NE(cache.get(script_number(lists - 1), a, 1), nullptr);
  EXPECT_EQ(cache.get(script_number(HistoryCache::kShards), a, 1), nullptr);
}

TEST(HistoryCache, ManyThreadsAtOnce) {
  // Readers and writers of several states at once: a list served is always
  // one that was put for the state asked.
  HistoryCache cache;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 2000; ++i) {
        const uint64_t state = (i / 100 + static_cast<size_t>(t)) % 3;
        const ScriptHash sh = script_number(i % 40);
        if ((i + static_cast<size_t>(t)) % 4 == 0) {
          cache.put(sh, state_number(state), entries_of(64 + state, static_cast<uint8_t>(state)), true);
        } else if (auto got = cache.get(sh, state_number(state), 1)) {
          if (got->size() != 64 + state || got->front().first.data[0] != state) wrong = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(cache.size(), HistoryCache::kMaxEntries);
}

}  // namespace
}  // namespace quarvex::testlib
