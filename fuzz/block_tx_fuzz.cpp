// libFuzzer target over the consensus decoding of transactions, headers and
// blocks, owned and zero-copy. Both decoders must agree on what they take,
// with the same ids, sizes and parts, and what they take must re-encode to
// exactly the bytes it came from.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "bitcoin/block.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"

using namespace quarvex;
using bitcoin::ByteView;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_tx(const bitcoin::Transaction& tx, const bitcoin::TxView& view) {
  check(view.to_owned() == tx);
  check(view.txid() == tx.txid());
  // A transaction without inputs (never valid, but decodable) is written by
  // the owned encoder with the marker and flag, so that its empty input
  // list does not read as the marker: its full encoding differs from the
  // bytes it came from when those had none.
  if (tx.input.empty()) return;
  check(view.wtxid() == tx.wtxid());
  check(view.size() == tx.size());
  check(view.stripped_size() == tx.stripped_size());
  check(view.vsize() == tx.vsize());
  check(view.is_coinbase() == tx.is_coinbase());
  check(view.has_witness() == tx.uses_segwit_encoding());
  check(view.input_count() == tx.input.size());
  check(view.output_count() == tx.output.size());
  size_t i = 0;
  for (const bitcoin::TxInView in : view.inputs()) {
    const bitcoin::TxIn& own = tx.input[i++];
    check(in.previous_output == own.previous_output);
    check(in.witness.to_owned() == own.witness);
  }
  i = 0;
  for (const bitcoin::TxOutView out : view.outputs()) check(out.to_owned() == tx.output[i++]);
  const bitcoin::Bytes again = tx.serialize();
  check(ByteView(again).size() == view.raw().size());
  check(std::equal(again.begin(), again.end(), view.raw().begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);

  auto tx = bitcoin::Transaction::decode(bytes);
  auto tx_view = bitcoin::TxView::decode(bytes);
  check(tx.ok() == tx_view.ok());
  if (tx) check_tx(*tx, *tx_view);

  auto header = bitcoin::BlockHeader::decode(bytes);
  check(header.ok() == (size == bitcoin::kHeaderSize));
  if (header) {
    const auto again = header->encode();
    check(std::equal(again.begin(), again.end(), data));
  }

  auto block = bitcoin::Block::decode(bytes);
  auto block_view = bitcoin::BlockView::decode(bytes);
  check(block.ok() == block_view.ok());
  if (block) {
    check(block_view->to_owned() == *block);
    // No block holds a transaction without inputs, whose encoding is
    // ambiguous: what a block takes re-encodes exactly.
    check(std::none_of(block->txdata.begin(), block->txdata.end(),
                       [](const bitcoin::Transaction& tx) { return tx.input.empty(); }));
    check(block->serialize() == bitcoin::Bytes(bytes.begin(), bytes.end()));
    check(block->size() == size);
    check(block->block_hash() == block_view->block_hash());
    check(block->stripped_size() == block_view->stripped_size());
    const auto txids = block_view->txids();
    check(txids.size() == block->txdata.size());
    for (size_t i = 0; i < txids.size(); ++i) {
      check(txids[i] == block->txdata[i].txid());
      check_tx(block->txdata[i], block_view->txs()[i]);
    }
  }
  return 0;
}
