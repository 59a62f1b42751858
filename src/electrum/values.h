// The values Electrum methods and notifications are made of: the status of
// a script hash, the notification objects, header and fee forms, and the
// parameters beyond sizes and hashes. Pure functions; any thread.
//
// Conventions: hashes are shown as 64 lowercase hex digits in reversed
// byte order; headers as the 160 hex digits of their 80 bytes; fee rates
// as floats in BTC per kilobyte (null when not finite).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "chain.h"
#include "errors.h"

namespace quarvex::electrum {

// The most headers one "blockchain.block.headers" answers; also its "max".
inline constexpr uint64_t kMaxHeaders = 2016;

// One entry of a script's history as Electrum shows it: the transaction and
// its height (the block height when confirmed; for a mempool transaction
// -1 when it spends an output of another mempool transaction, else 0).
struct HistoryHeight {
  bitcoin::Txid txid;
  int64_t height = 0;
};

// The status of a history: SHA-256 over "{txid}:{height}:" of every entry
// in order (txid in display hex), or none for an empty history.
std::optional<bitcoin::Hash256> status_hash(std::span<const HistoryHeight> history);
// The status as a JSON value: the digest's 64 hex digits in digest order,
// or null.
boost::json::value status_value(const std::optional<bitcoin::Hash256>& status);

// The 160 lowercase hex digits of the header's 80 bytes.
std::string header_hex(const chain::HeaderEntry& entry);
// {"height": H, "hex": X}: the answer of "blockchain.headers.subscribe".
boost::json::value header_value(const chain::HeaderEntry& entry);
// The two notifications; neither carries an "id".
boost::json::value header_notification(const chain::HeaderEntry& entry);
boost::json::value scripthash_notification(const bitcoin::Hash256& scripthash,
                                           const boost::json::value& status);

// A merkle branch, each hash in display hex.
boost::json::value branch_value(std::span<const bitcoin::Hash256> branch);

// A rate in satoshis per virtual byte as BTC per kilobyte (divided by
// 100000), null when not finite.
boost::json::value btc_per_kb(double sat_per_vbyte);
// A float, or null when it is not finite.
boost::json::value finite_or_null(double v);

// The heights "blockchain.block.headers" asks for: `count` cut to
// kMaxHeaders. A window whose end start + n passes 2^64-1 walks nothing.
struct HeaderWindow {
  uint64_t start = 0;
  uint64_t n = 0;     // the count after the cut
  uint64_t walk = 0;  // heights walked: start .. start + walk - 1
  uint64_t last = 0;  // start + n - 1, saturated: the height the proof is for
};
HeaderWindow header_window(uint64_t start, uint64_t count);

// cp_height: 0 when absent, else as a size parameter ("non-integer
// cp_height").
[[nodiscard]] Result<uint64_t> cp_height_param(const boost::json::value* v);
// A boolean parameter, false when absent; any other value fails with
// `error`.
[[nodiscard]] Result<bool> bool_param(const boost::json::value* v, std::string_view error);

// The confirmed balance: funded minus spent, never below zero. The
// unconfirmed one: mempool funded minus spent as a signed number.
uint64_t confirmed_balance(uint64_t funded, uint64_t spent);
int64_t unconfirmed_balance(uint64_t funded, uint64_t spent);

}  // namespace quarvex::electrum
