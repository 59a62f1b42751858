// The route table: each route parses its path parameters left to right,
// runs its lookups in order and answers with its cache lifetime; the first
// failure is the answer.
#include "rest/routes.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bitcoin/merkle.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "rest/package.h"
#include "rest/values.h"
#include "util/electrum_merkle.h"
#include "util/json.h"

namespace quarvex::rest {

namespace {

using new_index::Query;
using Pieces = std::vector<std::string_view>;
// A sub-table's answer; nullopt when none of its rows takes the path.
using Routed = std::optional<HttpResult<Response>>;

constexpr size_t kBlocksPerPage = 10;
constexpr size_t kBlockTxsPerPage = 25;
constexpr uint32_t kTtlBroadcast = 0;  // a broadcast's answer is never reused

HttpError block_not_found() { return HttpError::not_found("Block not found"); }
HttpError tx_not_found() { return HttpError::not_found("Transaction not found"); }
HttpError tx_not_confirmed() {
  return HttpError::not_found("Transaction not found or is unconfirmed");
}

Response json_text(uint32_t ttl, const std::function<void(std::string&)>& write) {
  std::string out;
  write(out);
  return json_response(std::move(out), ttl);
}

uint32_t depth_ttl(const Query& q, std::optional<uint64_t> height) {
  return ttl_by_depth(height, q.best_height());
}

std::optional<uint64_t> height_of(const std::optional<chain::BlockId>& b) {
  return b ? std::optional<uint64_t>(b->height) : std::nullopt;
}

// Route 3: up to ten blocks from `start` (or the tip) down towards genesis.
HttpResult<Response> blocks(const Query& q, std::optional<uint64_t> start) {
  bitcoin::BlockHash hash = q.best_hash();
  if (start) {
    auto entry = q.header_by_height(*start);
    if (!entry) return block_not_found();
    hash = entry->hash();
  }
  std::string out = "[";
  for (size_t n = 0; n < kBlocksPerPage; ++n) {
    auto block = q.get_block_with_meta(hash);
    if (!block) return block_not_found();
    if (n > 0) out.push_back(',');
    append_block_value(out, *block);
    hash = block->header_entry.header().prev_blockhash;
    if (hash == chain::DEFAULT_BLOCKHASH) break;
  }
  out.push_back(']');
  return json_response(std::move(out), kTtlVolatile);
}

// Route 11: a page of 25 transactions of a block, from a start index that
// is a multiple of 25. A block no longer in the best chain shows them
// unconfirmed.
HttpResult<Response> block_txs(const Query& q, const bitcoin::BlockHash& hash,
                               std::optional<std::string_view> start_text,
                               bitcoin::Network network) {
  auto txids = q.get_block_txids(hash);
  if (!txids) return block_not_found();
  uint32_t start = 0;
  if (start_text) {
    if (auto parsed = parse_u32(*start_text)) start = *parsed;
  }
  if (start >= txids->size()) return HttpError::not_found("start index out of range");
  if (start % kBlockTxsPerPage != 0) {
    return HttpError::bad_request(
        fmt::format("start index must be a multipication of {}", kBlockTxsPerPage));
  }
  const std::optional<chain::BlockId> block = q.blockid_by_hash(hash);
  const size_t end = std::min<size_t>(txids->size(), start + kBlockTxsPerPage);
  TxPairs txs;
  txs.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    auto tx = q.lookup_txn((*txids)[i]);
    if (!tx) return HttpError::bad_request("missing tx");
    txs.emplace_back(std::move(*tx), block);
  }
  return json_response(prepare_txs(txs, q, network), depth_ttl(q, height_of(block)));
}

// Routes 5 to 11: /block/:hash[/...].
bool one_of(std::string_view piece, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

Routed block_routes(const Query& q, const Pieces& p, bitcoin::Network network) {
  // The literal pieces decide the route before any parameter is parsed.
  const bool known = p.size() == 2 || (p.size() == 3 && one_of(p[2], {"status", "txids", "header",
                                                                        "raw", "txs"})) ||
                     (p.size() == 4 && one_of(p[2], {"txid", "txs"}));
  if (!known) return std::nullopt;
  auto hash = parse_hash(p[1]);
  if (!hash) return hash.take_error();
  if (p.size() == 2) {
    auto block = q.get_block_with_meta(*hash);
    if (!block) return block_not_found();
    return json_text(kTtlImmutable, [&](std::string& o) { append_block_value(o, *block); });
  }
  const std::string_view what = p[2];
  if (p.size() == 3 && what == "status") {
    const chain::BlockStatus status = q.get_block_status(*hash);
    return json_text(depth_ttl(q, status.in_best_chain ? status.height : std::nullopt),
                     [&](std::string& o) { append_block_status(o, status); });
  }
  if (p.size() == 3 && what == "txids") {
    auto txids = q.get_block_txids(*hash);
    if (!txids) return block_not_found();
    return json_text(kTtlImmutable, [&](std::string& o) { append_txid_list(o, *txids); });
  }
  if (p.size() == 3 && what == "header") {
    auto header = q.get_block_header(*hash);
    if (!header) return block_not_found();
    return http_message(bitcoin::hex_encode(header->encode()), kTtlImmutable);
  }
  if (p.size() == 3 && what == "raw") {
    auto raw = q.get_block_raw(*hash);
    if (!raw) return block_not_found();
    return binary_response(std::string(raw->begin(), raw->end()), kTtlImmutable);
  }
  if (what == "txs") {
    return block_txs(q, *hash, p.size() == 4 ? std::optional(p[3]) : std::nullopt, network);
  }
  if (p.size() == 4 && what == "txid") {
    auto index = parse_u64(p[3]);
    if (!index) return index.take_error();
    auto txids = q.get_block_txids(*hash);
    if (!txids) return block_not_found();
    if (*index >= txids->size()) return HttpError::not_found("tx index out of range");
    return http_message((*txids)[*index].to_hex(), kTtlImmutable);
  }
  return std::nullopt;
}

// Routes 13, 18 and 19: the transaction routes answered from the chain.
Routed tx_chain_routes(const Query& q, const Pieces& p, const bitcoin::Txid& txid) {
  const std::string_view what = p[2];
  if (what == "status") {
    const auto block = q.tx_confirming_block(txid);
    return json_text(depth_ttl(q, height_of(block)), [&](std::string& o) {
      append_tx_status(o, chain::TransactionStatus::from(block));
    });
  }
  if (what == "merkle-proof") {
    const auto block = q.tx_confirming_block(txid);
    if (!block) return tx_not_confirmed();
    auto proof = util::electrum_merkle::get_tx_merkle_proof(q.chain(), txid, block->hash);
    if (!proof) return from_error(proof.error());
    boost::json::array merkle;
    for (const auto& h : proof->branch) merkle.emplace_back(h.to_hex());
    boost::json::object value;
    value["block_height"] = block->height;
    value["merkle"] = std::move(merkle);
    value["pos"] = static_cast<uint64_t>(proof->pos);
    return json_response(util::to_compact_json(value), depth_ttl(q, block->height));
  }
  if (what == "merkleblock-proof") {
    auto mb = q.get_merkleblock_proof(txid);
    if (!mb) return tx_not_confirmed();
    const auto height = q.height_by_hash(mb->header.block_hash());
    return http_message(bitcoin::hex_encode(mb->serialize()), depth_ttl(q, height));
  }
  return std::nullopt;
}

// Routes 12, 14, 15 and 16: the transaction itself, from the index or the
// mirror.
Routed tx_value_routes(const Query& q, const Pieces& p, const bitcoin::Txid& txid,
                       bitcoin::Network network) {
  if (p.size() == 2) {
    auto tx = q.lookup_txn(txid);
    if (!tx) return tx_not_found();
    const auto block = q.tx_confirming_block(txid);
    TxPairs one;
    one.emplace_back(std::move(*tx), block);
    const util::TxOutMap txos = lookup_spent_txos(one, q);
    return json_text(depth_ttl(q, height_of(block)), [&](std::string& o) {
      append_transaction_value(o, one[0].first, block, txos, network);
    });
  }
  const std::string_view what = p[2];
  if (what == "hex" || what == "raw") {
    auto raw = q.lookup_raw_txn(txid);
    if (!raw) return tx_not_found();
    const uint32_t ttl = depth_ttl(q, height_of(q.tx_confirming_block(txid)));
    if (what == "hex") return http_message(bitcoin::hex_encode(*raw), ttl);
    return binary_response(std::string(raw->begin(), raw->end()), ttl);
  }
  if (what == "outspends") {
    auto tx = q.lookup_txn(txid);
    if (!tx) return tx_not_found();
    const auto spends = q.lookup_tx_spends(std::move(*tx));
    return json_text(kTtlVolatile, [&](std::string& o) { append_spending_list(o, spends); });
  }
  return std::nullopt;
}

Routed tx_routes(const Query& q, const Pieces& p, bitcoin::Network network) {
  const bool known = p.size() == 2 ||
                     (p.size() == 3 && one_of(p[2], {"status", "hex", "raw", "outspends",
                                                     "merkle-proof", "merkleblock-proof"})) ||
                     (p.size() == 4 && p[2] == "outspend");
  if (!known) return std::nullopt;
  auto txid = parse_hash(p[1]);
  if (!txid) return txid.take_error();
  if (p.size() == 4) {
    // Route 17: no existence check; an output nobody spends, of a known
    // transaction or not, is unspent.
    auto vout = parse_u32(p[3]);
    if (!vout) return vout.take_error();
    const auto spend = q.lookup_spend(bitcoin::OutPoint{*txid, *vout});
    const auto height = spend ? height_of(spend->confirmed) : std::nullopt;
    return json_text(depth_ttl(q, height), [&](std::string& o) { append_spending_value(o, spend); });
  }
  if (Routed r = tx_value_routes(q, p, *txid, network)) return r;
  return tx_chain_routes(q, p, *txid);
}

// The mempool transactions of a script that the best chain does not
// confirm, with no block: a transaction both confirmed and still in the
// mirror (between a block and the next synchronisation) is listed as
// confirmed only. The guard is released before the chain is asked.
TxPairs mempool_history(const Query& q, const bitcoin::Hash256& scripthash) {
  std::vector<bitcoin::Transaction> txs = q.mempool()->history(scripthash);
  TxPairs out;
  out.reserve(txs.size());
  for (auto& tx : txs) {
    if (q.tx_confirming_block(tx.txid())) continue;
    out.emplace_back(std::move(tx), std::nullopt);
  }
  return out;
}

// Routes 20 to 24: /address/:address[/...] and /scripthash/:hash[/...].
Routed script_routes(const Query& q, const Pieces& p, bitcoin::Network network) {
  const size_t n = p.size();
  const bool known = n == 2 || (n == 3 && one_of(p[2], {"txs", "utxo"})) ||
                     (n >= 4 && p[2] == "txs" && p[3] == "chain") ||
                     (n == 4 && p[2] == "txs" && p[3] == "mempool");
  if (!known) return std::nullopt;
  auto scripthash = to_scripthash(p[0], p[1], network);
  if (!scripthash) return scripthash.take_error();
  if (n == 2) {
    const auto [chain_stats, mempool_stats] = q.stats(*scripthash);
    boost::json::object value;
    value[p[0]] = p[1];
    value["chain_stats"] = chain_stats.to_json();
    value["mempool_stats"] = mempool_stats.to_json();
    return json_response(util::to_compact_json(value), kTtlVolatile);
  }
  if (p[2] == "utxo") {
    auto utxos = q.utxo(*scripthash);
    if (!utxos) return from_error(utxos.error());
    return json_text(kTtlVolatile, [&](std::string& o) { append_utxo_list(o, *utxos); });
  }
  if (n == 4 && p[3] == "mempool") {
    return json_response(prepare_txs(mempool_history(q, *scripthash), q, network), kTtlVolatile);
  }
  // The combined list takes the mempool part first, so that a transaction
  // confirmed meanwhile is in the confirmed page and is dropped from the
  // mempool part rather than missing from both.
  const bool combined = n == 3;
  TxPairs unconfirmed;
  if (combined) unconfirmed = mempool_history(q, *scripthash);
  std::optional<bitcoin::Txid> last_seen;
  if (n >= 5) {
    if (auto parsed = parse_hash(p[4])) last_seen = *parsed;
  }
  auto page = q.chain_history(*scripthash, last_seen);
  if (!page) return from_error(page.error());
  TxPairs txs;
  txs.reserve(unconfirmed.size() + page->size());
  if (combined) {
    std::set<bitcoin::Txid> listed;
    for (const auto& [tx, block] : *page) listed.insert(tx.txid());
    for (auto& entry : unconfirmed) {
      if (!listed.contains(entry.first.txid())) txs.push_back(std::move(entry));
    }
  }
  for (auto& [tx, block] : *page) txs.emplace_back(std::move(tx), block);
  return json_response(prepare_txs(txs, q, network), kTtlVolatile);
}

// Routes 26 to 28: written from the mirror's own data, so under its guard
// until the text is complete.
Routed mempool_routes(const Query& q, const Pieces& p) {
  if (p.size() == 1) {
    const new_index::MempoolGuard m = q.mempool();
    return json_text(kTtlVolatile, [&](std::string& o) { append_backlog_stats(o, m->backlog_stats().first); });
  }
  if (p.size() == 2 && p[1] == "txids") {
    const new_index::MempoolGuard m = q.mempool();
    return json_text(kTtlVolatile, [&](std::string& o) { append_txid_list(o, m->txids()); });
  }
  if (p.size() == 2 && p[1] == "recent") {
    const new_index::MempoolGuard m = q.mempool();
    return json_text(kTtlRecent,
                     [&](std::string& o) { append_tx_overview_list(o, m->recent_txs_overview()); });
  }
  return std::nullopt;
}

// Routes 30 and 31: the node's verdict; the txid it accepted as text.
HttpResult<Response> broadcast(const Query& q, std::string_view tx_hex) {
  auto txid = q.broadcast_raw(tx_hex);
  if (!txid) return from_error(txid.error());
  return http_message(txid->to_hex(), kTtlBroadcast);
}

HttpResult<Response> submit_package(const Query& q, std::string_view body,
                                    const QueryParams& params) {
  auto req = parse_package(body, params);
  if (!req) return req.take_error();
  auto result = q.submit_package(req->txs, req->maxfeerate, req->maxburnamount);
  // The short description: the node's code and message are not passed on.
  if (!result) return HttpError::bad_request(result.error().description());
  return json_text(kTtlVolatile, [&](std::string& o) { append_package_result(o, *result); });
}

HttpResult<Response> get_route(const Query& q, const Target& t, const Config& config) {
  const Pieces& p = t.pieces;
  const size_t n = p.size();
  if (n >= 1 && p[0] == "blocks") {
    if (n == 3 && p[1] == "tip" && p[2] == "hash") return http_message(q.best_hash().to_hex(), kTtlVolatile);
    if (n == 3 && p[1] == "tip" && p[2] == "height") {
      return http_message(std::to_string(q.best_height()), kTtlVolatile);
    }
    if (n == 1) return blocks(q, std::nullopt);
    if (n == 2) {
      auto start = parse_u64(p[1]);
      return blocks(q, start ? std::optional<uint64_t>(*start) : std::nullopt);
    }
  }
  if (n == 2 && p[0] == "block-height") {
    auto height = parse_u64(p[1]);
    if (!height) return height.take_error();
    auto entry = q.header_by_height(*height);
    if (!entry) return block_not_found();
    return http_message(entry->hash().to_hex(), depth_ttl(q, *height));
  }
  const bitcoin::Network network = config.network_type;
  if (n >= 2 && n <= 4 && p[0] == "block") {
    if (Routed r = block_routes(q, p, network)) return std::move(*r);
  }
  if (n >= 2 && n <= 4 && p[0] == "tx") {
    if (Routed r = tx_routes(q, p, network)) return std::move(*r);
  }
  if (n >= 2 && (p[0] == "address" || p[0] == "scripthash")) {
    if (Routed r = script_routes(q, p, network)) return std::move(*r);
  }
  if (n <= 2 && p[0] == "mempool") {
    if (Routed r = mempool_routes(q, p)) return std::move(*r);
  }
  if (n == 2 && p[0] == "address-prefix") {
    if (!config.address_search) return HttpError::bad_request("address search disabled");
    const auto found = q.address_search(p[1]);
    std::string out;
    util::append_json(out, boost::json::value_from(found));
    return json_response(std::move(out), kTtlVolatile);
  }
  if (n == 1 && p[0] == "fee-estimates") {
    const auto estimates = q.estimate_fee_map();
    return json_text(kTtlVolatile, [&](std::string& o) { append_fee_map(o, estimates); });
  }
  if (n == 1 && p[0] == "broadcast") {
    const QueryParams params = query_params(t.query);
    auto tx = params.find("tx");
    if (tx == params.end()) return HttpError::bad_request("Missing tx");
    return broadcast(q, tx->second);
  }
  return no_route(t.path);
}

HttpResult<Response> post_route(const Query& q, const Target& t, std::string_view body) {
  const Pieces& p = t.pieces;
  if (p.size() == 1 && p[0] == "tx") {
    // The body goes to the node exactly as received, nothing trimmed.
    if (auto bad = check_utf8(body)) return std::move(*bad);
    return broadcast(q, body);
  }
  if (p.size() == 2 && p[0] == "txs" && p[1] == "package") {
    return submit_package(q, body, query_params(t.query));
  }
  return no_route(t.path);
}

}  // namespace

HttpResult<Response> handle_request(const Request& request, const Query& query,
                                    const Config& config) {
  const Target target = split_target(request.target);
  spdlog::info("handle {} {}", request.method, request.target);
  if (request.method == "GET") return get_route(query, target, config);
  if (request.method == "POST") return post_route(query, target, request.body);
  return no_route(target.path);
}

}  // namespace quarvex::rest
