// The query object: construction, the handles, and the chain's own readers
// passed through for the front ends.
#include "new_index/query.h"

#include "config.h"
#include "daemon/daemon.h"
#include "new_index/schema_query.h"
#include "new_index/utxo_cache.h"

namespace quarvex::new_index {

// The handles are taken by value and moved on, so a caller that moves its pointers in costs no
// extra reference count. The result is shared as const, which is why the state that changes later
// (the fee caches) is declared mutable.
std::shared_ptr<const Query> Query::create(std::shared_ptr<const ChainQuery> chain,
                                           MempoolHandle mempool,
                                           std::shared_ptr<const daemon::Daemon> daemon,
                                           std::shared_ptr<const config::Config> config,
                                           Clock clock) {
  // make_shared constructs from outside the class, so the constructor has to be public; the tag,
  // which only Query can make, keeps others from calling it.
  return std::make_shared<const Query>(CreateTag(), std::move(chain), std::move(mempool),
                                       std::move(daemon), std::move(config), std::move(clock));
}

// Members are initialised in the order the class declares them, not the order written here.
// utxo_cache_ is declared after chain_ and must stay so: it reads the member, because the
// parameter `chain` has been moved from by then. An empty `clock`, the default of create(),
// becomes the steady clock.
Query::Query(CreateTag, std::shared_ptr<const ChainQuery> chain, MempoolHandle mempool,
             std::shared_ptr<const daemon::Daemon> daemon,
             std::shared_ptr<const config::Config> config, Clock clock)
    : chain_(std::move(chain)),
      mempool_(std::move(mempool)),
      daemon_(std::move(daemon)),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      utxo_cache_(chain_ == nullptr ? nullptr : std::make_unique<const UtxoCache>(chain_)) {
  // This runs after the whole initialiser list, hence the null test on chain_ there. A null daemon
  // passes.
  if (chain_ == nullptr || config_ == nullptr) fatal("query layer without chain or configuration");
}

// Defined here because the header only forward-declares UtxoCache, and unique_ptr needs the
// complete type to delete it.
Query::~Query() = default;

// Needs a non-null daemon. Unlike broadcast_raw(), nothing is put into the mirror here, so
// accepted transactions show up only after a later synchronisation.
Result<daemon::SubmitPackageResult> Query::submit_package(
    const std::vector<std::string>& txs, std::optional<double> maxfeerate,
    std::optional<double> maxburnamount) const {
  return daemon_->submit_package(txs, maxfeerate, maxburnamount);
}

// ---- The chain's own readers -----------------------------------------------

HeaderEntry Query::best_header() const { return chain_->best_header(); }
// Separate from best_height(): a block arriving between the two calls can make them describe
// different tips.
BlockHash Query::best_hash() const { return chain_->best_hash(); }
uint64_t Query::best_height() const { return chain_->best_height(); }
std::optional<HeaderEntry> Query::header_by_height(uint64_t height) const {
  return chain_->header_by_height(height);
}
std::optional<BlockHash> Query::hash_by_height(uint64_t height) const {
  return chain_->hash_by_height(height);
}
std::optional<uint64_t> Query::height_by_hash(const BlockHash& hash) const {
  return chain_->height_by_hash(hash);
}
std::optional<BlockId> Query::blockid_by_hash(const BlockHash& hash) const {
  return chain_->blockid_by_hash(hash);
}
BlockStatus Query::get_block_status(const BlockHash& hash) const {
  return chain_->get_block_status(hash);
}
std::optional<bitcoin::BlockHeader> Query::get_block_header(const BlockHash& hash) const {
  return chain_->get_block_header(hash);
}
std::optional<BlockHeaderMeta> Query::get_block_with_meta(const BlockHash& hash) const {
  return chain_->get_block_with_meta(hash);
}
std::optional<Bytes> Query::get_block_raw(const BlockHash& hash) const {
  return chain_->get_block_raw(hash);
}
std::optional<std::vector<Txid>> Query::get_block_txids(const BlockHash& hash) const {
  return chain_->get_block_txids(hash);
}
// Asks the chain alone, so a transaction held only by the mirror gives none.
std::optional<BlockId> Query::tx_confirming_block(const Txid& txid) const {
  return chain_->tx_confirming_block(txid);
}
std::optional<bitcoin::MerkleBlock> Query::get_merkleblock_proof(const Txid& txid) const {
  return chain_->get_merkleblock_proof(txid);
}
// To page, pass the last txid of one page as `last_seen` for the next: 60 confirmed transactions
// come as 25, 25 and 10.
Result<std::vector<std::pair<Transaction, BlockId>>> Query::chain_history(
    const ScriptHash& scripthash, const std::optional<Txid>& last_seen) const {
  return chain_->history(scripthash, last_seen);
}
std::vector<std::string> Query::address_search(std::string_view prefix) const {
  return chain_->address_search(prefix);
}

}  // namespace quarvex::new_index
