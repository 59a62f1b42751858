#include "new_index/block_positions.h"

#include <algorithm>

namespace quarvex::new_index::schema {

BlockPositions::Places::Places(const std::vector<bitcoin::Txid>& txids) {
  sorted_.reserve(txids.size());
  for (size_t i = 0; i < txids.size(); ++i) sorted_.emplace_back(txids[i], static_cast<uint32_t>(i));
  // Stable, so that of a txid listed twice the first place comes first.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<size_t> BlockPositions::Places::find(const bitcoin::Txid& txid) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), txid,
                             [](const auto& entry, const bitcoin::Txid& t) { return entry.first < t; });
  if (it == sorted_.end() || it->first != txid) return std::nullopt;
  return it->second;
}

std::list<BlockPositions::Entry>::iterator BlockPositions::find(const bitcoin::BlockHash& hash) {
  return std::find_if(lru_.begin(), lru_.end(), [&](const Entry& e) { return e.hash == hash; });
}

std::shared_ptr<const BlockPositions::Places> BlockPositions::get(const bitcoin::BlockHash& hash,
                                                                  const Load& load) {
  std::unique_lock lock(mu_);
  if (auto it = find(hash); it != lru_.end()) {
    if (it->places == nullptr) {
      // Another thread reads it; its entry stays until it is done.
      read_done_.wait(lock, [&] {
        it = find(hash);
        return it == lru_.end() || it->places != nullptr;
      });
      if (it == lru_.end()) return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it);
    return it->places;
  }
  lru_.push_front(Entry{hash, nullptr});
  // Beyond the bound, the least recently asked for go, except blocks
  // being read, whose readers come back for their entries.
  for (auto it = std::prev(lru_.end()); lru_.size() > kCapacity && it != lru_.begin();) {
    auto victim = it--;
    if (victim->places != nullptr) lru_.erase(victim);
  }
  lock.unlock();

  std::shared_ptr<const Places> places;
  if (auto txids = load()) places = std::make_shared<const Places>(*txids);

  lock.lock();
  auto it = find(hash);
  if (places != nullptr) {
    it->places = places;
  } else {
    lru_.erase(it);
  }
  lock.unlock();
  read_done_.notify_all();
  return places;
}

size_t BlockPositions::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace quarvex::new_index::schema
