// The kept places of recent blocks' transactions: each block's list read
// once however many threads ask at once, a failed read kept by nobody, and
// the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "new_index/block_positions.h"

namespace quarvex::new_index::schema {
namespace {

using bitcoin::BlockHash;
using bitcoin::Txid;

Txid txid_number(uint32_t n) {
  Txid t;
  // Leading bytes that do not follow the numbers, so that the places
  // must be looked up rather than read off the order.
  t.data[0] = static_cast<uint8_t>(n * 37);
  t.data[1] = static_cast<uint8_t>(n);
  t.data[2] = static_cast<uint8_t>(n >> 8);
  return t;
}

BlockHash block_number(uint32_t n) {
  BlockHash h;
  h.data[5] = static_cast<uint8_t>(n);
  h.data[6] = 1;
  return h;
}

std::vector<Txid> txids_of(uint32_t n) {
  std::vector<Txid> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(txid_number(i));
  return out;
}

TEST(BlockPositions, PlacesAreTheFirstInBlockOrder) {
  std::vector<Txid> txids = txids_of(300);
  txids.push_back(txid_number(7));  // listed twice: the first place counts
  const BlockPositions::Places places(txids);
  for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(places.find(txid_number(i)), i) << i;
  EXPECT_EQ(places.find(txid_number(300)), std::nullopt);
  EXPECT_EQ(BlockPositions::Places({}).find(txid_number(0)), std::nullopt);
}

TEST(BlockPositions, EachBlockIsReadOnceAndAFailedReadIsNotKept) {
  BlockPositions cache;
  int reads = 0;
  auto load = [&](uint32_t n) {
    return [&reads, n] {
      ++reads;
      return std::optional<std::vector<Txid>>(txids_of(n));
    };
  };
  auto first = cache.get(block_number(1), load(10));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->find(txid_number(9)), 9u);
  EXPECT_EQ(cache.get(block_number(1), load(10)), first);
  EXPECT_EQ(reads, 1);

  // A block that cannot be read is asked again next time.
  auto failing = [&] {
    ++reads;
    return std::optional<std::vector<Txid>>();
  };
  EXPECT_EQ(cache.get(block_number(2), failing), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(block_number(2), load(5)), nullptr);
  EXPECT_EQ(reads, 3);

  // Beyond the bound the least recently asked for goes: block 1 is asked
  // for between the others and stays, block 2 is read again.
  for (uint32_t n = 3; n < 3 + BlockPositions::kCapacity; ++n) {
    ASSERT_NE(cache.get(block_number(n), load(n)), nullptr);
    ASSERT_EQ(cache.get(block_number(1), load(10)), first);
    EXPECT_LE(cache.size(), BlockPositions::kCapacity);
  }
  const int before = reads;
  EXPECT_EQ(cache.get(block_number(1), load(10)), first);
  EXPECT_EQ(reads, before);
  EXPECT_NE(cache.get(block_number(2), load(5)), nullptr);
  EXPECT_EQ(reads, before + 1);
}

TEST(BlockPositions, ThreadsAskingAtOnceWaitForOneRead) {
  BlockPositions cache;
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  auto slow = [&] {
    ++reads;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<std::vector<Txid>>(txids_of(50));
  };
  std::vector<std::shared_ptr<const BlockPositions::Places>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = cache.get(block_number(1), slow); });
  }
  // Another block is served meanwhile.
  auto other = cache.get(block_number(2), [] { return std::optional<std::vector<Txid>>(txids_of(3)); });
  EXPECT_NE(other, nullptr);
  release = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(reads.load(), 1);
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }

  // Waiters of a read that fails get nothing, and nothing is kept.
  release = false;
  std::atomic<int> failed_reads{0};
  auto slow_failure = [&] {
    ++failed_reads;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<std::vector<Txid>>();
  };
  threads.clear();
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = cache.get(block_number(3), slow_failure); });
  }
  while (failed_reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  for (auto& th : threads) th.join();
  for (const auto& p : got) EXPECT_EQ(p, nullptr);
  EXPECT_GE(failed_reads.load(), 1);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(BlockPositions, PutPlacesServeWithoutARead) {
  BlockPositions cache;
  cache.put(block_number(1), txids_of(20));
  auto never = []() -> std::optional<std::vector<Txid>> {
    ADD_FAILURE() << "read a block that was put";
    return std::nullopt;
  };
  auto got = cache.get(block_number(1), never);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->find(txid_number(19)), 19u);

  // A put while a walk reads the same block: the walk's waiters and later
  // callers get places, whichever comes first.
  std::atomic<bool> release{false};
  std::atomic<bool> reading{false};
  auto slow_failure = [&] {
    reading = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<std::vector<Txid>>();
  };
  std::shared_ptr<const BlockPositions::Places> read;
  std::thread walk([&] { read = cache.get(block_number(2), slow_failure); });
  while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cache.put(block_number(2), txids_of(30));
  release = true;
  walk.join();
  // The walk's own read failed, but the block's places were put meanwhile.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->find(txid_number(29)), 29u);
  EXPECT_NE(cache.get(block_number(2), never), nullptr);

  // Puts count against the bound like reads.
  for (uint32_t n = 10; n < 10 + 2 * BlockPositions::kCapacity; ++n) cache.put(block_number(n), txids_of(3));
  EXPECT_EQ(cache.size(), BlockPositions::kCapacity);
}

}  // namespace
}  // namespace quarvex::new_index::schema
