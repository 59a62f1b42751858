/*
 * Decodes blocks from borrowed bytes and derives their hashes, sizes and encodings.
 * BlockView::decode does the parsing and checking for every form: Block::decode copies its views
 * into owned transactions, and SharedBlock::decode pairs them with a share of the buffer they
 * point into. Encoding goes the other way, from an owned Block, and SharedBlock::of joins both
 * directions.
 */
#include "bitcoin/block.h"

#include <fmt/format.h>

#include "bitcoin/encode.h"
#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {

namespace {
// The smallest transaction encoding: version, two zero counts, lock time.
constexpr uint64_t kMinTxSize = 10;
}  // namespace

Result<BlockView> BlockView::decode(ByteView bytes) {
  if (bytes.size() < kHeaderSize) {
    return Error(fmt::format("block of {} bytes is shorter than its header", bytes.size()));
  }
  BlockView b;
  b.raw_ = bytes;
  b.header_ = BlockHeader::decode_unchecked(bytes.data());
  Reader r(bytes);
  (void)r.skip(kHeaderSize);
  auto n = r.read_compact_size();
  if (!n) return wrap(Result<BlockView>(n.take_error()), [] { return "bad transaction count"; });
  // Bounds the count before reserve allocates for it. With 95 bytes left at most 9 transactions
  // fit, so a count of 10 is refused here.
  if (*n > r.remaining() / kMinTxSize) {
    return Error(fmt::format("transaction count {} exceeds the remaining data", *n));
  }
  b.txs_.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto tx = TxView::decode_from(r);
    if (!tx) {
      return Error(ErrorKind::msg(fmt::format("bad transaction {} of block", i)), tx.take_error());
    }
    // Every transaction a block can hold has an input, the coinbase too, so
    // a node never writes one without. Its encoding is ambiguous besides
    // (an empty input list reads as the segwit marker): the block would not
    // be the bytes it came from, nor its sizes and witness ids the node's.
    if (tx->input_count() == 0) {
      return Error(ErrorKind::msg(fmt::format("bad transaction {} of block", i)),
                   Error("transaction without inputs"));
    }
    b.txs_.push_back(*tx);
  }
  // raw_ is the whole input, so size() and weight() are the block's own only if the last
  // transaction ends exactly where the input does.
  if (!r.at_end()) {
    return Error(fmt::format("{} trailing bytes after block", r.remaining()));
  }
  return b;
}

BlockHash BlockView::block_hash() const { return header_.block_hash(); }

std::vector<Txid> BlockView::txids() const {
  std::vector<HashPieces> pieces;
  pieces.reserve(txs_.size());
  for (const TxView& tx : txs_) pieces.push_back(tx.txid_pieces());
  // Sized up front because sha256d_many writes its results through a bare pointer, one per entry
  // of pieces and in the same order.
  std::vector<Txid> out(txs_.size());
  sha256d_many(pieces, out.data());
  return out;
}

size_t BlockView::stripped_size() const {
  size_t n = kHeaderSize + compact_size_len(txs_.size());
  for (const TxView& tx : txs_) n += tx.stripped_size();
  return n;
}

Block BlockView::to_owned() const {
  Block b;
  b.header = header_;
  b.txdata.reserve(txs_.size());
  for (const TxView& tx : txs_) b.txdata.push_back(tx.to_owned());
  return b;
}

Result<SharedBlock> SharedBlock::decode(std::shared_ptr<const Bytes> buffer, ByteView bytes) {
  auto view = BlockView::decode(bytes);
  if (!view) return view.take_error();
  SharedBlock b;
  b.buffer_ = std::move(buffer);
  b.view_ = std::move(*view);
  return b;
}

Result<SharedBlock> SharedBlock::decode(Bytes bytes) {
  auto buffer = std::make_shared<const Bytes>(std::move(bytes));
  // Taken in its own statement: inside the call below, buffer could already have been moved from
  // when it is dereferenced. The view stays good after the move, which hands over the pointer and
  // leaves the bytes in place.
  const ByteView all(*buffer);
  return decode(std::move(buffer), all);
}

SharedBlock SharedBlock::of(const Block& block) {
  auto b = decode(block.serialize());
  // A Block built by hand can hold what decode refuses, such as a transaction without inputs, and
  // there is no error result to report it in.
  if (!b) fatal(fmt::format("an encoded block does not decode: {}", b.error().display()));
  return std::move(b).value();
}

Result<Block> Block::decode(ByteView bytes) {
  auto view = BlockView::decode(bytes);
  if (!view) return view.take_error();
  return view->to_owned();
}

void Block::encode(Bytes& out) const {
  auto h = header.encode();
  put_bytes(out, h);
  put_compact_size(out, txdata.size());
  for (const Transaction& tx : txdata) tx.encode(out);
}

Bytes Block::serialize() const {
  Bytes out;
  out.reserve(size());
  encode(out);
  return out;
}

size_t Block::size() const {
  size_t n = kHeaderSize + compact_size_len(txdata.size());
  for (const Transaction& tx : txdata) n += tx.size();
  return n;
}

size_t Block::stripped_size() const {
  size_t n = kHeaderSize + compact_size_len(txdata.size());
  for (const Transaction& tx : txdata) n += tx.stripped_size();
  return n;
}

// Header and count are in both sizes, so their bytes weigh 4 each, witness bytes 1: 200 stripped
// bytes of 260 give 3 * 200 + 260 = 860.
uint64_t Block::weight() const { return 3 * stripped_size() + size(); }

}  // namespace quarvex::bitcoin
