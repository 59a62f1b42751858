// Blocks: the 80-byte header, a CompactSize transaction count and the
// transactions. An owning type with its encoding, and a zero-copy view.
#pragma once

#include <cstdint>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"
#include "errors.h"

namespace quarvex::bitcoin {

struct Block {
  BlockHeader header;
  std::vector<Transaction> txdata;

  // Decodes exactly one block; a truncation, trailing bytes, absurd counts
  // or an undecodable transaction give an Error.
  [[nodiscard]] static Result<Block> decode(ByteView bytes);
  void encode(Bytes& out) const;
  Bytes serialize() const;

  BlockHash block_hash() const { return header.block_hash(); }
  // Sizes count the header and the transaction count too.
  size_t size() const;
  size_t stripped_size() const;
  uint64_t weight() const;  // 3 * stripped_size + size (BIP 141)

  friend bool operator==(const Block&, const Block&) = default;
};

// A block decoded in place. Borrows the block's bytes (they must outlive the
// view, its transaction views and everything taken from them); holds one
// vector of transaction views.
class BlockView {
 public:
  BlockView() = default;

  // Decodes exactly one block; errors as Block::decode. Every transaction
  // is fully checked, so the views' accessors never fail.
  [[nodiscard]] static Result<BlockView> decode(ByteView bytes);

  const BlockHeader& header() const { return header_; }
  ByteView header_bytes() const { return raw_.first(kHeaderSize); }
  BlockHash block_hash() const;  // computed on each call
  ByteView raw() const { return raw_; }
  const std::vector<TxView>& txs() const { return txs_; }
  // The txids of all transactions, in block order, hashed two at a time.
  std::vector<Txid> txids() const;

  size_t size() const { return raw_.size(); }
  size_t stripped_size() const;
  uint64_t weight() const { return 3 * stripped_size() + size(); }

  Block to_owned() const;

 private:
  ByteView raw_;
  BlockHeader header_;
  std::vector<TxView> txs_;
};

}  // namespace quarvex::bitcoin
