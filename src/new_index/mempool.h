// The mempool mirror: the node's unconfirmed transactions that the server
// has taken in, indexed the way the confirmed chain is.
//
// One Mempool exists per process. Start-up builds it after the chain
// queries and keeps it inside one reader-writer lock (MempoolLock) behind a
// shared handle until the process ends.
//
// The lock. Mempool has no lock of its own: every member below is guarded
// by the MempoolLock that holds it.
//   - Writers (exclusive): Mempool::update, on the main thread only, which
//     takes the lock briefly and never across a node call; and a broadcast,
//     which holds it across its "getrawtransaction" call and the add.
//   - Readers (shared): the query layer and both front ends. Every
//     operation that combines chain and mempool asks the chain first with
//     no mempool lock held and takes the read lock for the mempool part
//     only; no lock spans both.
//   - The lock lets a waiting writer in before readers that come after it
//     (util::WriterFirstMutex): long readers (a listing of every txid)
//     overlap, and the main thread, which neither indexes blocks nor
//     notifies clients while it waits, must not wait for ever.
//   - So never take the lock again (read or write) while holding it: with
//     a writer waiting, a nested read waits behind it for ever.
//   - Work on the process-wide data-parallel pool must not be started
//     while holding the lock unless it is isolated from the pool's other
//     tasks (util/parallel.h does so): a pooled task may itself want it.
//
// The data is private, readable through the accessors named after it, so
// that only add and remove change it, and always together with the
// bookkeeping behind it. Invariant (kept by add and remove, under the
// exclusive lock): every key of `feeinfo`, the txid of every event in
// `script_history` (the funding or spending transaction, not a
// prevout_txid) and the txid of every value of `edges` is a key of `txs`;
// the upkeep records and fee slots cover exactly the keys of `feeinfo`.
// The ring `recent` and `backlog_stats` are exempt: they may name
// transactions that have left.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/transaction.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "new_index/query_types.h"
#include "new_index/schema.h"
#include "util/fees.h"
#include "util/rwlocked.h"
#include "util/transaction.h"

namespace quarvex::daemon {
class Daemon;
}
namespace quarvex::new_index::schema {
class ChainQuery;
}

namespace quarvex::new_index::mempool {

using bitcoin::BlockHash;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::Txid;
using bitcoin::TxOut;
using new_index::ScriptStats;
using new_index::Utxo;
using schema::FundingInfo;
using schema::ScriptHash;
using schema::SpendingInfo;
using schema::TxHistoryEvent;
using util::TxOutMap;
using util::fees::TxFeeInfo;

// The ring keeps the transactions added last.
constexpr size_t kRecentCapacity = 10;
// Mempool::history returns at most this many transactions.
constexpr size_t kMempoolHistoryMax = 50;
// The backlog statistics are recomputed after an add only when they are
// older than this (strictly).
constexpr std::chrono::seconds kBacklogRefreshInterval{10};

using TxMap = std::unordered_map<Txid, Transaction, bitcoin::Hash256Hasher>;
using TxidSet = std::unordered_set<Txid, bitcoin::Hash256Hasher>;
using FeeInfoMap = std::unordered_map<Txid, TxFeeInfo, bitcoin::Hash256Hasher>;
// Per script, its events in order of addition (a transaction's funding
// events before its spending events, all of one transaction together).
using ScriptHistoryMap =
    std::unordered_map<ScriptHash, std::vector<TxHistoryEvent>, bitcoin::Hash256Hasher>;
// Spent outpoint (32-bit index) -> spending transaction and input index.
using EdgeMap = std::unordered_map<OutPoint, std::pair<Txid, uint32_t>, bitcoin::OutPointHasher>;

// One entry of the ring of recent transactions.
struct TxOverview {
  Txid txid;
  uint64_t fee = 0;    // satoshis
  uint64_t vsize = 0;  // virtual bytes, rounded up
  uint64_t value = 0;  // satoshis of the outputs the transaction spends
  friend bool operator==(const TxOverview&, const TxOverview&) = default;
};

// A ring of kRecentCapacity slots, newest first. A push never allocates;
// when full it overwrites the oldest entry. Nothing else removes entries.
struct RecentRing {
  std::array<TxOverview, kRecentCapacity> slots{};
  size_t start = 0;   // slot of the newest entry
  size_t length = 0;  // 0..kRecentCapacity

  void push_front(const TxOverview& entry);
  // Entry k (0 the newest) lives in slot (start + k) mod kRecentCapacity.
  std::vector<TxOverview> entries() const;
};

// One histogram row: the lowest fee rate of its transactions (sat/vB) and
// their total virtual size.
using FeeHistogramRow = std::pair<double, uint64_t>;

// The summary of the backlog, recomputed from scratch by
// Mempool::update_backlog_stats.
struct BacklogStats {
  uint32_t count = 0;      // fee records, cut to 32 bits
  uint64_t vsize = 0;      // their total virtual size
  uint64_t total_fee = 0;  // their total fee, satoshis
  std::vector<FeeHistogramRow> fee_histogram;  // descending fee rate

  // The value before the first refresh: zeros and one row (0.0, 0).
  static BacklogStats initial();
  friend bool operator==(const BacklogStats&, const BacklogStats&) = default;
};

// One transaction's part of a script's mempool totals: tx_count 1, and its
// funding and spending events for the script.
struct TxScriptStats {
  Txid txid;
  ScriptStats stats;
  friend bool operator==(const TxScriptStats&, const TxScriptStats&) = default;
};

// The outputs that a batch of transactions spends: those resolved so far,
// and those still to be looked up (ascending, without repeats).
struct SpentOutputs {
  TxOutMap found;
  std::vector<OutPoint> left;
};

class Mempool;
// The lock that holds the mirror (see the file comment).
using MempoolLock = util::RwLocked<Mempool, util::WriterFirstMutex>;

// The mirror. See the file comment for the lock and the invariant; every
// method below states the lock its caller must hold.
class Mempool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty mirror. Registers "mempool_latency", "mempool_delta" and
  // "mempool_count" in `metrics` (once per process: a second registration
  // is fatal). `clock` is the monotonic clock of the 10-second refresh rule
  // (tests inject one). The backlog statistics start as
  // BacklogStats::initial(), stamped 10 seconds before now, so that the
  // first add refreshes them.
  Mempool(std::shared_ptr<const schema::ChainQuery> chain, const Metrics& metrics,
          std::shared_ptr<const Config> config, Clock clock = {});
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;
  ~Mempool();

  // ---- Writes (exclusive lock) ------------------------------------------

  // Takes in every transaction of `batch` that `txs` does not already hold
  // (a held one keeps its entries unchanged). Spent outputs come from the
  // batch, then from `known` (outputs the caller resolved beforehand; may be
  // null), then from lookup_txos, whose confirmed part is a database read
  // under the caller's lock (update resolves the outputs before it takes
  // the lock and passes them as `known`, so that this lookup finds only
  // what arrived since or what the earlier one could not find). On a
  // lookup error ("missing txo {}") nothing is added and the error is
  // returned; only the metric observations remain. REQUIRES: the exclusive
  // lock.
  [[nodiscard]] Status add(TxMap batch, const TxOutMap* known = nullptr);

  // Takes the transactions of `txids` out of `txs`, `feeinfo`,
  // `script_history` and `edges`; `recent` and `backlog_stats` stay. An id
  // absent from `txs` is the fatal fault "missing mempool tx {}".
  // REQUIRES: the exclusive lock; called by update only.
  void remove(const TxidSet& txids);

  // Recomputes `backlog_stats` from `feeinfo`, stamped with the clock read
  // after the computation. REQUIRES: the exclusive lock.
  void update_backlog_stats();

  // One synchronisation with the node's mempool against `tip`, the block
  // the index was last brought to. Runs on the main thread only; takes the
  // lock itself (read three times, write at most twice, never across a
  // node call). Returns true when it completed, false when the node's best
  // block was no longer `tip` after the fetch (the removals stay applied,
  // nothing is added), or the error of a node failure, an unreadable reply
  // or a failed add. A pass that adds transactions records `tip` as
  // synced_tip(). REQUIRES: no lock held by the caller.
  [[nodiscard]] static Result<bool> update(MempoolLock& mempool, const daemon::Daemon& daemon,
                                           const BlockHash& tip);

  // ---- Reads (shared lock or more) --------------------------------------

  // The outputs of `outpoints`: from `txs` when it holds the transaction
  // and the index, else from the confirmed index. An outpoint neither holds
  // fails the whole call with "missing txo {txid}:{vout}" (the first such
  // in order). REQUIRES: `outpoints` ascending, without repeats.
  [[nodiscard]] Result<TxOutMap> lookup_txos(const std::vector<OutPoint>& outpoints) const;
  // Every key of `txs`, in map order.
  std::vector<Txid> txids() const;
  // The ring's entries, newest first, at most kRecentCapacity.
  std::vector<TxOverview> recent_txs_overview() const;
  // Copies of at most kMempoolHistoryMax transactions of the script, in
  // order of their first event.
  std::vector<Transaction> history(const ScriptHash& scripthash) const;

  // ---- Reads of the query layer (shared lock or more) -------------------

  // The txids of the script's events in stored order, each once, those in
  // `confirmed` left out (they are listed as confirmed), at most `limit`.
  // Costs what the script's events and the distinct ids among the first of
  // them cost; `confirmed` is only scanned, once, when the script has
  // events at all.
  std::vector<Txid> history_txids(const ScriptHash& scripthash, uint64_t limit,
                                  std::span<const std::pair<Txid, chain::BlockId>> confirmed) const;
  // The fee of `txid` (none when the mirror has no record of it) and
  // whether one of its inputs spends an output of a mirror transaction
  // (false for a transaction the mirror does not hold).
  UnconfirmedTx unconfirmed_tx(const Txid& txid) const;
  // The script's totals over the mirror, one record per transaction in
  // order of its first event: one output with its value per funding or
  // spending event. The caller sums them (leaving out transactions it
  // finds confirmed meanwhile).
  std::vector<TxScriptStats> stats(const ScriptHash& scripthash) const;
  // The outputs of the script's funding events that no mirror transaction
  // spends, in stored order, without a block.
  std::vector<Utxo> utxo(const ScriptHash& scripthash) const;

  // The tip of the last synchronisation that added transactions, while no
  // broadcast has added any since: every transaction of the mirror was
  // then unconfirmed at that tip. None before. A reader whose chain part
  // saw that same tip throughout needs no confirmation check of the
  // mirror's transactions (see Query::stats).
  const std::optional<BlockHash>& synced_tip() const { return synced_tip_; }

  // ---- Broadcast (exclusive lock) -----------------------------------------

  // Takes in `txid` as the node has it ("getrawtransaction"), unless `txs`
  // holds it already. A failure is dropped: the transaction then arrives
  // with the next synchronisation. Asks the node while the caller holds
  // the exclusive lock. REQUIRES: the exclusive lock.
  void add_by_txid(const daemon::Daemon& daemon, const Txid& txid);

  // ---- Data (read under the shared lock or more) -------------------------

  const TxMap& txs() const { return txs_; }
  const FeeInfoMap& feeinfo() const { return feeinfo_; }
  const ScriptHistoryMap& script_history() const { return script_history_; }
  const EdgeMap& edges() const { return edges_; }
  const RecentRing& recent() const { return recent_; }
  // The summary and the monotonic instant of its computation.
  const std::pair<BacklogStats, std::chrono::steady_clock::time_point>& backlog_stats() const {
    return backlog_stats_;
  }

  // Constant after construction.
  const std::shared_ptr<const schema::ChainQuery> chain;
  const std::shared_ptr<const Config> config;
  const std::shared_ptr<metrics::HistogramVec> latency;  // "mempool_latency", label "part"
  const std::shared_ptr<metrics::HistogramVec> delta;    // "mempool_delta", label "type"
  const std::shared_ptr<metrics::GaugeVec> count;        // "mempool_count", label "type"

  // The clock of the refresh rule.
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  // Whether an output gets a funding event (unspendable ones only with
  // `index_unspendables`).
  bool indexes_output(const TxOut& out) const;

  // The outputs that `batch` spends (null previous outputs left out) and
  // does not create itself, ascending, without repeats; those it creates
  // go to `own` when given. The first step of every resolution of a
  // batch's spent outputs, before the lock (update) and under it (add).
  static std::vector<OutPoint> spent_outside(const TxMap& batch, TxOutMap* own);
  // Moves the outpoints of `spent.left` whose transaction `txs` holds, with
  // an output at that index, to `spent.found`; the rest, still ascending,
  // are for the confirmed index. REQUIRES: the shared lock or more.
  void take_held_outputs(SpentOutputs& spent) const;

  // Guarded by the lock that holds the mirror.
  TxMap txs_;
  FeeInfoMap feeinfo_;
  ScriptHistoryMap script_history_;
  EdgeMap edges_;
  RecentRing recent_;
  std::pair<BacklogStats, std::chrono::steady_clock::time_point> backlog_stats_;
  std::optional<BlockHash> synced_tip_;

  // What the mirror keeps per transaction for its own upkeep (same keys as
  // `txs`): the scripts of the outputs it spends, so that a removal visits
  // only the lists the removed transactions touched rather than every
  // script's (the lists of its own outputs follow from the transaction),
  // and its place in fee_slots_.
  struct TxUpkeep {
    std::vector<ScriptHash> spent_scripts;
    uint32_t fee_slot = 0;
  };
  // The fee records again, contiguous, so that the backlog refresh reads an
  // array instead of walking a hash map. Removal moves the last slot into
  // the freed one. Same set of transactions as `feeinfo`.
  struct FeeSlot {
    double rate = 0;
    uint64_t vsize = 0;
    uint64_t fee = 0;
    TxUpkeep* owner = nullptr;  // node of upkeep_, stable while it exists
  };
  std::unordered_map<Txid, TxUpkeep, bitcoin::Hash256Hasher> upkeep_;
  std::vector<FeeSlot> fee_slots_;
  const Clock clock_;
  // The members of `latency` that the reads of one script time themselves
  // in, kept: every request for a script's history, balance or unspent
  // outputs, and every subscribed status of every refresh, times one.
  enum class ScriptRead : size_t { HistoryTxids, Stats, Utxo };
  metrics::Histogram& read_latency(ScriptRead part) const;
  metrics::KeptHistograms<3> read_latency_;
};

using MempoolHandle = std::shared_ptr<MempoolLock>;

}  // namespace quarvex::new_index::mempool

namespace quarvex::new_index {
using mempool::Mempool;
}  // namespace quarvex::new_index
