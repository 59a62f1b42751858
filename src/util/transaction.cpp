/*
 * Matches a transaction's inputs with their spent outputs by looking up previous outpoints in the
 * caller's map.
 */
#include "util/transaction.h"

#include <fmt/format.h>

#include "errors.h"

namespace quarvex::util {

PrevoutMap extract_tx_prevouts(const bitcoin::Transaction& tx, const TxOutMap& txos,
                               bool allow_missing) {
  PrevoutMap out;
  for (size_t i = 0; i < tx.input.size(); ++i) {
    const bitcoin::OutPoint& prev = tx.input[i].previous_output;
    if (prev.is_null()) continue;
    auto it = txos.find(prev);
    if (it != txos.end()) {
      // Keys are input positions, so skipped inputs leave gaps: of three inputs with input 1
      // missing, keys 0 and 2 remain.
      out.emplace(static_cast<uint32_t>(i), &it->second);
    } else if (!allow_missing) {
      fatal(fmt::format("missing outpoint {}", prev.debug()));
    }
  }
  return out;
}

}  // namespace quarvex::util
