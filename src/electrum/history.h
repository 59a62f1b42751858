// A script hash's history as the Electrum methods and subscriptions show
// it: the parameter that names the script, the limit asked of the query
// layer, the height of a mempool entry and the status digest. Any thread;
// the query calls take the mempool's read lock on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "errors.h"
#include "new_index/query_types.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::electrum {

// A script-hash parameter: the hash, or "bad script_hash" caused by the
// parameter's fault.
[[nodiscard]] Result<bitcoin::Hash256> scripthash_param(const boost::json::value* v);

// The entries to ask for when at most `txs_limit` are accepted: one more,
// so that a longer history is recognised without reading all of it
// (saturating at 2^64-1).
uint64_t history_limit(uint64_t txs_limit);

// The height Electrum gives a mempool transaction: -1 when it spends an
// output of another mempool transaction, else 0.
int64_t mempool_height(const new_index::Query& query, const bitcoin::Txid& txid);

// The status of `history` (as Query::history_txids lists it): SHA-256 over
// "{txid}:{height}:" per entry, mempool heights looked up now; none for an
// empty history.
std::optional<bitcoin::Hash256> get_status_hash(std::span<const new_index::HistoryEntry> history,
                                                const new_index::Query& query);

}  // namespace quarvex::electrum
