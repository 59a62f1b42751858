#include "new_index/confirmation_cache.h"

namespace quarvex::new_index::schema {

namespace {

constexpr size_t kMaxUsed = ConfirmationCache::kSlots / 4 * 3;

}  // namespace

ConfirmationCache::ConfirmationCache() : shards_(std::make_unique<std::array<Shard, kShards>>()) {}

ConfirmationCache::~ConfirmationCache() = default;

size_t ConfirmationCache::hash_of(const bitcoin::Txid& txid) {
  // Salted: txids are chosen by whoever makes the transactions.
  return bitcoin::Hash256Hasher{}(txid);
}

std::optional<ConfirmationCache::Height> ConfirmationCache::get(const bitcoin::Txid& txid,
                                                                 const ChainState& state) const {
  const size_t h = hash_of(txid);
  const Shard& s = (*shards_)[h % kShards];
  std::lock_guard lock(s.mu);
  if (s.state != state) return std::nullopt;
  for (size_t i = (h / kShards) % kSlots;; i = (i + 1) % kSlots) {
    const Slot& slot = s.slots[i];
    if (slot.code == 0) return std::nullopt;
    if (slot.txid == txid) return slot.code == 1 ? Height() : Height(slot.code - 2);
  }
}

void ConfirmationCache::put(const bitcoin::Txid& txid, const ChainState& state, const Height& height) {
  const size_t h = hash_of(txid);
  Shard& s = (*shards_)[h % kShards];
  std::lock_guard lock(s.mu);
  if (s.state != state || s.used == kMaxUsed) {
    // An answer of another state: the chain moved. (Answers are put under
    // the header list's read lock at the state they were judged at, so one
    // of an older state, put late, only costs the newer answers kept.)
    s.slots.fill(Slot{});
    s.used = 0;
    s.state = state;
  }
  for (size_t i = (h / kShards) % kSlots;; i = (i + 1) % kSlots) {
    Slot& slot = s.slots[i];
    if (slot.code != 0 && slot.txid != txid) continue;
    if (slot.code == 0) ++s.used;
    slot.txid = txid;
    slot.code = height ? *height + 2 : 1;
    return;
  }
}

}  // namespace quarvex::new_index::schema
