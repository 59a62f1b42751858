// The query facade's header stands on its own and keeps the storage engine,
// the node client and the network libraries out of the front ends.
#include "new_index/query.h"

#if defined(ROCKSDB_MAJOR) || defined(BOOST_ASIO_VERSION) || defined(BOOST_BEAST_VERSION)
#error "new_index/query.h must not include RocksDB, Boost.Asio or Boost.Beast"
#endif
#ifdef BOOST_JSON_VALUE_HPP
#error "new_index/query.h must not include the JSON value tree"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace {

using namespace quarvex::new_index;

TEST(QueryHeader, FeeTargetsAreTheTwentyEightOfTheTable) {
  ASSERT_EQ(std::size(kFeeEstimateTargets), 28u);
  for (uint16_t t = 1; t <= 25; ++t) EXPECT_EQ(kFeeEstimateTargets[t - 1], t);
  EXPECT_EQ(kFeeEstimateTargets[25], 144);
  EXPECT_EQ(kFeeEstimateTargets[26], 504);
  EXPECT_EQ(kFeeEstimateTargets[27], 1008);
  EXPECT_EQ(kFeeEstimatesMaxAge.count(), 60);
}

TEST(QueryHeader, GuardIsMoveOnly) {
  static_assert(!std::is_copy_constructible_v<MempoolGuard>);
  static_assert(std::is_nothrow_move_constructible_v<MempoolGuard>);
  static_assert(!std::is_copy_constructible_v<Query>);
  SUCCEED();
}

}  // namespace
