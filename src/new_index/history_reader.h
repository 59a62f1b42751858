// HistoryReader: one thread's reads of many scripts' confirmed histories in
// a row, such as a connection's refresh of its subscribed statuses.
//
// A history walk needs two database iterators, one over the history rows
// and one over the confirmation rows, and some scratch lists. Made afresh
// for each script, they cost more than the walk of a short history itself
// (most of it in making and dropping the iterators, and in the allocator,
// whose locks a thousand connection threads share). A reader makes them
// once and seeks them again for each script; each answer is the one a
// fresh walk gives (ChainQuery::history_txids_iter).
//
// Why its answers stay fresh: an iterator reads the rows as they were when
// it was made, and the index writes a block's rows before the header list
// names the block. So each walk reads the best chain's state (tip and
// cut-back count) first, and the reader makes its iterators again whenever
// that state differs from the one they were made after (a new tip, a
// cut-back): they then hold the rows of every block the list names.
//
// Held iterators keep the files they read from (and their memory) alive,
// so a reader is for one run of reads, not for the life of a thread. Used
// by one thread at a time; it must not outlive the ChainQuery that made it.
#pragma once

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "new_index/schema_query.h"

namespace rocksdb {
class Iterator;
}

namespace quarvex::new_index::schema {

class HistoryReader {
 public:
  explicit HistoryReader(const ChainQuery& query);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

 private:
  friend class ChainQuery;

  // Makes the iterators again unless they were made after `state` was
  // read. REQUIRES: `state` read from the chain before the call.
  void hold_rows_of(const HistoryCache::ChainState& state);
  rocksdb::Iterator& rows() { return *rows_; }
  ChainQuery::ConfCursor& confirmations() { return *confirmations_; }

  // The txids a walk has placed: a short list searched in place, then a
  // hash set once the history is long.
  class Seen {
   public:
    bool contains(const Txid& txid) const;
    void insert(const Txid& txid);
    void clear();

   private:
    static constexpr size_t kListMax = 32;
    std::vector<Txid> list_;
    std::unordered_set<Txid, bitcoin::Hash256Hasher> set_;
  };

  const ChainQuery& query_;
  HistoryCache::ChainState state_;
  std::unique_ptr<rocksdb::Iterator> rows_;  // history database
  std::unique_ptr<ChainQuery::ConfCursor> confirmations_;
  // Scratch of one walk, kept for their room.
  Seen seen_;
  std::vector<std::pair<Txid, BlockId>> group_;
  std::vector<std::pair<Txid, BlockId>> entries_;
  // The kept answer the last walk was served from: its entries are handed
  // out in place rather than copied, and live while it is held here.
  std::shared_ptr<const HistoryCache::Entries> kept_;
};

}  // namespace quarvex::new_index::schema
