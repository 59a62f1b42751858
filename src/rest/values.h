// The JSON values of the REST API, written as compact text into a caller's
// string.
//
// Unlike the Electrum replies, these objects keep the key order of their
// definitions (TransactionValue begins "txid", "version", "locktime", ...),
// so each value is streamed field by field; strings and floats go through
// the shared writer of util/json.h, which owns the escaping and the float
// rule. Hashes and txids are 64 lowercase hex digits in display order,
// scripts and witness items lowercase hex in stored order.
//
// All functions are pure: they read only their arguments and never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "bitcoin/network.h"
#include "bitcoin/transaction.h"
#include "chain.h"
#include "new_index/query_types.h"
#include "util/transaction.h"

namespace quarvex::daemon {
struct SubmitPackageResult;
}
namespace quarvex::new_index::mempool {
struct BacklogStats;
struct TxOverview;
}  // namespace quarvex::new_index::mempool

namespace quarvex::rest {

// {"confirmed":true,"block_height","block_hash","block_time"} or
// {"confirmed":false}.
void append_tx_status(std::string& out, const chain::TransactionStatus& status);

// TxOutValue: {"scriptpubkey","scriptpubkey_asm","scriptpubkey_type",
// ["scriptpubkey_address"],"value"}; the address is left out when the
// script has none on `network`.
void append_txout_value(std::string& out, const bitcoin::TxOut& txout, bitcoin::Network network);

// TransactionValue: {"txid","version","locktime","vin","vout","size",
// "weight","fee","status"}. `txos` holds the outputs the inputs spend, as
// far as they were found; an input whose output is missing shows "prevout"
// null and no inner script keys, and the fee counts only the outputs found.
// `block` is the confirming block in the best chain (none in the mempool).
void append_transaction_value(std::string& out, const bitcoin::Transaction& tx,
                              const std::optional<chain::BlockId>& block,
                              const util::TxOutMap& txos, bitcoin::Network network);

// The fee of `tx` from the outputs its inputs spend: 0 for a coinbase
// transaction; else the spent values found minus the output values, and 0
// rather than a wrapped-around number when the outputs found are worth less
// (possible only when some are missing).
uint64_t transaction_fee(const bitcoin::Transaction& tx, const util::PrevoutMap& prevouts);

// The difficulty of a compact target: 0xffff * 2^208 divided by the
// target; NaN (written null) when the target is zero or negative.
double difficulty(uint32_t bits);

// BlockValue: {"id","height","version","timestamp","tx_count","size",
// "weight","merkle_root","previousblockhash","mediantime","nonce","bits",
// "difficulty"}; "previousblockhash" is null for a genesis block.
void append_block_value(std::string& out, const chain::BlockHeaderMeta& block);

// {"in_best_chain","height","next_best"}, absent values as null.
void append_block_status(std::string& out, const chain::BlockStatus& status);

// A JSON array of txids, in the order given.
void append_txid_list(std::string& out, std::span<const bitcoin::Txid> txids);

// SpendingValue: {"spent":false} for an unspent output, else
// {"spent":true,"txid","vin","status"}.
void append_spending_value(std::string& out, const std::optional<new_index::SpendingInput>& spend);
// A JSON array of SpendingValue, one per output.
void append_spending_list(std::string& out,
                          const std::vector<std::optional<new_index::SpendingInput>>& spends);

// A JSON array of UtxoValue {"txid","vout","status","value"}.
void append_utxo_list(std::string& out, const std::vector<new_index::Utxo>& utxos);

// The mempool's summary: {"count","vsize","total_fee","fee_histogram":
// [[rate,vsize],...]}, a rate that is not finite as null.
void append_backlog_stats(std::string& out, const new_index::mempool::BacklogStats& stats);

// A JSON array of TxOverview {"txid","fee","vsize","value"}.
void append_tx_overview_list(std::string& out,
                             std::span<const new_index::mempool::TxOverview> entries);

// The fee estimates: {"<target>":rate,...}, a rate that is not finite as
// null.
void append_fee_map(std::string& out, const std::map<uint16_t, double>& estimates);

// The node's package result: {"package_msg","tx-results":{key:{"txid",
// "other-wtxid","vsize","fees":{"base","effective-feerate",
// "effective-includes"},"error"}},"replaced-transactions"}, every absent
// value written as null.
void append_package_result(std::string& out, const daemon::SubmitPackageResult& result);

}  // namespace quarvex::rest
