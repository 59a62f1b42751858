// The operations that join the chain and the mempool mirror. Each asks the
// chain first with no mempool lock held, then takes the mirror's read lock
// for the mempool part only.
#include "config.h"
#include "new_index/history_reader.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema_query.h"
#include "new_index/utxo_cache.h"
#include "util/parallel.h"

namespace quarvex::new_index {

// Moves the held read lock into the returned guard along with the value it protects, so the mirror
// stays read-locked for as long as the caller keeps the guard. Drop it before calling
// lookup_tx_spends, whose tasks take the same lock.
MempoolGuard Query::mempool() const {
  auto guard = mempool_->read_guard();
  return MempoolGuard(std::move(guard.lock), guard.value);
}

std::optional<Transaction> Query::lookup_txn(const Txid& txid) const {
  if (auto tx = chain_->lookup_txn(txid, std::nullopt)) return tx;
  return mempool_->read([&](const Mempool& m) -> std::optional<Transaction> {
    auto found = m.txs().find(txid);
    if (found == m.txs().end()) return std::nullopt;
    return found->second;
  });
}

std::optional<Bytes> Query::lookup_raw_txn(const Txid& txid) const {
  if (auto raw = chain_->lookup_raw_txn(txid, std::nullopt)) return raw;
  return mempool_->read([&](const Mempool& m) -> std::optional<Bytes> {
    auto found = m.txs().find(txid);
    if (found == m.txs().end()) return std::nullopt;
    return found->second.serialize();
  });
}

Query::HistoryReader::HistoryReader(const ChainQuery& chain)
    : chain_(std::make_unique<schema::HistoryReader>(chain)) {}
Query::HistoryReader::HistoryReader(HistoryReader&&) noexcept = default;
Query::HistoryReader& Query::HistoryReader::operator=(HistoryReader&&) noexcept = default;
Query::HistoryReader::~HistoryReader() = default;

Query::HistoryReader Query::history_reader() const { return HistoryReader(*chain_); }

std::vector<HistoryEntry> Query::history_txids(const ScriptHash& scripthash,
                                               uint64_t limit) const {
  HistoryReader reader = history_reader();
  auto entries = history_txids(scripthash, limit, reader);
  return std::vector<HistoryEntry>(entries.begin(), entries.end());
}

namespace {

// Whether the mempool part must be checked against the chain (see
// drop_confirmed): `tip` was the chain's tip before its part, `after` the
// one after it.
bool must_check(const Mempool& m, const BlockHash& tip, const BlockHash& after) {
  return after != tip || m.synced_tip() != tip;
}

}  // namespace

Query::HistoryParts Query::read_history(const ScriptHash& scripthash, uint64_t limit, HistoryReader& reader,
                                        bool details) const {
  reader.unconfirmed_.clear();
  reader.details_.clear();
  const BlockHash tip = chain_->best_hash();
  HistoryParts parts;
  parts.confirmed = chain_->history_txids_iter(scripthash, limit, *reader.chain_);
  if (parts.confirmed.size() >= limit) return parts;
  const BlockHash after = chain_->best_hash();
  mempool_->read([&](const Mempool& m) {
    // The mirror holds no transaction that the chain part saw confirmed
    // when it was synchronised at the very tip that part saw throughout.
    std::span<const std::pair<Txid, BlockId>> listed;
    if (must_check(m, tip, after)) listed = parts.confirmed;
    reader.unconfirmed_ = m.history_txids(scripthash, limit - parts.confirmed.size(), listed);
    if (!details) return;
    reader.details_.reserve(reader.unconfirmed_.size());
    for (const Txid& txid : reader.unconfirmed_) reader.details_.push_back(m.unconfirmed_tx(txid));
  });
  parts.unconfirmed = reader.unconfirmed_;
  parts.details = reader.details_;
  return parts;
}

std::span<const HistoryEntry> Query::history_txids(const ScriptHash& scripthash, uint64_t limit,
                                                   HistoryReader& reader) const {
  const HistoryParts parts = read_history(scripthash, limit, reader, false);
  std::vector<HistoryEntry>& out = reader.entries_;
  out.clear();
  out.reserve(parts.size());
  for (const auto& [txid, block] : parts.confirmed) out.emplace_back(txid, block);
  for (const Txid& txid : parts.unconfirmed) out.emplace_back(txid, std::nullopt);
  return out;
}

Query::HistoryParts Query::history_parts(const ScriptHash& scripthash, uint64_t limit,
                                         HistoryReader& reader) const {
  return read_history(scripthash, limit, reader, true);
}

namespace {

// The mempool parts of the statistics and the unspent outputs leave out
// what the chain part counted: a transaction that a block confirmed stays
// in the mirror until the next synchronisation removes it, and it is
// counted once, as confirmed. So the chain is asked, with no lock held,
// which of the script's mirror transactions it confirms; unless the mirror
// was last synchronised against the very tip that the chain part saw from
// its start to its end, for then the mirror holds nothing that chain
// confirms (Mempool::synced_tip). `txid_of` gives an item's transaction.
template <class T, class TxidOf>
void drop_confirmed(const ChainQuery& chain, std::vector<T>& items, const TxidOf& txid_of) {
  if (items.empty()) return;
  std::vector<Txid> txids;
  txids.reserve(items.size());
  for (const T& item : items) {
    // Items of one transaction come together.
    if (txids.empty() || txids.back() != txid_of(item)) txids.push_back(txid_of(item));
  }
  auto blocks = chain.tx_confirming_blocks(txids);
  mempool::TxidSet confirmed;
  for (size_t i = 0; i < txids.size(); ++i) {
    if (blocks[i]) confirmed.insert(txids[i]);
  }
  if (confirmed.empty()) return;
  std::erase_if(items, [&](const T& item) { return confirmed.contains(txid_of(item)); });
}

}  // namespace

std::pair<ScriptStats, ScriptStats> Query::stats(const ScriptHash& scripthash) const {
  const BlockHash tip = chain_->best_hash();
  ScriptStats confirmed = chain_->stats(scripthash);
  const BlockHash after = chain_->best_hash();
  auto [per_tx, check] = mempool_->read([&](const Mempool& m) {
    return std::pair{m.stats(scripthash), must_check(m, tip, after)};
  });
  if (check) drop_confirmed(*chain_, per_tx, [](const mempool::TxScriptStats& t) { return t.txid; });
  ScriptStats unconfirmed;
  for (const auto& [txid, s] : per_tx) {
    unconfirmed.tx_count += s.tx_count;
    unconfirmed.funded_txo_count += s.funded_txo_count;
    unconfirmed.spent_txo_count += s.spent_txo_count;
    unconfirmed.funded_txo_sum += s.funded_txo_sum;
    unconfirmed.spent_txo_sum += s.spent_txo_sum;
  }
  return {confirmed, unconfirmed};
}

bool Query::has_unconfirmed_parents(const Txid& txid) const {
  return mempool_->read([&](const Mempool& m) { return m.unconfirmed_tx(txid).unconfirmed_parents; });
}

Result<std::vector<Utxo>> Query::utxo(const ScriptHash& scripthash) const {
  const BlockHash tip = chain_->best_hash();
  auto utxos = utxo_cache_->utxo(scripthash, config_->utxos_limit);
  if (!utxos) return utxos.take_error();
  const BlockHash after = chain_->best_hash();
  std::vector<Utxo> unconfirmed;
  bool check = false;
  mempool_->read([&](const Mempool& m) {
    std::erase_if(*utxos,
                  [&](const Utxo& u) { return m.edges().contains(OutPoint{u.txid, u.vout}); });
    unconfirmed = m.utxo(scripthash);
    check = must_check(m, tip, after);
  });
  if (check) drop_confirmed(*chain_, unconfirmed, [](const Utxo& u) { return u.txid; });
  for (Utxo& u : unconfirmed) utxos->push_back(std::move(u));
  return utxos;
}

std::optional<SpendingInput> Query::lookup_spend(const OutPoint& outpoint) const {
  if (auto spend = chain_->lookup_spend(outpoint)) return spend;
  return mempool_->read([&](const Mempool& m) -> std::optional<SpendingInput> {
    auto found = m.edges().find(outpoint);
    if (found == m.edges().end()) return std::nullopt;
    return SpendingInput{found->second.first, found->second.second, std::nullopt};
  });
}

std::vector<std::optional<SpendingInput>> Query::lookup_tx_spends(Transaction tx) const {
  const Txid txid = tx.txid();
  std::vector<std::optional<SpendingInput>> out(tx.output.size());
  // One task per output; each takes the mempool read lock by itself, so the
  // caller must hold none (a pooled task could wait on it forever).
  util::parallel::for_each_index(tx.output.size(), [&](size_t i) {
    if (schema::is_unspendable(tx.output[i].script_pubkey)) return;
    out[i] = lookup_spend(OutPoint{txid, static_cast<uint32_t>(i)});
  });
  return out;
}

}  // namespace quarvex::new_index
