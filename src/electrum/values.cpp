/*
 * Turns chain data and script-hash state into the JSON that Electrum replies and notifications
 * carry, and reads a few optional parameters. No function keeps state, so calls need no order. A
 * block header passes from header_hex through header_value into header_notification, so an answer
 * and a later notification hold the same object. A history passes through status_hash and
 * status_value before scripthash_notification wraps the result.
 */
#include "electrum/values.h"

#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "bitcoin/sha256.h"
#include "electrum/request.h"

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

std::optional<bitcoin::Hash256> status_hash(std::span<const HistoryHeight> history) {
  if (history.empty()) return std::nullopt;
  std::string text;
  // Only a size hint: 64 hex digits, two colons and a short height per entry; longer heights make
  // the string grow.
  text.reserve(history.size() * 68);
  for (const HistoryHeight& e : history) fmt::format_to(std::back_inserter(text), "{}:{}:", e.txid.to_hex(), e.height);
  return bitcoin::sha256(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

json::value status_value(const std::optional<bitcoin::Hash256>& status) {
  if (!status) return nullptr;
  return json::string(status->to_hex_internal());
}

json::value header_value(const chain::HeaderEntry& entry) {
  return json::object{{"height", entry.height()}, {"hex", header_hex(entry)}};
}

json::value header_notification(const chain::HeaderEntry& entry) {
  return json::object{{"jsonrpc", "2.0"},
                      {"method", "blockchain.headers.subscribe"},
                      {"params", json::array{header_value(entry)}}};
}

json::value scripthash_notification(const bitcoin::Hash256& scripthash, const json::value& status) {
  // The script hash is written in reversed byte order, whereas the status is inserted as
  // status_value made it, in digest order.
  return json::object{{"jsonrpc", "2.0"},
                      {"method", "blockchain.scripthash.subscribe"},
                      {"params", json::array{json::string(scripthash.to_hex()), status}}};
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

Result<uint64_t> cp_height_param(const json::value* v) {
  if (v == nullptr) return uint64_t{0};
  return usize_from_value(v, "cp_height");
}

Result<bool> bool_param(const json::value* v, std::string_view error) {
  if (v == nullptr) return false;
  // A JSON null that is present is not a boolean, so it fails; only a null pointer counts as
  // absent.
  if (const bool* b = v->if_bool()) return *b;
  return Error(std::string(error));
}

uint64_t confirmed_balance(uint64_t funded, uint64_t spent) { return funded >= spent ? funded - spent : 0; }

int64_t unconfirmed_balance(uint64_t funded, uint64_t spent) {
  // Two's complement: the difference of two sums below 2^63 apart.
  return static_cast<int64_t>(funded - spent);
}

}  // namespace quarvex::electrum
