// ChainQuery's reads of a script's confirmed history: the walk over its
// 'H' rows that places each transaction once, at its best-chain block and
// in block order, and the readers that run it (the history page, the txid
// list, and HistoryReader's iterators kept across scripts).
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <algorithm>

#include "new_index/block_positions.h"
#include "new_index/history_reader.h"
#include "new_index/schema_query.h"
#include "util/parallel.h"

namespace quarvex::new_index::schema {

namespace {

// History pages hold at most this many transactions.
constexpr size_t kHistoryPageSize = 25;
// A walk that saw the chain move under it is done again, at most this many
// times, so that its answer belongs to one state of the chain.
constexpr int kWalkAttempts = 3;

rocksdb::Slice slice_of(ByteView b) {
  return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

ByteView bytes_of(const rocksdb::Slice& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// ---- HistoryReader ---------------------------------------------------------

HistoryReader::HistoryReader(const ChainQuery& query) : query_(query) {}

HistoryReader::~HistoryReader() = default;

void HistoryReader::hold_rows_of(const HistoryCache::ChainState& state) {
  if (rows_ != nullptr && state == state_) return;
  state_ = state;
  rows_.reset(query_.store_->history_db().raw().NewIterator(rocksdb::ReadOptions()));
  confirmations_ = std::make_unique<ChainQuery::ConfCursor>(query_);
}

bool HistoryReader::Seen::contains(const Txid& txid) const {
  if (!set_.empty()) return set_.contains(txid);
  return std::find(list_.begin(), list_.end(), txid) != list_.end();
}

void HistoryReader::Seen::insert(const Txid& txid) {
  if (set_.empty() && list_.size() < kListMax) {
    list_.push_back(txid);
    return;
  }
  if (set_.empty()) set_.insert(list_.begin(), list_.end());
  set_.insert(txid);
}

void HistoryReader::Seen::clear() {
  list_.clear();
  set_.clear();
}

// ---- The walk --------------------------------------------------------------

db::ScanIterator ChainQuery::history_iter_scan(const ScriptHash& scripthash,
                                               uint32_t start_height) const {
  return store_->history_db().iter_scan_from(
      history_prefix(scripthash), history_start_key(kHistoryCode, scripthash, start_height));
}

HistoryCache::ChainState ChainQuery::chain_state() const {
  return store_->header_list().read([](const chain::HeaderList& hl) {
    return HistoryCache::ChainState{hl.tip(), hl.cutbacks()};
  });
}

bool ChainQuery::walk_confirmed_history(const ScriptHash& scripthash, bool newest_first,
                                        HistoryReader& reader,
                                        const HistoryGroupVisitor& visit) const {
  bool placed = true;
  HistoryReader::Seen& seen = reader.seen_;
  seen.clear();
  std::vector<std::pair<Txid, BlockId>>& group = reader.group_;  // the entries of one block
  group.clear();
  ConfCursor& confirmations = reader.confirmations();
  rocksdb::Iterator& it = reader.rows();
  const auto prefix = history_prefix(scripthash);
  const rocksdb::Slice want = slice_of(prefix);
  if (newest_first) {
    it.SeekForPrev(slice_of(history_start_key(kHistoryCode, scripthash, 0xffffffff)));
  } else {
    it.Seek(slice_of(history_start_key(kHistoryCode, scripthash, 0)));
  }
  // Hands the finished group over in block order; false once the visitor
  // has had enough.
  auto flush = [&]() {
    if (group.empty()) return true;
    placed = order_by_block_position(group, newest_first) && placed;
    bool more = visit(group);
    group.clear();
    return more;
  };
  for (; it.Valid() && it.key().starts_with(want); newest_first ? it.Prev() : it.Next()) {
    auto h = TxHistoryRow::decode(bytes_of(it.key()));
    if (!h) fatal(fmt::format("failed to deserialize TxHistoryKey: {}", h.error().display()));
    if (!group.empty() && group.back().second.height != h->key.height && !flush()) return placed;
    const Txid& txid = h->get_txid();
    if (seen.contains(txid)) continue;
    // A row left by a block that is no longer in the best chain does not
    // place its transaction; the row of its best-chain block does.
    auto block = confirmations.confirming_block(txid);
    if (!block || block->height != h->key.height) continue;
    seen.insert(txid);
    group.emplace_back(txid, *block);
  }
  // A storage fault must not pass for the end of the history.
  if (!it.status().ok()) fatal(fmt::format("valid iterator: {}", it.status().ToString()));
  flush();
  return placed;
}

bool ChainQuery::block_places(const BlockId& block,
                              std::span<const std::pair<Txid, BlockId>> entries,
                              std::vector<std::optional<size_t>>& places) const {
  places.assign(entries.size(), std::nullopt);
  if (block.height + BlockPositions::kRecentHeights > best_height()) {
    auto kept = store_->block_positions().get(block.hash, [&] { return get_block_txids(block.hash); });
    if (kept == nullptr) return false;
    for (size_t i = 0; i < entries.size(); ++i) places[i] = kept->find(entries[i].first);
    return true;
  }
  auto txids = get_block_txids(block.hash);
  if (!txids) return false;
  // The list is walked until every entry has its place (the first, for a
  // txid listed twice).
  std::unordered_map<Txid, size_t, bitcoin::Hash256Hasher> wanted;
  for (size_t i = 0; i < entries.size(); ++i) wanted.emplace(entries[i].first, i);
  size_t found = 0;
  for (size_t p = 0; p < txids->size() && found < wanted.size(); ++p) {
    auto w = wanted.find((*txids)[p]);
    if (w == wanted.end() || places[w->second]) continue;
    places[w->second] = p;
    ++found;
  }
  return true;
}

bool ChainQuery::order_by_block_position(std::vector<std::pair<Txid, BlockId>>& group,
                                         bool reversed) const {
  if (group.size() < 2) return true;
  // Rows of one height sort by kind and txid, not by place in the block.
  std::vector<std::optional<size_t>> places;
  const bool read = block_places(group.front().second, group, places);
  // Without the block's list (a light-mode node that failed) the row order
  // stays; so does any transaction the list lacks, after the others.
  std::vector<std::pair<size_t, std::pair<Txid, BlockId>>> keyed;
  keyed.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) keyed.emplace_back(places[i].value_or(SIZE_MAX), group[i]);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return reversed ? a.first > b.first : a.first < b.first;
  });
  for (size_t i = 0; i < group.size(); ++i) group[i] = keyed[i].second;
  return read;
}

// ---- The readers -----------------------------------------------------------

Result<std::vector<std::pair<bitcoin::Transaction, BlockId>>> ChainQuery::history(
    const ScriptHash& scripthash, const std::optional<Txid>& last_seen) const {
  auto timer = timers_->history.start_timer();

  // The page: newest first, each transaction at its best-chain block; the
  // entries after `last_seen` in that order.
  std::vector<std::pair<Txid, BlockId>> page;
  bool skipping = last_seen.has_value();
  HistoryReader reader(*this);
  reader.hold_rows_of(chain_state());
  walk_confirmed_history(scripthash, true, reader, [&](std::vector<std::pair<Txid, BlockId>>& group) {
    for (auto& entry : group) {
      if (page.size() == kHistoryPageSize) return false;
      if (skipping) {
        if (entry.first == *last_seen) skipping = false;
        continue;
      }
      page.push_back(entry);
    }
    return page.size() < kHistoryPageSize;
  });

  auto lookup_timer = timers_->lookup_txns.start_timer();
  std::vector<std::optional<bitcoin::Transaction>> txs(page.size());
  util::parallel::for_each_index(
      page.size(), [&](size_t i) { txs[i] = lookup_txn(page[i].first, page[i].second.hash); }, 8);
  std::vector<std::pair<bitcoin::Transaction, BlockId>> out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    if (!txs[i]) {
      // In the full index the 'T' row of a confirmed transaction is a row
      // the index guarantees; in light mode the node may just have failed.
      if (!light_mode_) fatal("failed looking up txs in history index: missing tx");
      return Error(ErrorKind::msg("failed looking up txs in history index"),
                   Error(fmt::format("missing tx {}", page[i].first.to_hex())));
    }
    out.emplace_back(std::move(*txs[i]), page[i].second);
  }
  return out;
}

std::vector<std::pair<Txid, BlockId>> ChainQuery::history_txids_iter(const ScriptHash& scripthash,
                                                                     uint64_t limit) const {
  HistoryReader reader(*this);
  auto entries = history_txids_iter(scripthash, limit, reader);
  return std::vector<std::pair<Txid, BlockId>>(entries.begin(), entries.end());
}

std::span<const std::pair<Txid, BlockId>> ChainQuery::history_txids_iter(
    const ScriptHash& scripthash, uint64_t limit, HistoryReader& reader) const {
  auto timer = timers_->history_txids.start_timer();
  std::vector<std::pair<Txid, BlockId>>& out = reader.entries_;
  out.clear();
  reader.kept_.reset();
  if (limit == 0) return out;
  for (int attempt = 1;; ++attempt) {
    const HistoryCache::ChainState before = chain_state();
    if (auto kept = history_cache_->get(scripthash, before, limit)) {
      const size_t n = std::min<uint64_t>(limit, kept->size());
      reader.kept_ = std::move(kept);
      return std::span(reader.kept_->data(), n);
    }
    out.clear();
    reader.hold_rows_of(before);
    bool placed = walk_confirmed_history(scripthash, false, reader,
                                         [&](std::vector<std::pair<Txid, BlockId>>& group) {
                                           for (auto& entry : group) {
                                             if (out.size() == limit) return false;
                                             out.push_back(entry);
                                           }
                                           return out.size() < limit;
                                         });
    // An answer of one chain: the walk is done again when the chain moved
    // under it (a block's entries judged before and after it was applied).
    const bool one_chain = chain_state() == before;
    if (!one_chain && attempt < kWalkAttempts) continue;
    // Kept only when the whole walk saw one chain and placed every entry.
    if (placed && out.size() >= HistoryCache::kMinEntries && one_chain) {
      history_cache_->put(scripthash, before, out, out.size() < limit);
    }
    return out;
  }
}

}  // namespace quarvex::new_index::schema
