// The route handlers and, at the end, the route table. Each handler parses
// its path parameters left to right, runs its lookups in order and answers
// with its cache lifetime; the first failure is the answer.
#include "rest/routes.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bitcoin/merkle.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "rest/package.h"
#include "rest/prepare_txs.h"
#include "rest/values.h"
#include "util/electrum_merkle.h"
#include "util/json.h"

namespace quarvex::rest {

void pattern_too_long(std::string_view rest) {
  fatal(fmt::format("route pattern longer than {} pieces at {}", kMaxPieces, rest));
}

bool Pattern::matches(const Pieces& path) const {
  if (open_ ? path.size() < size_ : (path.size() != size_ || path.more())) return false;
  for (size_t i = 0; i < size_; ++i) {
    const std::string_view p = pieces_[i];
    if ((p.empty() || p.front() != ':') && p != path[i]) return false;
  }
  return true;
}

std::string_view Match::piece(size_t i) const {
  if (i >= pattern_.size()) fatal(fmt::format("piece {} of a pattern of {}", i, pattern_.size()));
  return path_[i];
}

std::optional<std::string_view> Match::find(std::string_view name) const {
  for (size_t i = 0; i < pattern_.size(); ++i) {
    const std::string_view p = pattern_[i];
    if (!p.empty() && p.front() == ':' && p.substr(1) == name) return path_[i];
  }
  return std::nullopt;
}

std::string_view Match::param(std::string_view name) const {
  auto found = find(name);
  if (!found) fatal(fmt::format("route parameter {} not in its pattern", name));
  return *found;
}

HttpError no_route(std::string_view path) {
  // Quoted straight into the message: the path can be as long as a head.
  std::string message = "endpoint does not exist ";
  append_debug_quoted(message, path);
  return HttpError::not_found(std::move(message));
}

namespace {

using new_index::Query;

constexpr size_t kBlocksPerPage = 10;
constexpr size_t kBlockTxsPerPage = 25;
constexpr uint32_t kTtlBroadcast = 0;  // a broadcast's answer is never reused

// What a handler is given: the shared services, the path as its row's
// pattern matched it, and the rest of the request.
struct Call {
  const Query& q;
  const Config& config;
  const Match& path;
  std::string_view query;  // the target's query string
  std::string_view body;
};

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

// ---- blocks -----------------------------------------------------------------

HttpResult<Response> tip_hash(const Call& c) {
  return http_message(c.q.best_hash().to_hex(), kTtlVolatile);
}

HttpResult<Response> tip_height(const Call& c) {
  return http_message(std::to_string(c.q.best_height()), kTtlVolatile);
}

// Up to ten blocks from `start` (or the tip) down towards genesis.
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

// A start height that does not parse counts as none.
HttpResult<Response> block_list(const Call& c) {
  std::optional<uint64_t> start;
  if (auto text = c.path.find("start_height")) {
    if (auto parsed = parse_u64(*text)) start = *parsed;
  }
  return blocks(c.q, start);
}

HttpResult<Response> block_at_height(const Call& c) {
  auto height = parse_u64(c.path.param("height"));
  if (!height) return height.take_error();
  auto entry = c.q.header_by_height(*height);
  if (!entry) return block_not_found();
  return http_message(entry->hash().to_hex(), depth_ttl(c.q, *height));
}

HttpResult<Response> block(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  auto block = c.q.get_block_with_meta(*hash);
  if (!block) return block_not_found();
  return json_text(kTtlImmutable, [&](std::string& o) { append_block_value(o, *block); });
}

// An unknown block is simply not in the best chain.
HttpResult<Response> block_status(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  const chain::BlockStatus status = c.q.get_block_status(*hash);
  return json_text(depth_ttl(c.q, status.in_best_chain ? status.height : std::nullopt),
                   [&](std::string& o) { append_block_status(o, status); });
}

HttpResult<Response> block_txids(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  auto txids = c.q.get_block_txids(*hash);
  if (!txids) return block_not_found();
  return json_text(kTtlImmutable, [&](std::string& o) { append_txid_list(o, *txids); });
}

HttpResult<Response> block_header(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  auto header = c.q.get_block_header(*hash);
  if (!header) return block_not_found();
  return http_message(bitcoin::hex_encode(header->encode()), kTtlImmutable);
}

HttpResult<Response> block_raw(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  auto raw = c.q.get_block_raw(*hash);
  if (!raw) return block_not_found();
  return binary_response(std::string(raw->begin(), raw->end()), kTtlImmutable);
}

HttpResult<Response> block_txid(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  auto index = parse_u64(c.path.param("index"));
  if (!index) return index.take_error();
  auto txids = c.q.get_block_txids(*hash);
  if (!txids) return block_not_found();
  if (*index >= txids->size()) return HttpError::not_found("tx index out of range");
  return http_message((*txids)[*index].to_hex(), kTtlImmutable);
}

// A page of 25 transactions of a block, from a start index that is a
// multiple of 25 (one that does not parse counts as 0). A block no longer
// in the best chain shows them unconfirmed.
HttpResult<Response> block_txs(const Call& c) {
  auto hash = parse_hash(c.path.param("hash"));
  if (!hash) return hash.take_error();
  const Query& q = c.q;
  auto txids = q.get_block_txids(*hash);
  if (!txids) return block_not_found();
  uint32_t start = 0;
  if (auto text = c.path.find("start_index")) {
    if (auto parsed = parse_u32(*text)) start = *parsed;
  }
  if (start >= txids->size()) return HttpError::not_found("start index out of range");
  if (start % kBlockTxsPerPage != 0) {
    return HttpError::bad_request(
        fmt::format("start index must be a multipication of {}", kBlockTxsPerPage));
  }
  const std::optional<chain::BlockId> block = q.blockid_by_hash(*hash);
  const size_t end = std::min<size_t>(txids->size(), start + kBlockTxsPerPage);
  TxPairs txs;
  txs.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    auto tx = q.lookup_txn((*txids)[i]);
    if (!tx) return HttpError::bad_request("missing tx");
    txs.emplace_back(std::move(*tx), block);
  }
  return json_response(prepare_txs(txs, q, c.config.network_type),
                       depth_ttl(q, height_of(block)));
}

// ---- transactions -------------------------------------------------------------

HttpResult<Response> tx(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  auto tx = c.q.lookup_txn(*txid);
  if (!tx) return tx_not_found();
  const auto block = c.q.tx_confirming_block(*txid);
  TxPairs one;
  one.emplace_back(std::move(*tx), block);
  const util::TxOutMap txos = lookup_spent_txos(one, c.q);
  return json_text(depth_ttl(c.q, height_of(block)), [&](std::string& o) {
    append_transaction_value(o, one[0].first, block, txos, c.config.network_type);
  });
}

// No existence check: an unknown transaction is unconfirmed.
HttpResult<Response> tx_status(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  const auto block = c.q.tx_confirming_block(*txid);
  return json_text(depth_ttl(c.q, height_of(block)), [&](std::string& o) {
    append_tx_status(o, chain::TransactionStatus::from(block));
  });
}

// The raw transaction and the lifetime of its confirmation.
HttpResult<std::pair<bitcoin::Bytes, uint32_t>> raw_tx(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  auto raw = c.q.lookup_raw_txn(*txid);
  if (!raw) return tx_not_found();
  const uint32_t ttl = depth_ttl(c.q, height_of(c.q.tx_confirming_block(*txid)));
  return std::pair(std::move(*raw), ttl);
}

HttpResult<Response> tx_hex(const Call& c) {
  auto raw = raw_tx(c);
  if (!raw) return raw.take_error();
  return http_message(bitcoin::hex_encode(raw->first), raw->second);
}

HttpResult<Response> tx_raw(const Call& c) {
  auto raw = raw_tx(c);
  if (!raw) return raw.take_error();
  return binary_response(std::string(raw->first.begin(), raw->first.end()), raw->second);
}

HttpResult<Response> tx_outspends(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  auto tx = c.q.lookup_txn(*txid);
  if (!tx) return tx_not_found();
  const auto spends = c.q.lookup_tx_spends(std::move(*tx));
  return json_text(kTtlVolatile, [&](std::string& o) { append_spending_list(o, spends); });
}

// No existence check: an output nobody spends, of a known transaction or
// not, is unspent.
HttpResult<Response> tx_outspend(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  auto vout = parse_u32(c.path.param("vout"));
  if (!vout) return vout.take_error();
  const auto spend = c.q.lookup_spend(bitcoin::OutPoint{*txid, *vout});
  const auto height = spend ? height_of(spend->confirmed) : std::nullopt;
  return json_text(depth_ttl(c.q, height),
                   [&](std::string& o) { append_spending_value(o, spend); });
}

HttpResult<Response> tx_merkle_proof(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  const auto block = c.q.tx_confirming_block(*txid);
  if (!block) return tx_not_confirmed();
  auto proof = util::electrum_merkle::get_tx_merkle_proof(c.q.chain(), *txid, block->hash);
  if (!proof) return from_error(proof.error());
  boost::json::array merkle;
  for (const auto& h : proof->branch) merkle.emplace_back(h.to_hex());
  boost::json::object value;
  value["block_height"] = block->height;
  value["merkle"] = std::move(merkle);
  value["pos"] = static_cast<uint64_t>(proof->pos);
  return json_response(util::to_compact_json(value), depth_ttl(c.q, block->height));
}

HttpResult<Response> tx_merkleblock_proof(const Call& c) {
  auto txid = parse_hash(c.path.param("txid"));
  if (!txid) return txid.take_error();
  auto mb = c.q.get_merkleblock_proof(*txid);
  if (!mb) return tx_not_confirmed();
  const auto height = c.q.height_by_hash(mb->header.block_hash());
  return http_message(bitcoin::hex_encode(mb->serialize()), depth_ttl(c.q, height));
}

// ---- addresses and script hashes ------------------------------------------------

// The script a path names: its first piece is the kind ("address" or
// "scripthash"), its second the value.
HttpResult<bitcoin::Hash256> script_of(const Call& c) {
  return to_scripthash(c.path.piece(0), c.path.piece(1), c.config.network_type);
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

// The keys in byte order: {"address", "chain_stats", "mempool_stats"} or
// {"chain_stats", "mempool_stats", "scripthash"}, the script as written.
HttpResult<Response> script_stats(const Call& c) {
  auto scripthash = script_of(c);
  if (!scripthash) return scripthash.take_error();
  const auto [chain_stats, mempool_stats] = c.q.stats(*scripthash);
  boost::json::object value;
  value[c.path.piece(0)] = c.path.piece(1);
  value["chain_stats"] = chain_stats.to_json();
  value["mempool_stats"] = mempool_stats.to_json();
  return json_response(util::to_compact_json(value), kTtlVolatile);
}

// The mempool part first, then the newest confirmed page: a transaction
// confirmed meanwhile is in the confirmed page and is dropped from the
// mempool part rather than missing from both.
HttpResult<Response> script_txs(const Call& c) {
  auto scripthash = script_of(c);
  if (!scripthash) return scripthash.take_error();
  TxPairs unconfirmed = mempool_history(c.q, *scripthash);
  auto page = c.q.chain_history(*scripthash, std::nullopt);
  if (!page) return from_error(page.error());
  std::set<bitcoin::Txid> listed;
  for (const auto& [tx, block] : *page) listed.insert(tx.txid());
  TxPairs txs;
  txs.reserve(unconfirmed.size() + page->size());
  for (auto& entry : unconfirmed) {
    if (!listed.contains(entry.first.txid())) txs.push_back(std::move(entry));
  }
  for (auto& [tx, block] : *page) txs.emplace_back(std::move(tx), block);
  return json_response(prepare_txs(txs, c.q, c.config.network_type), kTtlVolatile);
}

// A last-seen txid that does not parse counts as none; pieces after it are
// not read.
HttpResult<Response> script_chain_txs(const Call& c) {
  auto scripthash = script_of(c);
  if (!scripthash) return scripthash.take_error();
  std::optional<bitcoin::Txid> last_seen;
  if (auto text = c.path.find("last_seen")) {
    if (auto parsed = parse_hash(*text)) last_seen = *parsed;
  }
  auto page = c.q.chain_history(*scripthash, last_seen);
  if (!page) return from_error(page.error());
  TxPairs txs;
  txs.reserve(page->size());
  for (auto& [tx, block] : *page) txs.emplace_back(std::move(tx), block);
  return json_response(prepare_txs(txs, c.q, c.config.network_type), kTtlVolatile);
}

HttpResult<Response> script_mempool_txs(const Call& c) {
  auto scripthash = script_of(c);
  if (!scripthash) return scripthash.take_error();
  return json_response(prepare_txs(mempool_history(c.q, *scripthash), c.q, c.config.network_type),
                       kTtlVolatile);
}

HttpResult<Response> script_utxo(const Call& c) {
  auto scripthash = script_of(c);
  if (!scripthash) return scripthash.take_error();
  auto utxos = c.q.utxo(*scripthash);
  if (!utxos) return from_error(utxos.error());
  return json_text(kTtlVolatile, [&](std::string& o) { append_utxo_list(o, *utxos); });
}

// Refused while address search is off, before the prefix is looked at.
HttpResult<Response> address_prefix(const Call& c) {
  if (!c.config.address_search) return HttpError::bad_request("address search disabled");
  const auto found = c.q.address_search(c.path.param("prefix"));
  std::string out;
  util::append_json(out, boost::json::value_from(found));
  return json_response(std::move(out), kTtlVolatile);
}

// ---- mempool and fees -----------------------------------------------------------

// The mempool answers are written from the mirror's own data, so under its
// guard until the text is complete.
HttpResult<Response> mempool(const Call& c) {
  const new_index::MempoolGuard m = c.q.mempool();
  return json_text(kTtlVolatile,
                   [&](std::string& o) { append_backlog_stats(o, m->backlog_stats().first); });
}

HttpResult<Response> mempool_txids(const Call& c) {
  const new_index::MempoolGuard m = c.q.mempool();
  return json_text(kTtlVolatile, [&](std::string& o) { append_txid_list(o, m->txids()); });
}

HttpResult<Response> mempool_recent(const Call& c) {
  const new_index::MempoolGuard m = c.q.mempool();
  return json_text(kTtlRecent,
                   [&](std::string& o) { append_tx_overview_list(o, m->recent_txs_overview()); });
}

HttpResult<Response> fee_estimates(const Call& c) {
  const auto estimates = c.q.estimate_fee_map();
  return json_text(kTtlVolatile, [&](std::string& o) { append_fee_map(o, estimates); });
}

// ---- broadcasts -------------------------------------------------------------------

// The node's verdict; the txid it accepted as text.
HttpResult<Response> broadcast(const Query& q, std::string_view tx_hex) {
  auto txid = q.broadcast_raw(tx_hex);
  if (!txid) return from_error(txid.error());
  return http_message(txid->to_hex(), kTtlBroadcast);
}

HttpResult<Response> broadcast_get(const Call& c) {
  const std::optional<std::string> tx = QueryParams(c.query).get("tx");
  if (!tx) return HttpError::bad_request("Missing tx");
  return broadcast(c.q, *tx);
}

// The body goes to the node exactly as received, nothing trimmed.
HttpResult<Response> broadcast_post(const Call& c) {
  if (auto bad = check_utf8(c.body)) return std::move(*bad);
  return broadcast(c.q, c.body);
}

HttpResult<Response> submit_package(const Call& c) {
  auto req = parse_package(c.body, QueryParams(c.query));
  if (!req) return req.take_error();
  auto result = c.q.submit_package(req->txs, req->maxfeerate, req->maxburnamount);
  // The short description: the node's code and message are not passed on.
  if (!result) return HttpError::bad_request(result.error().description());
  return json_text(kTtlVolatile, [&](std::string& o) { append_package_result(o, *result); });
}

// ---- the table ------------------------------------------------------------------

enum class Method { Get, Post };

// A route's paths: one pattern, or the few forms of one route.
struct Forms {
  template <class... Texts>
  constexpr Forms(Texts... texts) : patterns{Pattern(texts)...}, size(sizeof...(Texts)) {}

  std::array<Pattern, 4> patterns;
  size_t size;
};

struct Route {
  Method method;
  Forms paths;
  HttpResult<Response> (*handler)(const Call&);
};

constexpr Method kGet = Method::Get;
constexpr Method kPost = Method::Post;

// Row for row the API's list of routes. No two rows take the same path.
constexpr Route kRoutes[] = {
    {kGet, {"blocks/tip/hash"}, tip_hash},
    {kGet, {"blocks/tip/height"}, tip_height},
    {kGet, {"blocks", "blocks/:start_height"}, block_list},
    {kGet, {"block-height/:height"}, block_at_height},
    {kGet, {"block/:hash"}, block},
    {kGet, {"block/:hash/status"}, block_status},
    {kGet, {"block/:hash/txids"}, block_txids},
    {kGet, {"block/:hash/header"}, block_header},
    {kGet, {"block/:hash/raw"}, block_raw},
    {kGet, {"block/:hash/txid/:index"}, block_txid},
    {kGet, {"block/:hash/txs", "block/:hash/txs/:start_index"}, block_txs},
    {kGet, {"tx/:txid"}, tx},
    {kGet, {"tx/:txid/status"}, tx_status},
    {kGet, {"tx/:txid/hex"}, tx_hex},
    {kGet, {"tx/:txid/raw"}, tx_raw},
    {kGet, {"tx/:txid/outspends"}, tx_outspends},
    {kGet, {"tx/:txid/outspend/:vout"}, tx_outspend},
    {kGet, {"tx/:txid/merkle-proof"}, tx_merkle_proof},
    {kGet, {"tx/:txid/merkleblock-proof"}, tx_merkleblock_proof},
    {kGet, {"address/:address", "scripthash/:hash"}, script_stats},
    {kGet, {"address/:address/txs", "scripthash/:hash/txs"}, script_txs},
    {kGet,
     {"address/:address/txs/chain", "address/:address/txs/chain/:last_seen/*",
      "scripthash/:hash/txs/chain", "scripthash/:hash/txs/chain/:last_seen/*"},
     script_chain_txs},
    {kGet, {"address/:address/txs/mempool", "scripthash/:hash/txs/mempool"}, script_mempool_txs},
    {kGet, {"address/:address/utxo", "scripthash/:hash/utxo"}, script_utxo},
    {kGet, {"address-prefix/:prefix"}, address_prefix},
    {kGet, {"mempool"}, mempool},
    {kGet, {"mempool/txids"}, mempool_txids},
    {kGet, {"mempool/recent"}, mempool_recent},
    {kGet, {"fee-estimates"}, fee_estimates},
    {kGet, {"broadcast"}, broadcast_get},
    {kPost, {"tx"}, broadcast_post},
    {kPost, {"txs/package"}, submit_package},
};
static_assert(std::size(kRoutes) == 32);

std::optional<Method> method_of(std::string_view name) {
  if (name == "GET") return Method::Get;
  if (name == "POST") return Method::Post;
  return std::nullopt;
}

}  // namespace

HttpResult<Response> handle_request(const Request& request, const Query& query,
                                    const Config& config) {
  const Target target = split_target(request.target);
  spdlog::info("handle {} {}", util::log::outside(request.method),
               util::log::outside(request.target));
  const std::optional<Method> method = method_of(request.method);
  if (!method) return no_route(target.path);
  for (const Route& route : kRoutes) {
    if (route.method != *method) continue;
    for (size_t i = 0; i < route.paths.size; ++i) {
      const Pattern& pattern = route.paths.patterns[i];
      if (!pattern.matches(target.pieces)) continue;
      const Match path(pattern, target.pieces);
      return route.handler(Call{query, config, path, target.query, request.body});
    }
  }
  return no_route(target.path);
}

}  // namespace quarvex::rest
