// The rows of the index and the store that holds them (the indexer that
// writes them is in schema_indexer.h).
//
// Every key begins with one code letter. Hashes are 32 raw bytes in internal
// (digest) order. History keys ('H') are big-endian so that one script's
// rows scan by height; every other integer is little-endian.
//
// txstore
//   'T' txid                                  33  tx, consensus-encoded (not in light mode)
//   'C' txid blockhash                        65  empty
//   'O' txid vout:u16le                       35  TxOut: value u64le, CompactSize len, script
//                                                 (outputs whose script does not begin 0x6A)
//   'X' blockhash                             33  u64le n, n x (u64le 32, txid) (not light)
//   'M' blockhash                             33  tx_count, size, weight: u32le each (not light)
//   'B' blockhash                             33  80-byte header
//   'D' blockhash                             33  empty: the block's txstore rows are written
//   't'                                        1  32-byte hash of the synced tip
//   'V'                                        1  01 00 00 00 [01 in light mode]
//   'F'                                        1  empty: the one full compaction is done
// history
//   'H' scripthash height:u32be 00000000 txid vout:u16be value:u64be              83  empty
//   'H' scripthash height:u32be 00000001 txid vin:u16be prev_txid prev_vout:u16be
//       value:u64be                                                               117 empty
//   'S' prev_txid prev_vout:u16le txid vin:u16le                                  69  empty
//   'a' address text                                                  1+len empty (address search)
//   'D', 'V', 'F' as in txstore
// cache
//   'A' scripthash  33  statistics (the chain queries' own codec)
//   'U' scripthash  33  unspent outputs (the query layer's own codec)
//   'u'              1  u32le 1: the 'U' rows' fold (the query layer's)
//   'V', 'F' as in txstore
//
// Indexes of outputs and inputs are kept in keys as their low 16 bits.
// Rows are only added or overwritten, never deleted: a row counts only while
// the block it names is in the in-memory best chain (HeaderList).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/hash.h"
#include "bitcoin/network.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "new_index/db.h"
#include "util/rwlocked.h"

namespace quarvex::new_index::schema {

using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::ByteView;
using bitcoin::OutPoint;
using bitcoin::Txid;
using bitcoin::Transaction;
using bitcoin::TxOut;
using db::DB;
using db::DBFlush;
using db::DBRow;
using ScriptHash = bitcoin::Hash256;

// Row code letters.
constexpr uint8_t kTxCode = 'T';
constexpr uint8_t kConfCode = 'C';
constexpr uint8_t kTxoCode = 'O';
constexpr uint8_t kTxidsCode = 'X';
constexpr uint8_t kMetaCode = 'M';
constexpr uint8_t kHeaderCode = 'B';
constexpr uint8_t kDoneCode = 'D';
constexpr uint8_t kTipCode = 't';
constexpr uint8_t kVersionCode = 'V';
constexpr uint8_t kCompactedCode = 'F';
constexpr uint8_t kHistoryCode = 'H';
constexpr uint8_t kEdgeCode = 'S';
constexpr uint8_t kAddressCode = 'a';
constexpr uint8_t kStatsCode = 'A';
constexpr uint8_t kUtxoCode = 'U';
constexpr uint8_t kUtxoRuleCode = 'u';

constexpr size_t kFundingKeyLen = 83;
constexpr size_t kSpendingKeyLen = 117;

using BlockHashSet = std::unordered_set<BlockHash, bitcoin::Hash256Hasher>;

// Values by outpoint, for the spends of an index batch: a sorted array,
// built in order from the sorted lookups, which costs far less to fill
// than a hash map of the same entries. A large map also keeps where each
// range of leading txid bits starts: txids are hashes, so the ranges are
// of about equal size, and a search bisects a few neighbours instead of
// the whole array (every step of which is a cache miss on a batch's map).
template <class V>
class OutPointMap {
 public:
  using value_type = std::pair<OutPoint, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OutPointMap() = default;
  OutPointMap(std::initializer_list<value_type> items)
      : OutPointMap(std::vector<value_type>(items)) {}
  // Takes the items in any order; of an outpoint given twice, one is kept.
  explicit OutPointMap(std::vector<value_type> items) : items_(std::move(items)) {
    if (!std::is_sorted(items_.begin(), items_.end(), point_less)) {
      std::stable_sort(items_.begin(), items_.end(), point_less);
    }
    auto same = [](const value_type& a, const value_type& b) { return a.first == b.first; };
    items_.erase(std::unique(items_.begin(), items_.end(), same), items_.end());
    index_ranges();
  }

  const_iterator find(const OutPoint& p) const {
    auto from = items_.begin();
    auto to = items_.end();
    if (!starts_.empty()) {
      const uint64_t r = range_of(p);
      from = items_.begin() + starts_[r];
      to = items_.begin() + starts_[r + 1];
    }
    auto it = std::lower_bound(from, to, p,
                               [](const value_type& v, const OutPoint& q) { return v.first < q; });
    return it != to && it->first == p ? it : items_.end();
  }
  // Throws std::out_of_range when `p` is absent.
  const V& at(const OutPoint& p) const {
    auto it = find(p);
    if (it == items_.end()) throw std::out_of_range("OutPointMap::at");
    return it->second;
  }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Adds the items of `other`; of an outpoint in both, ours stays.
  void merge(OutPointMap other) {
    if (other.empty()) return;
    if (items_.empty()) {
      items_ = std::move(other.items_);
      starts_ = std::move(other.starts_);
      range_bits_ = other.range_bits_;
      return;
    }
    std::vector<value_type> out;
    out.reserve(items_.size() + other.items_.size());
    auto a = items_.begin();
    auto b = other.items_.begin();
    while (a != items_.end() || b != other.items_.end()) {
      if (b == other.items_.end() || (a != items_.end() && a->first < b->first)) {
        out.push_back(std::move(*a++));
      } else if (a == items_.end() || b->first < a->first) {
        out.push_back(std::move(*b++));
      } else {
        out.push_back(std::move(*a++));
        ++b;
      }
    }
    items_ = std::move(out);
    index_ranges();
  }

 private:
  static bool point_less(const value_type& a, const value_type& b) { return a.first < b.first; }

  // The range of the txid's leading range_bits_ bits.
  uint64_t range_of(const OutPoint& p) const {
    uint64_t lead = 0;
    for (int i = 0; i < 8; ++i) lead = lead << 8 | p.txid.data[i];
    return lead >> (64 - range_bits_);
  }

  // About four items a range, at most 2^16 ranges; none below 1024 items,
  // which bisection searches in cache.
  void index_ranges() {
    starts_.clear();
    if (items_.size() < 1024 || items_.size() > UINT32_MAX) return;
    range_bits_ = 1;
    while (range_bits_ < 16 && (items_.size() >> (range_bits_ + 1)) >= 4) ++range_bits_;
    const size_t ranges = size_t{1} << range_bits_;
    starts_.resize(ranges + 1);
    size_t at = 0;
    for (size_t r = 0; r < ranges; ++r) {
      starts_[r] = static_cast<uint32_t>(at);
      while (at < items_.size() && range_of(items_[at].first) == r) ++at;
    }
    starts_[ranges] = static_cast<uint32_t>(items_.size());
  }

  std::vector<value_type> items_;  // sorted by outpoint, unique
  std::vector<uint32_t> starts_;   // of each range in items_, and the end; empty when small
  int range_bits_ = 0;
};

// Spent outputs with their scripts, as the queries read them.
using TxoMap = OutPointMap<TxOut>;

// What a history row needs of a spent output: its value and the hash of
// its script, taken once when the output is read (no copy of the script).
struct SpentTxo {
  uint64_t value = 0;
  ScriptHash script_hash;
  friend bool operator==(const SpentTxo&, const SpentTxo&) = default;
};
using SpentMap = OutPointMap<SpentTxo>;

// Fills SpentTxos from outputs, their script hashes computed in one go at
// the end, two at a time: add() sets the value and keeps a copy of the
// script (the output's bytes may go away before done()), done() sets the
// script hash of every SpentTxo added since the last done(). Each must
// stay in place until then.
class SpentTxos {
 public:
  void add(const bitcoin::TxOutView& o, SpentTxo& out);
  void done();

 private:
  struct Pending {
    SpentTxo* out;
    size_t script_size;
  };
  Bytes scripts_;
  std::vector<Pending> pending_;
};

// The spent outputs of `txos` in the form history rows take.
SpentMap spent_of(const TxoMap& txos);

// ---------------------------------------------------------------------------
// Keys of txstore and history, built into fixed-size arrays.

// 'T' txid.
std::array<uint8_t, 33> tx_key(const Txid& txid);
// 'C' txid blockhash, and the 33-byte prefix of one transaction's rows.
std::array<uint8_t, 65> conf_key(const Txid& txid, const BlockHash& block);
std::array<uint8_t, 33> conf_prefix(const Txid& txid);
// 'O' txid vout (low 16 bits, little-endian).
std::array<uint8_t, 35> txo_key(const OutPoint& outpoint);
// code blockhash: the 'X', 'M', 'B' and 'D' keys.
std::array<uint8_t, 33> block_key(uint8_t code, const BlockHash& hash);
// 'S' prev_txid prev_vout txid vin, and the 35-byte prefix of the spends of
// one output.
std::array<uint8_t, 69> edge_key(const OutPoint& spent, const Txid& txid, uint32_t vin);
std::array<uint8_t, 35> edge_prefix(const OutPoint& spent);
// 'a' address text.
Bytes address_key(std::string_view address);
// code scripthash height:u32be: the start key of a script's history from a
// height (code 'H'); with height 0xffffffff the last key of a backward scan.
std::array<uint8_t, 37> history_start_key(uint8_t code, const ScriptHash& hash, uint32_t height);
// 'H' scripthash: the scan prefix of one script's rows.
std::array<uint8_t, 33> history_prefix(const ScriptHash& hash);
// The one-byte keys 't', 'V', 'F'.
inline std::array<uint8_t, 1> single_key(uint8_t code) { return {code}; }

// ---------------------------------------------------------------------------
// History rows.

struct FundingInfo {
  Txid txid;           // the transaction paying the script
  uint16_t vout = 0;   // low 16 bits of the output index
  uint64_t value = 0;  // satoshis
  friend bool operator==(const FundingInfo&, const FundingInfo&) = default;
};

struct SpendingInfo {
  Txid txid;  // the spending transaction
  uint16_t vin = 0;
  Txid prevout_txid;
  uint16_t prevout_vout = 0;
  uint64_t value = 0;  // satoshis of the spent output
  friend bool operator==(const SpendingInfo&, const SpendingInfo&) = default;
};

// One event of a script: Funding (tag 0) or Spending (tag 1). The mempool
// keeps the same events for unconfirmed transactions.
struct TxHistoryEvent {
  std::variant<FundingInfo, SpendingInfo> info;

  bool is_funding() const { return info.index() == 0; }
  // REQUIRES: the matching variant.
  const FundingInfo& funding() const { return std::get<FundingInfo>(info); }
  const SpendingInfo& spending() const { return std::get<SpendingInfo>(info); }
  // The event's transaction: the funding or the spending one.
  const Txid& txid() const {
    return is_funding() ? funding().txid : spending().txid;
  }
  friend bool operator==(const TxHistoryEvent&, const TxHistoryEvent&) = default;
};

struct TxHistoryKey {
  uint8_t code = kHistoryCode;
  ScriptHash hash;
  uint32_t height = 0;
  TxHistoryEvent info;
  friend bool operator==(const TxHistoryKey&, const TxHistoryKey&) = default;
};

struct TxHistoryRow {
  TxHistoryKey key;

  // The big-endian key (83 bytes for Funding, 117 for Spending), empty value.
  DBRow into_row() const;
  // Appends the key bytes to out (the value is empty).
  void encode_key(Bytes& out) const;
  // Decodes a key: any code letter; trailing bytes are ignored. A short key
  // or a tag other than 0 or 1 is an Error.
  [[nodiscard]] static Result<TxHistoryRow> decode(ByteView key);
  // The same on a stored row: an undecodable key is the fatal fault
  // "failed to deserialize TxHistoryKey: ...".
  static TxHistoryRow from_row(const DBRow& row);

  const Txid& get_txid() const { return key.info.txid(); }
  friend bool operator==(const TxHistoryRow&, const TxHistoryRow&) = default;
};

// 'C' keys: a transaction and one block that contains it.
struct TxConfKey {
  Txid txid;
  BlockHash blockhash;
  // REQUIRES-free: a key shorter than 65 bytes is an Error.
  [[nodiscard]] static Result<TxConfKey> decode(ByteView key);
};

// 'S' keys: the spend of one output by one input.
struct TxEdgeKey {
  Txid funding_txid;
  uint16_t funding_vout = 0;
  Txid spending_txid;
  uint16_t spending_vin = 0;
  // A key shorter than 69 bytes is an Error.
  [[nodiscard]] static Result<TxEdgeKey> decode(ByteView key);
};

// The block-level rows 'B', 'X', 'M', 'D'.
struct BlockRow {
  uint8_t code = 0;
  BlockHash hash;
  Bytes value;

  DBRow into_row() const;
  // The first 33 key bytes; a shorter key is a fatal fault.
  static BlockRow from_row(DBRow row);
};

// 'M' values.
std::array<uint8_t, 12> encode_block_meta(const chain::BlockMeta& meta);
// Exactly 12 bytes, else an Error.
[[nodiscard]] Result<chain::BlockMeta> decode_block_meta(ByteView value);
// 'X' values.
Bytes encode_block_txids(const std::vector<Txid>& txids);
// The whole value must be the count and that many (32, txid) pairs.
[[nodiscard]] Result<std::vector<Txid>> decode_block_txids(ByteView value);

// ---------------------------------------------------------------------------
// Row production.

// The indexing switches, copied from the configuration.
struct IndexOptions {
  bool light_mode = false;
  bool address_search = false;
  bool index_unspendables = false;
  bitcoin::Network network = bitcoin::Network::Bitcoin;

  static IndexOptions from_config(const Config& config);
};

// An output script that is at least one byte long and begins with OP_RETURN.
inline bool is_unspendable(ByteView script) { return !script.empty() && script[0] == 0x6a; }

// One fetched block as the row producers see it. Borrows the block and the
// entry, which outlive the call.
struct BlockRef {
  const bitcoin::BlockView& block;
  const chain::HeaderEntry& entry;
  uint32_t size;  // serialized size as the fetcher measured it
};

// The txstore rows of one block: 'C', 'T', 'O' per transaction, then 'X',
// 'M', 'B', 'D'. Appended to `out`.
void txstore_rows(const BlockRef& b, const IndexOptions& opts, std::vector<DBRow>& out);
// txstore_rows in parts, for producing one block's rows on many threads:
// the 'C', 'T' and 'O' rows of one of the block's transactions, and the
// block's own rows ('X', 'M', 'B', 'D') once all its txids are known.
void txstore_tx_rows(const BlockHash& block, const bitcoin::TxView& tx, const Txid& txid,
                     const IndexOptions& opts, std::vector<DBRow>& out);
void txstore_block_rows(const BlockRef& b, const std::vector<Txid>& txids,
                        const IndexOptions& opts, std::vector<DBRow>& out);
// The outpoints spent by the blocks' inputs, coinbase inputs left out,
// sorted by (txid, vout) and without duplicates.
std::vector<OutPoint> spent_outpoints(const std::vector<BlockRef>& blocks);
// The history rows of one block: 'H' funding (and 'a'), 'H' spending and
// 'S' per transaction, then 'D'. Appended to `out`. A spent output missing
// from `txos` is the fatal fault "missing previous txo {txid}:{vout}".
void history_rows(const BlockRef& b, const TxoMap& txos, const IndexOptions& opts,
                  std::vector<DBRow>& out);
// The same with the block's txids already computed (in block order).
void history_rows(const BlockRef& b, std::span<const Txid> txids, const SpentMap& spent,
                  const IndexOptions& opts, std::vector<DBRow>& out);
// history_rows in parts, as txstore_rows: the rows of one transaction of
// a block at `height`, and the block's 'D' row.
void history_tx_rows(uint32_t height, const bitcoin::TxView& tx, const Txid& txid,
                     const SpentMap& spent, const IndexOptions& opts, std::vector<DBRow>& out);
void history_block_rows(const BlockRef& b, std::vector<DBRow>& out);

// The outputs of `outpoints` from the 'O' rows of txstore, with one
// multi-get. The first absent row gives the Error "missing txo
// {txid}:{vout}" and no map. A read error or an undecodable value ("failed
// to parse TxOut") is fatal. Any thread may call it.
[[nodiscard]] Result<TxoMap> lookup_txos(const DB& txstore, const std::vector<OutPoint>& outpoints);
// The same in the form history rows take, with no copy of the scripts.
[[nodiscard]] Result<SpentMap> lookup_spent(const DB& txstore,
                                            const std::vector<OutPoint>& outpoints);

// ---------------------------------------------------------------------------
// Store.

// The store's sets and chain: read() on any thread, write() only on the
// indexer's.
using util::RwLocked;

// The hashes of all rows of `db` whose keys start with `prefix`, each key
// decoded as a BlockRow ('D' rows: the blocks done).
BlockHashSet load_blockhashes(const DB& db, ByteView prefix);

class BlockPositions;

// The index: its three databases, the sets of blocks whose rows are all
// written, the indexed best chain and the places of recent blocks'
// transactions. Opened once at start-up and shared; the indexer is its only
// writer.
class Store {
 public:
  // Opens `path`/txstore, history and cache, loads the done-marker sets,
  // registers the 33 RocksDB gauge families and starts the three statistics
  // exporters, and rebuilds the best chain from 't' and the 'B' rows. Every
  // failure is fatal ("invalid chain tip in `t`", "failed to parse
  // BlockHeader", the messages of DB::open and HeaderList).
  static std::shared_ptr<Store> open(const std::filesystem::path& path, const Config& config,
                                     const Metrics& metrics);
  // The same without metrics and exporter threads (tests and tools).
  static std::shared_ptr<Store> open_unmonitored(const std::filesystem::path& path,
                                                 const Config& config);

  // Only open() makes a Store (the tag is private).
  struct OpenTag {
   private:
    friend class Store;
    OpenTag() = default;
  };
  Store(OpenTag, DB txstore, DB history, DB cache, BlockHashSet added, BlockHashSet indexed,
        chain::HeaderList headers);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const DB& txstore_db() const { return txstore_; }
  const DB& history_db() const { return history_; }
  const DB& cache_db() const { return cache_; }

  // Blocks whose txstore rows are all written (grows; the indexer writes).
  RwLocked<BlockHashSet>& added_blocks() { return added_; }
  const RwLocked<BlockHashSet>& added_blocks() const { return added_; }
  // Blocks whose history rows were all written, as found at open.
  const RwLocked<BlockHashSet>& indexed_blocks() const { return indexed_; }
  // The indexed best chain; its tip equals the 't' row written before.
  RwLocked<chain::HeaderList>& header_list() { return headers_; }
  const RwLocked<chain::HeaderList>& header_list() const { return headers_; }

  // The stored synced tip ('t' of txstore), if any.
  std::optional<BlockHash> stored_tip() const;

  // Internally synchronised (new_index/block_positions.h): put by the
  // indexer, read by the history walks.
  BlockPositions& block_positions() const { return *positions_; }

 private:
  static std::shared_ptr<Store> open_impl(const std::filesystem::path& path, const Config& config,
                                          const Metrics* metrics);

  const DB txstore_;
  const DB history_;
  const DB cache_;
  RwLocked<BlockHashSet> added_;
  RwLocked<BlockHashSet> indexed_;
  RwLocked<chain::HeaderList> headers_;
  const std::unique_ptr<BlockPositions> positions_;
};

}  // namespace quarvex::new_index::schema
