// ChainQuery: the read side of the confirmed index.
//
// Every question about the indexed best chain goes through one ChainQuery
// per process: headers and hashes by height and by hash, block status and
// contents, transactions with their confirming block, a script's confirmed
// history, statistics with their cache row, unspent-output deltas, address
// prefixes and merkle blocks. (The unspent outputs with their own cache row
// are the query layer's, in new_index/utxo_cache.h.)
//
// The confirmation rule: rows are never deleted, so a transaction counts as
// confirmed only while one of its 'C' rows names a block of the in-memory
// best chain (the store's HeaderList). Header readers answer from that list
// alone; block-content readers from the txstore rows, or in light mode
// (where 'T', 'X' and 'M' rows are never written) from the node.
//
// Thread safety: every operation may run on any number of threads at once.
// The only lock taken is the header list's read lock, held for one lookup
// at a time (and across the short 'C' scan of tx_confirming_block); none is
// held across a node call.
//
// Failures: absence is a none result or an empty list. Storage faults (a
// row of ours that does not decode, a failed RocksDB call) are fatal. In
// light mode a failed node call is an error of the request that made it
// (history) or a none result (the other readers), never a fatal fault.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "bitcoin/merkle.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "new_index/db.h"
#include "new_index/query_types.h"
#include "new_index/history_cache.h"
#include "new_index/schema.h"

namespace quarvex::daemon {
class Daemon;
}

namespace quarvex::new_index::schema {

class ConfirmationCache;
class HistoryReader;

using chain::BlockHeaderMeta;
using chain::BlockId;
using chain::BlockMeta;
using chain::BlockStatus;
using chain::HeaderEntry;

using new_index::ScriptStats;
using new_index::SpendingInput;
using new_index::Utxo;

// The 'A' row of the cache database: the five totals as u64 little-endian,
// then u64 little-endian 32 and the hash of the last block counted (80
// bytes).
struct StatsCacheRow {
  ScriptStats stats;
  BlockHash blockhash;

  static std::array<uint8_t, 33> key(const ScriptHash& scripthash);
  std::array<uint8_t, 80> encode_value() const;
  // Exactly 80 bytes with the length field 32, else an Error.
  [[nodiscard]] static Result<StatsCacheRow> decode_value(ByteView value);
};

// A confirmed unspent output as the fold keeps it: the confirming block and
// the value in satoshis, keyed by outpoint (32-bit output index).
struct UtxoEntry {
  BlockId block;
  uint64_t value = 0;
  friend bool operator==(const UtxoEntry&, const UtxoEntry&) = default;
};
using UtxoMap = std::unordered_map<bitcoin::OutPoint, UtxoEntry, bitcoin::OutPointHasher>;

class ChainQuery {
 public:
  // Registers the histogram family "query_duration" (label "name") in
  // `metrics` (once per process: registering twice is fatal) and keeps
  // handles to the store and the node client. `daemon` may be null when
  // the index is not in light mode (tests and benchmarks); a light-mode
  // query without one is a fatal fault.
  ChainQuery(std::shared_ptr<const Store> store, std::shared_ptr<const daemon::Daemon> daemon,
             const Config& config, const Metrics& metrics);
  ChainQuery(const ChainQuery&) = delete;
  ChainQuery& operator=(const ChainQuery&) = delete;
  ~ChainQuery();

  const Store& store() const { return *store_; }
  bool light_mode() const { return light_mode_; }
  Network network() const { return network_; }
  // The "query_duration" family, for the query layer's timings of its own
  // reads of the index (their members live as long as the family).
  metrics::HistogramVec& query_duration() const { return *duration_; }

  // ---- Header readers (memory only, not timed) ---------------------------

  // The tip's entry. Fatal fault "missing chain tip" on an empty list.
  HeaderEntry best_header() const;
  // The tip's hash; all zeros on an empty list.
  BlockHash best_hash() const;
  // The number of entries minus one; fatal "missing chain tip" when empty.
  uint64_t best_height() const;
  std::optional<HeaderEntry> header_by_height(uint64_t height) const;
  std::optional<BlockHash> hash_by_height(uint64_t height) const;
  // None for a hash off the best chain (also one a reorganisation replaced).
  std::optional<HeaderEntry> header_by_hash(const BlockHash& hash) const;
  std::optional<uint64_t> height_by_hash(const BlockHash& hash) const;
  std::optional<BlockId> blockid_by_hash(const BlockHash& hash) const;
  // Height and next best hash, looked up under one read lock.
  BlockStatus get_block_status(const BlockHash& hash) const;
  // The best-chain block hashes of heights 0..=last, copied under one read
  // lock; none when the chain is shorter (header merkle proofs).
  std::optional<std::vector<BlockHash>> hashes_up_to(uint64_t last) const;
  // The number of cut-backs the header list has seen (see
  // HeaderList::cutbacks): a result computed from the chain is written only
  // if this did not move while it was computed.
  uint64_t chain_cutbacks() const;

  // ---- Block readers (timed) ---------------------------------------------

  std::optional<bitcoin::BlockHeader> get_block_header(const BlockHash& hash) const;
  // The block's txids in block order: the 'X' row (answers for blocks off
  // the best chain too) or, in light mode, the node's "getblock" verbosity
  // 1 ("tx"). A failed node call or a malformed reply gives none.
  std::optional<std::vector<Txid>> get_block_txids(const BlockHash& hash) const;
  // The 'M' row, or the node's "nTx"/"tx_count", "size" and "weight".
  std::optional<BlockMeta> get_block_meta(const BlockHash& hash) const;
  // Header entry (best chain only), meta and median time past.
  std::optional<BlockHeaderMeta> get_block_with_meta(const BlockHash& hash) const;
  // The block's consensus bytes, assembled from its header and 'T' rows
  // (best-chain blocks only; none when any transaction is missing), or in
  // light mode the node's "getblock" verbosity 0 bytes as they are.
  std::optional<Bytes> get_block_raw(const BlockHash& hash) const;

  // ---- Transactions ------------------------------------------------------

  // The best-chain block that confirms `txid`: the first of its 'C' rows in
  // block-hash order whose block is in the list.
  std::optional<BlockId> tx_confirming_block(const Txid& txid) const;
  // tx_confirming_block of each of `txids`, in order, through one database
  // iterator (each still records its sample).
  std::vector<std::optional<BlockId>> tx_confirming_blocks(std::span<const Txid> txids) const;
  // The 'T' row (block ignored), or in light mode "getrawtransaction" with
  // the given block or else the confirming one (none when unconfirmed).
  std::optional<Bytes> lookup_raw_txn(const Txid& txid,
                                      const std::optional<BlockHash>& blockhash) const;
  // lookup_raw_txn decoded. Full index: undecodable bytes or another txid
  // are fatal faults. Light mode: they give none (the node is outside
  // input) after a warning.
  std::optional<bitcoin::Transaction> lookup_txn(const Txid& txid,
                                                 const std::optional<BlockHash>& blockhash) const;

  // The outputs of `outpoints` (ascending, no repeats) from txstore's 'O'
  // rows (schema::lookup_txos), timed as "lookup_txos". An empty list
  // gives an empty map; an outpoint without a row fails the whole call
  // with "missing txo {txid}:{vout}".
  [[nodiscard]] Result<TxoMap> lookup_txos(const std::vector<OutPoint>& outpoints) const;

  // ---- History -----------------------------------------------------------

  // The script's 'H' rows from `start_height` on, ascending (not timed).
  db::ScanIterator history_iter_scan(const ScriptHash& scripthash, uint32_t start_height) const;
  // Newest first, at most 25 confirmed transactions, starting after
  // `last_seen` when given (an unknown one gives an empty page); placed as
  // history_txids_iter places them, in the reverse order. A
  // transaction of the page without its 'T' row is a fatal fault in the
  // full index; in light mode a failed node lookup fails the request.
  [[nodiscard]] Result<std::vector<std::pair<bitcoin::Transaction, BlockId>>> history(
      const ScriptHash& scripthash, const std::optional<Txid>& last_seen) const;
  // Oldest first, at most `limit` confirmed txids with their blocks: each
  // transaction once, at its best-chain block, in block order within one
  // block (rows of orphaned blocks never place a transaction).
  std::vector<std::pair<Txid, BlockId>> history_txids_iter(const ScriptHash& scripthash,
                                                           uint64_t limit) const;
  // The same entries read through `reader` (new_index/history_reader.h),
  // in its room: valid until its next use.
  std::span<const std::pair<Txid, BlockId>> history_txids_iter(const ScriptHash& scripthash,
                                                               uint64_t limit,
                                                               HistoryReader& reader) const;
  // At most 10 indexed addresses starting with `prefix` (bytewise), in byte
  // order; empty unless the index was built with address search.
  std::vector<std::string> address_search(std::string_view prefix) const;

  // ---- Statistics and unspent-output deltas (schema_stats.cpp) ----------

  // The script's confirmed totals, resumed from its 'A' row while that
  // row's block is in the best chain. Writes the row (logged, not synced:
  // it can be recomputed) when the result's funded + spent counts exceed
  // 100, unless the chain was cut back while it was computed.
  ScriptStats stats(const ScriptHash& scripthash) const;
  // Folds the rows from `start_height` on into `init`; a row counts when its
  // transaction's confirming block sits at the row's height. Returns the
  // totals and the block of the last counted row.
  std::pair<ScriptStats, std::optional<BlockHash>> stats_delta(const ScriptHash& scripthash,
                                                               ScriptStats init,
                                                               uint32_t start_height) const;

  struct UtxoDelta {
    UtxoMap utxos;
    std::optional<BlockHash> last_block;  // block of the last counted row
    size_t processed = 0;                 // counted rows
    // The script's outputs are provably unspendable (the first output of
    // `init`, else its first counted funding row, has no 'O' row); the map
    // is then empty.
    bool unspendable = false;
  };
  // Folds the rows from `start_height` on into `init`. A row counts when
  // its transaction's confirming block sits at the row's height, as for
  // the statistics: a row left by a block that is no longer in the best
  // chain neither adds nor removes an output, even when its transaction is
  // confirmed at another height. A counted funding row inserts its
  // outpoint, a counted spending row removes the spent one. Fails with
  // TooPopular as soon as the map holds more than `limit` entries. The
  // script's outputs are checked for an 'O' row first (see `unspendable`).
  [[nodiscard]] Result<UtxoDelta> utxo_delta(const ScriptHash& scripthash, UtxoMap init,
                                             uint32_t start_height, uint64_t limit) const;

  // ---- Spends (timed) ------------------------------------------------------

  // The first spend row of `outpoint` (its index's low 16 bits) whose
  // spender is confirmed in the best chain and has an input that spends
  // exactly `outpoint`: the spender, that input's index and its block. None
  // when no such row exists. Reads the spender of each such row (in light
  // mode from the node, whose failure leaves the row uncounted).
  std::optional<SpendingInput> lookup_spend(const bitcoin::OutPoint& outpoint) const;

  // ---- Merkle block (timed) ----------------------------------------------

  // The BIP 37 merkle block of the confirming best-chain block that marks
  // exactly `txid`; none when unconfirmed.
  std::optional<bitcoin::MerkleBlock> get_merkleblock_proof(const Txid& txid) const;

 private:
  // Whether txstore holds the 'O' row of `outpoint`: every indexed output
  // has one except the provably unspendable.
  bool has_txo_row(const bitcoin::OutPoint& outpoint) const;

  // One histogram per label, resolved once: the family's members live as long
  // as the family, and a lookup by label per call would cost more than many
  // of the operations it times.
  struct Timers {
    explicit Timers(const metrics::HistogramVec& v)
        : get_block_header(v.with_label_values({"get_block_header"})),
          get_block_txids(v.with_label_values({"get_block_txids"})),
          get_block_meta(v.with_label_values({"get_block_meta"})),
          get_block_with_meta(v.with_label_values({"get_block_with_meta"})),
          get_block_mtp(v.with_label_values({"get_block_mtp"})),
          get_merkleblock_proof(v.with_label_values({"get_merkleblock_proof"})),
          tx_confirming_block(v.with_label_values({"tx_confirming_block"})),
          lookup_raw_txn(v.with_label_values({"lookup_raw_txn"})),
          lookup_txn(v.with_label_values({"lookup_txn"})),
          get_block_raw(v.with_label_values({"get_block_raw"})),
          history(v.with_label_values({"history"})),
          lookup_txns(v.with_label_values({"lookup_txns"})),
          history_txids(v.with_label_values({"history_txids"})),
          address_search(v.with_label_values({"address_search"})),
          stats(v.with_label_values({"stats"})),
          stats_delta(v.with_label_values({"stats_delta"})),
          utxo_delta(v.with_label_values({"utxo_delta"})),
          lookup_spend(v.with_label_values({"lookup_spend"})) {}

    metrics::Histogram& get_block_header;
    metrics::Histogram& get_block_txids;
    metrics::Histogram& get_block_meta;
    metrics::Histogram& get_block_with_meta;
    metrics::Histogram& get_block_mtp;
    metrics::Histogram& get_merkleblock_proof;
    metrics::Histogram& tx_confirming_block;
    metrics::Histogram& lookup_raw_txn;
    metrics::Histogram& lookup_txn;
    metrics::Histogram& get_block_raw;
    metrics::Histogram& history;
    metrics::Histogram& lookup_txns;
    metrics::Histogram& history_txids;
    metrics::Histogram& address_search;
    metrics::Histogram& stats;
    metrics::Histogram& stats_delta;
    metrics::Histogram& utxo_delta;
    metrics::Histogram& lookup_spend;
  };

  // tx_confirming_block for folds that look up one transaction per row: one
  // RocksDB iterator sought again for each lookup instead of a new scan per
  // lookup, which costs most of a lookup. Each lookup still records its
  // "tx_confirming_block" sample and is judged under its own read lock.
  // Reads the rows as they were when the cursor was made, which hold every
  // row of the chain's state read just before: while the chain is still at
  // that state, its answers are those of the state, served from and kept
  // in the shared ConfirmationCache. Used by one thread at a time.
  class ConfCursor {
   public:
    explicit ConfCursor(const ChainQuery& query);
    ~ConfCursor();
    ConfCursor(const ConfCursor&) = delete;
    ConfCursor& operator=(const ConfCursor&) = delete;
    std::optional<BlockId> confirming_block(const Txid& txid);

   private:
    const ChainQuery& query_;
    HistoryCache::ChainState made_at_;
    std::unique_ptr<rocksdb::Iterator> it_;
  };

  friend class HistoryReader;

  // Calls `visit` with the confirmed entries of the script's rows, one
  // best-chain block at a time (oldest or newest block first), each
  // transaction once, in block order (reversed when newest first), until
  // it returns false. Reads through `reader`'s iterators. REQUIRES:
  // `reader` holds the rows of a state read before (hold_rows_of).
  using HistoryGroupVisitor = std::function<bool(std::vector<std::pair<Txid, BlockId>>&)>;
  // False when some block's list could not be read (a light-mode node
  // that failed), so that its entries kept their row order.
  bool walk_confirmed_history(const ScriptHash& scripthash, bool newest_first,
                              HistoryReader& reader, const HistoryGroupVisitor& visit) const;
  // Sorts the entries of one block by their place in it; false when the
  // block's list could not be read.
  bool order_by_block_position(std::vector<std::pair<Txid, BlockId>>& group,
                               bool reversed) const;
  // The place in `block` of each entry's transaction, in order (none for
  // one the block lacks); false when the block's list could not be read.
  bool block_places(const BlockId& block, std::span<const std::pair<Txid, BlockId>> entries,
                    std::vector<std::optional<size_t>>& places) const;
  // The best chain's tip and cut-back count, under one read lock.
  HistoryCache::ChainState chain_state() const;
  std::optional<std::vector<Txid>> block_txids_from_node(const BlockHash& hash) const;
  std::optional<BlockMeta> block_meta_from_node(const BlockHash& hash) const;

  // Constant after construction.
  std::shared_ptr<const Store> store_;
  std::shared_ptr<const daemon::Daemon> daemon_;
  std::shared_ptr<metrics::HistogramVec> duration_;
  std::unique_ptr<Timers> timers_;
  Network network_;
  bool light_mode_;
  // Internally synchronised; filled and read by history_txids_iter.
  std::unique_ptr<HistoryCache> history_cache_;
  // Internally synchronised; the answers of ConfCursor at the chain's state.
  std::unique_ptr<ConfirmationCache> confirmations_;
};

}  // namespace quarvex::new_index::schema

namespace quarvex::new_index {
using schema::ChainQuery;
}  // namespace quarvex::new_index
