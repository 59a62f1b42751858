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
  for (;;) {
    auto it = find(hash);
    if (it == lru_.end()) break;
    if (it->places != nullptr) {
      lru_.splice(lru_.begin(), lru_, it);
      return it->places;
    }
    if (it->failed) {
      // A read that failed before this call: read again.
      lru_.erase(it);
      break;
    }
    // Another thread reads it: its outcome, kept or failed, or the entry
    // gone again, which makes this call read it.
    read_done_.wait(lock, [&] {
      it = find(hash);
      return it == lru_.end() || it->places != nullptr || it->failed;
    });
    if (it != lru_.end() && it->failed) return nullptr;
  }
  lru_.push_front(Entry{hash, nullptr, false, true});
  evict();
  lock.unlock();

  std::shared_ptr<const Places> places;
  if (auto txids = load()) places = std::make_shared<const Places>(*txids);

  lock.lock();
  // The entry stays while it is being read (evict spares it).
  auto it = find(hash);
  it->reading = false;
  if (it->places != nullptr) {
    places = it->places;  // put meanwhile (by the indexer): the same places
  } else if (places != nullptr) {
    it->places = places;
  } else {
    it->failed = true;  // for the threads that waited; the next call reads again
  }
  lock.unlock();
  read_done_.notify_all();
  return places;
}

void BlockPositions::put(const bitcoin::BlockHash& hash, const std::vector<bitcoin::Txid>& txids) {
  auto places = std::make_shared<const Places>(txids);
  {
    std::lock_guard lock(mu_);
    if (auto it = find(hash); it != lru_.end()) {
      // Being read by a walk, kept already, or failed: the same places
      // in every case once read.
      it->places = std::move(places);
      it->failed = false;
      lru_.splice(lru_.begin(), lru_, it);
    } else {
      lru_.push_front(Entry{hash, std::move(places), false, false});
      evict();
    }
  }
  read_done_.notify_all();
}

void BlockPositions::evict() {
  for (auto it = std::prev(lru_.end()); lru_.size() > kCapacity && it != lru_.begin();) {
    auto victim = it--;
    if (!victim->reading) lru_.erase(victim);
  }
}

size_t BlockPositions::size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(lru_.begin(), lru_.end(), [](const Entry& e) { return !e.failed; }));
}

}  // namespace quarvex::new_index::schema
