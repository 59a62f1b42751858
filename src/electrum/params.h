// Reading the positional parameters of an Electrum request: every reader
// the methods use, and the error texts the client sees for each. Pure
// functions; any thread.
//
// Parameter i of a method is element i of the "params" array when the
// array has more than i elements, and absent otherwise; a JSON null is a
// present parameter (it fails the form checks, it is not taken as absent).
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::electrum {

// Parameter `i` of `params`, or nullptr when the array is shorter.
const boost::json::value* param(const boost::json::array& params, size_t i);

// A size parameter: "missing {name}" when absent, "non-integer {name}"
// unless it is a JSON integer from 0 to 2^64-1 (5.0 and 1e2 are not).
[[nodiscard]] Result<uint64_t> usize_from_value(const boost::json::value* v, std::string_view name);

// A hash parameter: 64 hex digits (either case) in display order, returned
// in stored (reversed) byte order. "missing hash", "non-string hash", or
// "non-hex hash" with the decoder's fault as cause.
[[nodiscard]] Result<bitcoin::Hash256> hash_from_value(const boost::json::value* v);

// A script-hash parameter: the hash, or "bad script_hash" caused by the
// parameter's fault.
[[nodiscard]] Result<bitcoin::Hash256> scripthash_param(const boost::json::value* v);
// A transaction-id parameter: the hash, or "bad tx_hash" caused by the
// parameter's fault.
[[nodiscard]] Result<bitcoin::Hash256> tx_hash_param(const boost::json::value* v);

// cp_height: 0 when absent, else as a size parameter ("non-integer
// cp_height").
[[nodiscard]] Result<uint64_t> cp_height_param(const boost::json::value* v);
// A boolean parameter, false when absent; any other value fails with
// `error`.
[[nodiscard]] Result<bool> bool_param(const boost::json::value* v, std::string_view error);

// The raw transaction of a broadcast, as the client sent it (its content
// and length unchecked: the node judges it, and the node client writes it
// out in pieces): "missing tx" when absent, "non-string tx" unless it is a
// JSON string. The view borrows the parameter's string.
[[nodiscard]] Result<std::string_view> raw_tx_param(const boost::json::value* v);

}  // namespace quarvex::electrum
