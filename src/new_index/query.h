// Query: the one object through which the Electrum server and the REST API
// read the system. It joins the confirmed index (ChainQuery) with the
// mempool mirror (Mempool), and holds the node client and the configuration
// for unspent outputs, spends, broadcasts and fee estimates.
//
// Start-up builds one Query after the mirror's first complete
// synchronisation and shares it (std::shared_ptr<const Query>) with every
// Electrum connection and REST worker until the process ends. The front
// ends include this header alone of the query layer: the chain's own
// readers are offered here too, so that they need no storage or node
// header. The mirror's own reads (txids, recent transactions, a script's
// mempool transactions, output lookups, fee records, backlog statistics)
// are made on the guard that mempool() returns, with new_index/mempool.h.
//
// Thread safety. Every method is const and may be called from any thread,
// by any number of threads at once. The locks involved, and their rule:
//   - The chain side takes the header list's read lock inside ChainQuery,
//     for one lookup at a time; never across a node call.
//   - The mirror sits behind one reader-writer lock, shared with the main
//     loop's synchronisation. An operation that combines chain and mempool
//     asks the chain first with no mempool lock held, then takes the read
//     lock only for the mempool part and releases it before returning; no
//     lock spans both parts. A combined answer is therefore not a snapshot:
//     a transaction confirmed between the two parts can be missing from it.
//     One that the chain part found confirmed and the mirror still holds
//     (a block came, the next synchronisation has not removed it yet) is
//     counted once, as confirmed.
//   - broadcast_raw() alone takes the write lock, and holds it through its
//     "getrawtransaction" call and the insertion: readers and the
//     synchronisation wait meanwhile, for as long as the node takes.
//   - The fee caches have a lock each, never held across a node call.
//   - While holding a guard from mempool(), do not call any method of this
//     class that reaches the mempool (every one that says so below): the
//     lock is not recursive, and a waiting writer can deadlock a nested
//     reader. Nor start work on the process-wide data-parallel pool that
//     may want the lock.
//
// Failures. Absence is an empty or absent result. Only utxo() (TooPopular),
// broadcast_raw(), get_relayfee() and the light-mode history page return
// errors; a storage fault inside the chain side is fatal there. In light
// mode a failed node call is an error of the request that made it, or an
// absent result where the method returns no error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "bitcoin/merkle.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "errors.h"
#include "new_index/query_types.h"
#include "util/rwlocked.h"

namespace quarvex::config {
struct Config;
}
namespace quarvex::daemon {
class Daemon;
struct SubmitPackageResult;
}  // namespace quarvex::daemon
namespace quarvex::new_index::schema {
class ChainQuery;
class HistoryReader;
}  // namespace quarvex::new_index::schema
namespace quarvex::new_index::mempool {
class Mempool;
}
namespace quarvex::new_index {
class UtxoCache;
}

namespace quarvex::new_index {

using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::Txid;
using chain::BlockHeaderMeta;
using chain::BlockId;
using chain::BlockStatus;
using chain::HeaderEntry;
using mempool::Mempool;
using schema::ChainQuery;

// The mirror behind its one reader-writer lock, as start-up shares it
// (mempool.h says why it lets writers first).
using MempoolLock = util::RwLocked<Mempool, util::WriterFirstMutex>;
using MempoolHandle = std::shared_ptr<MempoolLock>;

// The confirmation targets of the fee-estimate cache, in the order asked.
inline constexpr uint16_t kFeeEstimateTargets[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 144, 504, 1008};
// Estimates at least this old (in whole seconds) are refreshed from the
// node before they are used.
inline constexpr std::chrono::seconds kFeeEstimatesMaxAge{60};

// Fee rates by confirmation target, in satoshis per virtual byte.
using FeeEstimates = std::map<uint16_t, double>;

// The mirror read-locked for as long as the guard lives. Move-only.
// REQUIRES: the guard does not outlive the Query that made it.
class MempoolGuard {
 public:
  MempoolGuard(std::shared_lock<util::WriterFirstMutex> lock, const Mempool& mempool)
      : lock_(std::move(lock)), mempool_(&mempool) {}
  MempoolGuard(MempoolGuard&&) noexcept = default;
  MempoolGuard& operator=(MempoolGuard&&) noexcept = default;
  MempoolGuard(const MempoolGuard&) = delete;
  MempoolGuard& operator=(const MempoolGuard&) = delete;

  const Mempool& operator*() const { return *mempool_; }
  const Mempool* operator->() const { return mempool_; }

 private:
  std::shared_lock<util::WriterFirstMutex> lock_;
  const Mempool* mempool_;
};

class Query {
 public:
  // The monotonic clock of the fee-estimate age (tests inject one).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Keeps the four handles for the life of the Query; the caches start
  // empty. Registers no metric: the timings go to the chain's
  // "query_duration" and the mirror's "mempool_latency" families. `daemon`
  // may be null only where nothing asks the node (tests of the reads).
  static std::shared_ptr<const Query> create(std::shared_ptr<const ChainQuery> chain,
                                             MempoolHandle mempool,
                                             std::shared_ptr<const daemon::Daemon> daemon,
                                             std::shared_ptr<const config::Config> config,
                                             Clock clock = {});

  // Only create() makes a Query (the tag is private).
  struct CreateTag {
   private:
    friend class Query;
    CreateTag() = default;
  };
  Query(CreateTag, std::shared_ptr<const ChainQuery> chain, MempoolHandle mempool,
        std::shared_ptr<const daemon::Daemon> daemon,
        std::shared_ptr<const config::Config> config, Clock clock);
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // ---- Handles -------------------------------------------------------------

  // For the helpers that take the chain (the merkle proofs of
  // util/electrum_merkle.h).
  const ChainQuery& chain() const { return *chain_; }
  const config::Config& config() const { return *config_; }

  // The mirror read-locked until the guard is dropped. Takes the lock.
  MempoolGuard mempool() const;

  // ---- Chain and mempool together (take the mempool read lock) -------------

  // The confirmed copy when the index has one, else the mirror's. In light
  // mode the chain side asks the node; its failure counts as absence.
  std::optional<Transaction> lookup_txn(const Txid& txid) const;
  // The same in consensus encoding.
  std::optional<Bytes> lookup_raw_txn(const Txid& txid) const;

  // At most `limit` entries of the script's history: each confirmed
  // transaction once, at its best-chain block, oldest block first and in
  // block order within one; then the mirror's transactions of the script in
  // the order they arrived. A transaction both confirmed and still in the
  // mirror is listed as confirmed only. The confirmed part stops scanning
  // once `limit` entries are found, so a caller that must detect an
  // oversized history asks for one more than it accepts.
  std::vector<HistoryEntry> history_txids(const ScriptHash& scripthash, uint64_t limit) const;

  // One thread's run of history reads, many scripts one after another (a
  // connection's refresh of its subscriptions): the database iterators and
  // the room of the lists are kept from one script to the next (see
  // new_index/history_reader.h for why they stay fresh). Move-only; used
  // by one thread at a time; it must not outlive its Query, and holding it
  // keeps the database files it reads alive, so drop it after the run.
  class HistoryReader {
   public:
    HistoryReader(HistoryReader&&) noexcept;
    HistoryReader& operator=(HistoryReader&&) noexcept;
    ~HistoryReader();

   private:
    friend class Query;
    explicit HistoryReader(const ChainQuery& chain);
    std::unique_ptr<schema::HistoryReader> chain_;
    std::vector<HistoryEntry> entries_;
    std::vector<Txid> unconfirmed_;
    std::vector<UnconfirmedTx> details_;
  };
  HistoryReader history_reader() const;
  // history_txids through `reader`: the same entries, in its room, valid
  // until its next use.
  std::span<const HistoryEntry> history_txids(const ScriptHash& scripthash, uint64_t limit,
                                              HistoryReader& reader) const;

  // The same history as its two parts, without the combined list: the
  // confirmed entries with their blocks, then the mempool ids, each with
  // its fee and parent test, read under the same hold of the mempool lock
  // as the ids (so a transaction listed always has them). In `reader`'s
  // room, valid until its next use.
  struct HistoryParts {
    std::span<const std::pair<Txid, BlockId>> confirmed;
    std::span<const Txid> unconfirmed;
    std::span<const UnconfirmedTx> details;  // one per unconfirmed id
    size_t size() const { return confirmed.size() + unconfirmed.size(); }
  };
  HistoryParts history_parts(const ScriptHash& scripthash, uint64_t limit, HistoryReader& reader) const;

  // (confirmed totals, mempool totals); a transaction the chain confirms
  // counts in the first only. The confirmed part may write the script's
  // statistics cache row.
  std::pair<ScriptStats, ScriptStats> stats(const ScriptHash& scripthash) const;

  // True when `txid` is in the mirror and one of its inputs spends an
  // output of another mirror transaction; false otherwise (also for a
  // transaction the mirror does not hold).
  bool has_unconfirmed_parents(const Txid& txid) const;

  // The script's unspent outputs: confirmed ones first (in no defined
  // order) less those a mirror transaction spends, then the unspent
  // outputs of the mirror's transactions that the chain does not confirm,
  // in arrival order. More than the configured utxos_limit confirmed
  // outputs at any point of the fold is the error TooPopular. May write the
  // script's unspent-output cache row.
  [[nodiscard]] Result<std::vector<Utxo>> utxo(const ScriptHash& scripthash) const;

  // The input that spends `outpoint`: a confirmed spender from the index
  // first, else a mirror transaction's; none when unspent.
  std::optional<SpendingInput> lookup_spend(const OutPoint& outpoint) const;
  // lookup_spend of every output of `tx`, in output order (OP_RETURN
  // outputs are none without a lookup). The lookups run in parallel; the
  // calling thread waits for them and must hold no mempool guard.
  std::vector<std::optional<SpendingInput>> lookup_tx_spends(Transaction tx) const;

  // Sends `tx_hex` to the node ("sendrawtransaction") and returns the txid
  // it accepted. The node's refusal comes back as its RpcError. Once
  // accepted, the transaction is put into the mirror under the write lock
  // (fetched back with "getrawtransaction"), so the next read sees it; a
  // failure of that step is not reported (the next synchronisation brings
  // it). While the node is unreachable the call retries until it answers or
  // a stop signal arrives (an Interrupt error).
  [[nodiscard]] Result<Txid> broadcast_raw(std::string_view tx_hex) const;

  // ---- Fees (no mempool lock) ----------------------------------------------

  // The node's estimate for `target` in sat/vB, from the cache refreshed
  // when it is 60 seconds old or more; none when the node had none for it
  // (or for a target outside kFeeEstimateTargets). On regtest: the relay
  // fee, or none when that fails.
  std::optional<double> estimate_fee(uint16_t target) const;
  // A copy of the whole cache, refreshed as above (on every network).
  FeeEstimates estimate_fee_map() const;
  // The node's minimum relay fee in sat/vB, asked once and kept; the
  // node's failure is returned and the next call asks again.
  [[nodiscard]] Result<double> get_relayfee() const;

  // ---- Node ----------------------------------------------------------------

  // The node's package submission (its records are in daemon.h); failures
  // as the node client gives them.
  [[nodiscard]] Result<daemon::SubmitPackageResult> submit_package(
      const std::vector<std::string>& txs, std::optional<double> maxfeerate,
      std::optional<double> maxburnamount) const;

  // ---- The chain's own readers (no mempool lock) ---------------------------
  // As ChainQuery answers them; see new_index/schema_query.h.

  HeaderEntry best_header() const;
  BlockHash best_hash() const;
  uint64_t best_height() const;
  std::optional<HeaderEntry> header_by_height(uint64_t height) const;
  std::optional<BlockHash> hash_by_height(uint64_t height) const;
  std::optional<uint64_t> height_by_hash(const BlockHash& hash) const;
  std::optional<BlockId> blockid_by_hash(const BlockHash& hash) const;
  BlockStatus get_block_status(const BlockHash& hash) const;
  std::optional<bitcoin::BlockHeader> get_block_header(const BlockHash& hash) const;
  std::optional<BlockHeaderMeta> get_block_with_meta(const BlockHash& hash) const;
  std::optional<Bytes> get_block_raw(const BlockHash& hash) const;
  std::optional<std::vector<Txid>> get_block_txids(const BlockHash& hash) const;
  std::optional<BlockId> tx_confirming_block(const Txid& txid) const;
  std::optional<bitcoin::MerkleBlock> get_merkleblock_proof(const Txid& txid) const;
  // A page of the script's confirmed history, newest first, at most 25,
  // after `last_seen` when given. In light mode a failed node lookup is the
  // page's error.
  [[nodiscard]] Result<std::vector<std::pair<Transaction, BlockId>>> chain_history(
      const ScriptHash& scripthash, const std::optional<Txid>& last_seen) const;
  std::vector<std::string> address_search(std::string_view prefix) const;

 private:
  struct FeeCache {
    FeeEstimates estimates;
    std::optional<std::chrono::steady_clock::time_point> refreshed;  // last success
  };

  // One batch of "estimatesmartfee" calls over kFeeEstimateTargets, stored
  // when it succeeds.
  void update_fee_estimates() const;
  // The two parts of a history; the mempool ids' fees and parent tests
  // only with `details`.
  HistoryParts read_history(const ScriptHash& scripthash, uint64_t limit, HistoryReader& reader,
                            bool details) const;
  // Refreshes the cache when stale, then reads it under its read lock.
  template <class F>
  decltype(auto) read_fresh_estimates(F&& f) const;

  // Constant after construction.
  const std::shared_ptr<const ChainQuery> chain_;
  const MempoolHandle mempool_;
  const std::shared_ptr<const daemon::Daemon> daemon_;
  const std::shared_ptr<const config::Config> config_;
  const Clock clock_;
  // The confirmed part of utxo(), over chain_ (stateless but for its timer).
  const std::unique_ptr<const UtxoCache> utxo_cache_;

  mutable std::shared_mutex fees_mu_;
  mutable FeeCache fees_;  // protected by fees_mu_
  mutable std::shared_mutex relayfee_mu_;
  mutable std::optional<double> relayfee_;  // protected by relayfee_mu_
};

}  // namespace quarvex::new_index
