// The mirror's answers to the query layer: a script's mempool history,
// totals and unspent outputs, and the insertion of a broadcast transaction.
#include <boost/json.hpp>

#include "daemon/daemon.h"
#include "new_index/mempool.h"

namespace quarvex::new_index::mempool {

namespace {

void add_event(ScriptStats& s, const TxHistoryEvent& ev) {
  if (ev.is_funding()) {
    s.funded_txo_count += 1;
    s.funded_txo_sum += ev.funding().value;
  } else {
    s.spent_txo_count += 1;
    s.spent_txo_sum += ev.spending().value;
  }
}

}  // namespace

std::vector<Txid> Mempool::history_txids(const ScriptHash& scripthash, uint64_t limit,
                                         std::span<const std::pair<Txid, chain::BlockId>> confirmed) const {
  auto timer = read_latency(ScriptRead::HistoryTxids).start_timer();
  std::vector<Txid> out;
  if (limit == 0) return out;
  auto list = script_history_.find(scripthash);
  if (list == script_history_.end()) return out;
  // A transaction's events for one script lie together (add appends them
  // one transaction at a time, remove keeps the order), so each id is new
  // exactly where it differs from the event before. As many distinct ids
  // are taken as the limit can use once the confirmed ones are left out.
  const uint64_t wanted = limit > UINT64_MAX - confirmed.size() ? UINT64_MAX : limit + confirmed.size();
  const Txid* last = nullptr;
  for (const TxHistoryEvent& ev : list->second) {
    const Txid& txid = ev.txid();
    if (last != nullptr && *last == txid) continue;
    last = &txid;
    if (out.size() == wanted) break;
    out.push_back(txid);
  }
  if (confirmed.empty()) {
    if (out.size() > limit) out.resize(limit);
    return out;
  }
  // A script's mempool ids are few beside its confirmed ones: the confirmed
  // list is scanned once against them rather than made into a set.
  std::vector<Txid> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  std::vector<Txid> listed;
  for (const auto& entry : confirmed) {
    if (std::binary_search(sorted.begin(), sorted.end(), entry.first)) listed.push_back(entry.first);
  }
  if (!listed.empty()) {
    std::sort(listed.begin(), listed.end());
    std::erase_if(out, [&](const Txid& id) { return std::binary_search(listed.begin(), listed.end(), id); });
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

UnconfirmedTx Mempool::unconfirmed_tx(const Txid& txid) const {
  UnconfirmedTx out;
  if (auto info = feeinfo_.find(txid); info != feeinfo_.end()) out.fee = info->second.fee;
  auto tx = txs_.find(txid);
  if (tx == txs_.end()) return out;
  for (const auto& in : tx->second.input) {
    if (txs_.contains(in.previous_output.txid)) {
      out.unconfirmed_parents = true;
      break;
    }
  }
  return out;
}

std::vector<TxScriptStats> Mempool::stats(const ScriptHash& scripthash) const {
  auto timer = read_latency(ScriptRead::Stats).start_timer();
  std::vector<TxScriptStats> out;
  auto list = script_history_.find(scripthash);
  if (list == script_history_.end()) return out;
  std::unordered_map<Txid, size_t, bitcoin::Hash256Hasher> index;
  for (const TxHistoryEvent& ev : list->second) {
    auto [it, added] = index.try_emplace(ev.txid(), out.size());
    if (added) out.push_back(TxScriptStats{ev.txid(), ScriptStats{1, 0, 0, 0, 0}});
    add_event(out[it->second].stats, ev);
  }
  return out;
}

std::vector<Utxo> Mempool::utxo(const ScriptHash& scripthash) const {
  auto timer = read_latency(ScriptRead::Utxo).start_timer();
  std::vector<Utxo> out;
  auto list = script_history_.find(scripthash);
  if (list == script_history_.end()) return out;
  for (const TxHistoryEvent& ev : list->second) {
    if (!ev.is_funding()) continue;
    const FundingInfo& f = ev.funding();
    if (edges_.contains(OutPoint{f.txid, f.vout})) continue;
    // Provably unspendable outputs have funding events with
    // `index_unspendables` but are never unspent.
    if (auto tx = txs_.find(f.txid);
        tx != txs_.end() && f.vout < tx->second.output.size() &&
        schema::is_unspendable(tx->second.output[f.vout].script_pubkey)) {
      continue;
    }
    out.push_back(Utxo{f.txid, f.vout, std::nullopt, f.value});
  }
  return out;
}

void Mempool::add_by_txid(const daemon::Daemon& daemon, const Txid& txid) {
  if (txs_.contains(txid)) return;
  auto reply = daemon.retry_request("getrawtransaction", boost::json::array{txid.to_hex(), false});
  if (!reply) return;
  auto tx = daemon::tx_from_value(std::move(*reply));
  // Another transaction than the one asked for would break the mirror's
  // keys: it is dropped like a failed call.
  if (!tx || tx->txid() != txid) return;
  TxMap batch;
  batch.emplace(txid, std::move(*tx));
  if (!add(std::move(batch)).ok()) return;
  // The node took it in at its own tip, which need not be the one the
  // index and the last synchronisation stand at.
  synced_tip_.reset();
}

}  // namespace quarvex::new_index::mempool
