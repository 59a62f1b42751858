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

bool fee_rate_less(const TxFeeInfo& a, const TxFeeInfo& b) {
  // `<` alone is no strict weak order once a NaN is present, and std::sort
  // may then run off the end of the range. All NaNs rank above every number.
  const bool a_nan = std::isnan(a.fee_per_vbyte);
  const bool b_nan = std::isnan(b.fee_per_vbyte);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.fee_per_vbyte < b.fee_per_vbyte;
}

void sort_by_fee_rate(std::span<const TxFeeInfo*> records) {
  std::sort(records.begin(), records.end(),
            [](const TxFeeInfo* a, const TxFeeInfo* b) { return fee_rate_less(*a, *b); });
}

void sort_by_fee_rate(std::span<TxFeeInfo> records) {
  std::sort(records.begin(), records.end(), fee_rate_less);
}

std::vector<std::pair<double, uint64_t>> build_fee_histogram(std::vector<const TxFeeInfo*> records) {
  sort_by_fee_rate(records);
  std::vector<std::pair<double, uint64_t>> rows;
  uint64_t bin_size = 0;
  double last_rate = 0.0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TxFeeInfo& r = **it;
    if (bin_size > kFeeHistogramBinSize && r.fee_per_vbyte != last_rate) {
      rows.emplace_back(last_rate, bin_size);
      bin_size = 0;
    }
    last_rate = r.fee_per_vbyte;
    bin_size += r.vsize;
  }
  if (bin_size > 0) rows.emplace_back(last_rate, bin_size);
  return rows;
}

}  // namespace quarvex::util::fees
