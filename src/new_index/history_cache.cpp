/*
 * Keeps each shard's recency list, hash lookup and pair count in step under its mutex. A hit moves
 * to the front; an insert clears lists of another state, replaces the script's old list, then
 * evicts from the back.
 */
#include "new_index/history_cache.h"

namespace quarvex::new_index::schema {

HistoryCache::Shard& HistoryCache::shard_of(const bitcoin::Hash256& scripthash) {
  // Only scripts with long histories are kept, so a client cannot pick
  // hashes that crowd one shard; the chain's hashes spread evenly.
  return shards_[scripthash.bytes()[31] % kShards];
}

std::shared_ptr<const HistoryCache::Entries> HistoryCache::get(const bitcoin::Hash256& scripthash,
                                                               const ChainState& state,
                                                               uint64_t limit) {
  Shard& s = shard_of(scripthash);
  std::lock_guard lock(s.mu);
  if (s.state != state) return nullptr;
  auto found = s.where.find(scripthash);
  if (found == s.where.end()) return nullptr;
  const Item& item = *found->second;
  // A cut list of 100 pairs answers limit 100 but not 101; a whole one answers any limit.
  if (!item.whole && item.entries->size() < limit) return nullptr;
  // Splicing relinks the node without moving it, so the iterator held in where stays valid.
  s.lru.splice(s.lru.begin(), s.lru, found->second);
  return item.entries;
}

void HistoryCache::put(const bitcoin::Hash256& scripthash, const ChainState& state, Entries entries,
                       bool whole) {
  if (entries.size() < kMinEntries || entries.size() > kShardEntries) return;
  auto kept = std::make_shared<const Entries>(std::move(entries));
  Shard& s = shard_of(scripthash);
  std::lock_guard lock(s.mu);
  if (s.state != state) {
    s.lru.clear();
    s.where.clear();
    s.pairs = 0;
    s.state = state;
  }
  if (auto found = s.where.find(scripthash); found != s.where.end()) {
    s.pairs -= found->second->entries->size();
    s.lru.erase(found->second);
    s.where.erase(found);
  }
  s.pairs += kept->size();
  s.lru.push_front(Item{scripthash, std::move(kept), whole});
  s.where.emplace(scripthash, s.lru.begin());
  // Stops before the list just added: it is at the front and alone fits kShardEntries (2^18 / 8 =
  // 32768).
  while (s.pairs > kShardEntries) {
    const Item& last = s.lru.back();
    s.pairs -= last.entries->size();
    s.where.erase(last.scripthash);
    s.lru.pop_back();
  }
}

// Locks one shard at a time, so during concurrent puts the sum may mix different moments.
size_t HistoryCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.pairs;
  }
  return n;
}

}  // namespace quarvex::new_index::schema
