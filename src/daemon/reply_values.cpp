// Decoding of the node's hex replies into transactions, headers, blocks
// and block hashes.
#include "daemon/reply_values.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/header.h"
#include "bitcoin/transaction.h"
#include "util/json.h"

namespace quarvex::daemon {

using util::to_compact_json;

Result<bitcoin::Transaction> tx_from_value(json::value v) {
  if (!v.is_string()) return Error("non-string tx");
  // A view into v, not a copy; v must stay alive and unchanged until the error text below has been
  // built from it.
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex tx"), Error::foreign("invalid hex"));
  auto tx = bitcoin::Transaction::decode(*bytes);
  // The message carries the whole hex text, so it is as long as the transaction itself; the
  // decoder's own error is passed along as the second argument.
  if (!tx) return Error(ErrorKind::msg(fmt::format("failed to parse tx {}", hex)), tx.take_error());
  return tx;
}

Result<bitcoin::BlockHeader> header_from_value(json::value v) {
  if (!v.is_string()) return Error(fmt::format("non-string header: {}", to_compact_json(v)));
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex header"), Error::foreign("invalid hex"));
  auto h = bitcoin::BlockHeader::decode(*bytes);
  if (!h) {
    return Error(ErrorKind::msg(fmt::format("failed to parse header {}", hex)), h.take_error());
  }
  return h;
}

Result<bitcoin::SharedBlock> block_from_value(const json::value& v) {
  if (!v.is_string()) return Error("non-string block");
  std::string_view hex = v.get_string();
  auto bytes = bitcoin::hex_decode(hex);
  if (!bytes) return Error(ErrorKind::msg("non-hex block"), Error::foreign("invalid hex"));
  // The decoded bytes are handed over by move and must not be used afterwards. Whether this is the
  // block that was asked for is not checked here; getblocks compares the hash.
  auto b = bitcoin::SharedBlock::decode(std::move(*bytes));
  if (!b) return Error(ErrorKind::msg(fmt::format("failed to parse block {}", hex)), b.take_error());
  return b;
}

Result<bitcoin::BlockHash> blockhash_from_value(const json::value& v) {
  if (!v.is_string()) return Error(fmt::format("non-string value: {}", to_compact_json(v)));
  std::string_view s = v.get_string();
  auto bytes = bitcoin::hex_decode(s);
  // The length is read only if decoding succeeded. Exactly 32 bytes, or 64 hex digits, are needed
  // for the indexing below; 62 digits give "expected 32 bytes, got 31".
  if (!bytes || bytes->size() != 32) {
    std::string why = !bytes ? "invalid hex digit or odd length"
                             : fmt::format("expected 32 bytes, got {}", bytes->size());
    return Error(ErrorKind::msg(fmt::format("non-hex value: {}", to_compact_json(v))),
                 Error::foreign(std::move(why)));
  }
  bitcoin::BlockHash h;
  // Reverses the byte order: the first byte of the text goes to data[31] and the last to data[0].
  // Without this, comparisons with hashes in internal order would fail.
  for (size_t i = 0; i < 32; ++i) h.data[i] = (*bytes)[31 - i];
  return h;
}

}  // namespace quarvex::daemon
