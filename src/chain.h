// The in-memory header chain of the indexed best chain, and the small
// records that place a block or a transaction in it.
//
// HeaderList has no lock of its own: the store keeps its one instance
// behind a reader-writer lock (readers take it per lookup, the indexer
// takes the write lock for apply). Every broken invariant here is a fatal
// fault of the index; lookups never fail, they return nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "errors.h"

namespace quarvex::chain {

using bitcoin::BlockHash;
using bitcoin::BlockHeader;

// The all-zero hash: the previous-block hash of the genesis block and the
// tip of an empty list.
inline const BlockHash DEFAULT_BLOCKHASH{};

class HeaderEntry {
 public:
  HeaderEntry(uint64_t height, BlockHash hash, BlockHeader header)
      : hash_(hash), header_(header), height_(height) {}

  const BlockHash& hash() const { return hash_; }
  const BlockHeader& header() const { return header_; }
  uint64_t height() const { return height_; }

  // "hash=<display hex> height=<n> @ YYYY-MM-DDTHH:MM:SSZ" (header time, UTC).
  std::string debug() const;

  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;

 private:
  BlockHash hash_;
  BlockHeader header_;
  uint64_t height_;
};

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970, UTC.
std::string format_utc(uint32_t time);

class HeaderList {
 public:
  // The empty list: no entries, tip DEFAULT_BLOCKHASH.
  HeaderList() = default;
  static HeaderList empty() { return HeaderList(); }

  // The chain that ends at `tip`, walked back through `headers` (every
  // stored header by hash; the map is consumed). Headers off that chain are
  // dropped as orphans. A hash missing on the way is a fatal fault.
  static HeaderList from_headers(
      std::unordered_map<BlockHash, BlockHeader, bitcoin::Hash256Hasher> headers,
      const BlockHash& tip);

  // The headers (oldest first) as entries with hashes and heights, the
  // first hanging on the list's entry of its parent (height 0 when its
  // parent is DEFAULT_BLOCKHASH). Headers that do not link, or a parent not
  // in the list, are a fatal fault.
  std::vector<HeaderEntry> order(std::vector<BlockHeader> new_headers) const;
  // The same for headers from outside (the node): the faults above are an
  // Error instead, so the caller can fail its update and start again.
  [[nodiscard]] Result<std::vector<HeaderEntry>> try_order(
      std::vector<BlockHeader> new_headers) const;

  // Puts the entries (as order returns them) into the list, replacing every
  // entry from the first new height upwards. A first entry that does not
  // hang on the entry below its height is a fatal fault. Replaced hashes
  // stay in the hash map but read as absent.
  void apply(std::vector<HeaderEntry> new_headers);

  // A copy of the entry of a hash in the list, or nothing (also for
  // replaced blocks).
  std::optional<HeaderEntry> header_by_blockhash(const BlockHash& hash) const;
  // A copy of the entry at a height, or nothing beyond the tip.
  std::optional<HeaderEntry> header_by_height(uint64_t height) const;
  // The entries at heights [from, from + count) that exist, copied.
  std::vector<HeaderEntry> headers_range(uint64_t from, size_t count) const;

  // The last entry's hash; DEFAULT_BLOCKHASH when empty.
  const BlockHash& tip() const;
  // The number of entries: the best height plus one.
  size_t len() const { return headers_.size(); }
  bool is_empty() const { return headers_.empty(); }

  // Median time past at a height: the median (upper middle) of the times of
  // the up to 11 blocks ending there; the genesis time at 0 (a fatal fault
  // on an empty list); 0 for a height at or past len().
  uint32_t get_mtp(uint64_t height) const;

  // How many times apply has cut the chain back (dropped at least one
  // entry). A computation that reads the chain, then writes a result valid
  // only for the blocks it saw, compares this before and after.
  uint64_t cutbacks() const { return cutbacks_; }

 private:
  // Invariants: headers_[i].height() == i; each entry's previous-block hash
  // is the hash of the entry below (DEFAULT_BLOCKHASH for the first);
  // tip_ is the last entry's hash. heights_ only grows and may hold hashes
  // of replaced blocks, so every lookup by hash re-checks the entry.
  std::vector<HeaderEntry> headers_;
  std::unordered_map<BlockHash, size_t, bitcoin::Hash256Hasher> heights_;
  BlockHash tip_{};
  uint64_t cutbacks_ = 0;
};

// The place of a block in the best chain.
struct BlockId {
  uint64_t height = 0;
  BlockHash hash;
  uint32_t time = 0;  // the header's time

  static BlockId from(const HeaderEntry& entry) {
    return BlockId{entry.height(), entry.hash(), entry.header().time};
  }
  friend bool operator==(const BlockId&, const BlockId&) = default;
};

struct BlockMeta {
  uint32_t tx_count = 0;
  uint32_t size = 0;    // serialized bytes, witness included
  uint32_t weight = 0;  // BIP 141 weight units
  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

struct BlockHeaderMeta {
  HeaderEntry header_entry;
  BlockMeta meta;
  uint32_t mtp = 0;
};

struct BlockStatus {
  bool in_best_chain = false;
  std::optional<uint64_t> height;
  std::optional<BlockHash> next_best;

  static BlockStatus confirmed(uint64_t height, std::optional<BlockHash> next_best) {
    return BlockStatus{true, height, next_best};
  }
  static BlockStatus orphaned() { return BlockStatus{}; }
  friend bool operator==(const BlockStatus&, const BlockStatus&) = default;
};

struct TransactionStatus {
  bool confirmed = false;
  std::optional<uint64_t> block_height;
  std::optional<BlockHash> block_hash;
  std::optional<uint32_t> block_time;

  // Confirmed with the block's fields, or unconfirmed without a block.
  static TransactionStatus from(const std::optional<BlockId>& block);
  // {"confirmed", "block_height", "block_hash", "block_time"} in this order,
  // absent fields left out (an unconfirmed one is {"confirmed":false}).
  boost::json::object to_json() const;

  friend bool operator==(const TransactionStatus&, const TransactionStatus&) = default;
};

}  // namespace quarvex::chain
