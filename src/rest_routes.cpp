// The route table: each route parses its path parameters left to right,
// runs its lookups in order and answers with its cache lifetime; the first
// failure is the answer.
#include "rest_routes.h"

#include <algorithm>
#include <initializer_list>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bitcoin/merkle.h"
#include "daemon.h"
#include "new_index/query.h"
#include "rest_package.h"
#include "rest_values.h"
#include "util/electrum_merkle.h"
#include "util/json.h"

namespace quarvex::rest {

namespace {

using new_index::Query;
using Pieces = std::vector<std::string_view>;
// A sub-table's answer; nullopt when none of its rows takes the path.
using Routed = std::optional<HttpResult<Response>>;

constexpr size_t kBlocksPerPage = 10;

HttpError block_not_found() { return HttpError::not_found("Block not found"); }
HttpError tx_not_confirmed() {
  return HttpError::not_found("Transaction not found or is unconfirmed");
}

// Runs `write` before returning, so the callers' lambdas may capture their locals by reference.
Response json_text(uint32_t ttl, const std::function<void(std::string&)>& write) {
  std::string out;
  write(out);
  return json_response(std::move(out), ttl);
}

// A null height stands for something without a place in the best chain, such as an unconfirmed
// transaction. The tip is read at this call, after the caller's lookup, so the two may come from
// different moments.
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
    // A block missing partway down drops the entries already written: the client gets either a
    // whole page or the error.
    if (!block) return block_not_found();
    if (n > 0) out.push_back(',');
    append_block_value(out, *block);
    // Following the parent hash instead of counting heights down keeps the page on one chain, even
    // if the tip changes while it is built.
    hash = block->header_entry.header().prev_blockhash;
    // Tested after the append, so the genesis block is still listed. A start of 3 yields blocks 3,
    // 2, 1 and 0, then stops short of the full ten.
    if (hash == chain::DEFAULT_BLOCKHASH) break;
  }
  out.push_back(']');
  return json_response(std::move(out), kTtlVolatile);
}

// Routes 5 to 10: /block/:hash[/...].
bool one_of(std::string_view piece, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

// Nullopt means that no row took the path, and get_route then goes on to its no-route answer. An
// HttpError is a real answer and ends the search, so the two must not be mixed up.
Routed block_routes(const Query& q, const Pieces& p) {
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
    // A block named by its hash cannot change, hence the immutable lifetime here and on the routes
    // below. Only "status" differs, because a block can enter or leave the best chain.
    return json_text(kTtlImmutable, [&](std::string& o) { append_block_value(o, *block); });
  }
  const std::string_view what = p[2];
  if (p.size() == 3 && what == "status") {
    const chain::BlockStatus status = q.get_block_status(*hash);
    // A block outside the best chain passes no height, even if its status carries one, so its
    // lifetime is not derived from a depth it does not have.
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
  if (p.size() == 4 && what == "txid") {
    // The index is parsed before the block is looked up, so a malformed index is reported even
    // when the block is unknown.
    auto index = parse_u64(p[3]);
    if (!index) return index.take_error();
    auto txids = q.get_block_txids(*hash);
    if (!txids) return block_not_found();
    // The index counts from zero: with three txids, 0 to 2 are accepted and 3 is answered with not
    // found.
    if (*index >= txids->size()) return HttpError::not_found("tx index out of range");
    return http_message((*txids)[*index].to_hex(), kTtlImmutable);
  }
  return std::nullopt;
}

// Routes 13, 18 and 19: the transaction routes answered from the chain.
Routed tx_chain_routes(const Query& q, const Pieces& p, const bitcoin::Txid& txid) {
  // The caller must have checked that there are three pieces; p[2] is read without a test.
  const std::string_view what = p[2];
  if (what == "status") {
    // An unconfirmed or unknown transaction is no error here: the answer is {"confirmed":false},
    // with a lifetime computed without a height. The two proof routes below answer not found in
    // that case.
    const auto block = q.tx_confirming_block(txid);
    return json_text(depth_ttl(q, height_of(block)), [&](std::string& o) {
      append_tx_status(o, chain::TransactionStatus::from(block));
    });
  }
  if (what == "merkle-proof") {
    const auto block = q.tx_confirming_block(txid);
    if (!block) return tx_not_confirmed();
    // The proof is built against the very block found above, so the height in the answer and the
    // branch belong together.
    auto proof = util::electrum_merkle::get_tx_merkle_proof(q.chain(), txid, block->hash);
    // A failure past this point is logged and sent as a bad request, not as not found.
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
    // The proof brings a header but no height, so the height is looked up by the header's hash,
    // just to choose the cache lifetime.
    const auto height = q.height_by_hash(mb->header.block_hash());
    return http_message(bitcoin::hex_encode(mb->serialize()), depth_ttl(q, height));
  }
  return std::nullopt;
}

Routed tx_routes(const Query& q, const Pieces& p) {
  const bool known = p.size() == 2 ||
                     (p.size() == 3 && one_of(p[2], {"status", "hex", "raw", "outspends",
                                                     "merkle-proof", "merkleblock-proof"})) ||
                     (p.size() == 4 && p[2] == "outspend");
  if (!known) return std::nullopt;
  auto txid = parse_hash(p[1]);
  if (!txid) return txid.take_error();
  if (p.size() == 3) return tx_chain_routes(q, p, *txid);
  return std::nullopt;
}

// Parsing comes first, so a malformed body or parameter is answered without submitting anything
// through the query.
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
      // A start that does not parse counts as absent: /blocks/abc answers like /blocks, from the
      // tip. /block-height/abc below returns the parse error instead.
      return blocks(q, start ? std::optional<uint64_t>(*start) : std::nullopt);
    }
  }
  if (n == 2 && p[0] == "block-height") {
    auto height = parse_u64(p[1]);
    if (!height) return height.take_error();
    auto entry = q.header_by_height(*height);
    if (!entry) return block_not_found();
    // The hash at a height can change in a reorganisation, so the lifetime follows the depth,
    // unlike lookups by block hash.
    return http_message(entry->hash().to_hex(), depth_ttl(q, *height));
  }
  if (n >= 2 && n <= 4 && p[0] == "block") {
    // The test asks only whether a row took the path; r may hold an error, which is returned as it
    // is. An empty r falls through to the end of the function.
    if (Routed r = block_routes(q, p)) return std::move(*r);
  }
  if (n >= 2 && n <= 4 && p[0] == "tx") {
    if (Routed r = tx_routes(q, p)) return std::move(*r);
  }
  if (n == 2 && p[0] == "address-prefix") {
    // Checked before the query runs, so a disabled search costs no lookup.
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
  return no_route(t.path);
}

HttpResult<Response> post_route(const Query& q, const Target& t, std::string_view body) {
  const Pieces& p = t.pieces;
  if (p.size() == 2 && p[0] == "txs" && p[1] == "package") {
    // The query string is parsed for this route alone; the GET routes ignore theirs.
    return submit_package(q, body, query_params(t.query));
  }
  return no_route(t.path);
}

}  // namespace

// Entry point for one request: the target is split once, then the method picks the table. Methods
// other than GET and POST, HEAD included, get the same answer as an unknown path. The comparison
// is case-sensitive.
HttpResult<Response> handle_request(const Request& request, const Query& query,
                                    const Config& config) {
  const Target target = split_target(request.target);
  // Logged before routing, so requests that end in an error show up too.
  spdlog::info("handle {} {}", request.method, request.target);
  if (request.method == "GET") return get_route(query, target, config);
  if (request.method == "POST") return post_route(query, target, request.body);
  return no_route(target.path);
}

}  // namespace quarvex::rest
