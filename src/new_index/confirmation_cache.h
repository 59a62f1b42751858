// ConfirmationCache: the best-chain heights of transactions, as the
// confirmation rows gave them, kept for one state of the best chain.
//
// Every history walk asks, for each of a script's rows, which best-chain
// block confirms the row's transaction (ChainQuery::tx_confirming_block).
// After a block, the refreshes of all wallets ask that of the block's
// transactions, each of which pays or spends many of the scripts watched,
// and of their older transactions; each answer is a database seek that
// mostly misses the block cache. The answer is a function of the
// transaction and of the best chain alone: rows are never deleted, a
// block's rows are written before the header list names it, and the first
// confirmation row in block-hash order whose block the list holds decides.
// A state (tip hash, cut-back count) names one list, so an answer read
// wholly at a state by a reader that holds every row of that state's
// blocks is the answer at that state; answers of any other state are
// never served.
//
// An answer is the height of the confirming block, or none: the block's
// hash and time come from the header list of the same state.
//
// Bounded: kShards tables of kSlots entries (about 2.6 MB in all), each
// emptied when three quarters full or when an answer of a newer state
// arrives. No allocation after construction.
//
// Thread safety: any thread. Each shard has its own mutex, held only to
// look up or store one answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "bitcoin/hash.h"
#include "new_index/history_cache.h"

namespace quarvex::new_index::schema {

class ConfirmationCache {
 public:
  using ChainState = HistoryCache::ChainState;
  // What is kept of one answer: the confirming block's height, or none.
  using Height = std::optional<uint64_t>;

  static constexpr size_t kShards = 64;
  static constexpr size_t kSlots = 1024;

  ConfirmationCache();
  ~ConfirmationCache();
  ConfirmationCache(const ConfirmationCache&) = delete;
  ConfirmationCache& operator=(const ConfirmationCache&) = delete;

  // The answer for `txid` read at `state`, when one is kept.
  std::optional<Height> get(const bitcoin::Txid& txid, const ChainState& state) const;
  // Keeps the answer for `txid` read wholly at `state`.
  void put(const bitcoin::Txid& txid, const ChainState& state, const Height& height);

 private:
  struct Slot {
    bitcoin::Txid txid;
    // 0: empty; 1: unconfirmed; h + 2: confirmed at height h.
    uint64_t code = 0;
  };
  struct Shard {
    mutable std::mutex mu;
    // Protected by mu.
    std::optional<ChainState> state;
    size_t used = 0;
    std::array<Slot, kSlots> slots;
  };

  static size_t hash_of(const bitcoin::Txid& txid);

  std::unique_ptr<std::array<Shard, kShards>> shards_;
};

}  // namespace quarvex::new_index::schema
