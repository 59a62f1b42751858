// The operations that join the chain and the mempool mirror. Each asks the
// chain first with no mempool lock held, then takes the mirror's read lock
// for the mempool part only.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "config.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema_query.h"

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
    auto found = m.txs.find(txid);
    if (found == m.txs.end()) return std::nullopt;
    return found->second;
  });
}

std::optional<Bytes> Query::lookup_raw_txn(const Txid& txid) const {
  if (auto raw = chain_->lookup_raw_txn(txid, std::nullopt)) return raw;
  return mempool_->read([&](const Mempool& m) -> std::optional<Bytes> {
    auto found = m.txs.find(txid);
    if (found == m.txs.end()) return std::nullopt;
    // The mirror holds parsed transactions, so the raw bytes are encoded afresh on each call.
    return found->second.serialize();
  });
}

std::vector<HistoryEntry> Query::history_txids(const ScriptHash& scripthash,
                                               uint64_t limit) const {
  std::vector<HistoryEntry> out;
  auto confirmed = chain_->history_txids_iter(scripthash, limit);
  out.reserve(confirmed.size());
  for (auto& [txid, block] : confirmed) out.emplace_back(txid, block);
  // Also keeps the unsigned subtraction below from wrapping. With limit 25 and 10 confirmed
  // entries the mempool is asked for 15; with 25 confirmed it is not asked at all.
  if (out.size() >= limit) return out;
  auto unconfirmed = mempool_->read([&](const Mempool& m) {
    return m.history_txids(scripthash, limit - out.size(), out);
  });
  for (const Txid& txid : unconfirmed) out.emplace_back(txid, std::nullopt);
  return out;
}

std::pair<ScriptStats, ScriptStats> Query::stats(const ScriptHash& scripthash) const {
  ScriptStats confirmed = chain_->stats(scripthash);
  ScriptStats unconfirmed = mempool_->read([&](const Mempool& m) { return m.stats(scripthash); });
  return {confirmed, unconfirmed};
}

// Looks at direct parents only. False also covers a txid that is not in the mempool, so it does
// not prove that the transaction is confirmed or even known.
bool Query::has_unconfirmed_parents(const Txid& txid) const {
  return mempool_->read([&](const Mempool& m) {
    auto found = m.txs.find(txid);
    if (found == m.txs.end()) return false;
    for (const auto& in : found->second.input) {
      if (m.txs.contains(in.previous_output.txid)) return true;
    }
    return false;
  });
}

Result<std::vector<Utxo>> Query::utxo(const ScriptHash& scripthash) const {
  // The limit goes to the chain query only; the mempool outputs appended below are not counted
  // against it.
  auto utxos = chain_->utxo(scripthash, config_->utxos_limit);
  if (!utxos) return utxos.take_error();
  mempool_->read([&](const Mempool& m) {
    // The edges are keyed by the spent outpoint, so this drops confirmed outputs that a mempool
    // transaction already spends. It runs before the append and so tests the confirmed outputs
    // alone.
    std::erase_if(*utxos, [&](const Utxo& u) { return m.edges.contains(OutPoint{u.txid, u.vout}); });
    for (Utxo& u : m.utxo(scripthash)) utxos->push_back(std::move(u));
  });
  return utxos;
}

std::optional<SpendingInput> Query::lookup_spend(const OutPoint& outpoint) const {
  if (auto spend = chain_->lookup_spend(outpoint)) return spend;
  return mempool_->read([&](const Mempool& m) -> std::optional<SpendingInput> {
    auto found = m.edges.find(outpoint);
    if (found == m.edges.end()) return std::nullopt;
    // The edge's value is the spending txid and its input index; the empty block marks the spender
    // as unconfirmed.
    return SpendingInput{found->second.first, found->second.second, std::nullopt};
  });
}

std::vector<std::optional<SpendingInput>> Query::lookup_tx_spends(Transaction tx) const {
  const Txid txid = tx.txid();
  // Sized up front with one slot per output, so that tasks write to separate elements and need no
  // lock on the vector. A slot left empty means no spender was found or the output was skipped.
  std::vector<std::optional<SpendingInput>> out(tx.output.size());
  // One task per output; each takes the mempool read lock by itself, so the
  // caller must hold none (a pooled task could wait on it forever).
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tx.output.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i < r.end(); ++i) {
                        // An empty script does not count as unspendable and is still looked up.
                        if (schema::is_unspendable(tx.output[i].script_pubkey)) continue;
                        out[i] = lookup_spend(OutPoint{txid, static_cast<uint32_t>(i)});
                      }
                    });
  return out;
}

}  // namespace quarvex::new_index
