// Download of the node's best-chain headers that the header list lacks:
// all of them by height in parallel batches when the list is empty,
// otherwise a walk back from the node's tip to the fork point.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bitcoin/header.h"
#include "chain.h"
#include "daemon/daemon.h"

namespace quarvex::daemon {

namespace {

constexpr size_t kHeaderBatch = 100000;
// Block heights are signed 32-bit numbers on the node: a reply claiming a
// larger tip cannot be right, and taken at its word it would have us
// reserve memory for that many headers or wrap the count around.
constexpr uint64_t kMaxHeight = 2147483647;

Result<uint64_t> tip_height(const Daemon& d, const bitcoin::BlockHash& tip) {
  auto v = d.retry_request("getblockheader", json::array{json::string(tip.to_hex())});
  if (!v) return v.take_error();
  if (!v->is_object()) return Error("missing height");
  const json::object& o = v->get_object();
  auto it = o.find("height");
  if (it == o.end()) return Error("missing height");
  if (it->value().is_uint64()) return it->value().get_uint64();
  if (it->value().is_int64() && it->value().get_int64() >= 0) {
    return static_cast<uint64_t>(it->value().get_int64());
  }
  return Error("non-numeric height");
}

Result<std::vector<bitcoin::BlockHeader>> download_all(const Daemon& d,
                                                       const bitcoin::BlockHash& tip) {
  auto height = tip_height(d, tip);
  if (!height) return height.take_error();
  const uint64_t tip_h = *height;
  if (tip_h > kMaxHeight) return Error(fmt::format("tip height {} out of range", tip_h));
  // Room for one batch at a time: the headers themselves are what the node
  // sends, the claimed height only what it says it will.
  std::vector<bitcoin::BlockHeader> headers;
  headers.reserve(std::min<uint64_t>(tip_h + 1, kHeaderBatch));
  for (uint64_t start = 0; start <= tip_h; start += kHeaderBatch) {
    const uint64_t end = std::min<uint64_t>(tip_h + 1, start + kHeaderBatch);
    std::vector<json::value> hash_params;
    hash_params.reserve(end - start);
    for (uint64_t h = start; h < end; ++h) hash_params.push_back(json::array{h});
    auto hashes = d.requests("getblockhash", hash_params);
    if (!hashes) return hashes.take_error();
    std::vector<json::value> header_params;
    header_params.reserve(hashes->size());
    for (auto& h : *hashes) header_params.push_back(json::array{std::move(h), false});
    auto values = d.requests("getblockheader", header_params);
    if (!values) return values.take_error();
    if (values->size() != end - start) fatal("assertion failed: headers.len() == heights.len()");
    for (auto& v : *values) {
      auto header = header_from_value(std::move(v));
      if (!header) return header.take_error();
      headers.push_back(*header);
    }
    spdlog::info("downloaded {}/{} block headers ({:.0f}%)", headers.size(), tip_h,
                 static_cast<float>(headers.size()) / static_cast<float>(tip_h) * 100.0f);
  }
  bitcoin::BlockHash blockhash{};
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].prev_blockhash != blockhash) {
      return Error(fmt::format(
          "header chain broken at height {}: expected previous block {}, found {}", i,
          blockhash.to_hex(), headers[i].prev_blockhash.to_hex()));
    }
    blockhash = headers[i].block_hash();
  }
  if (blockhash != tip) {
    return Error(fmt::format("header chain ends at {}, expected the tip {}", blockhash.to_hex(),
                             tip.to_hex()));
  }
  return headers;
}

Result<std::vector<bitcoin::BlockHeader>> walk_back(const Daemon& d,
                                                    const chain::HeaderList& list,
                                                    const bitcoin::BlockHash& tip) {
  std::vector<bitcoin::BlockHeader> result;
  bitcoin::BlockHash blockhash = tip;
  while (!blockhash.is_zero() && !list.header_by_blockhash(blockhash)) {
    auto header = [&]() -> Result<bitcoin::BlockHeader> {
      auto v = d.retry_request("getblockheader",
                               json::array{json::string(blockhash.to_hex()), false});
      if (!v) return v.take_error();
      auto h = header_from_value(std::move(*v));
      if (!h) return h;
      // The node is outside input: a header of another block would break
      // the chain the indexer builds from these.
      if (h->block_hash() != blockhash) {
        return Error(fmt::format("got header of block {}", h->block_hash().to_hex()));
      }
      return h;
    }();
    if (!header) {
      return Error(ErrorKind::msg(fmt::format("failed to get {} header", blockhash.to_hex())),
                   header.take_error());
    }
    result.push_back(*header);
    blockhash = header->prev_blockhash;
  }
  spdlog::trace("downloaded {} block headers", result.size());
  std::reverse(result.begin(), result.end());
  return result;
}

}  // namespace

Result<std::vector<bitcoin::BlockHeader>> Daemon::download_new_headers(
    const chain::HeaderList& headers, const bitcoin::BlockHash& tip) const {
  if (headers.is_empty()) {
    spdlog::info("downloading all block headers up to {}", tip.to_hex());
    return download_all(*this, tip);
  }
  spdlog::debug("downloading new block headers ({} already indexed) from {}", headers.len(),
                tip.to_hex());
  return walk_back(*this, headers, tip);
}

}  // namespace quarvex::daemon
