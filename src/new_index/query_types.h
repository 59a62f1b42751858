// The small records that the query layer hands out: a script's totals, an
// unspent output, the spender of an output and one entry of a script's
// history. Values only; they own everything they hold.
//
// Hashes are 32 raw bytes in internal (digest) order, as everywhere in the
// index; the front ends reverse them for display.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "bitcoin/hash.h"
#include "chain.h"

namespace quarvex::new_index {

using ScriptHash = bitcoin::Hash256;

// The totals of one script, over the confirmed chain or over the mempool.
struct ScriptStats {
  uint64_t tx_count = 0;          // distinct transactions among the counted rows
  uint64_t funded_txo_count = 0;  // counted funding rows
  uint64_t spent_txo_count = 0;   // counted spending rows
  uint64_t funded_txo_sum = 0;    // satoshis of the funding rows
  uint64_t spent_txo_sum = 0;     // satoshis of the spent outputs

  // {"funded_txo_count", "funded_txo_sum", "spent_txo_count",
  // "spent_txo_sum", "tx_count"}: unsigned integers, keys in byte order.
  boost::json::object to_json() const;
  friend bool operator==(const ScriptStats&, const ScriptStats&) = default;
};

// One unspent output of a script.
struct Utxo {
  bitcoin::Txid txid;
  uint32_t vout = 0;
  // The best-chain block that confirms the output's transaction; none for
  // an output of a mempool transaction.
  std::optional<chain::BlockId> confirmed;
  uint64_t value = 0;  // satoshis
  friend bool operator==(const Utxo&, const Utxo&) = default;
};

// The input that spends an output.
struct SpendingInput {
  bitcoin::Txid txid;  // the spending transaction
  uint32_t vin = 0;    // its input index
  // The best-chain block that confirms the spender; none when the spender
  // is a mempool transaction.
  std::optional<chain::BlockId> confirmed;
  friend bool operator==(const SpendingInput&, const SpendingInput&) = default;
};

// One entry of a script's history: a transaction and, when it is confirmed
// in the best chain, its block. Histories list confirmed entries first,
// then mempool entries (no block).
using HistoryEntry = std::pair<bitcoin::Txid, std::optional<chain::BlockId>>;

// What a history shows of one of its mempool transactions besides its id:
// its fee, and whether it spends an output of another mempool transaction.
struct UnconfirmedTx {
  std::optional<uint64_t> fee;  // satoshis
  bool unconfirmed_parents = false;
  friend bool operator==(const UnconfirmedTx&, const UnconfirmedTx&) = default;
};

}  // namespace quarvex::new_index
