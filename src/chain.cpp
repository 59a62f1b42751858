/*
 * Keeps a chain of block headers as a vector indexed by height, with a hash map beside it that
 * leads from a block hash to its position. Raw headers become entries with hashes and heights in
 * try_order or order, and apply then checks the links and puts them in from their first height
 * upwards. Loading from a map of stored headers takes the same two steps on an empty list. Entry
 * lookups hand out copies, so a result stays valid after a later apply.
 */
#include "chain.h"

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quarvex::chain {

std::string format_utc(uint32_t time) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HeaderEntry::debug() const {
  return fmt::format("hash={} height={} @ {}", hash_.to_hex(), height_, format_utc(header_.time));
}

// The walk goes from the tip down to DEFAULT_BLOCKHASH, so the collected headers are reversed
// before order numbers them. The list is still empty then, which works because the oldest header's
// parent is DEFAULT_BLOCKHASH and so gets height 0.
HeaderList HeaderList::from_headers(
    std::unordered_map<BlockHash, BlockHeader, bitcoin::Hash256Hasher> headers,
    const BlockHash& tip) {
  spdlog::trace("processing {} headers, tip at {}", headers.size(), tip.to_hex());
  std::vector<BlockHeader> chain;
  BlockHash current = tip;
  std::optional<BlockHash> child;
  while (current != DEFAULT_BLOCKHASH) {
    auto it = headers.find(current);
    if (it == headers.end()) {
      fatal(fmt::format("missing expected blockhash in headers map: {}, pointed from: {}",
                        current.to_hex(), child ? child->to_hex() : std::string("None")));
    }
    BlockHeader h = it->second;
    // Each header leaves the map once used, so a loop in the links ends in the missing-hash fault
    // instead of running forever, and what remains are the orphans.
    headers.erase(it);
    chain.push_back(h);
    child = current;
    current = h.prev_blockhash;
  }
  std::reverse(chain.begin(), chain.end());
  spdlog::trace("{} chained headers ({} orphan blocks left)", chain.size(), headers.size());
  HeaderList list;
  list.apply(list.order(std::move(chain)));
  return list;
}

// Only the first parent needs a lookup, because the loop proves that each later header follows the
// one before it. With a parent at height 7, three headers get heights 8, 9 and 10.
Result<std::vector<HeaderEntry>> HeaderList::try_order(std::vector<BlockHeader> new_headers) const {
  std::vector<HeaderEntry> out;
  if (new_headers.empty()) return out;
  std::vector<BlockHash> hashes;
  hashes.reserve(new_headers.size());
  for (const BlockHeader& h : new_headers) hashes.push_back(h.block_hash());
  for (size_t i = 1; i < new_headers.size(); ++i) {
    if (new_headers[i].prev_blockhash != hashes[i - 1]) {
      return Error(fmt::format("header {} does not follow {}", hashes[i].to_hex(),
                               hashes[i - 1].to_hex()));
    }
  }
  uint64_t height = 0;
  const BlockHash& parent = new_headers[0].prev_blockhash;
  if (parent != DEFAULT_BLOCKHASH) {
    auto entry = header_by_blockhash(parent);
    if (!entry) return Error(fmt::format("{} is not part of the blockchain", parent.to_hex()));
    height = entry->height() + 1;
  }
  out.reserve(new_headers.size());
  for (size_t i = 0; i < new_headers.size(); ++i) {
    out.emplace_back(height + i, hashes[i], new_headers[i]);
  }
  return out;
}

std::vector<HeaderEntry> HeaderList::order(std::vector<BlockHeader> new_headers) const {
  auto r = try_order(std::move(new_headers));
  if (!r) fatal(r.error().display());
  return std::move(*r);
}

// The batch's own links and its join to the list are checked before anything is cut. With heights
// 0 to 4 stored, a batch from height 3 must hang on entry 2; entries 3 and 4 are dropped and
// cutbacks_ rises by one. A batch from height 5 only appends.
void HeaderList::apply(std::vector<HeaderEntry> new_headers) {
  for (size_t i = 1; i < new_headers.size(); ++i) {
    if (new_headers[i].height() != new_headers[i - 1].height() + 1 ||
        new_headers[i].header().prev_blockhash != new_headers[i - 1].hash()) {
      fatal(fmt::format("new headers do not link at {}", new_headers[i].debug()));
    }
  }
  if (new_headers.empty()) return;
  const uint64_t h = new_headers[0].height();
  BlockHash expected_prev = DEFAULT_BLOCKHASH;
  if (h > 0) {
    if (h - 1 >= headers_.size()) {
      fatal(fmt::format("new headers start at height {} beyond the tip at {}", h,
                        headers_.size()));
    }
    expected_prev = headers_[h - 1].hash();
  }
  if (new_headers[0].header().prev_blockhash != expected_prev) {
    fatal(fmt::format("new header {} does not hang on {}", new_headers[0].debug(),
                      expected_prev.to_hex()));
  }
  spdlog::debug("applying {} new headers from height {}", new_headers.size(), h);
  if (h < headers_.size()) {
    headers_.erase(headers_.begin() + static_cast<std::ptrdiff_t>(h), headers_.end());
    ++cutbacks_;
  }
  headers_.reserve(headers_.size() + new_headers.size());
  for (HeaderEntry& e : new_headers) {
    if (e.height() != headers_.size()) {
      fatal(fmt::format("new header {} out of place at {}", e.debug(), headers_.size()));
    }
    tip_ = e.hash();
    // This must run before push_back, while size() is still the new entry's index. It also
    // overwrites the stale position of a block that was replaced earlier and now returns.
    heights_[e.hash()] = headers_.size();
    headers_.push_back(std::move(e));
  }
}

std::optional<HeaderEntry> HeaderList::header_by_blockhash(const BlockHash& hash) const {
  auto it = heights_.find(hash);
  if (it == heights_.end() || it->second >= headers_.size()) return std::nullopt;
  const HeaderEntry& e = headers_[it->second];
  // The stale position of a replaced block may now hold a different block, so the hash itself
  // decides.
  if (e.hash() != hash) return std::nullopt;
  return e;
}

std::optional<HeaderEntry> HeaderList::header_by_height(uint64_t height) const {
  if (height >= headers_.size()) return std::nullopt;
  const HeaderEntry& e = headers_[height];
  if (e.height() != height) fatal(fmt::format("header at {} has height {}", height, e.height()));
  return e;
}

std::vector<HeaderEntry> HeaderList::headers_range(uint64_t from, size_t count) const {
  std::vector<HeaderEntry> out;
  if (from >= headers_.size()) return out;
  // Capping count at the list size first keeps the sum from overflowing. With 5 entries, from 3
  // and a huge count, the sum is 8, end becomes 5 and entries 3 and 4 are returned.
  uint64_t end = std::min<uint64_t>(headers_.size(), from + std::min<uint64_t>(count, headers_.size()));
  out.assign(headers_.begin() + from, headers_.begin() + end);
  return out;
}

const BlockHash& HeaderList::tip() const {
  const BlockHash& last = headers_.empty() ? DEFAULT_BLOCKHASH : headers_.back().hash();
  if (tip_ != last) fatal(fmt::format("tip {} differs from the last header {}", tip_.to_hex(), last.to_hex()));
  return tip_;
}

uint32_t HeaderList::get_mtp(uint64_t height) const {
  if (height == 0) {
    if (headers_.empty()) fatal("median time past of an empty header list");
    return headers_[0].header().time;
  }
  if (height >= headers_.size()) return 0;
  // Height 10 reads heights 0 to 10 and takes the sixth smallest time. Height 1 has only two times
  // and takes index 1, the later one.
  uint64_t from = height >= 10 ? height - 10 : 0;
  std::array<uint32_t, 11> times{};
  size_t n = 0;
  for (uint64_t h = from; h <= height; ++h) times[n++] = headers_[h].header().time;
  std::sort(times.begin(), times.begin() + n);
  return times[n / 2];
}

TransactionStatus TransactionStatus::from(const std::optional<BlockId>& block) {
  if (!block) return TransactionStatus{};
  return TransactionStatus{true, block->height, block->hash, block->time};
}

boost::json::object TransactionStatus::to_json() const {
  boost::json::object o;
  o["confirmed"] = confirmed;
  if (block_height) o["block_height"] = *block_height;
  if (block_hash) o["block_hash"] = block_hash->to_hex();
  if (block_time) o["block_time"] = *block_time;
  return o;
}

}  // namespace quarvex::chain
