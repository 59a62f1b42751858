// The confirmed part of Query::utxo: the chain's fold of a script's rows,
// resumed from and kept in its 'U' row, and the one-time upgrade of rows
// written by the earlier fold.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include "bitcoin/encode.h"
#include "new_index/schema_query.h"
#include "new_index/utxo_cache.h"

namespace quarvex::new_index {

namespace {

using schema::UtxoMap;
using schema::UtxoEntry;

// Folds from height 0 that count this many rows or fewer are not cached.
constexpr size_t kUtxoCacheThreshold = 100;

// The value of row 'u' (see utxo_cache.h).
constexpr std::array<uint8_t, 4> kUtxoRuleVersion{1, 0, 0, 0};

}  // namespace

std::array<uint8_t, 33> UtxoSetRow::key(const ScriptHash& scripthash) {
  std::array<uint8_t, 33> k;
  k[0] = schema::kUtxoCode;
  std::memcpy(k.data() + 1, scripthash.data.data(), 32);
  return k;
}

bitcoin::Bytes UtxoSetRow::encode_value() const {
  bitcoin::Bytes v;
  v.reserve(56 * entries.size() + 48);
  bitcoin::put_u64(v, entries.size());
  for (const Entry& e : entries) {
    bitcoin::put_u64(v, 32);
    bitcoin::put_bytes(v, e.outpoint.txid.data);
    bitcoin::put_u32(v, e.outpoint.vout);
    bitcoin::put_u32(v, e.height);
    bitcoin::put_u64(v, e.value);
  }
  bitcoin::put_u64(v, 32);
  bitcoin::put_bytes(v, blockhash.data);
  return v;
}

Result<UtxoSetRow> UtxoSetRow::decode_value(bitcoin::ByteView value) {
  // The count is checked against the length before anything is reserved, so
  // a damaged count cannot ask for memory.
  if (value.size() < 48 || (value.size() - 48) % 56 != 0) {
    return Error(fmt::format("unspent-output cache value of {} bytes", value.size()));
  }
  const uint8_t* p = value.data();
  uint64_t n = bitcoin::load_u64le(p);
  if (n != (value.size() - 48) / 56) {
    return Error(fmt::format("unspent-output cache count {} in {} bytes", n, value.size()));
  }
  UtxoSetRow row;
  row.entries.reserve(n);
  p += 8;
  for (uint64_t i = 0; i < n; ++i, p += 56) {
    if (bitcoin::load_u64le(p) != 32) return Error("unspent-output cache txid length");
    Entry e;
    std::memcpy(e.outpoint.txid.data.data(), p + 8, 32);
    e.outpoint.vout = bitcoin::load_u32le(p + 40);
    e.height = bitcoin::load_u32le(p + 44);
    e.value = bitcoin::load_u64le(p + 48);
    row.entries.push_back(e);
  }
  if (bitcoin::load_u64le(p) != 32) return Error("unspent-output cache block hash length");
  std::memcpy(row.blockhash.data.data(), p + 8, 32);
  return row;
}

UtxoCache::UtxoCache(std::shared_ptr<const schema::ChainQuery> chain)
    : chain_(std::move(chain)), timer_(chain_->query_duration().with_label_values({"utxo"})) {}

Result<std::vector<Utxo>> UtxoCache::utxo(const ScriptHash& scripthash, uint64_t limit) const {
  auto timer = timer_.start_timer();
  const schema::ChainQuery& chain = *chain_;
  const db::DB& cache = chain.store().cache_db();
  // A row is written only for the chain it was computed on: a cut-back
  // while the fold runs could leave outputs of blocks no longer in it.
  const uint64_t cutbacks = chain.chain_cutbacks();

  UtxoMap start;
  uint32_t start_height = 0;
  bool trusted = false;
  auto key = UtxoSetRow::key(scripthash);
  if (auto value = cache.get(key)) {
    auto cached = UtxoSetRow::decode_value(*value);
    if (!cached) fatal(fmt::format("failed to parse cached utxos: {}", cached.error().debug()));
    if (auto height = chain.height_by_hash(cached->blockhash)) {
      trusted = true;
      for (const auto& e : cached->entries) {
        auto header = chain.header_by_height(e.height);
        if (!header) {
          // Every entry lies at or below the row's block, which was in the
          // chain a moment ago: only a cut-back since then explains a gap.
          if (chain.chain_cutbacks() == cutbacks) {
            fatal("missing blockheader for valid utxo cache entry");
          }
          trusted = false;
          start.clear();
          break;
        }
        start.insert_or_assign(e.outpoint, UtxoEntry{chain::BlockId::from(*header), e.value});
      }
      if (trusted) start_height = static_cast<uint32_t>(*height + 1);
    }
  }

  // A 'U' row written for a provably unspendable script before the fold
  // told them apart is left as it is and never used (utxo_delta says so).
  auto delta = chain.utxo_delta(scripthash, std::move(start), start_height, limit);
  if (!delta) return delta.take_error();
  if (delta->unspendable) return std::vector<Utxo>{};

  if (delta->last_block && (trusted || delta->processed > kUtxoCacheThreshold) &&
      chain.chain_cutbacks() == cutbacks) {
    UtxoSetRow row;
    row.entries.reserve(delta->utxos.size());
    for (const auto& [outpoint, entry] : delta->utxos) {
      row.entries.push_back({outpoint, static_cast<uint32_t>(entry.block.height), entry.value});
    }
    row.blockhash = *delta->last_block;
    // Not synced, like the statistics row: it can be computed again.
    cache.put(key, row.encode_value());
  }

  std::vector<Utxo> out;
  out.reserve(delta->utxos.size());
  for (const auto& [outpoint, entry] : delta->utxos) {
    out.push_back(Utxo{outpoint.txid, outpoint.vout, entry.block, entry.value});
  }
  return out;
}

void UtxoCache::upgrade_rows(const schema::Store& store) {
  const db::DB& cache = store.cache_db();
  const std::array<uint8_t, 1> rule_key{schema::kUtxoRuleCode};
  if (cache.get(rule_key)) return;
  // Any row may hold a ghost; an empty row of a block no chain holds makes
  // the next query of its script compute it again from height 0.
  const bitcoin::Bytes untrusted = UtxoSetRow{{}, bitcoin::BlockHash{}}.encode_value();
  constexpr size_t kBatch = 10000;
  const std::array<uint8_t, 1> prefix{schema::kUtxoCode};
  std::vector<db::DBRow> rows;
  size_t total = 0;
  auto it = cache.iter_scan(prefix);
  while (auto row = it.next()) {
    rows.push_back({std::move(row->key), untrusted});
    if (rows.size() == kBatch) {
      total += rows.size();
      cache.write_logged(std::move(rows));
      rows.clear();
    }
  }
  total += rows.size();
  if (!rows.empty()) cache.write_logged(std::move(rows));
  // Synced after the rows: it syncs the log up to them as well.
  cache.put_sync(rule_key, kUtxoRuleVersion);
  if (total > 0) {
    spdlog::info("{} unspent-output cache rows of an earlier version will be computed again",
                 total);
  }
}

}  // namespace quarvex::new_index
