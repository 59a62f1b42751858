/*
 * Checks the fee record made from a fee and a weight, and the ascending sort of such records by
 * fee rate. The sort is tried on records, on pointers to records, and on a large input with NaN,
 * infinity and negative zero among the rates.
 */
#include "util/fees.h"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quarvex::util::fees {
namespace {

std::vector<double> rates(const std::vector<TxFeeInfo>& v) {
  std::vector<double> out;
  for (const auto& f : v) out.push_back(f.fee_per_vbyte);
  return out;
}

TxFeeInfo with_rate(double r) {
  TxFeeInfo f;
  f.fee_per_vbyte = r;
  return f;
}

TEST(FeesTest, RecordFromFeeAndWeight) {
  // A weight of 561 is 140.25 vbytes: vsize rounds up to 141, while the rate divides by 140.25. A
  // weight of 400 gives exactly 100 for both.
  TxFeeInfo f = TxFeeInfo::from_fee_weight(1000, 561);
  EXPECT_EQ(f.fee, 1000u);
  EXPECT_EQ(f.vsize, 141u);
  EXPECT_DOUBLE_EQ(f.fee_per_vbyte, 1000.0 / 140.25);  // the unrounded size
  TxFeeInfo even = TxFeeInfo::from_fee_weight(500, 400);
  EXPECT_EQ(even.vsize, 100u);
  EXPECT_DOUBLE_EQ(even.fee_per_vbyte, 5.0);
}

TEST(FeesTest, SortsAscendingByRate) {
  std::vector<TxFeeInfo> v = {with_rate(5.0), with_rate(1.5), with_rate(5.0), with_rate(2.0)};
  sort_by_fee_rate(v);
  EXPECT_EQ(rates(v), (std::vector<double>{1.5, 2.0, 5.0, 5.0}));

  std::vector<TxFeeInfo> store = {with_rate(3), with_rate(1), with_rate(2)};
  std::vector<const TxFeeInfo*> refs = {&store[0], &store[1], &store[2]};
  // Only the pointers move; store keeps its order, so addresses identify the records.
  sort_by_fee_rate(refs);
  EXPECT_EQ(refs[0], &store[1]);
  EXPECT_EQ(refs[2], &store[0]);
}

TEST(FeesTest, NaNRatesNeitherCrashNorScrambleTheRest) {
  // A NaN under plain `<` breaks std::sort's ordering assumptions; with
  // enough elements the introsort then reads past the range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 gen(7);
  std::vector<TxFeeInfo> v;
  for (int i = 0; i < 2000; ++i) {
    // Indexes 0, 10, 20 and so on get NaN: 200 of the 2000.
    v.push_back(with_rate(i % 10 == 0 ? nan : std::uniform_real_distribution<double>(0, 100)(gen)));
  }
  v.push_back(with_rate(std::numeric_limits<double>::infinity()));
  v.push_back(with_rate(-0.0));
  sort_by_fee_rate(v);
  // Splits the result: ordered numbers before this index, NaN from it on, with infinity as the
  // last number.
  size_t first_nan = 0;
  while (first_nan < v.size() && !std::isnan(v[first_nan].fee_per_vbyte)) ++first_nan;
  EXPECT_EQ(v.size() - first_nan, 200u);
  for (size_t i = first_nan; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i].fee_per_vbyte));
  for (size_t i = 1; i < first_nan; ++i) EXPECT_LE(v[i - 1].fee_per_vbyte, v[i].fee_per_vbyte);
  EXPECT_TRUE(std::isinf(v[first_nan - 1].fee_per_vbyte));
}

}  // namespace
}  // namespace quarvex::util::fees
