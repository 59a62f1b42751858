// Blocks: the 80-byte header, a CompactSize transaction count and the
// transactions. An owning type with its encoding, and a zero-copy view.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"
#include "errors.h"

namespace quarvex::bitcoin {

struct Block {
  BlockHeader header;
  std::vector<Transaction> txdata;

  // Decodes exactly one block; a truncation, trailing bytes, absurd counts,
  // an undecodable transaction or one without inputs give an Error.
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

// A block decoded in place over bytes it holds a share of: its own, or a
// whole block file that the other blocks of the file share, so that a
// batch of blocks costs one buffer and one vector of views per block
// rather than an allocation per script and witness item. Copies share the
// bytes; the buffer is released (or handed back to whoever made it) with
// the last block that holds it.
class SharedBlock {
 public:
  SharedBlock() = default;

  // Decodes the block at `bytes`, which lie in `*buffer`; errors as
  // BlockView::decode.
  [[nodiscard]] static Result<SharedBlock> decode(std::shared_ptr<const Bytes> buffer,
                                                  ByteView bytes);
  // Decodes a block that is all of `bytes`.
  [[nodiscard]] static Result<SharedBlock> decode(Bytes bytes);
  // The encoding of an owned block, decoded (for tests and benchmarks).
  static SharedBlock of(const Block& block);

  const BlockView& view() const { return view_; }
  const BlockHeader& header() const { return view_.header(); }
  const std::vector<TxView>& txs() const { return view_.txs(); }
  BlockHash block_hash() const { return view_.block_hash(); }
  ByteView raw() const { return view_.raw(); }
  size_t size() const { return view_.size(); }
  uint64_t weight() const { return view_.weight(); }
  Block to_owned() const { return view_.to_owned(); }

 private:
  std::shared_ptr<const Bytes> buffer_;
  BlockView view_;  // borrows from *buffer_
};

}  // namespace quarvex::bitcoin
