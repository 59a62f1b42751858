#include "electrum/values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quarvex::electrum {

namespace json = boost::json;

namespace {

// Divides satoshis per virtual byte into BTC per kilobyte.
constexpr double kFeeRateDivisor = 100000.0;

}  // namespace

std::string header_hex(const chain::HeaderEntry& entry) {
  auto bytes = entry.header().encode();
  return bitcoin::hex_encode(bitcoin::ByteView(bytes.data(), bytes.size()));
}

json::value header_value(const chain::HeaderEntry& entry) {
  return json::object{{"height", entry.height()}, {"hex", header_hex(entry)}};
}

json::value branch_value(std::span<const bitcoin::Hash256> branch) {
  json::array out;
  out.reserve(branch.size());
  for (const auto& h : branch) out.emplace_back(h.to_hex());
  return out;
}

json::value finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

json::value btc_per_kb(double sat_per_vbyte) { return finite_or_null(sat_per_vbyte / kFeeRateDivisor); }

HeaderWindow header_window(uint64_t start, uint64_t count) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  HeaderWindow w;
  w.start = start;
  w.n = std::min(count, kMaxHeaders);
  // A window that would pass 2^64-1 walks no height (none exists there);
  // its last height saturates.
  const bool passes = w.n > 0 && start > kMax - (w.n - 1);
  // The passes test comes first because start + (n - 1) would wrap. Start 100 and count 5000 give
  // n = walk = 2016 and last = 2115; start 2^64-3 and count 5 give walk 0 and last 2^64-1.
  w.walk = passes || (w.n > 0 && start + (w.n - 1) == kMax) ? 0 : w.n;
  w.last = w.n == 0 ? start : (passes ? kMax : start + (w.n - 1));
  return w;
}

uint64_t confirmed_balance(uint64_t funded, uint64_t spent) { return funded >= spent ? funded - spent : 0; }

int64_t unconfirmed_balance(uint64_t funded, uint64_t spent) {
  // Two's complement: the difference of two sums below 2^63 apart.
  return static_cast<int64_t>(funded - spent);
}

}  // namespace quarvex::electrum
