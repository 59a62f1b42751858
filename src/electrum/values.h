// The values Electrum methods answer with: header and fee forms, merkle
// branches, the window of "blockchain.block.headers" and the balances.
// Pure functions; any thread.
//
// Conventions: hashes are shown as 64 lowercase hex digits in reversed
// byte order; headers as the 160 hex digits of their 80 bytes; fee rates
// as floats in BTC per kilobyte (null when not finite).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "chain.h"

namespace quarvex::electrum {

// The most headers one "blockchain.block.headers" answers; also its "max".
inline constexpr uint64_t kMaxHeaders = 2016;

// The 160 lowercase hex digits of the header's 80 bytes.
std::string header_hex(const chain::HeaderEntry& entry);
// {"height": H, "hex": X}: the answer of "blockchain.headers.subscribe".
boost::json::value header_value(const chain::HeaderEntry& entry);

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

// The confirmed balance: funded minus spent, never below zero. The
// unconfirmed one: mempool funded minus spent as a signed number.
uint64_t confirmed_balance(uint64_t funded, uint64_t spent);
int64_t unconfirmed_balance(uint64_t funded, uint64_t spent);

}  // namespace quarvex::electrum
