// The REST router and the parsing of what a request carries: the path
// pieces, the query parameters, hashes, numbers and script references.
//
// Pieces are the path split at every "/", the empty text before the
// leading "/" dropped: /tx/ab gives "tx", "ab"; /blocks/ gives "blocks",
// ""; / gives "". They are never percent-decoded, so no piece can name
// anything but what it spells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/network.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "config.h"
#include "rest/server.h"
#include "rest/response.h"
#include "util/transaction.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::rest {

// A request target taken apart; views into the target text.
struct Target {
  std::string_view path;   // "/" when the target has none
  std::string_view query;  // the text after the first "?", or empty
  std::vector<std::string_view> pieces;
};
// Splits an origin-form target ("/tx/ab?x=1"). An absolute-form target
// ("http://host/tx/ab") is reduced to its path and query first.
Target split_target(std::string_view target);

// Form-urlencoded parameters: split at "&" (empty segments skipped), each at
// its first "=" (no "=" gives an empty value); "+" is a blank, "%" and two
// hex digits a byte, any other "%" stays as it is; bytes that are not
// UTF-8 become U+FFFD. A name given twice keeps its last value.
using QueryParams = std::unordered_map<std::string, std::string>;
QueryParams query_params(std::string_view query);

// Cache lifetime of data tied to the block at `height`: immutable once the
// block is 10 or more below the best height, volatile when it is shallower,
// above the best height, or absent.
uint32_t ttl_by_depth(std::optional<uint64_t> height, uint64_t best_height);

// A block hash or txid: exactly 64 hex digits (either case) in display
// order, returned in internal order; else 400 "Invalid hex string".
HttpResult<bitcoin::Hash256> parse_hash(std::string_view text);
// Decimal digits with an optional leading "+", within the type's range;
// else 400 "Invalid number".
HttpResult<uint64_t> parse_u64(std::string_view text);
HttpResult<uint32_t> parse_u32(std::string_view text);

// The script hash a request names. `type` "scripthash": 64 hex digits in
// digest order (else "Invalid scripthash"); "address": an address of
// `network` (the parser's message, or "Address on invalid network"); any
// other type: "Invalid script type". All failures are 400.
HttpResult<bitcoin::Hash256> to_scripthash(std::string_view type, std::string_view value,
                                           bitcoin::Network network);

// Transactions paired with their confirming block in the best chain (none
// for a mempool transaction), as the transaction lists show them.
using TxPairs = std::vector<std::pair<bitcoin::Transaction, std::optional<chain::BlockId>>>;

// The outputs that the inputs of `txs` spend, from one lookup in the
// mempool mirror (which reads the confirmed ones from the index) under its
// read lock, made even when there is none to find. An output that neither
// holds any more (its transaction left the mempool unconfirmed meanwhile)
// is left out, and its inputs show "prevout" null. Takes the mempool read
// lock: the caller must hold no mempool guard.
util::TxOutMap lookup_spent_txos(const TxPairs& txs, const new_index::Query& query);

// The JSON array of the TransactionValues of `txs`, in their order, over
// one lookup_spent_txos.
std::string prepare_txs(const TxPairs& txs, const new_index::Query& query,
                        bitcoin::Network network);

// The answer for a path no route takes: 404 `endpoint does not exist "<path>"`.
HttpError no_route(std::string_view path);

// Routes one request over the query layer: GET and POST have routes,
// every other method gets the no-route answer. Logs "handle {method}
// {target}" at info. Runs on the calling thread to its end, node calls
// included.
HttpResult<Response> handle_request(const Request& request, const new_index::Query& query,
                                    const Config& config);

// The answer to every request while start-up has no query layer to route
// over: logged like a routed request ("handle {method} {target}" at info),
// answered as no route.
HttpResult<Response> unrouted(const Request& request);

}  // namespace quarvex::rest
