#include "rest/prepare_txs.h"

#include <set>

#include <spdlog/spdlog.h>

#include "config.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "rest/values.h"

namespace quarvex::rest {

util::TxOutMap lookup_spent_txos(const TxPairs& txs, const new_index::Query& query) {
  // Ascending and without repeats, as the mirror's lookup wants them: an
  // output that several inputs spend is looked up once.
  std::set<bitcoin::OutPoint> wanted;
  for (const auto& [tx, block] : txs) {
    for (const auto& in : tx.input) {
      if (!in.previous_output.is_null()) wanted.insert(in.previous_output);
    }
  }
  const std::vector<bitcoin::OutPoint> outpoints(wanted.begin(), wanted.end());
  const new_index::MempoolGuard mempool = query.mempool();
  auto found = mempool->lookup_txos(outpoints);
  if (found) return std::move(*found);
  // The lookup fails as a whole when one output is held neither by the
  // mirror nor by the index: its transaction left the mempool, unconfirmed,
  // after the route read the transactions that spend it. Those are shown
  // with what can still be found rather than refused, each missing output
  // as "prevout" null.
  spdlog::debug("spent outputs of {} transactions: {}; looking them up one by one", txs.size(),
                found.error().display());
  util::TxOutMap txos;
  for (const bitcoin::OutPoint& p : outpoints) {
    auto one = mempool->lookup_txos({p});
    if (one) txos.merge(*one);
  }
  return txos;
}

std::string prepare_txs(const TxPairs& txs, const new_index::Query& query,
                        bitcoin::Network network) {
  const util::TxOutMap txos = lookup_spent_txos(txs, query);
  std::string out = "[";
  for (size_t i = 0; i < txs.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_transaction_value(out, txs[i].first, txs[i].second, txos, network);
  }
  out.push_back(']');
  return out;
}

}  // namespace quarvex::rest
