// The confirmed unspent outputs of a script, as the query layer answers
// them: the chain's fold of the script's rows (ChainQuery::utxo_delta),
// resumed from the script's cache row 'U' in the cache database.
//
// Row 'U', key 'U' scripthash (33 bytes); value, little-endian: n (u64), n
// entries of {32 (u64), txid, vout (u32), height of the confirming block
// (u32), value (u64)} in no defined order, then 32 (u64) and the hash of
// the last block applied (56 n + 48 bytes). A row is valid only while that
// block is in the best chain; an entry keeps the height, not the hash, of
// its block.
//
// Row 'u', key 'u' (1 byte), value u32le 1: the 'U' rows were written by a
// fold that counts a row only at its transaction's best-chain height. An
// earlier fold counted rows at any height and could cache an output that
// a reorganisation had confirmed below its spender as unspent; such rows
// are made untrusted once, at the start that writes 'u' (upgrade_rows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitcoin/hash.h"
#include "bitcoin/transaction.h"
#include "errors.h"
#include "metrics.h"
#include "new_index/query_types.h"

namespace quarvex::new_index::schema {
class ChainQuery;
class Store;
}  // namespace quarvex::new_index::schema

namespace quarvex::new_index {

// The 'U' row's value (see the file comment) and its key.
struct UtxoSetRow {
  struct Entry {
    bitcoin::OutPoint outpoint;
    uint32_t height = 0;
    uint64_t value = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;
  bitcoin::BlockHash blockhash;

  static std::array<uint8_t, 33> key(const ScriptHash& scripthash);
  bitcoin::Bytes encode_value() const;
  // Exactly 56 n + 48 bytes with both length fields 32, else an Error.
  [[nodiscard]] static Result<UtxoSetRow> decode_value(bitcoin::ByteView value);
};

class UtxoCache {
 public:
  // Keeps the chain and resolves the "utxo" member of its
  // "query_duration" family.
  explicit UtxoCache(std::shared_ptr<const schema::ChainQuery> chain);
  UtxoCache(const UtxoCache&) = delete;
  UtxoCache& operator=(const UtxoCache&) = delete;

  // The script's confirmed unspent outputs, in no defined order, resumed
  // from its 'U' row while that row's block is in the best chain. More than
  // `limit` outputs at any point of the fold is TooPopular (nothing is
  // written then). The row is rewritten, without a synced write, when a
  // last block was counted and either a trusted row was used or more than
  // 100 rows were counted, unless the chain was cut back meanwhile; a
  // cut-back while the row is read makes the fold start from height 0. The
  // script of a provably unspendable output has no unspent outputs: the
  // list is empty and no row is written. Any thread may call it; the only
  // lock taken is the header chain's, one lookup at a time.
  [[nodiscard]] Result<std::vector<Utxo>> utxo(const ScriptHash& scripthash,
                                               uint64_t limit) const;

  // Once per cache database: unless row 'u' is there, overwrites every 'U'
  // row with an empty one for the all-zero block hash, which no best chain
  // holds (every version reads it, and recomputes the script), then writes
  // 'u'. A crash on the way only makes the next start do it again. For
  // start-up, before anything reads the rows.
  static void upgrade_rows(const schema::Store& store);

 private:
  const std::shared_ptr<const schema::ChainQuery> chain_;
  metrics::Histogram& timer_;
};

}  // namespace quarvex::new_index
