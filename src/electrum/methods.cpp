// The Electrum methods: the server's own answers, headers and their
// checkpoint proofs, transactions and their merkle proofs, fees, and a
// script hash's balance, history and unspent outputs; the table that
// dispatches on their names closes the file. The subscription methods are
// in subscriptions.cpp.
//
// Parameters are read in the order the protocol lists them, and the first
// one that fails decides the error text the client sees.
#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "electrum/connection.h"
#include "electrum/params.h"
#include "electrum/subscriptions.h"
#include "electrum/values.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "util/electrum_merkle.h"

namespace quarvex::electrum {

namespace json = boost::json;
namespace merkle = util::electrum_merkle;

namespace {

// "server.version" answers this whatever the client asks for: nothing is
// negotiated.
constexpr std::string_view kServerVersion = "quarvex-vantaro 0.4.1";
constexpr std::string_view kProtocolVersion = "1.4";

// The members a checkpoint proof adds to a header reply: blockchain_block_header starts its object
// from them, blockchain_block_headers adds them to an object that already holds the headers.
json::object proof_members(const merkle::BranchAndRoot& proof) {
  return json::object{{"branch", branch_value(proof.branch)}, {"root", proof.root.to_hex()}};
}

}  // namespace

Result<Answer> Connection::server_version(const json::array&) {
  return json::value(json::array{json::string(kServerVersion), json::string(kProtocolVersion)});
}

Result<Answer> Connection::server_banner(const json::array&) { return json::value(json::string(banner_)); }

Result<Answer> Connection::server_ping(const json::array&) { return json::value(nullptr); }

Result<Answer> Connection::server_donation_address(const json::array&) { return json::value(nullptr); }

Result<Answer> Connection::server_peers_subscribe(const json::array&) { return json::value(json::array()); }

Result<Answer> Connection::blockchain_relayfee(const json::array&) {
  auto fee = query_->get_relayfee();
  if (!fee) return fee.take_error();
  return btc_per_kb(*fee);
}

Result<Answer> Connection::blockchain_estimatefee(const json::array& params) {
  auto blocks = usize_from_value(param(params, 0), "blocks_count");
  if (!blocks) return blocks.take_error();
  // The node's targets are 16-bit: the count is taken modulo 65536.
  const auto target = static_cast<uint16_t>(*blocks & 0xffff);
  // A count of 65542 arrives here as target 6, and 65536 as target 0.
  std::optional<double> fee = query_->estimate_fee(target);
  // The text names the count the client sent, not the reduced target.
  if (!fee) return Error(fmt::format("cannot estimate fee for {} blocks", *blocks));
  return btc_per_kb(*fee);
}

// The reply has two shapes: the bare header hex when cp_height is absent or 0, otherwise an object
// with "header", "branch" and "root". Both parameters are read before the lookup, so a malformed
// cp_height is reported even when the height has no header.
Result<Answer> Connection::blockchain_block_header(const json::array& params) {
  auto height = usize_from_value(param(params, 0), "height");
  if (!height) return height.take_error();
  auto cp_height = cp_height_param(param(params, 1));
  if (!cp_height) return cp_height.take_error();
  std::optional<chain::HeaderEntry> entry = query_->header_by_height(*height);
  if (!entry) return Error("missing header");
  if (*cp_height == 0) return json::value(json::string(header_hex(*entry)));
  // Reached only with a header in hand, so a height without one fails as "missing header" and not
  // with the proof's own error.
  auto proof = merkle::get_header_merkle_proof(query_->chain(), *height, *cp_height);
  if (!proof) return proof.take_error();
  json::object out = proof_members(*proof);
  out["header"] = header_hex(*entry);
  return json::value(std::move(out));
}

Result<Answer> Connection::blockchain_block_headers(const json::array& params) {
  auto start = usize_from_value(param(params, 0), "start_height");
  if (!start) return start.take_error();
  auto count = usize_from_value(param(params, 1), "count");
  if (!count) return count.take_error();
  auto cp_height = cp_height_param(param(params, 2));
  if (!cp_height) return cp_height.take_error();

  const HeaderWindow w = header_window(*start, *count);
  std::string hex;
  uint64_t found = 0;
  for (uint64_t i = 0; i < w.walk; ++i) {
    // Heights above the tip are skipped, not failed.
    std::optional<chain::HeaderEntry> entry = query_->header_by_height(w.start + i);
    if (!entry) continue;
    hex += header_hex(*entry);
    ++found;
  }
  // "count" is the number of headers found, which can be below the number asked for, and "hex"
  // joins them without separators. With the tip at 100, a walk of 5 from 98 finds 98, 99 and 100
  // and reports 3.
  json::object out{{"count", found}, {"hex", std::move(hex)}, {"max", kMaxHeaders}};
  // An empty window has no last height to prove, and a cp_height of 0 asks for no proof. When a
  // proof is wanted and fails, the whole reply fails, headers included.
  if (w.n > 0 && *cp_height > 0) {
    // The proof is for the last height asked for, found or not.
    auto proof = merkle::get_header_merkle_proof(query_->chain(), w.last, *cp_height);
    if (!proof) return proof.take_error();
    // The temporary object lives until the loop ends, so its values can be moved out instead of
    // copied.
    for (auto& [k, v] : proof_members(*proof)) out[k] = std::move(v);
  }
  return json::value(std::move(out));
}

Result<Answer> Connection::blockchain_headers_subscribe(const json::array&) {
  chain::HeaderEntry best = query_->best_header();
  // The reply is built before the entry is moved into tip_entry_; after the move, best no longer
  // holds a usable header. The connection thus remembers the same tip it reports to the client.
  json::value out = header_value(best);
  tip_entry_ = std::move(best);
  return out;
}

Result<Answer> Connection::mempool_get_fee_histogram(const json::array&) {
  json::array rows;
  {
    // The histogram is a reference reached through this guard, so its rows are copied out while
    // the guard lives. The inner block ends the guard before the reply is made.
    new_index::MempoolGuard mempool = query_->mempool();
    const auto& histogram = mempool->backlog_stats().first.fee_histogram;
    rows.reserve(histogram.size());
    for (const auto& [rate, vsize] : histogram) rows.push_back(json::array{finite_or_null(rate), vsize});
  }
  return json::value(std::move(rows));
}

Result<Answer> Connection::blockchain_transaction_get(const json::array& params) {
  auto txid = tx_hash_param(param(params, 0));
  if (!txid) return txid.take_error();
  auto verbose = bool_param(param(params, 1), "non-bool verbose value");
  if (!verbose) return verbose.take_error();
  // Refused before the lookup, so a verbose request gets this error whether or not the transaction
  // exists; false or an absent parameter goes on to the raw hex.
  if (*verbose) return Error("verbose transactions are currently unsupported");
  std::optional<bitcoin::Bytes> raw = query_->lookup_raw_txn(*txid);
  if (!raw) return Error("missing transaction");
  return json::value(json::string(bitcoin::hex_encode(*raw)));
}

Result<Answer> Connection::blockchain_transaction_broadcast(const json::array& params) {
  auto hex = raw_tx_param(param(params, 0));
  if (!hex) return hex.take_error();
  // The view in hex borrows the string inside params, which outlives this call. The text is passed
  // on undecoded, and the id in the reply is the one this call returns.
  auto txid = query_->broadcast_raw(*hex);
  if (!txid) return txid.take_error();
  // Joins the end of our own queue, so the client gets this reply before
  // any notification the new transaction causes.
  switch (own_sender_.try_send(Message::periodic_update())) {
    case util::SendStatus::Ok: break;
    // try_send does not wait: the peer thread that empties this queue is the one working on this
    // request, so waiting for room could last forever. A failed send is only logged, since the
    // transaction is already broadcast and the client must still get its id.
    case util::SendStatus::Full:
      spdlog::warn("failed to issue PeriodicUpdate after broadcast: {}", "the connection's queue is full");
      break;
    case util::SendStatus::Disconnected:
      spdlog::warn("failed to issue PeriodicUpdate after broadcast: {}", "the connection's queue is closed");
      break;
  }
  return json::value(json::string(txid->to_hex()));
}

Result<Answer> Connection::blockchain_transaction_get_merkle(const json::array& params) {
  auto txid = tx_hash_param(param(params, 0));
  if (!txid) return txid.take_error();
  auto height = usize_from_value(param(params, 1), "height");
  if (!height) return height.take_error();
  std::optional<chain::BlockId> block = query_->tx_confirming_block(*txid);
  if (!block) return Error("tx not found or is unconfirmed");
  // The client's height is only compared, never used to find the block. For a transaction
  // confirmed at 700000, a request with 699999 fails here, before any proof is built.
  if (block->height != *height) return Error("invalid confirmation height provided");
  auto proof = wrap(merkle::get_tx_merkle_proof(query_->chain(), *txid, block->hash),
                    [] { return "cannot create merkle proof"; });
  if (!proof) return proof.take_error();
  return json::value(
      json::object{{"block_height", block->height}, {"merkle", branch_value(proof->branch)}, {"pos", proof->pos}});
}

Result<Answer> Connection::blockchain_transaction_id_from_pos(const json::array& params) {
  auto height = usize_from_value(param(params, 0), "height");
  if (!height) return height.take_error();
  auto tx_pos = usize_from_value(param(params, 1), "tx_pos");
  if (!tx_pos) return tx_pos.take_error();
  auto want_merkle = bool_param(param(params, 2), "not a bool merkle");
  if (!want_merkle) return want_merkle.take_error();
  // The flag decides both what is asked for and the shape of the reply: a bare id string without
  // the branch, an object with "merkle" and "tx_hash" with it.
  auto found = merkle::get_id_from_pos(query_->chain(), *height, *tx_pos, *want_merkle);
  if (!found) return found.take_error();
  if (!*want_merkle) return json::value(json::string(found->txid.to_hex()));
  return json::value(json::object{{"merkle", branch_value(found->branch)}, {"tx_hash", found->txid.to_hex()}});
}

Result<Answer> Connection::blockchain_scripthash_get_balance(const json::array& params) {
  auto scripthash = scripthash_param(param(params, 0));
  if (!scripthash) return scripthash.take_error();
  // The first half feeds "confirmed" and the second "unconfirmed"; the two are reported side by
  // side and not added together.
  auto [chain, mempool] = query_->stats(*scripthash);
  return json::value(json::object{
      {"confirmed", confirmed_balance(chain.funded_txo_sum, chain.spent_txo_sum)},
      {"unconfirmed", unconfirmed_balance(mempool.funded_txo_sum, mempool.spent_txo_sum)}});
}

Result<Answer> Connection::blockchain_scripthash_get_history(const json::array& params) {
  auto scripthash = scripthash_param(param(params, 0));
  if (!scripthash) return scripthash.take_error();
  // Declared before history, so it is destroyed after it and stays alive while the entries are
  // written out.
  auto reader = query_->history_reader();
  const auto history = query_->history_parts(*scripthash, history_limit(txs_limit_), reader);
  // The limit itself is allowed: with txs_limit_ at 500, a size of 500 is answered and 501 is
  // refused, with no partial list sent.
  if (history.size() > txs_limit_) return Error(ErrorKind::too_popular());
  // Written as the JSON writer would write the list of objects (members in
  // key order), straight to text: this is the reply wallets ask for most,
  // and often a long one.
  std::string out;
  // Two brackets plus 96 bytes an entry. A confirmed entry with a six-digit height takes 94, or 95
  // with its comma; one with a fee can take more, and the string then grows as usual.
  out.reserve(2 + history.size() * 96);
  auto append_number = [&out](auto n) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars has room and its
    // error code is not read. It writes no terminator; the returned ptr marks the end.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  out.push_back('[');
  auto open_entry = [&out] {
    // Only the opening bracket is there before the first entry, so a size of 1 means no comma. The
    // bracket must therefore be written before the first call.
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
  };
  auto close_entry = [&out](const bitcoin::Txid& txid) {
    // Comes last because "tx_hash" sorts after "fee" and "height". Hex digits need no JSON
    // escaping, so the id is appended as it is.
    out += R"(,"tx_hash":")";
    txid.append_hex(out);
    out += R"("})";
  };
  for (const auto& [txid, block] : history.confirmed) {
    open_entry();
    out += R"("height":)";
    append_number(block.height);
    close_entry(txid);
  }
  for (size_t k = 0; k < history.unconfirmed.size(); ++k) {
    // The two lists run in parallel: details[k] describes the transaction whose id is
    // unconfirmed[k], so details must be at least as long.
    const new_index::UnconfirmedTx& tx = history.details[k];
    open_entry();
    // Without a known fee the member is left out, not written as null. It precedes "height" to
    // keep the key order.
    if (tx.fee) {
      out += R"("fee":)";
      append_number(*tx.fee);
      out.push_back(',');
    }
    out += R"("height":)";
    // Height -1 marks a transaction with unconfirmed parents and 0 one without, so an entry may
    // begin {"fee":200,"height":-1.
    append_number(tx.unconfirmed_parents ? -1 : 0);
    close_entry(history.unconfirmed[k]);
  }
  out.push_back(']');
  // handle_value copies this text into the reply without parsing or checking it, so it must be
  // complete, valid JSON.
  return Answer::written(std::move(out));
}

Result<Answer> Connection::blockchain_scripthash_listunspent(const json::array& params) {
  auto scripthash = scripthash_param(param(params, 0));
  if (!scripthash) return scripthash.take_error();
  auto utxos = query_->utxo(*scripthash);
  if (!utxos) return utxos.take_error();
  json::array out;
  out.reserve(utxos->size());
  for (const new_index::Utxo& u : *utxos) {
    // An unconfirmed output gets height 0; unlike the history, this list does not mark unconfirmed
    // parents with -1.
    out.push_back(json::object{{"height", u.confirmed ? u.confirmed->height : 0},
                               {"tx_hash", u.txid.to_hex()},
                               {"tx_pos", u.vout},
                               {"value", u.value}});
  }
  return json::value(std::move(out));
}

// The returned pointer refers to a map that lasts as long as the process, so callers may keep it.
// handle_value takes nullptr as an unknown method, and otherwise uses the entry's slot to pick the
// latency metric.
const Connection::MethodEntry* Connection::find_method(std::string_view name) {
  static const std::pair<std::string_view, Method> kTable[] = {
      {"server.version", &Connection::server_version},
      {"server.banner", &Connection::server_banner},
      {"server.ping", &Connection::server_ping},
      {"server.donation_address", &Connection::server_donation_address},
      {"server.peers.subscribe", &Connection::server_peers_subscribe},
      {"blockchain.relayfee", &Connection::blockchain_relayfee},
      {"blockchain.estimatefee", &Connection::blockchain_estimatefee},
      {"blockchain.block.header", &Connection::blockchain_block_header},
      {"blockchain.block.headers", &Connection::blockchain_block_headers},
      {"blockchain.headers.subscribe", &Connection::blockchain_headers_subscribe},
      {"mempool.get_fee_histogram", &Connection::mempool_get_fee_histogram},
      {"blockchain.transaction.get", &Connection::blockchain_transaction_get},
      {"blockchain.transaction.broadcast", &Connection::blockchain_transaction_broadcast},
      {"blockchain.transaction.get_merkle", &Connection::blockchain_transaction_get_merkle},
      {"blockchain.transaction.id_from_pos", &Connection::blockchain_transaction_id_from_pos},
      {"blockchain.scripthash.get_balance", &Connection::blockchain_scripthash_get_balance},
      {"blockchain.scripthash.get_history", &Connection::blockchain_scripthash_get_history},
      {"blockchain.scripthash.listunspent", &Connection::blockchain_scripthash_listunspent},
      {"blockchain.scripthash.subscribe", &Connection::blockchain_scripthash_subscribe},
      {"blockchain.scripthash.unsubscribe", &Connection::blockchain_scripthash_unsubscribe},
  };
  // Adding or removing a row without changing kMethodCount stops the build here; the loop below
  // relies on the two being equal.
  static_assert(std::extent_v<decltype(kTable)> == kMethodCount);
  // Built on the first call, once even if several peer threads arrive together, and const
  // afterwards, so lookups take no lock. The keys view string literals, and a method's slot is its
  // row in kTable: 0 for server.version, 1 for server.banner.
  static const auto kMethods = [] {
    std::unordered_map<std::string_view, MethodEntry> methods;
    for (size_t slot = 0; slot < kMethodCount; ++slot) {
      methods.emplace(kTable[slot].first, MethodEntry{kTable[slot].second, slot});
    }
    return methods;
  }();
  auto it = kMethods.find(name);
  return it == kMethods.end() ? nullptr : &it->second;
}

}  // namespace quarvex::electrum
