// Decoding of the node's hex replies into transactions, headers and
// blocks, and the batch calls built on them: blocks by hash and
// transactions by id.
//
// The node is outside input: a reply that is not what was asked for (a
// block or transaction with another hash) is an error of the call, never
// accepted as it stands.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "bitcoin/block.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"
#include "daemon.h"
#include "daemon_internal.h"
#include "new_index/fetch.h"

namespace quarvex::daemon {

// Turns the node's JSON strings of hex into bitcoin objects and fetches blocks and transactions in
// batches. The decoders go from string to bytes to object and keep the lower-level failure as the
// cause of their error. The two batch methods build one parameter array per hash or id and match
// replies to requests by index, so input order decides result order. They compare the hash of the
// decoded object with the one asked for, and an error ends the call without a partial result.
Result<bitcoin::Transaction> tx_from_value(json::value v) {
  if (!v.is_string()) return Error("non-string tx");
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex tx"), Error::foreign("invalid hex"));
  auto tx = bitcoin::Transaction::decode(*bytes);
  if (!tx) return Error(ErrorKind::msg(fmt::format("failed to parse tx {}", hex)), tx.take_error());
  return tx;
}

// Checks the form of the reply, not which block the header belongs to; callers compare hashes or
// links themselves.
Result<bitcoin::BlockHeader> header_from_value(json::value v) {
  if (!v.is_string()) return Error(fmt::format("non-string header: {}", to_compact_json(v)));
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex header"), Error::foreign("invalid hex"));
  auto h = bitcoin::BlockHeader::decode(*bytes);
  if (!h) {
    return Error(ErrorKind::msg(fmt::format("failed to parse header {}", hex)), h.take_error());
  }
  return h;
}

Result<bitcoin::SharedBlock> block_from_value(const json::value& v) {
  if (!v.is_string()) return Error("non-string block");
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex block"), Error::foreign("invalid hex"));
  auto b = bitcoin::SharedBlock::decode(std::move(*bytes));
  if (!b) return Error(ErrorKind::msg(fmt::format("failed to parse block {}", hex)), b.take_error());
  return b;
}

Result<std::vector<bitcoin::SharedBlock>> Daemon::getblocks(
    const std::vector<bitcoin::BlockHash>& hashes) const {
  std::vector<json::value> params_list;
  params_list.reserve(hashes.size());
  // With false as second parameter the node sends raw hex instead of a JSON object, and
  // block_from_value accepts nothing but a string.
  for (const auto& h : hashes) params_list.push_back(json::array{json::string(h.to_hex()), false});

  Result<std::vector<json::value>> values = std::vector<json::value>();
  // Counted down before the request, so the warnings report 4, 3, 2, 1 and 0 attempts left. The
  // fifth failure returns at once, which makes four one-second sleeps at most.
  int attempts_left = 5;
  for (;;) {
    --attempts_left;
    values = requests("getblock", params_list);
    if (values.ok()) break;
    std::string debug = values.error().debug();
    // A block that is not on disk yet may turn up shortly, so this failure alone is retried, with
    // the whole batch sent again.
    if (debug.find("Block not found on disk") == std::string::npos) return values.take_error();
    spdlog::warn("getblocks failing with: {} trying {} more time", debug, attempts_left);
    if (attempts_left == 0) return values.take_error();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The loop below indexes the replies by position in hashes, so a shorter list would be read past
  // its end.
  if (values->size() != hashes.size()) fatal("getblocks: one result per hash expected");

  std::vector<bitcoin::SharedBlock> blocks;
  blocks.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto b = block_from_value((*values)[i]);
    if (!b) return b.take_error();
    bitcoin::BlockHash got = b->block_hash();
    if (got != hashes[i]) {
      return Error(fmt::format("getblock returned block {} instead of {}", got.to_hex(),
                               hashes[i].to_hex()));
    }
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

// Ids the node does not know are left out, so the result can be shorter than txids and carries the
// id beside the transaction. For ids A, B and C with B unknown, the result holds A and C, in that
// order.
Result<std::vector<std::pair<bitcoin::Txid, bitcoin::Transaction>>> Daemon::fetch_transactions(
    const std::vector<bitcoin::Txid>& txids) const {
  std::vector<json::value> params_list;
  params_list.reserve(txids.size());
  for (const auto& id : txids) params_list.push_back(json::array{json::string(id.to_hex()), false});

  // Filling slots by request index keeps the output in txids order, whatever order the callback
  // runs in.
  std::vector<std::optional<bitcoin::Transaction>> slots(txids.size());
  auto err = run_batch(
      "getrawtransaction", params_list, true,
      [&](size_t i, Result<json::value> r) -> std::optional<Error> {
        if (!r) {
          const Error& e = r.error();
          // The node answers getrawtransaction with code -5 when it cannot find the transaction.
          // Returning no error lets the batch go on and leaves the slot empty.
          if (e.is(ErrorKind::Tag::RpcError) && e.kind().code == -5) return std::nullopt;
          return r.take_error();
        }
        auto tx = tx_from_value(std::move(*r));
        if (!tx) return tx.take_error();
        if (tx->txid() != txids[i]) {
          return Error(fmt::format("getrawtransaction returned transaction {} instead of {}",
                                   tx->txid().to_hex(), txids[i].to_hex()));
        }
        slots[i] = std::move(*tx);
        return std::nullopt;
      });
  if (err) return std::move(*err);
  std::vector<std::pair<bitcoin::Txid, bitcoin::Transaction>> out;
  for (size_t i = 0; i < txids.size(); ++i) {
    if (slots[i]) out.emplace_back(txids[i], std::move(*slots[i]));
  }
  return out;
}

Result<std::vector<std::filesystem::path>> Daemon::list_blk_files() const {
  return new_index::fetch::list_blk_files(blocks_dir_);
}

}  // namespace quarvex::daemon
