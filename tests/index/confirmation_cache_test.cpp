// The kept confirmation answers: served only for the state of the chain
// they were read at, bounded, and never another transaction's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "new_index/confirmation_cache.h"

namespace quarvex::new_index::schema {
namespace {

using bitcoin::Txid;
using State = ConfirmationCache::ChainState;
using Height = ConfirmationCache::Height;

Txid txid_number(uint32_t n) {
  Txid t;
  for (size_t i = 0; i < 4; ++i) t.data[i] = static_cast<uint8_t>(n >> (8 * i));
  t.data[31] = 0x5a;
  return t;
}

// What get gives for a kept answer (comparing with a bare Height would
// compare the outer and inner emptiness instead).
std::optional<Height> kept(Height h) { return h; }

State state_number(uint64_t n) {
  State s;
  s.tip.data[0] = static_cast<uint8_t>(n);
  s.cutbacks = n / 2;
  return s;
}

TEST(ConfirmationCache, ServesOnlyTheStateItWasReadAt) {
  ConfirmationCache cache;
  const State a = state_number(1), b = state_number(2);
  EXPECT_EQ(cache.get(txid_number(1), a), std::nullopt);
  cache.put(txid_number(1), a, Height(7));
  cache.put(txid_number(2), a, std::nullopt);  // unconfirmed is an answer too
  EXPECT_EQ(cache.get(txid_number(1), a), kept(7));
  EXPECT_EQ(cache.get(txid_number(2), a), kept(std::nullopt));
  EXPECT_EQ(cache.get(txid_number(3), a), std::nullopt);
  // The same tip after a cut-back and a regrowth is another state.
  State regrown = a;
  ++regrown.cutbacks;
  EXPECT_EQ(cache.get(txid_number(1), regrown), std::nullopt);
  EXPECT_EQ(cache.get(txid_number(1), b), std::nullopt);
  // An answer read again replaces the kept one; height 0 is a height.
  cache.put(txid_number(1), a, Height(0));
  EXPECT_EQ(cache.get(txid_number(1), a), kept(0));
  // Answers of a new state push out the old ones of their shard, never
  // serving them for the new state.
  for (uint32_t n = 0; n < 4 * ConfirmationCache::kShards; ++n) cache.put(txid_number(100 + n), b, Height(n));
  EXPECT_EQ(cache.get(txid_number(1), b), std::nullopt);
  EXPECT_EQ(cache.get(txid_number(100), b), kept(0));
}

TEST(ConfirmationCache, StaysBoundedAndExactUnderManyAnswers) {
  ConfirmationCache cache;
  const State a = state_number(1);
  const uint32_t n = 3 * ConfirmationCache::kShards * ConfirmationCache::kSlots;
  for (uint32_t i = 0; i < n; ++i) cache.put(txid_number(i), a, Height(i));
  // Full shards were emptied on the way: what is left answers right.
  size_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto got = cache.get(txid_number(i), a);
    if (!got) continue;
    ++kept;
    ASSERT_EQ(*got, Height(i)) << i;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, ConfirmationCache::kShards * ConfirmationCache::kSlots);
}

TEST(ConfirmationCache, ManyThreadsAtOnce) {
  // Readers and writers of several states at once: an answer served is
  // always the one put for that transaction and state.
  ConfirmationCache cache;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 20000; ++i) {
        const uint64_t s = (i / 1000 + t) % 3;
        const uint32_t tx = i % 5000;
        const Height answer = tx % 7 == 0 ? Height() : Height(tx * 3 + s);
        if ((i + t) % 3 == 0) {
          cache.put(txid_number(tx), state_number(s), answer);
        } else if (auto got = cache.get(txid_number(tx), state_number(s)); got && *got != answer) {
          wrong = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong.load());
}

}  // namespace
}  // namespace quarvex::new_index::schema
