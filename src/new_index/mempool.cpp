// The mirror's data operations: construction, add, remove and the reads.
#include "new_index/mempool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>

#include "bitcoin/script.h"
#include "bitcoin/sha256.h"
#include "new_index/schema_query.h"

namespace quarvex::new_index::mempool {

namespace {

void add_unique(std::vector<ScriptHash>& list, const ScriptHash& h) {
  if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
}

}  // namespace

void RecentRing::push_front(const TxOverview& entry) {
  start = (start + kRecentCapacity - 1) % kRecentCapacity;
  if (length < kRecentCapacity) ++length;
  slots[start] = entry;
}

std::vector<TxOverview> RecentRing::entries() const {
  std::vector<TxOverview> out;
  out.reserve(length);
  for (size_t k = 0; k < length; ++k) out.push_back(slots[(start + k) % kRecentCapacity]);
  return out;
}

BacklogStats BacklogStats::initial() {
  BacklogStats s;
  s.fee_histogram.emplace_back(0.0, 0);
  return s;
}

Mempool::Mempool(std::shared_ptr<const schema::ChainQuery> chain_query, const Metrics& metrics,
                 std::shared_ptr<const Config> cfg, Clock clock)
    : chain(std::move(chain_query)),
      config(std::move(cfg)),
      latency(metrics.histogram_vec({"mempool_latency", "Mempool requests latency (in seconds)"},
                                    {"part"})),
      delta(metrics.histogram_vec({"mempool_delta", "# of transactions added/removed"}, {"type"})),
      count(metrics.gauge_vec({"mempool_count", "# of elements currently at the mempool"},
                              "type")),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  backlog_stats_ = {BacklogStats::initial(), clock_() - kBacklogRefreshInterval};
}

Mempool::~Mempool() = default;

metrics::Histogram& Mempool::read_latency(ScriptRead part) const {
  static constexpr std::array<std::string_view, 3> kParts{"history_txids", "stats", "utxo"};
  return read_latency_.get(*latency, static_cast<size_t>(part), kParts[static_cast<size_t>(part)]);
}

std::vector<OutPoint> Mempool::spent_outside(const TxMap& batch, TxOutMap* own) {
  std::vector<OutPoint> out;
  for (const auto& [txid, tx] : batch) {
    for (const auto& in : tx.input) {
      if (!in.previous_output.is_null()) out.push_back(in.previous_output);
    }
  }
  // Ascending without repeats: the order of the chain's multi-get and of
  // its "missing txo" report.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Outputs spent within the batch (chains of unconfirmed transactions
  // arriving together) never reach the database.
  std::erase_if(out, [&](const OutPoint& p) {
    auto parent = batch.find(p.txid);
    if (parent == batch.end() || p.vout >= parent->second.output.size()) return false;
    if (own != nullptr) own->emplace(p, parent->second.output[p.vout]);
    return true;
  });
  return out;
}

void Mempool::take_held_outputs(SpentOutputs& spent) const {
  std::erase_if(spent.left, [&](const OutPoint& p) {
    auto it = txs_.find(p.txid);
    if (it == txs_.end() || p.vout >= it->second.output.size()) return false;
    spent.found.emplace(p, it->second.output[p.vout]);
    return true;
  });
}

Status Mempool::add(TxMap batch, const TxOutMap* known) {
  // A transaction already held (a broadcast may have put it in since the
  // caller looked) keeps its entries: adding it again would double its
  // events and its ring entry.
  std::erase_if(batch, [&](const auto& item) { return txs_.contains(item.first); });
  delta->observe({"add"}, static_cast<double>(batch.size()));
  auto timer = latency->start_timer({"add"});

  TxOutMap txos;
  std::vector<OutPoint> left = spent_outside(batch, &txos);
  if (known != nullptr) {
    std::erase_if(left, [&](const OutPoint& p) {
      auto k = known->find(p);
      if (k == known->end()) return false;
      txos.emplace(p, k->second);
      return true;
    });
  }
  auto found = lookup_txos(left);
  if (!found) return found.take_error();
  txos.merge(*found);

  // A batch larger than the mirror (the first synchronisation adds the
  // whole mempool at once) grows the maps once rather than rehashing them
  // on the way. Smaller ones leave the growth to the maps: reserving the
  // exact size on every delta would rehash everything each time.
  if (batch.size() > txs_.size()) {
    size_t inputs = 0;
    for (const auto& [txid, tx] : batch) inputs += tx.input.size();
    txs_.reserve(txs_.size() + batch.size());
    feeinfo_.reserve(feeinfo_.size() + batch.size());
    upkeep_.reserve(upkeep_.size() + batch.size());
    edges_.reserve(edges_.size() + inputs);
  }

  for (auto& [txid, tx] : batch) {
    const Transaction& t = txs_.emplace(txid, std::move(tx)).first->second;
    auto prevouts = util::extract_tx_prevouts(t, txos, false);
    uint64_t in_sum = 0;
    for (const auto& [vin, out] : prevouts) in_sum += out->value;
    uint64_t out_sum = 0;
    for (const auto& out : t.output) out_sum += out.value;
    const bool coinbase_like = t.input.size() == 1 && t.input[0].previous_output.is_null();
    // The node never accepts outputs worth more than the inputs; should a
    // wrong prevout value ever say otherwise, the fee is 0 rather than a
    // wrapped-around figure that would swamp the backlog totals.
    const uint64_t fee = coinbase_like || out_sum > in_sum ? 0 : in_sum - out_sum;
    const TxFeeInfo info = TxFeeInfo::from_fee_weight(fee, t.weight());
    recent_.push_front(TxOverview{txid, fee, info.vsize, in_sum});
    feeinfo_.insert_or_assign(txid, info);
    TxUpkeep& upkeep = upkeep_[txid];
    upkeep.fee_slot = static_cast<uint32_t>(fee_slots_.size());
    fee_slots_.push_back(FeeSlot{info.fee_per_vbyte, info.vsize, info.fee, &upkeep});

    for (size_t vout = 0; vout < t.output.size(); ++vout) {
      const TxOut& out = t.output[vout];
      if (!indexes_output(out)) continue;
      ScriptHash sh = bitcoin::compute_script_hash(out.script_pubkey);
      script_history_[sh].push_back(
          TxHistoryEvent{FundingInfo{txid, static_cast<uint16_t>(vout), out.value}});
    }
    std::vector<ScriptHash>& scripts = upkeep.spent_scripts;
    for (const auto& [vin, out] : prevouts) {
      const OutPoint& prev = t.input[vin].previous_output;
      ScriptHash sh = bitcoin::compute_script_hash(out->script_pubkey);
      script_history_[sh].push_back(TxHistoryEvent{SpendingInfo{
          txid, static_cast<uint16_t>(vin), prev.txid, static_cast<uint16_t>(prev.vout),
          out->value}});
      add_unique(scripts, sh);
    }
    for (size_t vin = 0; vin < t.input.size(); ++vin) {
      edges_.insert_or_assign(t.input[vin].previous_output,
                             std::pair<Txid, uint32_t>{txid, static_cast<uint32_t>(vin)});
    }
  }
  return ok_status();
}

void Mempool::remove(const TxidSet& ids) {
  delta->observe({"remove"}, static_cast<double>(ids.size()));
  auto timer = latency->start_timer({"remove"});

  // Only the lists of the scripts the removed transactions touched are
  // filtered, so a removal costs what the removed transactions hold, not
  // what the whole mirror holds. A list is filtered of every removed
  // transaction at its first visit; a later visit, from another removed
  // transaction, finds nothing more to take or the list gone.
  auto filter = [&](const ScriptHash& sh) {
    auto list = script_history_.find(sh);
    if (list == script_history_.end()) return;
    std::erase_if(list->second, [&](const TxHistoryEvent& ev) { return ids.contains(ev.txid()); });
    if (list->second.empty()) script_history_.erase(list);
  };
  // A block takes thousands of transactions out at once, before any client
  // hears of it: each transaction's output scripts are hashed together,
  // two at a time, with no list of them all.
  constexpr size_t kHashed = 64;
  std::array<bitcoin::HashPieces, kHashed> scripts;
  std::array<ScriptHash, kHashed> hashes;
  for (const Txid& id : ids) {
    auto it = txs_.find(id);
    if (it == txs_.end()) fatal(fmt::format("missing mempool tx {}", id.to_hex()));
    const Transaction& tx = it->second;
    size_t n = 0;
    auto flush = [&] {
      bitcoin::sha256_many(std::span(scripts.data(), n), hashes.data());
      for (size_t k = 0; k < n; ++k) filter(hashes[k]);
      n = 0;
    };
    for (const TxOut& out : tx.output) {
      if (!indexes_output(out)) continue;
      scripts[n++] = bitcoin::HashPieces{{out.script_pubkey}, 1};
      if (n == kHashed) flush();
    }
    flush();
    for (const auto& in : tx.input) {
      // A later transaction spending the same output (a replacement) owns
      // the edge now; only this transaction's own edges go.
      auto e = edges_.find(in.previous_output);
      if (e != edges_.end() && e->second.first == id) edges_.erase(e);
    }
    if (auto u = upkeep_.find(id); u != upkeep_.end()) {
      for (const ScriptHash& sh : u->second.spent_scripts) filter(sh);
      const uint32_t slot = u->second.fee_slot;
      if (slot + 1 != fee_slots_.size()) {
        fee_slots_[slot] = fee_slots_.back();
        fee_slots_[slot].owner->fee_slot = slot;
      }
      fee_slots_.pop_back();
      upkeep_.erase(u);
    }
    txs_.erase(it);
    if (feeinfo_.erase(id) == 0) spdlog::warn("missing mempool tx feeinfo {}", id.to_hex());
  }
}

bool Mempool::indexes_output(const TxOut& out) const {
  return !schema::is_unspendable(out.script_pubkey) || config->index_unspendables;
}

Result<TxOutMap> Mempool::lookup_txos(const std::vector<OutPoint>& outpoints) const {
  auto timer = latency->start_timer({"lookup_txos"});
  SpentOutputs spent{{}, outpoints};
  take_held_outputs(spent);
  auto confirmed = chain->lookup_txos(spent.left);
  if (!confirmed) return confirmed.take_error();
  for (const auto& [p, txo] : *confirmed) spent.found.emplace(p, txo);
  return std::move(spent.found);
}

std::vector<Txid> Mempool::txids() const {
  auto timer = latency->start_timer({"txids"});
  std::vector<Txid> out;
  out.reserve(txs_.size());
  for (const auto& [txid, tx] : txs_) out.push_back(txid);
  return out;
}

std::vector<TxOverview> Mempool::recent_txs_overview() const { return recent_.entries(); }

std::vector<Transaction> Mempool::history(const ScriptHash& scripthash) const {
  auto timer = latency->start_timer({"history"});
  std::vector<Transaction> out;
  auto list = script_history_.find(scripthash);
  if (list == script_history_.end()) return out;
  TxidSet seen;
  for (const TxHistoryEvent& ev : list->second) {
    if (!seen.insert(ev.txid()).second) continue;
    auto tx = txs_.find(ev.txid());
    if (tx == txs_.end()) fatal("missing mempool tx");
    out.push_back(tx->second);
    if (out.size() == kMempoolHistoryMax) break;
  }
  return out;
}

}  // namespace quarvex::new_index::mempool
