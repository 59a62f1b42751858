// The in-memory header chain: building from stored headers, ordering,
// applying with reorganisations, lookups, median time past (checked against
// a real node's answers), and the block/transaction records.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <random>

#include "../test_data.h"
#include "bitcoin/header.h"
#include "bitcoin/network.h"
#include "chain.h"

namespace quarvex::chain {
namespace {

using bitcoin::BlockHeader;

// A linked chain of headers hanging on `parent`, each with its own time
// and nonce so that two branches never share a hash.
std::vector<BlockHeader> make_chain(const BlockHash& parent, size_t n, uint32_t salt,
                                    uint32_t time0 = 1000) {
  std::vector<BlockHeader> out;
  BlockHash prev = parent;
  for (size_t i = 0; i < n; ++i) {
    BlockHeader h;
    h.version = 1;
    h.prev_blockhash = prev;
    h.time = time0 + static_cast<uint32_t>(i);
    // Branches with the same parent and times differ through the salt alone. The ranges stay apart
    // while a chain has fewer than 100000 headers.
    h.nonce = salt * 100000 + static_cast<uint32_t>(i);
    // The hash covers every field, so it is taken after the last one is set and then becomes the
    // next header's parent.
    prev = h.block_hash();
    out.push_back(h);
  }
  return out;
}

// The list starts empty, so the first header must name DEFAULT_BLOCKHASH as its parent or order()
// ends the process.
HeaderList list_of(const std::vector<BlockHeader>& headers) {
  HeaderList l;
  l.apply(l.order(headers));
  return l;
}

TEST(HeaderList, EmptyList) {
  HeaderList l = HeaderList::empty();
  // The tip of an empty list is the all-zero hash that a genesis header names as its parent, so
  // the first chain can hang on the tip like any later one.
  EXPECT_EQ(l.tip(), DEFAULT_BLOCKHASH);
  EXPECT_TRUE(DEFAULT_BLOCKHASH.is_zero());
  EXPECT_EQ(l.len(), 0u);
  EXPECT_TRUE(l.is_empty());
  EXPECT_FALSE(l.header_by_height(0));
  // The zero hash is accepted as a parent but never found as a header.
  EXPECT_FALSE(l.header_by_blockhash(DEFAULT_BLOCKHASH));
  // A height past the end gives 0. Height 0 on a list without headers is fatal instead, as the
  // death test below shows.
  EXPECT_EQ(l.get_mtp(1), 0u);
  EXPECT_EQ(l.get_mtp(100), 0u);
  EXPECT_TRUE(l.order({}).empty());
  l.apply({});
  EXPECT_EQ(l.len(), 0u);
  EXPECT_EQ(l.cutbacks(), 0u);
}

TEST(HeaderList, OrderNumbersFromTheParent) {
  auto base = make_chain(DEFAULT_BLOCKHASH, 100, 1);
  HeaderList l = list_of(base);
  // Headers that hang on the zero hash are numbered from 0 even when the list is full. order()
  // only numbers them: nothing is applied here, so the header at height 99 is still there for the
  // next call.
  auto from0 = l.order(make_chain(DEFAULT_BLOCKHASH, 3, 2));
  ASSERT_EQ(from0.size(), 3u);
  EXPECT_EQ(from0[0].height(), 0u);
  EXPECT_EQ(from0[2].height(), 2u);
  auto more = l.order(make_chain(l.header_by_height(99)->hash(), 2, 3));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].height(), 100u);
  EXPECT_EQ(more[1].height(), 101u);
  EXPECT_EQ(more[1].header().prev_blockhash, more[0].hash());
}

TEST(HeaderList, ReorganisationReplacesTheTailAndStaleHashesReadAbsent) {
  auto base = make_chain(DEFAULT_BLOCKHASH, 101, 1);  // heights 0..100
  HeaderList l = list_of(base);
  ASSERT_EQ(l.len(), 101u);
  std::vector<BlockHash> old;
  for (uint64_t h = 96; h <= 100; ++h) old.push_back(l.header_by_height(h)->hash());

  // The branch is one header shorter than the tail it replaces, so the length falls from 101 to
  // 100. apply() takes what it is given and does not prefer the longer chain.
  auto branch = make_chain(l.header_by_height(95)->hash(), 4, 2);  // heights 96..99
  l.apply(l.order(branch));
  EXPECT_EQ(l.len(), 100u);
  EXPECT_EQ(l.tip(), branch.back().block_hash());
  EXPECT_EQ(l.header_by_height(99)->hash(), branch.back().block_hash());
  EXPECT_EQ(l.cutbacks(), 1u);
  // Heights 96 to 99 now hold other headers and height 100 is past the end. A lookup by an old
  // hash must come back empty in both situations, not return the header now at that height.
  for (const BlockHash& h : old) EXPECT_FALSE(l.header_by_blockhash(h)) << h.to_hex();
  EXPECT_FALSE(l.header_by_height(100));
  EXPECT_EQ(l.header_by_blockhash(branch[0].block_hash())->height(), 96u);

  // Back to the old branch: its hashes read as present again.
  std::vector<BlockHeader> back(base.begin() + 96, base.end());
  // Five headers replace four, so the list grows, yet this still counts as a cut-back because
  // existing entries were dropped.
  l.apply(l.order(back));
  EXPECT_EQ(l.len(), 101u);
  EXPECT_EQ(l.cutbacks(), 2u);
  for (size_t i = 0; i < old.size(); ++i) {
    auto e = l.header_by_blockhash(old[i]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->height(), 96 + i);
  }
  EXPECT_FALSE(l.header_by_blockhash(branch[0].block_hash()));
  // Extending the tip is no cut-back.
  l.apply(l.order(make_chain(l.tip(), 1, 3)));
  EXPECT_EQ(l.cutbacks(), 2u);
  EXPECT_EQ(l.len(), 102u);
}

TEST(HeaderList, TryOrderRefusesHeadersThatDoNotLinkOrHangNowhere) {
  auto base = make_chain(DEFAULT_BLOCKHASH, 10, 1);
  HeaderList l = list_of(base);
  // This header is built but never applied, so its hash is unknown to the list.
  auto stale_parent = make_chain(DEFAULT_BLOCKHASH, 1, 9)[0].block_hash();
  auto r = l.try_order(make_chain(stale_parent, 2, 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), stale_parent.to_hex() + " is not part of the blockchain");
  auto broken = make_chain(l.tip(), 3, 5);
  // The new parent is in the list, but it is not the header just before this one. Being known is
  // not enough: each header must link to its predecessor in the batch.
  broken[2].prev_blockhash = base[0].block_hash();
  EXPECT_FALSE(l.try_order(broken).ok());
}

TEST(HeaderListDeathTest, BrokenInvariantsAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so a call that dies leaves the list in
  // this process as it was.
  auto base = make_chain(DEFAULT_BLOCKHASH, 10, 1);
  HeaderList l = list_of(base);
  // A parent that was replaced by a reorganisation is not in the chain.
  auto branch = make_chain(base[4].block_hash(), 2, 2);
  // The branch hangs on height 4 and takes heights 5 and 6, so base[6] is replaced and the list is
  // left with 7 headers.
  auto replaced = base[6].block_hash();
  l.apply(l.order(branch));
  EXPECT_DEATH(l.order(make_chain(replaced, 1, 3)), "is not part of the blockchain");
  // Entries that start past the end of the list.
  HeaderList other = list_of(make_chain(DEFAULT_BLOCKHASH, 20, 7));
  // The entry is numbered 20 by the other list, while this one ends at height 6. Applying it would
  // leave a gap, which is fatal.
  auto far = other.order(make_chain(other.tip(), 1, 8));
  EXPECT_DEATH(l.apply(far), "");
  // A chain of stored headers that does not reach genesis.
  std::unordered_map<BlockHash, BlockHeader, bitcoin::Hash256Hasher> map;
  // Only the first header is left out. The walk from the tip back to genesis then stops at
  // base[1], whose parent cannot be found, and the message names both hashes.
  for (size_t i = 1; i < base.size(); ++i) map[base[i].block_hash()] = base[i];
  EXPECT_DEATH(HeaderList::from_headers(map, base.back().block_hash()),
               "missing expected blockhash in headers map: " + base[0].block_hash().to_hex() +
                   ", pointed from: " + base[1].block_hash().to_hex());
  EXPECT_DEATH(HeaderList().get_mtp(0), "");
}

TEST(HeaderList, FromStoredHeadersDropsOrphans) {
  auto base = make_chain(DEFAULT_BLOCKHASH, 30, 1);
  // The side branch forks after height 20, so the map holds 35 headers, of which only those on the
  // path back from the given tip may enter the list.
  auto side = make_chain(base[20].block_hash(), 5, 2);
  std::unordered_map<BlockHash, BlockHeader, bitcoin::Hash256Hasher> map;
  for (const auto& h : base) map[h.block_hash()] = h;
  for (const auto& h : side) map[h.block_hash()] = h;
  HeaderList l = HeaderList::from_headers(map, base.back().block_hash());
  EXPECT_EQ(l.len(), 30u);
  EXPECT_EQ(l.tip(), base.back().block_hash());
  for (const auto& h : side) EXPECT_FALSE(l.header_by_blockhash(h.block_hash()));
  // The side branch as the stored tip.
  HeaderList s = HeaderList::from_headers(map, side.back().block_hash());
  // Heights 0 to 20 are shared and the side branch adds 21 to 25, which makes 26.
  EXPECT_EQ(s.len(), 26u);
  EXPECT_EQ(s.header_by_height(21)->hash(), side[0].block_hash());
}

TEST(HeaderList, MedianTimePastOfShuffledTimes) {
  std::vector<uint32_t> times(20);
  for (uint32_t i = 0; i < 20; ++i) times[i] = 5000 + 37 * i;
  // The engine has a fixed seed, but the standard leaves the shuffle's order to the library, so
  // expected medians are computed from the shuffled times and not written down.
  std::shuffle(times.begin(), times.end(), std::mt19937(7));
  std::vector<BlockHeader> headers;
  BlockHash prev = DEFAULT_BLOCKHASH;
  for (uint32_t i = 0; i < 20; ++i) {
    BlockHeader h;
    h.prev_blockhash = prev;
    h.time = times[i];
    prev = h.block_hash();
    headers.push_back(h);
  }
  HeaderList l = list_of(headers);
  // Recomputes the median straight from the times: the header itself and up to ten before it,
  // sorted, element size / 2. Height 15 takes heights 5 to 15, eleven times, index 5. With an even
  // count this is the upper of the two middle values.
  auto oracle = [&](uint64_t height) {
    // The heights are unsigned, so below 10 the subtraction would wrap round; the window starts at
    // 0 instead.
    uint64_t from = height >= 10 ? height - 10 : 0;
    std::vector<uint32_t> w(times.begin() + from, times.begin() + height + 1);
    std::sort(w.begin(), w.end());
    return w[w.size() / 2];
  };
  EXPECT_EQ(l.get_mtp(0), times[0]);
  EXPECT_EQ(l.get_mtp(5), oracle(5));  // six times, index 3
  {
    // The same value without the oracle, so that an error in the oracle's window cannot hide one
    // in get_mtp().
    std::vector<uint32_t> w(times.begin(), times.begin() + 6);
    std::sort(w.begin(), w.end());
    EXPECT_EQ(l.get_mtp(5), w[3]);
  }
  EXPECT_EQ(l.get_mtp(15), oracle(15));  // eleven times, index 5
  for (uint64_t h = 1; h < 20; ++h) EXPECT_EQ(l.get_mtp(h), oracle(h)) << h;
  // Height 20 equals the length and is the first one past the end.
  EXPECT_EQ(l.get_mtp(20), 0u);
}

TEST(HeaderList, MedianTimePastMatchesTheNodeOnRealHeaders) {
  auto m = boost::json::parse(
      quarvex::testing::read_file(std::string(QV_FIXTURES_DIR) + "/core-regtest-a/manifest.json"));
  std::vector<BlockHeader> headers;
  std::vector<uint32_t> mtp;
  for (const auto& b : m.at("blocks").as_array()) {
    auto bytes = bitcoin::hex_decode(std::string(b.at("header").as_string()));
    headers.push_back(*BlockHeader::decode(*bytes));
    mtp.push_back(b.at("mediantime").to_number<uint32_t>());
  }
  // Pins the size of the fixture, so that the loop below cannot pass by having nothing to compare.
  ASSERT_EQ(headers.size(), 204u);
  HeaderList l = list_of(headers);
  EXPECT_EQ(l.tip().to_hex(), std::string(m.at("tip").at("hash").as_string()));
  EXPECT_EQ(l.header_by_height(0)->hash(), bitcoin::chain_params(bitcoin::Network::Regtest).genesis_hash);
  for (uint64_t h = 0; h < headers.size(); ++h) EXPECT_EQ(l.get_mtp(h), mtp[h]) << h;
}

TEST(HeaderEntry, DebugTextOfMainnetGenesis) {
  const auto& p = bitcoin::chain_params(bitcoin::Network::Bitcoin);
  auto header = BlockHeader::decode(p.genesis_header);
  HeaderEntry e(0, header->block_hash(), *header);
  EXPECT_EQ(e.debug(),
            "hash=000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f height=0 @ "
            "2009-01-03T18:15:05Z");
  BlockId id = BlockId::from(e);
  EXPECT_EQ(id.height, 0u);
  EXPECT_EQ(id.hash, p.genesis_hash);
  EXPECT_EQ(id.time, 1231006505u);
  EXPECT_EQ(format_utc(0), "1970-01-01T00:00:00Z");
  // The largest 32-bit time is read as unsigned; as a signed number it would fall before 1970.
  EXPECT_EQ(format_utc(4294967295u), "2106-02-07T06:28:15Z");
}

TEST(TransactionStatus, JsonKeysInOrderAndAbsentOnesLeftOut) {
  auto hash = *BlockHash::from_hex("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");
  auto confirmed = TransactionStatus::from(BlockId{7, hash, 1296688602});
  // Comparing the serialized text, not the values, is what pins the order of the keys.
  EXPECT_EQ(boost::json::serialize(confirmed.to_json()),
            "{\"confirmed\":true,\"block_height\":7,\"block_hash\":"
            "\"0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206\","
            "\"block_time\":1296688602}");
  // The absent keys are left out altogether, not written as null.
  auto unconfirmed = TransactionStatus::from(std::nullopt);
  EXPECT_FALSE(unconfirmed.confirmed);
  EXPECT_EQ(boost::json::serialize(unconfirmed.to_json()), "{\"confirmed\":false}");
  EXPECT_EQ(BlockStatus::orphaned(), (BlockStatus{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(BlockStatus::confirmed(3, hash).next_best, hash);
}

}  // namespace
}  // namespace quarvex::chain
