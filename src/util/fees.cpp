#include "util/fees.h"

#include <algorithm>
#include <cmath>

namespace quarvex::util::fees {

TxFeeInfo TxFeeInfo::from_fee_weight(uint64_t fee, uint64_t weight) {
  double vsize_float = static_cast<double>(weight) * 0.25;
  TxFeeInfo info;
  info.fee = fee;
  info.vsize = static_cast<uint64_t>(std::ceil(vsize_float));
  info.fee_per_vbyte = static_cast<double>(fee) / vsize_float;
  return info;
}

namespace {

// `<` alone is no strict weak order once a NaN is present, and std::sort
// may then run off the end of the range. All NaNs rank above every number.
bool rate_less(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a < b;
}

}  // namespace

bool fee_rate_less(const TxFeeInfo& a, const TxFeeInfo& b) {
  return rate_less(a.fee_per_vbyte, b.fee_per_vbyte);
}

void sort_by_fee_rate(std::span<const TxFeeInfo*> records) {
  std::sort(records.begin(), records.end(),
            [](const TxFeeInfo* a, const TxFeeInfo* b) { return fee_rate_less(*a, *b); });
}

void sort_by_fee_rate(std::span<TxFeeInfo> records) {
  std::sort(records.begin(), records.end(), fee_rate_less);
}

std::vector<RateSize> build_fee_histogram(std::vector<RateSize> records) {
  std::sort(records.begin(), records.end(),
            [](const RateSize& a, const RateSize& b) { return rate_less(a.first, b.first); });
  std::vector<RateSize> rows;
  uint64_t bin_size = 0;
  double last_rate = 0.0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto [rate, vsize] = *it;
    if (bin_size > kFeeHistogramBinSize && rate != last_rate) {
      rows.emplace_back(last_rate, bin_size);
      bin_size = 0;
    }
    last_rate = rate;
    bin_size += vsize;
  }
  if (bin_size > 0) rows.emplace_back(last_rate, bin_size);
  return rows;
}

}  // namespace quarvex::util::fees
