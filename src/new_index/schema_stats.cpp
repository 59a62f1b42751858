// ChainQuery's folds of a script's confirmed history: statistics with their
// 'A' cache row, and unspent-output deltas.
//
// Both count a row only at its transaction's best-chain height. Rows are
// never deleted, so a transaction that a reorganisation moved to another
// height has rows at both; those of the block that left the chain must
// neither add nor remove anything, or an output confirmed lower down, below
// the transaction that spends it, would come back as unspent after its
// spend.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <cstring>
#include <unordered_set>

#include "bitcoin/encode.h"
#include "new_index/schema_query.h"

namespace quarvex::new_index {

boost::json::object ScriptStats::to_json() const {
  // Members in byte order of their names, the order in which the front ends
  // show them.
  boost::json::object obj;
  obj["funded_txo_count"] = funded_txo_count;
  obj["funded_txo_sum"] = funded_txo_sum;
  obj["spent_txo_count"] = spent_txo_count;
  obj["spent_txo_sum"] = spent_txo_sum;
  obj["tx_count"] = tx_count;
  return obj;
}

}  // namespace quarvex::new_index

namespace quarvex::new_index::schema {

namespace {

// Scripts whose counted funding and spending rows number this many or fewer
// are recomputed on every call rather than cached: the cache row pays only
// where a fold is long.
constexpr uint64_t kStatsCacheThreshold = 100;

void put_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, 33> StatsCacheRow::key(const ScriptHash& scripthash) {
  std::array<uint8_t, 33> k;
  k[0] = kStatsCode;
  std::memcpy(k.data() + 1, scripthash.data.data(), 32);
  return k;
}

std::array<uint8_t, 80> StatsCacheRow::encode_value() const {
  std::array<uint8_t, 80> v;
  put_u64le(v.data(), stats.tx_count);
  put_u64le(v.data() + 8, stats.funded_txo_count);
  put_u64le(v.data() + 16, stats.spent_txo_count);
  put_u64le(v.data() + 24, stats.funded_txo_sum);
  put_u64le(v.data() + 32, stats.spent_txo_sum);
  put_u64le(v.data() + 40, 32);
  std::memcpy(v.data() + 48, blockhash.data.data(), 32);
  return v;
}

Result<StatsCacheRow> StatsCacheRow::decode_value(ByteView value) {
  if (value.size() != 80) {
    return Error(fmt::format("statistics cache value of {} bytes, expected 80", value.size()));
  }
  const uint8_t* p = value.data();
  if (bitcoin::load_u64le(p + 40) != 32) return Error("statistics cache block hash length");
  StatsCacheRow row;
  row.stats.tx_count = bitcoin::load_u64le(p);
  row.stats.funded_txo_count = bitcoin::load_u64le(p + 8);
  row.stats.spent_txo_count = bitcoin::load_u64le(p + 16);
  row.stats.funded_txo_sum = bitcoin::load_u64le(p + 24);
  row.stats.spent_txo_sum = bitcoin::load_u64le(p + 32);
  std::memcpy(row.blockhash.data.data(), p + 48, 32);
  return row;
}

ScriptStats ChainQuery::stats(const ScriptHash& scripthash) const {
  auto timer = timers_->stats.start_timer();
  // A cut-back while the fold runs could mix rows of the old and the new
  // chain into totals that carry a block of the new one; such totals are
  // returned but never cached.
  uint64_t cutbacks = chain_cutbacks();

  ScriptStats init;
  uint32_t start_height = 0;
  auto key = StatsCacheRow::key(scripthash);
  if (auto value = store_->cache_db().get(key)) {
    auto cached = StatsCacheRow::decode_value(*value);
    if (!cached) fatal(fmt::format("failed to parse cached stats: {}", cached.error().debug()));
    if (auto height = height_by_hash(cached->blockhash)) {
      init = cached->stats;
      start_height = static_cast<uint32_t>(*height + 1);
    }
  }

  auto [totals, last_block] = stats_delta(scripthash, init, start_height);
  if (last_block && totals.funded_txo_count + totals.spent_txo_count > kStatsCacheThreshold &&
      chain_cutbacks() == cutbacks) {
    // Not synced: a row lost in a crash is computed again, and a synced
    // write would cost most of a cached query.
    store_->cache_db().put(key, StatsCacheRow{totals, *last_block}.encode_value());
  }
  return totals;
}

std::pair<ScriptStats, std::optional<BlockHash>> ChainQuery::stats_delta(
    const ScriptHash& scripthash, ScriptStats init, uint32_t start_height) const {
  auto timer = timers_->stats_delta.start_timer();
  ScriptStats totals = init;
  std::optional<BlockHash> last_block;
  // Txids counted in the current block: rows of one block are contiguous in
  // a script's rows, so the set only needs to span one block.
  std::unordered_set<Txid, bitcoin::Hash256Hasher> seen;
  ConfCursor confirmations(*this);
  auto it = history_iter_scan(scripthash, start_height);
  while (auto row = it.next()) {
    TxHistoryRow h = TxHistoryRow::from_row(*row);
    auto block = confirmations.confirming_block(h.get_txid());
    if (!block || block->height != h.key.height) continue;
    if (!last_block || *last_block != block->hash) seen.clear();
    if (seen.insert(h.get_txid()).second) totals.tx_count += 1;
    if (h.key.info.is_funding()) {
      totals.funded_txo_count += 1;
      totals.funded_txo_sum += h.key.info.funding().value;
    } else {
      totals.spent_txo_count += 1;
      totals.spent_txo_sum += h.key.info.spending().value;
    }
    last_block = block->hash;
  }
  return {totals, last_block};
}

Result<ChainQuery::UtxoDelta> ChainQuery::utxo_delta(const ScriptHash& scripthash, UtxoMap init,
                                                     uint32_t start_height, uint64_t limit) const {
  auto timer = timers_->utxo_delta.start_timer();
  UtxoDelta out;
  // Every output of one script shares its script, so one of them tells
  // whether all are provably unspendable. Such outputs get funding rows
  // when unspendables are indexed (and rows written by a run with that
  // switch stay when it is turned off) but are never unspent: the script
  // has no unspent outputs, however many rows it has.
  if (!init.empty() && !has_txo_row(init.begin()->first)) {
    out.unspendable = true;
    return out;
  }
  bool spendable_checked = !init.empty();
  out.utxos = std::move(init);
  ConfCursor confirmations(*this);
  auto it = history_iter_scan(scripthash, start_height);
  while (auto row = it.next()) {
    TxHistoryRow h = TxHistoryRow::from_row(*row);
    auto block = confirmations.confirming_block(h.get_txid());
    if (!block || block->height != h.key.height) continue;
    if (h.key.info.is_funding()) {
      const FundingInfo& f = h.key.info.funding();
      if (!spendable_checked) {
        spendable_checked = true;
        if (!has_txo_row(bitcoin::OutPoint{f.txid, f.vout})) {
          out = UtxoDelta{};
          out.unspendable = true;
          return out;
        }
      }
      out.utxos.insert_or_assign(bitcoin::OutPoint{f.txid, f.vout}, UtxoEntry{*block, f.value});
    } else {
      const SpendingInfo& s = h.key.info.spending();
      out.utxos.erase(bitcoin::OutPoint{s.prevout_txid, s.prevout_vout});
    }
    if (out.utxos.size() > limit) return Error(ErrorKind::too_popular());
    out.processed += 1;
    out.last_block = block->hash;
  }
  return out;
}

bool ChainQuery::has_txo_row(const bitcoin::OutPoint& outpoint) const {
  return store_->txstore_db().get(txo_key(outpoint)).has_value();
}

}  // namespace quarvex::new_index::schema
