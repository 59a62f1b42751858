// One synchronisation of the mirror with the node's mempool.
//
// The node is asked for its ids; the mirror drops what the node no longer
// lists, fetches what it lacks in parallel on the node client's request
// pool, checks that the tip did not move meanwhile, leaves out what
// descends from transactions that vanished between the listing and the
// fetch, and takes the rest in. The mirror's lock is taken briefly and
// never across a node call, so queries never wait on the node.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>

#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/schema_query.h"
#include "util/json.h"

namespace quarvex::new_index::mempool {

namespace {

namespace json = boost::json;

// The node's ids for one pass: an open-addressing table at most half full,
// filled once, then probed once per mirror transaction, which marks the
// ids the mirror holds; those left unmarked are to be fetched. Hundreds of
// thousands of ids arrive on every pass; a node-based hash set of them, or
// a lookup of each in the mirror's map, cost more in allocations and cache
// misses than the rest of a quiet pass together.
class NodeIds {
 public:
  explicit NodeIds(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.resize(cap);
    state_.resize(cap, kEmpty);
    mask_ = cap - 1;
    order_.reserve(n);
  }
  // False when the id was there already.
  bool insert(const Txid& id) {
    for (size_t i = bitcoin::Hash256Hasher{}(id) & mask_;; i = (i + 1) & mask_) {
      if (state_[i] == kEmpty) {
        state_[i] = kListed;
        slots_[i] = id;
        order_.push_back(static_cast<uint32_t>(i));
        return true;
      }
      if (slots_[i] == id) return false;
    }
  }
  // Marks `id` as held by the mirror; false when the node does not list it.
  bool mark_held(const Txid& id) {
    for (size_t i = bitcoin::Hash256Hasher{}(id) & mask_;; i = (i + 1) & mask_) {
      if (state_[i] == kEmpty) return false;
      if (slots_[i] == id) {
        state_[i] = kHeld;
        return true;
      }
    }
  }
  // The number of distinct ids.
  size_t size() const { return order_.size(); }
  // The distinct ids that no mark_held named, in the node's order.
  std::vector<Txid> unheld() const {
    std::vector<Txid> out;
    for (uint32_t i : order_) {
      if (state_[i] != kHeld) out.push_back(slots_[i]);
    }
    return out;
  }

 private:
  static constexpr uint8_t kEmpty = 0, kListed = 1, kHeld = 2;
  std::vector<Txid> slots_;
  std::vector<uint8_t> state_;
  std::vector<uint32_t> order_;  // slots in the node's order
  size_t mask_ = 0;
};

// The ids of a "getrawmempool" [false] reply: an array of 64-hex-digit
// strings in display order. A repeated id counts once.
Result<NodeIds> read_mempool_ids(const json::value& reply) {
  const json::array* ids = reply.if_array();
  if (ids == nullptr) {
    return Error::foreign(fmt::format("expected an array of transaction ids, got {}",
                                      util::to_compact_json(reply)));
  }
  NodeIds out(ids->size());
  for (const json::value& v : *ids) {
    const json::string* s = v.if_string();
    std::optional<Txid> id;
    if (s != nullptr) id = Txid::from_hex(std::string_view(s->data(), s->size()));
    if (!id) {
      return Error::foreign(fmt::format("invalid transaction id {}", util::to_compact_json(v)));
    }
    out.insert(*id);
  }
  return out;
}

// "[id, id, ...]" with at most 10 ids, for the warning about transactions
// the node could no longer supply.
std::string some_ids(const TxidSet& ids) {
  std::string out = "[";
  size_t n = 0;
  for (const Txid& id : ids) {
    if (n == 10) break;
    if (n++ > 0) out += ", ";
    out += id.to_hex();
  }
  return out + "]";
}

// Drops from `batch` every transaction that spends an output of a missing
// one, then their spenders, and so on.
void drop_descendants(TxMap& batch, TxidSet missing) {
  for (;;) {
    TxidSet dropped;
    for (auto it = batch.begin(); it != batch.end();) {
      bool spends_missing = false;
      for (const auto& in : it->second.input) {
        if (missing.contains(in.previous_output.txid)) {
          spends_missing = true;
          break;
        }
      }
      if (spends_missing) {
        dropped.insert(it->first);
        it = batch.erase(it);
      } else {
        ++it;
      }
    }
    spdlog::trace("detected {} replaced mempool descendants", dropped.size());
    if (dropped.empty()) return;
    missing = std::move(dropped);
  }
}

}  // namespace

Result<bool> Mempool::update(MempoolLock& lock, const daemon::Daemon& daemon,
                             const BlockHash& tip) {
  // The families and the chain handle are constant after construction.
  auto [timer, count, chain] = lock.read([](const Mempool& m) {
    return std::tuple{m.latency->start_timer({"update"}), m.count, m.chain};
  });

  auto reply = daemon.retry_request("getrawmempool", json::array{false});
  if (!reply) return Error(ErrorKind::msg("failed to update mempool from daemon"), reply.take_error());
  auto node_ids = read_mempool_ids(*reply);
  if (!node_ids) {
    return Error(ErrorKind::msg("failed to update mempool from daemon"),
                 Error(ErrorKind::msg("invalid getrawmempool reply"), node_ids.take_error()));
  }

  // Compared in place under the read lock: the same sets as a copy of the
  // keys would give, without copying every key on every pass. One walk of
  // the mirror's keys finds both what it holds beyond the node's list and,
  // by marking, what the list holds beyond the mirror.
  TxidSet removal;
  size_t indexed = 0;
  lock.read([&](const Mempool& m) {
    indexed = m.txs_.size();
    for (const auto& [txid, tx] : m.txs_) {
      if (!node_ids->mark_held(txid)) removal.insert(txid);
    }
  });
  const std::vector<Txid> fetch = node_ids->unheld();

  if (!removal.empty()) lock.write([&](Mempool& m) { m.remove(removal); });

  spdlog::debug("mempool with total {} txs, {} indexed locally, {} to fetch", node_ids->size(),
                indexed, fetch.size());
  count->with_label_values({"all_txs"}).set(static_cast<double>(node_ids->size()));
  count->with_label_values({"indexed_txs"}).set(static_cast<double>(indexed));
  count->with_label_values({"missing_txs"}).set(static_cast<double>(fetch.size()));
  if (fetch.empty()) return true;

  // Ids the node no longer knows (-5) are left out; any other failure ends
  // the pass with that error.
  auto fetched = daemon.fetch_transactions(fetch);
  if (!fetched) return fetched.take_error();
  TxMap batch;
  batch.reserve(fetched->size());
  for (auto& [id, tx] : *fetched) batch.emplace(id, std::move(tx));
  fetched->clear();

  auto best = daemon.getbestblockhash();
  if (!best) return best.take_error();
  if (*best != tip) {
    spdlog::warn("chain tip moved while updating mempool");
    return false;
  }

  TxidSet missing;
  for (const Txid& id : fetch) {
    if (!batch.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    spdlog::warn("could not to fetch {} replaced/evicted mempool transactions: {}",
                 missing.size(), some_ids(missing));
    drop_descendants(batch, std::move(missing));
  } else {
    spdlog::trace("fetched complete mempool snapshot");
  }
  spdlog::trace("indexing {} new mempool transactions", batch.size());

  if (!batch.empty()) {
    // The spent outputs are resolved before the write lock is taken: the
    // mirror's under the read lock, the confirmed ones with no lock held,
    // so that neither the database read nor the pooled work behind it runs
    // under the exclusive lock. Only this thread removes transactions, so
    // what is found stays valid until the add, which looks up the rest
    // again under the lock: outputs of a transaction broadcast meanwhile,
    // or all of the confirmed ones when this lookup failed (the add then
    // reports the failure).
    SpentOutputs spent{{}, spent_outside(batch, nullptr)};
    lock.read([&](const Mempool& m) { m.take_held_outputs(spent); });
    if (auto confirmed = chain->lookup_txos(spent.left)) {
      for (const auto& [p, txo] : *confirmed) spent.found.emplace(p, txo);
    }
    Status added = lock.write([&](Mempool& m) -> Status {
      if (Status st = m.add(std::move(batch), &spent.found); !st) return st;
      m.synced_tip_ = tip;
      m.count->with_label_values({"txs"}).set(static_cast<double>(m.txs_.size()));
      if (m.now() - m.backlog_stats_.second > kBacklogRefreshInterval) m.update_backlog_stats();
      return ok_status();
    });
    if (!added) return added.take_error();
  }
  spdlog::trace("mempool is synced");
  return true;
}

}  // namespace quarvex::new_index::mempool
