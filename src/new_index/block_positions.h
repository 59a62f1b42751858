// BlockPositions: where each transaction of a recent block sits in it, read
// once per block for every history that needs it.
//
// A script's confirmed entries of one block are listed in block order, by
// their places in the block's txid list. After a new block, the refresh of
// every wallet that the block pays asks for the same block's list: decoding
// it (some 100 KB for 3,000 transactions) once per script cost more than all
// the rest of those scripts' statuses. A block's list is fixed by its hash
// (its rows never change, nor does the node's answer for a hash), so the
// places are kept by hash and never go stale: after a new tip or a cut-back
// nobody asks for a replaced block any more, and the bound drops it. The
// indexer puts the places of each block it adds near the tip as it writes
// the block's rows, before the header list names it and any client hears
// of it; the walks read the places of other recent blocks the first time
// they need them.
//
// Bounded: kCapacity blocks, the least recently asked for going first.
//
// Thread safety: any thread. One mutex, held only to find, insert or drop
// an entry. The first thread to ask for a block reads its list with the
// mutex released; the others asking for that block meanwhile wait for it,
// so that a thousand refreshes after a block read its list once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"

namespace quarvex::new_index::schema {

class BlockPositions {
 public:
  // The places of one block's transactions.
  class Places {
   public:
    // `txids` in block order. A txid listed twice keeps its first place.
    explicit Places(const std::vector<bitcoin::Txid>& txids);
    // The place of `txid` in the block, or none when the block lacks it.
    std::optional<size_t> find(const bitcoin::Txid& txid) const;

   private:
    // By txid (a block's txids are chosen by whoever makes its
    // transactions, so no hash table that they could crowd).
    std::vector<std::pair<bitcoin::Txid, uint32_t>> sorted_;
  };

  static constexpr size_t kCapacity = 8;
  // A block is recent while it is fewer than this many heights below the
  // tip: its places are kept, as the refreshes after a new block or a
  // reorganisation all ask for the same few blocks. An older block's list
  // is read for the rare script with two transactions in it, where sorting
  // a copy of the list would cost more than reading it.
  static constexpr uint64_t kRecentHeights = 6;

  // The block's txid list, or none when it cannot be read (a light-mode
  // node that failed).
  using Load = std::function<std::optional<std::vector<bitcoin::Txid>>()>;

  BlockPositions() = default;
  BlockPositions(const BlockPositions&) = delete;
  BlockPositions& operator=(const BlockPositions&) = delete;

  // The places of block `hash`: kept ones, else read with `load` and kept.
  // None when `load` gave none, also to the callers that waited for that
  // read; the next call reads again. The places stay valid while the caller
  // holds them.
  std::shared_ptr<const Places> get(const bitcoin::BlockHash& hash, const Load& load);
  // Keeps the places of block `hash` from its txid list, in block order.
  void put(const bitcoin::BlockHash& hash, const std::vector<bitcoin::Txid>& txids);
  // The blocks kept or being read (not those whose read failed).
  size_t size() const;

 private:
  struct Entry {
    bitcoin::BlockHash hash;
    std::shared_ptr<const Places> places;  // null while being read, or failed
    bool failed = false;                   // the read gave none
    bool reading = false;                  // a thread reads it now
  };

  std::list<Entry>::iterator find(const bitcoin::BlockHash& hash);
  // Drops the least recently asked for beyond the bound, but for blocks
  // being read, whose readers come back for their entries, and the newest.
  // REQUIRES: mu_.
  void evict();

  mutable std::mutex mu_;
  std::condition_variable read_done_;
  std::list<Entry> lru_;  // protected by mu_; the most recently asked for first
};

}  // namespace quarvex::new_index::schema
