// Fee records of unconfirmed transactions and the order they are ranked in.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarvex::util::fees {

struct TxFeeInfo {
  uint64_t fee = 0;           // satoshis
  uint64_t vsize = 0;         // virtual bytes: weight / 4, rounded up
  double fee_per_vbyte = 0;   // satoshis per virtual byte: fee / (weight / 4), unrounded

  // The record of a transaction paying `fee` with `weight` weight units
  // (561 units and 1000 sat give vsize 141 and a rate of 1000 / 140.25).
  static TxFeeInfo from_fee_weight(uint64_t fee, uint64_t weight);
};

// The fee-rate order: ascending fee_per_vbyte, a strict weak order even
// with a NaN (which a real record never has): NaNs rank above every number
// instead of breaking the sort. Equal rates compare equal.
bool fee_rate_less(const TxFeeInfo& a, const TxFeeInfo& b);

// Sorts the records in place, ascending by fee rate, unstably.
void sort_by_fee_rate(std::span<const TxFeeInfo*> records);
void sort_by_fee_rate(std::span<TxFeeInfo> records);

// Bins close once they hold more than this many virtual bytes.
constexpr uint64_t kFeeHistogramBinSize = 50000;

// One fee record as the histogram reads it: its rate and virtual size.
using RateSize = std::pair<double, uint64_t>;

// The fee histogram of `records`: rows of (lowest fee
// rate in the row, total virtual size), in descending order of rate.
// Walking from the highest rate down, a row is closed before a record whose
// rate differs from the last one once it holds more than
// kFeeHistogramBinSize virtual bytes, so equal rates always share a row;
// the last row holds the rest. No records give no rows.
std::vector<RateSize> build_fee_histogram(const std::vector<RateSize>& records);

}  // namespace quarvex::util::fees
