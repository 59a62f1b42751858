// Pairing a transaction's inputs with the outputs they spend.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "bitcoin/transaction.h"

namespace quarvex::util {

using TxOutMap = std::unordered_map<bitcoin::OutPoint, bitcoin::TxOut, bitcoin::OutPointHasher>;
// Input index -> the output it spends, borrowed from the caller's map (the
// map must outlive the result and not be changed while it is used).
using PrevoutMap = std::unordered_map<uint32_t, const bitcoin::TxOut*>;

// For each input that is not a coinbase input, the output it spends, looked
// up in `txos`. An input whose output is missing is left out when
// allow_missing, else a fatal fault "missing outpoint {:?}".
PrevoutMap extract_tx_prevouts(const bitcoin::Transaction& tx, const TxOutMap& txos,
                               bool allow_missing);

}  // namespace quarvex::util
