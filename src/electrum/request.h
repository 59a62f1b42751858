// Reading the positional parameters of an Electrum request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::electrum {

// The error with its causes ("Error: ..." then "Caused by: ..." lines), as
// the log shows it, without a final newline.
std::string chain_text(const Error& e);

// Parameter `i` of `params`, or nullptr when the array is shorter. A JSON
// null is a present parameter.
const boost::json::value* param(const boost::json::array& params, size_t i);

// A size parameter: "missing {name}" when absent, "non-integer {name}"
// unless it is a JSON integer from 0 to 2^64-1 (5.0 and 1e2 are not).
[[nodiscard]] Result<uint64_t> usize_from_value(const boost::json::value* v, std::string_view name);

// A hash parameter: 64 hex digits (either case) in display order, returned
// in stored (reversed) byte order. "missing hash", "non-string hash", or
// "non-hex hash" with the decoder's fault as cause.
[[nodiscard]] Result<bitcoin::Hash256> hash_from_value(const boost::json::value* v);

}  // namespace quarvex::electrum
