// The status of a script hash and what a connection's subscriptions are
// made of: the history as Electrum shows it (the heights of its entries,
// the limit asked of the query layer), the status digest and the two
// notification objects. The subscription methods and the refresh are
// members of Connection, defined in subscriptions.cpp with these. Any
// thread; the query calls take the mempool's read lock on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include "bitcoin/hash.h"
#include "chain.h"
#include "errors.h"
#include "new_index/query.h"
#include "new_index/query_types.h"

namespace quarvex::electrum {

// One entry of a script's history as Electrum shows it: the transaction and
// its height (the block height when confirmed; for a mempool transaction
// -1 when it spends an output of another mempool transaction, else 0).
struct HistoryHeight {
  bitcoin::Txid txid;
  int64_t height = 0;
};

// The entries to ask for when at most `txs_limit` are accepted: one more,
// so that a longer history is recognised without reading all of it
// (saturating at 2^64-1).
uint64_t history_limit(uint64_t txs_limit);

// The height Electrum gives a mempool transaction: -1 when it spends an
// output of another mempool transaction, else 0.
int64_t mempool_height(const new_index::Query& query, const bitcoin::Txid& txid);

// The status of a history: SHA-256 over "{txid}:{height}:" of every entry
// in order (txid in display hex), or none for an empty history.
std::optional<bitcoin::Hash256> status_hash(std::span<const HistoryHeight> history);
// The status of `history` (as Query::history_txids lists it), mempool
// heights looked up now; none for an empty history.
std::optional<bitcoin::Hash256> get_status_hash(std::span<const new_index::HistoryEntry> history,
                                                const new_index::Query& query);
// The current status of `scripthash`, its history read through `reader`
// (mempool heights looked up now); none for no history; TooPopular when
// the history is longer than `txs_limit`. `text` is room for the status
// text, reused from one call to the next.
[[nodiscard]] Result<std::optional<bitcoin::Hash256>> current_status(
    const new_index::Query& query, new_index::Query::HistoryReader& reader,
    const bitcoin::Hash256& scripthash, uint64_t txs_limit, std::string& text);
// The status as a JSON value: the digest's 64 hex digits in digest order,
// or null.
boost::json::value status_value(const std::optional<bitcoin::Hash256>& status);

// The two notifications; neither carries an "id". Their memory comes from
// `storage` (the default allocator when none is given).
boost::json::value header_notification(const chain::HeaderEntry& entry,
                                       boost::json::storage_ptr storage = {});
boost::json::value scripthash_notification(const bitcoin::Hash256& scripthash,
                                           const boost::json::value& status,
                                           boost::json::storage_ptr storage = {});

}  // namespace quarvex::electrum
