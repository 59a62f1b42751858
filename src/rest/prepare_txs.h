// Transactions as the REST API lists them: the outputs a whole list of
// transactions spends are looked up in the mempool mirror in one call, and
// the values are then built from memory without a lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bitcoin/network.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "util/transaction.h"

namespace quarvex::new_index {
class Query;
}

namespace quarvex::rest {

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

}  // namespace quarvex::rest
