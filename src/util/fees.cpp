#include "util/fees.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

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

namespace {

// An unsigned key whose order is the rates' total order: negative rates
// below positive ones, every NaN above every number (as fee_rate_less).
uint64_t order_key(double rate) {
  if (std::isnan(rate)) return UINT64_MAX;
  const uint64_t bits = std::bit_cast<uint64_t>(rate);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double from_order_key(uint64_t key) {
  if (key == UINT64_MAX) return std::numeric_limits<double>::quiet_NaN();
  const uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(bits);
}

// LSD radix sort by key, a byte at a time; a byte that every key shares
// (most of them, for fee rates) costs one counting pass and no moves.
void radix_sort(std::vector<std::pair<uint64_t, uint64_t>>& items) {
  std::vector<std::pair<uint64_t, uint64_t>> tmp(items.size());
  for (int shift = 0; shift < 64; shift += 8) {
    std::array<size_t, 257> count{};
    for (const auto& it : items) ++count[((it.first >> shift) & 0xff) + 1];
    if (std::find(count.begin() + 1, count.end(), items.size()) != count.end()) continue;
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const auto& it : items) tmp[count[(it.first >> shift) & 0xff]++] = it;
    items.swap(tmp);
  }
}

}  // namespace

std::vector<RateSize> build_fee_histogram(const std::vector<RateSize>& records) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(records.size());
  for (const auto& [rate, vsize] : records) keyed.emplace_back(order_key(rate), vsize);
  radix_sort(keyed);
  std::vector<RateSize> rows;
  uint64_t bin_size = 0;
  double last_rate = 0.0;
  for (auto it = keyed.rbegin(); it != keyed.rend(); ++it) {
    const double rate = from_order_key(it->first);
    if (bin_size > kFeeHistogramBinSize && rate != last_rate) {
      rows.emplace_back(last_rate, bin_size);
      bin_size = 0;
    }
    last_rate = rate;
    bin_size += it->second;
  }
  if (bin_size > 0) rows.emplace_back(last_rate, bin_size);
  return rows;
}

}  // namespace quarvex::util::fees
