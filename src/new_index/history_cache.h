// HistoryCache: scripts' confirmed histories as the chain walk placed them,
// each kept for the one state of the best chain it was read at.
//
// A confirmed history is a function of the best chain alone: the index
// writes a block's rows before the header list names the block, and the
// rows of a block never change. A state (tip hash, cut-back count) names
// one chain, so a list read wholly at the current state is the answer a
// fresh walk would give; one read at any other state is never served. The
// caller reads the state before and after its walk and keeps the list only
// when the two agree: the count tells a walk that straddled a cut-back and
// a regrowth to the same tip from one that saw a single chain.
//
// Bounded: at most kMaxEntries (txid, block) pairs in all, about 80 bytes
// each (about 21 MB with the per-script overhead); the least recently read
// scripts go first. Histories shorter than kMinEntries are not kept: they
// cost less to walk than the room they would take from longer ones.
//
// Thread safety: every method may be called from any thread at once. The
// scripts are spread over shards, each behind its own mutex, held only to
// find, insert or drop a list (never while a list is walked or copied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "chain.h"

namespace quarvex::new_index::schema {

class HistoryCache {
 public:
  using Entries = std::vector<std::pair<bitcoin::Hash256, chain::BlockId>>;
  struct ChainState {
    chain::BlockHash tip;
    uint64_t cutbacks = 0;
    friend bool operator==(const ChainState&, const ChainState&) = default;
  };

  static constexpr size_t kShards = 8;
  static constexpr size_t kMaxEntries = size_t{1} << 18;
  static constexpr size_t kMinEntries = 64;

  HistoryCache() = default;
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  // The script's list read at `state`, when one is kept that answers
  // `limit`: the whole history, or a cut one at least `limit` long. The
  // caller takes its first `limit` entries. The list stays valid while
  // the caller holds it, whatever the cache does meanwhile.
  std::shared_ptr<const Entries> get(const bitcoin::Hash256& scripthash, const ChainState& state,
                                     uint64_t limit);
  // Keeps `entries`, the script's history read wholly at `state` (`whole`:
  // all of it, else its first entries.size()). A shard holding lists of
  // another state drops them first. Lists shorter than kMinEntries or
  // longer than a shard's share of kMaxEntries are not kept.
  void put(const bitcoin::Hash256& scripthash, const ChainState& state, Entries entries,
           bool whole);
  // The pairs kept in all shards.
  size_t size() const;

 private:
  struct Item {
    bitcoin::Hash256 scripthash;
    std::shared_ptr<const Entries> entries;
    bool whole = false;
  };
  struct Shard {
    mutable std::mutex mu;
    // Protected by mu: the state of every list here, the lists with the
    // most recently read first, where each script's list sits, and the
    // pairs they hold.
    std::optional<ChainState> state;
    std::list<Item> lru;
    std::unordered_map<bitcoin::Hash256, std::list<Item>::iterator, bitcoin::Hash256Hasher> where;
    size_t pairs = 0;
  };
  static constexpr size_t kShardEntries = kMaxEntries / kShards;

  Shard& shard_of(const bitcoin::Hash256& scripthash);

  Shard shards_[kShards];
};

}  // namespace quarvex::new_index::schema
