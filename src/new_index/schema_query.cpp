/*
 * Answers read-only questions about the best chain: its headers, blocks, transactions,
 * confirmations and spends. The store's header list decides what counts: a confirmation row names
 * a block by hash, and it is believed only while that hash is on the list. Bodies and metadata
 * come from the store's txstore database, or, in light mode, from the node; spends and addresses
 * are found in the history database. A store row that does not decode ends the process through
 * fatal(), while a node reply that fails or does not decode gives an empty result. Larger readers
 * are built from smaller ones, so a raw block is put together from its header, metadata, txids and
 * single transactions.
 */
#include "new_index/schema_query.h"

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "bitcoin/encode.h"
#include "daemon/daemon.h"
#include "new_index/confirmation_cache.h"
#include "util/json.h"

namespace quarvex::new_index::schema {

namespace json = boost::json;

namespace {

// address_search returns at most this many addresses.
constexpr size_t kAddressSearchLimit = 10;

// A JSON member as an unsigned integer below 2^32.
std::optional<uint32_t> u32_member(const json::object& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  const json::value& v = it->value();
  // Both integer kinds are range-checked before the cast, which would otherwise drop the high
  // bits: 4294967296 would become 0.
  if (v.is_uint64()) {
    if (v.get_uint64() > 0xffffffffULL) return std::nullopt;
    return static_cast<uint32_t>(v.get_uint64());
  }
  // Boost.JSON parses an integer that fits int64 as int64, so an ordinary count such as 2500
  // arrives here and not in the unsigned branch. This kind can be negative, hence the lower bound
  // as well.
  if (v.is_int64()) {
    if (v.get_int64() < 0 || v.get_int64() > 0xffffffffLL) return std::nullopt;
    return static_cast<uint32_t>(v.get_int64());
  }
  // Any other kind, a double included, is refused: 12.0 gives nothing, not 12.
  return std::nullopt;
}

// A node reply string of hex digits, decoded.
std::optional<Bytes> hex_reply(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  const json::string& s = v.get_string();
  return bitcoin::hex_decode(std::string_view(s.data(), s.size()));
}

}  // namespace

// timers_ is built from *duration_, so duration_ must stay declared ahead of it in the class:
// members are initialised in declaration order, whatever the order of this list.
ChainQuery::ChainQuery(std::shared_ptr<const Store> store,
                       std::shared_ptr<const daemon::Daemon> daemon, const Config& config,
                       const Metrics& metrics)
    : store_(std::move(store)),
      daemon_(std::move(daemon)),
      duration_(metrics.histogram_vec(
          metrics::HistogramOpts{"query_duration", "Index query duration (in seconds)"}, {"name"})),
      timers_(std::make_unique<Timers>(*duration_)),
      network_(config.network_type),
      light_mode_(config.light_mode),
      history_cache_(std::make_unique<HistoryCache>()),
      confirmations_(std::make_unique<ConfirmationCache>()) {
  // The light mode branches dereference daemon_ without a check, so its absence is caught here.
  // Without light mode a null daemon is accepted, since those branches are not taken.
  if (light_mode_ && daemon_ == nullptr) fatal("light mode needs a node client");
}

// Defined here, where ConfirmationCache is a complete type, because destroying the unique_ptr that
// owns it needs the full definition.
ChainQuery::~ChainQuery() = default;

// ---- Header readers --------------------------------------------------------

HeaderEntry ChainQuery::best_header() const {
  // The tip and its entry are read under one hold of the list, so the tip cannot move between the
  // two steps.
  auto entry = store_->header_list().read(
      [](const chain::HeaderList& hl) { return hl.header_by_blockhash(hl.tip()); });
  if (!entry) fatal("missing chain tip");
  return *entry;
}

BlockHash ChainQuery::best_hash() const {
  return store_->header_list().read([](const chain::HeaderList& hl) { return hl.tip(); });
}

uint64_t ChainQuery::best_height() const {
  size_t len = store_->header_list().read([](const chain::HeaderList& hl) { return hl.len(); });
  // Heights start at 0, so 101 headers mean a best height of 100. An empty list must stop here, as
  // 0 - 1 would wrap to the largest uint64_t.
  if (len == 0) fatal("missing chain tip");
  return len - 1;
}

std::optional<HeaderEntry> ChainQuery::header_by_height(uint64_t height) const {
  return store_->header_list().read(
      [&](const chain::HeaderList& hl) { return hl.header_by_height(height); });
}

std::optional<BlockHash> ChainQuery::hash_by_height(uint64_t height) const {
  auto entry = header_by_height(height);
  if (!entry) return std::nullopt;
  return entry->hash();
}

std::optional<HeaderEntry> ChainQuery::header_by_hash(const BlockHash& hash) const {
  return store_->header_list().read(
      [&](const chain::HeaderList& hl) { return hl.header_by_blockhash(hash); });
}

std::optional<uint64_t> ChainQuery::height_by_hash(const BlockHash& hash) const {
  auto entry = header_by_hash(hash);
  if (!entry) return std::nullopt;
  return entry->height();
}

std::optional<BlockId> ChainQuery::blockid_by_hash(const BlockHash& hash) const {
  auto entry = header_by_hash(hash);
  if (!entry) return std::nullopt;
  return BlockId::from(*entry);
}

BlockStatus ChainQuery::get_block_status(const BlockHash& hash) const {
  // The entry and its successor come from one read of the list, so both belong to the same chain.
  // A hash that is not on the list is reported as orphaned, whether it was replaced or never
  // known.
  return store_->header_list().read([&](const chain::HeaderList& hl) {
    auto entry = hl.header_by_blockhash(hash);
    if (!entry) return BlockStatus::orphaned();
    std::optional<BlockHash> next;
    // At the tip there is no header one higher, and `next` stays empty.
    if (auto n = hl.header_by_height(entry->height() + 1)) next = n->hash();
    return BlockStatus::confirmed(entry->height(), next);
  });
}

std::optional<std::vector<BlockHash>> ChainQuery::hashes_up_to(uint64_t last) const {
  return store_->header_list().read(
      [&](const chain::HeaderList& hl) -> std::optional<std::vector<BlockHash>> {
        // This bound is what lets the loop dereference each header unchecked, and it keeps `last +
        // 1` from overflowing. With 5 headers, last = 4 gives five hashes, genesis first, and last
        // = 5 gives nothing.
        if (last >= hl.len()) return std::nullopt;
        std::vector<BlockHash> out;
        out.reserve(last + 1);
        // Entry by entry: a copy of the whole range would hold every header
        // of a long chain at once.
        for (uint64_t h = 0; h <= last; ++h) out.push_back(hl.header_by_height(h)->hash());
        return out;
      });
}

uint64_t ChainQuery::chain_cutbacks() const {
  return store_->header_list().read([](const chain::HeaderList& hl) { return hl.cutbacks(); });
}

// ---- Block readers ---------------------------------------------------------

std::optional<bitcoin::BlockHeader> ChainQuery::get_block_header(const BlockHash& hash) const {
  auto timer = timers_->get_block_header.start_timer();
  auto entry = header_by_hash(hash);
  if (!entry) return std::nullopt;
  return entry->header();
}

std::optional<std::vector<Txid>> ChainQuery::block_txids_from_node(const BlockHash& hash) const {
  // Verbosity 1 asks the node for the block as a JSON object whose "tx" array holds txids rather
  // than whole transactions.
  auto reply = daemon_->getblock_raw(hash, 1);
  if (!reply) {
    spdlog::debug("failed to get txids of block {}: {}", hash.to_hex(), reply.error().debug());
    return std::nullopt;
  }
  if (!reply->is_object()) return std::nullopt;
  auto it = reply->get_object().find("tx");
  if (it == reply->get_object().end() || !it->value().is_array()) return std::nullopt;
  std::vector<Txid> txids;
  txids.reserve(it->value().get_array().size());
  for (const auto& v : it->value().get_array()) {
    // One bad element discards the whole list: skipping it would shift the positions of the later
    // txids, and a Merkle proof depends on both order and count.
    if (!v.is_string()) return std::nullopt;
    auto txid = Txid::from_hex(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!txid) return std::nullopt;
    txids.push_back(*txid);
  }
  return txids;
}

std::optional<std::vector<Txid>> ChainQuery::get_block_txids(const BlockHash& hash) const {
  auto timer = timers_->get_block_txids.start_timer();
  if (light_mode_) return block_txids_from_node(hash);
  auto value = store_->txstore_db().get(block_key(kTxidsCode, hash));
  // A missing row is an ordinary answer, for instance for an unknown hash; a row that is there but
  // does not decode is fatal.
  if (!value) return std::nullopt;
  auto txids = decode_block_txids(*value);
  if (!txids) fatal(fmt::format("failed to parse block txids: {}", txids.error().debug()));
  return std::move(*txids);
}

std::optional<BlockMeta> ChainQuery::block_meta_from_node(const BlockHash& hash) const {
  auto reply = daemon_->getblock_raw(hash, 1);
  if (!reply) {
    spdlog::debug("failed to get meta of block {}: {}", hash.to_hex(), reply.error().debug());
    return std::nullopt;
  }
  if (!reply->is_object()) return std::nullopt;
  const json::object& obj = reply->get_object();
  // The count goes by either name, but not by both.
  bool has_ntx = obj.contains("nTx");
  bool has_tx_count = obj.contains("tx_count");
  // Equal flags mean both names are present or neither is, and either way the reply is refused.
  // Past this line exactly one name exists, so the choice below cannot pick a missing one.
  if (has_ntx == has_tx_count) return std::nullopt;
  auto tx_count = u32_member(obj, has_ntx ? "nTx" : "tx_count");
  auto size = u32_member(obj, "size");
  auto weight = u32_member(obj, "weight");
  if (!tx_count || !size || !weight) return std::nullopt;
  return BlockMeta{*tx_count, *size, *weight};
}

std::optional<BlockMeta> ChainQuery::get_block_meta(const BlockHash& hash) const {
  auto timer = timers_->get_block_meta.start_timer();
  if (light_mode_) return block_meta_from_node(hash);
  auto value = store_->txstore_db().get(block_key(kMetaCode, hash));
  if (!value) return std::nullopt;
  // first(12) on a shorter span is undefined behaviour, so the length is checked beforehand. A
  // longer row is accepted and its bytes past the twelfth are ignored.
  if (value->size() < 12) fatal("failed to parse BlockMeta");
  auto meta = decode_block_meta(ByteView(*value).first(12));
  if (!meta) fatal(fmt::format("failed to parse BlockMeta: {}", meta.error().debug()));
  return *meta;
}

std::optional<BlockHeaderMeta> ChainQuery::get_block_with_meta(const BlockHash& hash) const {
  // Timers nest: this one also covers the time that get_block_meta and the get_block_mtp timer
  // below record under their own names, so the durations must not be added up.
  auto timer = timers_->get_block_with_meta.start_timer();
  auto entry = header_by_hash(hash);
  if (!entry) return std::nullopt;
  auto meta = get_block_meta(hash);
  if (!meta) return std::nullopt;
  uint32_t mtp;
  {
    auto mtp_timer = timers_->get_block_mtp.start_timer();
    mtp = store_->header_list().read(
        [&](const chain::HeaderList& hl) { return hl.get_mtp(entry->height()); });
  }
  return BlockHeaderMeta{*entry, *meta, mtp};
}

std::optional<Bytes> ChainQuery::get_block_raw(const BlockHash& hash) const {
  auto timer = timers_->get_block_raw.start_timer();
  if (light_mode_) {
    // Verbosity 0 makes the node return the serialized block as one hex string, so nothing needs
    // to be put together.
    auto reply = daemon_->getblock_raw(hash, 0);
    if (!reply) {
      spdlog::debug("failed to get block {}: {}", hash.to_hex(), reply.error().debug());
      return std::nullopt;
    }
    return hex_reply(*reply);
  }
  auto entry = header_by_hash(hash);
  if (!entry) return std::nullopt;
  auto meta = get_block_meta(hash);
  if (!meta) return std::nullopt;
  auto txids = get_block_txids(hash);
  if (!txids) return std::nullopt;
  Bytes out;
  // meta->size is the size of the whole serialized block, so the appends below should fit without
  // the buffer growing.
  out.reserve(meta->size);
  auto header = entry->header().encode();
  out.insert(out.end(), header.begin(), header.end());
  // The serialized form of a block is the header, the transaction count as a compact size, then
  // the transactions in block order. A count of 300, for example, is written as the three bytes fd
  // 2c 01.
  bitcoin::put_compact_size(out, txids->size());
  for (const Txid& txid : *txids) {
    // No block hash is needed here: light mode has already returned, and outside it lookup_raw_txn
    // reads by txid alone.
    auto raw = lookup_raw_txn(txid, std::nullopt);
    // A block with a gap would not decode, so one missing transaction gives up the whole result.
    if (!raw) return std::nullopt;
    out.insert(out.end(), raw->begin(), raw->end());
  }
  return out;
}

// ---- Transactions ----------------------------------------------------------

std::optional<BlockId> ChainQuery::tx_confirming_block(const Txid& txid) const {
  auto timer = timers_->tx_confirming_block.start_timer();
  auto prefix = conf_prefix(txid);
  // The lock is held across the scan (one row per block that contained the
  // transaction) so that the rows are judged against one chain.
  return store_->header_list().read([&](const chain::HeaderList& hl) -> std::optional<BlockId> {
    auto it = store_->txstore_db().iter_scan(prefix);
    while (auto row = it.next()) {
      auto key = TxConfKey::decode(row->key);
      if (!key) fatal(fmt::format("failed to parse TxConfKey: {}", key.error().debug()));
      // Rows of blocks that are off the best chain are passed over, and the first row whose block
      // is on the list settles the answer.
      if (auto entry = hl.header_by_blockhash(key->blockhash)) return BlockId::from(*entry);
    }
    return std::nullopt;
  });
}

std::vector<std::optional<BlockId>> ChainQuery::tx_confirming_blocks(
    std::span<const Txid> txids) const {
  std::vector<std::optional<BlockId>> out;
  out.reserve(txids.size());
  // One cursor serves the whole list, so a single iterator is made instead of one for each txid.
  // Results keep the order of `txids`, with an empty entry for an unconfirmed one.
  ConfCursor confirmations(*this);
  for (const Txid& txid : txids) out.push_back(confirmations.confirming_block(txid));
  return out;
}

// The state is read before the iterator is made, so that the iterator
// holds every row of its blocks.
ChainQuery::ConfCursor::ConfCursor(const ChainQuery& query)
    : query_(query),
      made_at_(query.chain_state()),
      it_(query.store_->txstore_db().raw().NewIterator(rocksdb::ReadOptions())) {}

ChainQuery::ConfCursor::~ConfCursor() = default;

std::optional<BlockId> ChainQuery::ConfCursor::confirming_block(const Txid& txid) {
  auto timer = query_.timers_->tx_confirming_block.start_timer();
  auto prefix = conf_prefix(txid);
  // The slice only points into `prefix`, which therefore has to live until the scan below is over.
  rocksdb::Slice want(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  return query_.store_->header_list().read(
      [&](const chain::HeaderList& hl) -> std::optional<BlockId> {
        // The state is taken under the same hold of the list as the scan, so an answer is kept
        // under the very chain it was judged against.
        const HistoryCache::ChainState now{hl.tip(), hl.cutbacks()};
        if (auto kept = query_.confirmations_->get(txid, now)) {
          // There are two levels of optional: an empty outer one means nothing is kept and the
          // rows must be scanned, while an empty inner one is a kept answer, "not confirmed".
          if (!*kept) return std::nullopt;
          // Only the height is kept. It is turned back into a block through the current list,
          // which works because the kept answer was asked for under this same state.
          auto entry = hl.header_by_height(**kept);
          if (!entry) fatal(fmt::format("kept confirmation of {} beyond the tip", txid.to_hex()));
          return BlockId::from(*entry);
        }
        std::optional<BlockId> found;
        for (it_->Seek(want); it_->Valid() && it_->key().starts_with(want); it_->Next()) {
          rocksdb::Slice k = it_->key();
          auto key =
              TxConfKey::decode(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
          if (!key) fatal(fmt::format("failed to parse TxConfKey: {}", key.error().debug()));
          if (auto entry = hl.header_by_blockhash(key->blockhash)) {
            found = BlockId::from(*entry);
            break;
          }
        }
        // A RocksDB iterator also becomes invalid on a read error, which would otherwise look like
        // the end of the rows and make a confirmed transaction seem unconfirmed.
        if (!it_->status().ok()) fatal(fmt::format("valid iterator: {}", it_->status().ToString()));
        // Kept only when the iterator holds every row of the state judged.
        if (now == made_at_) {
          // If a block arrived after the cursor was made, its rows may be missing from the
          // iterator, and "not confirmed" could be wrong for the new state. Such an answer is
          // still returned, but keeping it would repeat it to later callers.
          query_.confirmations_->put(txid, now,
                                     found ? ConfirmationCache::Height(found->height) : std::nullopt);
        }
        return found;
      });
}

std::optional<Bytes> ChainQuery::lookup_raw_txn(const Txid& txid,
                                                const std::optional<BlockHash>& blockhash) const {
  auto timer = timers_->lookup_raw_txn.start_timer();
  // `blockhash` matters only in light mode; here the row is found by txid, confirmed or not.
  if (!light_mode_) return store_->txstore_db().get(tx_key(txid));
  std::optional<BlockHash> block = blockhash;
  // Without a block from the caller, the confirming one is looked up first, so in light mode a
  // transaction with no block on the best chain gives nothing. Callers that know the block save
  // that scan by passing it.
  if (!block) {
    auto confirmed = tx_confirming_block(txid);
    if (!confirmed) return std::nullopt;
    block = confirmed->hash;
  }
  // The `false` asks for the raw hex instead of a decoded object, and the block hash tells the
  // node which block to search, so it needs no transaction index of its own.
  json::array params{json::value(txid.to_hex()), json::value(false), json::value(block->to_hex())};
  auto reply = daemon_->retry_request("getrawtransaction", params);
  if (!reply) {
    spdlog::debug("failed to get transaction {}: {}", txid.to_hex(), reply.error().debug());
    return std::nullopt;
  }
  return hex_reply(*reply);
}

std::optional<bitcoin::Transaction> ChainQuery::lookup_txn(
    const Txid& txid, const std::optional<BlockHash>& blockhash) const {
  auto timer = timers_->lookup_txn.start_timer();
  auto raw = lookup_raw_txn(txid, blockhash);
  if (!raw) return std::nullopt;
  auto tx = bitcoin::Transaction::decode(*raw);
  if (!tx) {
    // The same failure is judged by its source: a bad row in the store is fatal, whereas a bad
    // reply from the node is logged and treated as not found.
    if (!light_mode_) fatal(fmt::format("failed to parse Transaction: {}", tx.error().debug()));
    spdlog::warn("node sent an undecodable transaction {}: {}", txid.to_hex(), tx.error().debug());
    return std::nullopt;
  }
  // The txid is computed again from the decoded bytes, so a transaction stored or sent under the
  // wrong id is never returned as the one asked for.
  Txid got = tx->txid();
  if (got != txid) {
    if (!light_mode_) {
      fatal(fmt::format("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`",
                        got.to_hex(), txid.to_hex()));
    }
    spdlog::warn("node sent transaction {} for {}", got.to_hex(), txid.to_hex());
    return std::nullopt;
  }
  return std::move(*tx);
}

Result<TxoMap> ChainQuery::lookup_txos(const std::vector<OutPoint>& outpoints) const {
  auto timer = duration_->start_timer({"lookup_txos"});
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return schema::lookup_txos(store_->txstore_db(), outpoints);
}

std::vector<std::string> ChainQuery::address_search(std::string_view prefix) const {
  auto timer = timers_->address_search.start_timer();
  std::vector<std::string> out;
  // Matches come in the database's key order, so the limit keeps the first ten in that order, not
  // the most used or most recent.
  auto it = store_->history_db().iter_scan(address_key(prefix));
  while (out.size() < kAddressSearchLimit) {
    auto row = it.next();
    if (!row) break;
    // The first key byte is the row's code; what follows it is the address text.
    ByteView bytes = ByteView(row->key).subspan(1);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!util::valid_utf8(text)) {
      fatal(fmt::format("address row key is not UTF-8: {}", bitcoin::hex_encode(row->key)));
    }
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

// ---- Spends ----------------------------------------------------------------

std::optional<SpendingInput> ChainQuery::lookup_spend(const bitcoin::OutPoint& outpoint) const {
  auto timer = timers_->lookup_spend.start_timer();
  // The rows key both indexes by their low 16 bits, so a row can stand for
  // another output of a transaction of more than 65536 (or an index it does
  // not have at all): it counts only for an input of its spender that names
  // this very output, which gives that input's whole index too.
  auto spending_vin = [&](const TxEdgeKey& edge, const BlockId& block) -> std::optional<uint32_t> {
    // The confirming block is passed along so that light mode need not search for it again.
    auto raw = lookup_raw_txn(edge.spending_txid, block.hash);
    if (!raw) {
      if (light_mode_) return std::nullopt;  // the node did not answer
      fatal(fmt::format("missing spending transaction {}", edge.spending_txid.to_hex()));
    }
    auto tx = bitcoin::TxView::decode(*raw);
    if (!tx) {
      if (light_mode_) return std::nullopt;
      fatal(fmt::format("failed to parse Transaction: {}", tx.error().debug()));
    }
    uint32_t vin = 0;
    for (const bitcoin::TxInView& in : tx->inputs()) {
      // Suppose the row holds spending_vin 1. Inputs 1 and 65537 both pass the mask, and the
      // outpoint comparison picks the right one; if that is the second, the full 65537 is
      // returned, which the row alone could not tell.
      if ((vin & 0xffff) == edge.spending_vin && in.previous_output == outpoint) return vin;
      ++vin;
    }
    return std::nullopt;
  };
  // Spend rows are never deleted: rows of blocks that left the best chain
  // stay beside the one of the block that counts.
  ConfCursor confirmations(*this);
  auto it = store_->history_db().iter_scan(edge_prefix(outpoint));
  while (auto row = it.next()) {
    auto edge = TxEdgeKey::decode(row->key);
    if (!edge) fatal(fmt::format("failed to deserialize TxEdgeKey: {}", edge.error().debug()));
    auto block = confirmations.confirming_block(edge->spending_txid);
    // A spender with no block on the best chain does not count, and the scan goes on, since a
    // later row may name another spender that is confirmed.
    if (!block) continue;
    // A row that matched only by its low 16 bits yields no input here, and the next row is tried.
    if (auto vin = spending_vin(*edge, *block)) {
      return SpendingInput{edge->spending_txid, *vin, *block};
    }
  }
  return std::nullopt;
}

// ---- Merkle block ----------------------------------------------------------

std::optional<bitcoin::MerkleBlock> ChainQuery::get_merkleblock_proof(const Txid& txid) const {
  auto timer = timers_->get_merkleblock_proof.start_timer();
  auto block = tx_confirming_block(txid);
  if (!block) return std::nullopt;
  // The list is read again here, so the block may have left the best chain since the lookup above;
  // the proof is then given up.
  auto entry = header_by_hash(block->hash);
  if (!entry) return std::nullopt;
  auto txids = get_block_txids(block->hash);
  if (!txids || txids->empty()) return std::nullopt;
  // The proof is computed over the block's full txid list in block order, with `txid` as the one
  // to be proven.
  return bitcoin::MerkleBlock::from_header_txids(entry->header(), *txids, txid);
}

}  // namespace quarvex::new_index::schema
