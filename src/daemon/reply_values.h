// The hex-encoded values of the node's replies: transactions, headers,
// blocks and block hashes. The node is outside input: each decoder fails
// with an Error naming what was wrong, never aborts.
#pragma once

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "errors.h"

namespace quarvex::bitcoin {
struct BlockHeader;
struct Transaction;
class SharedBlock;
}  // namespace quarvex::bitcoin

namespace quarvex::daemon {

namespace json = boost::json;

// A hex transaction of a node reply: "non-string tx", "non-hex tx" or
// "failed to parse tx {hex}" (left-over bytes included).
[[nodiscard]] Result<bitcoin::Transaction> tx_from_value(json::value v);
// A hex 80-byte header: "non-string header: {json}", "non-hex header" or
// "failed to parse header {hex}".
[[nodiscard]] Result<bitcoin::BlockHeader> header_from_value(json::value v);
// A hex block of a "getblock" reply: "non-string block", "non-hex block" or
// "failed to parse block {hex}".
[[nodiscard]] Result<bitcoin::SharedBlock> block_from_value(const json::value& v);
// A block hash in the node's text form (display order) to internal order:
// "non-string value: {}" or "non-hex value: {}".
[[nodiscard]] Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v);

}  // namespace quarvex::daemon
