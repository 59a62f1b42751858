// Opening the store: the three databases, the done-marker sets and the best
// chain rebuilt from the stored tip and headers.
#include <spdlog/spdlog.h>

#include "bitcoin/header.h"
#include "new_index/block_positions.h"
#include "new_index/schema.h"

namespace quarvex::new_index::schema {

// Opens the three databases, collects the hashes under the done prefix from two of them, and
// rebuilds the header list in memory from the transaction store. Both public open functions end in
// one shared routine, which differs only in whether statistics exporters are started. All of this
// is read before the Store is constructed, so the Store receives finished sets and headers by
// move.
BlockHashSet load_blockhashes(const DB& db, ByteView prefix) {
  BlockHashSet set;
  auto it = db.iter_scan(prefix);
  while (auto row = it.next()) set.insert(BlockRow::from_row(std::move(*row)).hash);
  return set;
}

Store::Store(OpenTag, DB txstore, DB history, DB cache, BlockHashSet added, BlockHashSet indexed,
             chain::HeaderList headers)
    : txstore_(std::move(txstore)),
      history_(std::move(history)),
      cache_(std::move(cache)),
      added_(std::move(added)),
      indexed_(std::move(indexed)),
      headers_(std::move(headers)),
      positions_(std::make_unique<BlockPositions>()) {}

// Deleting the BlockPositions held by unique_ptr needs its complete type, which this file
// includes.
Store::~Store() = default;

std::shared_ptr<Store> Store::open(const std::filesystem::path& path, const Config& config,
                                   const Metrics& metrics) {
  return open_impl(path, config, &metrics);
}

std::shared_ptr<Store> Store::open_unmonitored(const std::filesystem::path& path,
                                               const Config& config) {
  return open_impl(path, config, nullptr);
}

// A null `metrics` means no exporters; everything else is the same for both callers.
std::shared_ptr<Store> Store::open_impl(const std::filesystem::path& path, const Config& config,
                                        const Metrics* metrics) {
  const uint8_t done[1] = {kDoneCode};
  DB txstore = DB::open(path / "txstore", config);
  BlockHashSet added = load_blockhashes(txstore, done);
  spdlog::debug("{} blocks were added", added.size());

  DB history = DB::open(path / "history", config);
  BlockHashSet indexed = load_blockhashes(history, done);
  spdlog::debug("{} blocks were indexed", indexed.size());

  DB cache = DB::open(path / "cache", config);

  if (metrics) {
    // One set of gauges is shared by the three exporters, which pass different database names.
    auto gauges = std::make_shared<const db::DbStatsGauges>(*metrics);
    txstore.start_stats_exporter(gauges, "txstore_db");
    history.start_stats_exporter(gauges, "history_db");
    cache.start_stats_exporter(gauges, "cache_db");
  }

  // Stays empty when there is no 't' row, even if done markers or header rows exist: an update
  // writes 't' only after its other writes, so the sets can be ahead of the tip.
  chain::HeaderList headers = chain::HeaderList::empty();
  const auto tkey = single_key(kTipCode);
  if (auto tip_value = txstore.get(tkey)) {
    if (tip_value->size() != 32) fatal("invalid chain tip in `t`");
    const BlockHash tip = BlockHash::from_bytes(*tip_value);
    // Keyed by hash, because the scan does not deliver headers in chain order; the tip says where
    // the chain ends.
    std::unordered_map<BlockHash, bitcoin::BlockHeader, bitcoin::Hash256Hasher> map;
    const uint8_t bprefix[1] = {kHeaderCode};
    auto it = txstore.iter_scan(bprefix);
    while (auto row = it.next()) {
      BlockRow br = BlockRow::from_row(std::move(*row));
      auto header = bitcoin::BlockHeader::decode(br.value);
      if (!header.ok()) fatal("failed to parse BlockHeader");
      map.emplace(br.hash, *header);
    }
    // Logged here because the next statement moves the map away.
    spdlog::debug("{} headers were loaded, tip at {}", map.size(), tip.to_hex());
    headers = chain::HeaderList::from_headers(std::move(map), tip);
  }
  return std::make_shared<Store>(OpenTag{}, std::move(txstore), std::move(history),
                                 std::move(cache), std::move(added), std::move(indexed),
                                 std::move(headers));
}

// Reads the database on each call rather than `headers_`; nullopt means no tip was ever written,
// while a value that is not 32 bytes is fatal, as at opening.
std::optional<BlockHash> Store::stored_tip() const {
  auto v = txstore_.get(single_key(kTipCode));
  if (!v) return std::nullopt;
  if (v->size() != 32) fatal("invalid chain tip in `t`");
  return BlockHash::from_bytes(*v);
}

}  // namespace quarvex::new_index::schema
