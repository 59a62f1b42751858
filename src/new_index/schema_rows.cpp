// Row codecs and the pure row producers of one block.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "bitcoin/encode.h"
#include "bitcoin/script.h"
#include "bitcoin/sha256.h"
#include "new_index/schema.h"
#include "util/script.h"
#include "util/parallel.h"

namespace quarvex::new_index::schema {

namespace {

// Big-endian integers make bytewise key order equal numeric order: height 255 (00 00 00 ff) sorts
// before 256 (00 00 01 00). Little-endian bytes would reverse those two and break scans that start
// at a height.
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// Little-endian keys do not sort by number (256 is 00 01 and comes before 1, which is 01 00), so
// these fields serve exact matches, not ranges.
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each high byte is widened to uint32_t before its shift; as a promoted int, a byte of 0x80 or
// more shifted by 24 would reach the sign bit.
inline uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t get_be64(const uint8_t* p) {
  return uint64_t{get_be32(p)} << 32 | get_be32(p + 4);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Copies the 32 bytes in memory order. The caller guarantees the room; neither helper checks a
// length.
inline void put_hash(uint8_t* p, const bitcoin::Hash256& h) { std::memcpy(p, h.data.data(), 32); }
inline bitcoin::Hash256 get_hash(const uint8_t* p) {
  bitcoin::Hash256 h;
  std::memcpy(h.data.data(), p, 32);
  return h;
}

// The default empty value is for rows that say everything by existing: confirmations, spend edges
// and done marks.
template <size_t N>
DBRow row_of(const std::array<uint8_t, N>& key, Bytes value = {}) {
  return DBRow{Bytes(key.begin(), key.end()), std::move(value)};
}

std::string outpoint_text(const OutPoint& p) { return fmt::format("{}:{}", p.txid.to_hex(), p.vout); }

}  // namespace

// ---------------------------------------------------------------------------
// Keys

std::array<uint8_t, 33> tx_key(const Txid& txid) { return block_key(kTxCode, txid); }

// The txid comes first, so the rows of one transaction lie together, ordered by block hash.
// conf_prefix gives exactly the first 33 of these 65 bytes.
std::array<uint8_t, 65> conf_key(const Txid& txid, const BlockHash& block) {
  std::array<uint8_t, 65> k;
  k[0] = kConfCode;
  put_hash(&k[1], txid);
  put_hash(&k[33], block);
  return k;
}

std::array<uint8_t, 33> conf_prefix(const Txid& txid) { return block_key(kConfCode, txid); }

std::array<uint8_t, 35> txo_key(const OutPoint& outpoint) {
  std::array<uint8_t, 35> k;
  k[0] = kTxoCode;
  put_hash(&k[1], outpoint.txid);
  put_le16(&k[33], static_cast<uint16_t>(outpoint.vout));
  return k;
}

// The shared shape of a code byte and a 32-byte hash. It also builds the transaction key and the
// prefixes for confirmations and history, so a change here moves all of them.
std::array<uint8_t, 33> block_key(uint8_t code, const BlockHash& hash) {
  std::array<uint8_t, 33> k;
  k[0] = code;
  put_hash(&k[1], hash);
  return k;
}

// The spent outpoint leads and the spender follows at byte 35, so a scan of edge_prefix finds the
// inputs recorded as spending one output. There can be several, as a replaced block's rows stay.
std::array<uint8_t, 69> edge_key(const OutPoint& spent, const Txid& txid, uint32_t vin) {
  std::array<uint8_t, 69> k;
  k[0] = kEdgeCode;
  put_hash(&k[1], spent.txid);
  put_le16(&k[33], static_cast<uint16_t>(spent.vout));
  put_hash(&k[35], txid);
  put_le16(&k[67], static_cast<uint16_t>(vin));
  return k;
}

// Must match the first 35 bytes of edge_key. It carries only the low 16 bits of the output index,
// so a reader still has to compare the spender's real input with the full outpoint.
std::array<uint8_t, 35> edge_prefix(const OutPoint& spent) {
  std::array<uint8_t, 35> k;
  k[0] = kEdgeCode;
  put_hash(&k[1], spent.txid);
  put_le16(&k[33], static_cast<uint16_t>(spent.vout));
  return k;
}

// No length or terminator is stored, so the key of a partial address is a byte prefix of the keys
// of the addresses that begin with it.
Bytes address_key(std::string_view address) {
  Bytes k;
  k.reserve(1 + address.size());
  k.push_back(kAddressCode);
  k.insert(k.end(), address.begin(), address.end());
  return k;
}

// The first 37 bytes of a history key, ending just before the tag. Seeking to it therefore lands
// ahead of both the funding and the spending rows of `height`.
std::array<uint8_t, 37> history_start_key(uint8_t code, const ScriptHash& hash, uint32_t height) {
  std::array<uint8_t, 37> k;
  k[0] = code;
  put_hash(&k[1], hash);
  put_be32(&k[33], height);
  return k;
}

std::array<uint8_t, 33> history_prefix(const ScriptHash& hash) {
  return block_key(kHistoryCode, hash);
}

// ---------------------------------------------------------------------------
// History rows

void TxHistoryRow::encode_key(Bytes& out) const {
  // Appends to `out` and keeps what it already holds. The last writes end at byte 83 for a funding
  // key and 117 for a spending key, so the two length constants must cover these.
  const bool funding = key.info.is_funding();
  const size_t start = out.size();
  out.resize(start + (funding ? kFundingKeyLen : kSpendingKeyLen));
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out.data() + start;
  p[0] = key.code;
  put_hash(p + 1, key.hash);
  put_be32(p + 33, key.height);
  if (funding) {
    const auto& f = key.info.funding();
    // The tag follows the height, so within one height funding rows (0) sort before spending rows
    // (1). A fold in key order thus sees an output created before it sees it spent, even when both
    // happen in the same block.
    put_be32(p + 37, 0);
    put_hash(p + 41, f.txid);
    put_be16(p + 73, f.vout);
    put_be64(p + 75, f.value);
  } else {
    const auto& s = key.info.spending();
    put_be32(p + 37, 1);
    put_hash(p + 41, s.txid);
    put_be16(p + 73, s.vin);
    put_hash(p + 75, s.prevout_txid);
    put_be16(p + 107, s.prevout_vout);
    put_be64(p + 109, s.value);
  }
}

// The value stays empty: amounts and outpoints sit in the key, so a history scan needs no second
// read to learn them.
DBRow TxHistoryRow::into_row() const {
  DBRow row;
  encode_key(row.key);
  return row;
}

Result<TxHistoryRow> TxHistoryRow::decode(ByteView k) {
  constexpr size_t kHead = 41;  // code, hash, height, tag
  // The length is checked in two steps because the tag, itself in the head, decides how long the
  // rest must be. Bytes beyond the needed length are ignored.
  if (k.size() < kHead) {
    return Error(fmt::format("unexpected end of key: {} bytes, expected at least {}", k.size(), kHead));
  }
  TxHistoryRow row;
  row.key.code = k[0];
  row.key.hash = get_hash(&k[1]);
  row.key.height = get_be32(&k[33]);
  const uint32_t tag = get_be32(&k[37]);
  if (tag == 0) {
    if (k.size() < kFundingKeyLen) {
      return Error(fmt::format("unexpected end of key: {} bytes, expected at least {}", k.size(),
                               kFundingKeyLen));
    }
    row.key.info.info =
        FundingInfo{get_hash(&k[41]), get_be16(&k[73]), get_be64(&k[75])};
  } else if (tag == 1) {
    if (k.size() < kSpendingKeyLen) {
      return Error(fmt::format("unexpected end of key: {} bytes, expected at least {}", k.size(),
                               kSpendingKeyLen));
    }
    row.key.info.info = SpendingInfo{get_hash(&k[41]), get_be16(&k[73]), get_hash(&k[75]),
                                     get_be16(&k[107]), get_be64(&k[109])};
  } else {
    return Error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", tag));
  }
  return row;
}

// For rows read from our own database, where a key that does not decode is fatal. Callers that
// want to handle the error use decode.
TxHistoryRow TxHistoryRow::from_row(const DBRow& row) {
  auto r = decode(row.key);
  if (!r.ok()) fatal(fmt::format("failed to deserialize TxHistoryKey: {}", r.error().display()));
  return std::move(r).value();
}

// The code byte is skipped without a check, so the caller must already know which kind of row it
// holds.
Result<TxConfKey> TxConfKey::decode(ByteView k) {
  if (k.size() < 65) return Error(fmt::format("short TxConfKey: {} bytes", k.size()));
  return TxConfKey{get_hash(&k[1]), get_hash(&k[33])};
}

// The two indexes are read little-endian, as edge_key writes them, unlike the big-endian ones of
// history keys.
Result<TxEdgeKey> TxEdgeKey::decode(ByteView k) {
  if (k.size() < 69) return Error(fmt::format("short TxEdgeKey: {} bytes", k.size()));
  return TxEdgeKey{get_hash(&k[1]), get_le16(&k[33]), get_hash(&k[35]), get_le16(&k[67])};
}

DBRow BlockRow::into_row() const { return row_of(block_key(code, hash), value); }

BlockRow BlockRow::from_row(DBRow row) {
  if (row.key.size() < 33) {
    fatal(fmt::format("failed to deserialize BlockKey: unexpected end of key: {} bytes, expected 33",
                      row.key.size()));
  }
  return BlockRow{row.key[0], get_hash(&row.key[1]), std::move(row.value)};
}

std::array<uint8_t, 12> encode_block_meta(const chain::BlockMeta& meta) {
  std::array<uint8_t, 12> v;
  put_le32(&v[0], meta.tx_count);
  put_le32(&v[4], meta.size);
  put_le32(&v[8], meta.weight);
  return v;
}

Result<chain::BlockMeta> decode_block_meta(ByteView v) {
  if (v.size() != 12) return Error(fmt::format("BlockMeta of {} bytes, expected 12", v.size()));
  return chain::BlockMeta{bitcoin::load_u32le(&v[0]), bitcoin::load_u32le(&v[4]),
                          bitcoin::load_u32le(&v[8])};
}

// A u64 count, then for each txid a u64 length of 32 and its bytes, 40 in all. Two txids take 88
// bytes, and the second hash starts at byte 56.
Bytes encode_block_txids(const std::vector<Txid>& txids) {
  Bytes v(8 + 40 * txids.size());
  put_le64(v.data(), txids.size());
  uint8_t* p = v.data() + 8;
  for (const auto& t : txids) {
    put_le64(p, 32);
    put_hash(p + 8, t);
    p += 40;
  }
  return v;
}

Result<std::vector<Txid>> decode_block_txids(ByteView v) {
  if (v.size() < 8) return Error("block txids: missing count");
  const uint64_t n = bitcoin::load_u64le(v.data());
  // The division comes first because 8 + 40 * n can wrap: with n = 2^61 the product is 0 modulo
  // 2^64, so a bare 8-byte value would pass the second test and reach reserve with that count.
  if (n > (v.size() - 8) / 40 || v.size() != 8 + 40 * n) {
    return Error(fmt::format("block txids: {} bytes for {} txids", v.size(), n));
  }
  std::vector<Txid> out;
  out.reserve(n);
  const uint8_t* p = v.data() + 8;
  for (uint64_t i = 0; i < n; ++i, p += 40) {
    if (bitcoin::load_u64le(p) != 32) return Error("block txids: a txid is not 32 bytes");
    out.push_back(get_hash(p + 8));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Row production

IndexOptions IndexOptions::from_config(const Config& config) {
  return IndexOptions{config.light_mode, config.address_search, config.index_unspendables,
                      config.network_type};
}

void txstore_tx_rows(const BlockHash& block, const bitcoin::TxView& tx, const Txid& txid,
                     const IndexOptions& opts, std::vector<DBRow>& out) {
  // Written in light mode too: confirmation is always judged from these rows, whichever source
  // supplies the transaction's bytes.
  out.push_back(row_of(conf_key(txid, block)));
  // The block's bytes are the transaction's encoding: decoding took only
  // canonical ones, so they equal what encoding it again would give.
  const ByteView raw = tx.raw();
  if (!opts.light_mode) out.push_back(row_of(tx_key(txid), Bytes(raw.begin(), raw.end())));
  uint32_t vout = 0;
  for (const bitcoin::TxOutView& o : tx.outputs()) {
    // Independent of index_unspendables: ChainQuery::has_txo_row reads the absence of this row as
    // proof that an output is unspendable.
    if (!is_unspendable(o.script_pubkey)) {
      out.push_back(row_of(txo_key(OutPoint{txid, vout}), Bytes(o.raw.begin(), o.raw.end())));
    }
    // Skipped outputs are counted too, so later ones keep their true index.
    ++vout;
  }
}

void txstore_block_rows(const BlockRef& b, const std::vector<Txid>& txids,
                        const IndexOptions& opts, std::vector<DBRow>& out) {
  const BlockHash& bh = b.entry.hash();
  if (!opts.light_mode) {
    out.push_back(row_of(block_key(kTxidsCode, bh), encode_block_txids(txids)));
    // Weight is computed in 64 bits and capped at UINT32_MAX on storing, so an oversized value
    // saturates instead of wrapping.
    const uint64_t weight = b.block.weight();
    chain::BlockMeta meta{static_cast<uint32_t>(b.block.txs().size()), b.size,
                          static_cast<uint32_t>(std::min<uint64_t>(weight, UINT32_MAX))};
    auto mv = encode_block_meta(meta);
    out.push_back(row_of(block_key(kMetaCode, bh), Bytes(mv.begin(), mv.end())));
  }
  const ByteView header = b.block.header_bytes();
  out.push_back(row_of(block_key(kHeaderCode, bh), Bytes(header.begin(), header.end())));
  // history_block_rows makes a row with this same key, so the two marks can be told apart only by
  // the database that holds them.
  out.push_back(row_of(block_key(kDoneCode, bh)));
}

void txstore_rows(const BlockRef& b, const IndexOptions& opts, std::vector<DBRow>& out) {
  const auto& txs = b.block.txs();
  // Computed once for both the per-transaction rows and the block's txid list, which must agree in
  // order with txs.
  const std::vector<Txid> txids = b.block.txids();
  for (size_t t = 0; t < txs.size(); ++t) txstore_tx_rows(b.entry.hash(), txs[t], txids[t], opts, out);
  txstore_block_rows(b, txids, opts, out);
}

std::vector<OutPoint> spent_outpoints(const std::vector<BlockRef>& blocks) {
  std::vector<OutPoint> out;
  for (const auto& b : blocks) {
    for (const auto& tx : b.block.txs()) {
      for (const bitcoin::TxInView& in : tx.inputs()) {
        // Null marks a coinbase input, which spends no output. Outputs created within these same
        // blocks are not left out, so their 'O' rows must be readable before the result is looked
        // up.
        if (!in.previous_output.is_null()) out.push_back(in.previous_output);
      }
    }
  }
  // std::unique drops only adjacent repeats, so the sort has to come first.
  util::parallel::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SpentMap spent_of(const TxoMap& txos) {
  std::vector<SpentMap::value_type> items;
  items.reserve(txos.size());
  for (const auto& [point, out] : txos) {
    items.emplace_back(point, SpentTxo{out.value, bitcoin::compute_script_hash(out.script_pubkey)});
  }
  return SpentMap(std::move(items));
}

void history_rows(const BlockRef& b, const TxoMap& txos, const IndexOptions& opts,
                  std::vector<DBRow>& out) {
  // Hashes every script in `txos` on each call; the overload taking a SpentMap lets a caller reuse
  // hashes already made by lookup_spent.
  history_rows(b, b.block.txids(), spent_of(txos), opts, out);
}

void history_tx_rows(uint32_t height, const bitcoin::TxView& tx, const Txid& txid,
                     const SpentMap& txos, const IndexOptions& opts, std::vector<DBRow>& out) {
  // The outputs' rows, made in groups whose script hashes are computed
  // together, two at a time.
  constexpr size_t kGroup = 16;
  // Slot k of the three arrays belongs to one output, and only the first `grouped` slots are live.
  // The scripts are views into the block's bytes, which must outlive the call. With 35 kept
  // outputs the groups are 16, 16 and 3.
  std::array<bitcoin::HashPieces, kGroup> scripts;
  std::array<std::pair<uint32_t, bitcoin::TxOutView>, kGroup> outputs;
  std::array<ScriptHash, kGroup> hashes;
  size_t grouped = 0;
  auto funding_rows = [&] {
    bitcoin::sha256_many(std::span(scripts.data(), grouped), hashes.data());
    for (size_t k = 0; k < grouped; ++k) {
      const auto& [index, o] = outputs[k];
      TxHistoryRow row{TxHistoryKey{
          kHistoryCode, hashes[k], height,
          TxHistoryEvent{FundingInfo{txid, static_cast<uint16_t>(index), o.value}}}};
      out.push_back(row.into_row());
      // An address paid twice yields the same row twice. Key and empty value are equal, so storing
      // it again changes nothing. Scripts without an address form give no row.
      if (opts.address_search) {
        if (auto addr = util::ScriptToAddr::to_address_str(o.script_pubkey, opts.network)) {
          out.push_back(DBRow{address_key(*addr), {}});
        }
      }
    }
    grouped = 0;
  };
  uint32_t vout = 0;
  for (const bitcoin::TxOutView& o : tx.outputs()) {
    // The index advances before the skip below, so it stays the output's place in the transaction
    // and not its place among the kept ones.
    const uint32_t index = vout++;
    if (is_unspendable(o.script_pubkey) && !opts.index_unspendables) continue;
    scripts[grouped] = bitcoin::HashPieces{{o.script_pubkey}, 1};
    outputs[grouped] = {index, o};
    // Flushes as soon as the arrays are full, since there is no slot for a seventeenth output.
    // funding_rows resets `grouped` to 0.
    if (++grouped == kGroup) funding_rows();
  }
  if (grouped > 0) funding_rows();
  uint32_t vin = 0;
  for (const bitcoin::TxInView& in : tx.inputs()) {
    const uint32_t index = vin++;
    const OutPoint& prev = in.previous_output;
    if (prev.is_null()) continue;
    auto it = txos.find(prev);
    // Going on without the row would leave the output looking unspent in its script's history, so
    // a gap in `txos` stops the process.
    if (it == txos.end()) fatal(fmt::format("missing previous txo {}", outpoint_text(prev)));
    const SpentTxo& spent = it->second;
    // Filed under the hash of the script being spent, not of the spender's outputs, so a script's
    // funding and spending rows share one prefix.
    TxHistoryRow row{TxHistoryKey{
        kHistoryCode, spent.script_hash, height,
        TxHistoryEvent{SpendingInfo{txid, static_cast<uint16_t>(index), prev.txid,
                                    static_cast<uint16_t>(prev.vout), spent.value}}}};
    out.push_back(row.into_row());
    // The way back from an outpoint to its spender, which ChainQuery::lookup_spend follows.
    out.push_back(row_of(edge_key(prev, txid, index)));
  }
}

void history_block_rows(const BlockRef& b, std::vector<DBRow>& out) {
  out.push_back(row_of(block_key(kDoneCode, b.entry.hash())));
}

void history_rows(const BlockRef& b, std::span<const Txid> txids, const SpentMap& txos,
                  const IndexOptions& opts, std::vector<DBRow>& out) {
  const uint32_t height = static_cast<uint32_t>(b.entry.height());
  const auto& txs = b.block.txs();
  // txids[t] is read unchecked: `txids` must hold one entry per transaction, in block order.
  for (size_t t = 0; t < txs.size(); ++t) history_tx_rows(height, txs[t], txids[t], txos, opts, out);
  history_block_rows(b, out);
}

namespace {

// The outputs of `outpoints` read from the 'O' rows of txstore. Each chunk
// of them gets a Made, which takes each decoded view while RocksDB holds
// its bytes (add) and finishes its chunk's values once all are read
// (done). Chunks of the outpoints are read in parallel. Each batch reads
// outputs from all over txstore: caching its blocks would only churn the
// cache. A chunk reads its keys one after another (this RocksDB build reads
// a multi-get serially in the caller), so a small set, a new block's, is
// still spread over every thread of the pool. The first missing outpoint
// in order is the one reported.
template <class V, class Made>
Result<OutPointMap<V>> lookup_outputs(const DB& txstore, const std::vector<OutPoint>& outpoints) {
  // Rounds up to two chunks per thread, then clamps. With 8 threads, 1000 outpoints give 63,
  // raised to 64, so 16 chunks with 40 in the last; 100000 give 6250, cut to 4096, so 25 chunks.
  // An empty list gives no chunks and an empty map.
  const size_t per_thread = (outpoints.size() + 2 * util::parallel::width() - 1) /
                            (2 * static_cast<size_t>(util::parallel::width()));
  const size_t kChunk = std::clamp<size_t>(per_thread, 64, 4096);
  const size_t chunks = (outpoints.size() + kChunk - 1) / kChunk;
  // Sized up front: each chunk writes only its own slots, so no lock is needed, and the slots
  // never move, which SpentTxos relies on when it keeps pointers to them.
  std::vector<typename OutPointMap<V>::value_type> txos(outpoints.size());
  // The list's size stands for "none missing", being one past the last valid index.
  std::atomic<size_t> first_missing{outpoints.size()};
  util::parallel::for_each_index(chunks, [&](size_t c) {
    const size_t begin = c * kChunk;
    const size_t end = std::min(outpoints.size(), begin + kChunk);
    std::vector<std::array<uint8_t, 35>> keys;
    keys.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) keys.push_back(txo_key(outpoints[i]));
    // The views point into `keys`, so they are made only once it is complete, and it must live
    // until the read returns.
    std::vector<ByteView> views(keys.begin(), keys.end());
    bool missing = false;
    Made made;
    txstore.multi_get_each(
        views, /*fill_cache=*/false,
        [&](size_t k, const ByteView* value) {
          const size_t i = begin + k;
          if (missing) return;
          if (value == nullptr) {
            missing = true;
            size_t seen = first_missing.load();
            // A lock-free minimum. A failed exchange reloads `seen`, and the loop ends once `i` is
            // not smaller. If chunks report 300 and 70, the result is 70 in either order.
            while (i < seen && !first_missing.compare_exchange_weak(seen, i)) {
            }
            return;
          }
          auto txo = bitcoin::TxOutView::decode(*value);
          if (!txo.ok()) fatal(fmt::format("failed to parse TxOut: {}", txo.error().display()));
          txos[i].first = outpoints[i];
          made.add(*txo, txos[i].second);
        },
        [&](size_t k, const Error& e) {
          fatal(fmt::format("failed to read txo {}: {}", outpoint_text(outpoints[begin + k]),
                            e.display()));
        });
    // With an output missing the whole call fails, so hashing this chunk's scripts would be wasted
    // work.
    if (!missing) made.done();
  });
  if (first_missing.load() < outpoints.size()) {
    return Error(fmt::format("missing txo {}", outpoint_text(outpoints[first_missing.load()])));
  }
  return OutPointMap<V>(std::move(txos));
}

// The plain kind of Made: it copies the output at once, because the view dies with the callback,
// and so has nothing left to finish.
struct OwnedOutputs {
  void add(const bitcoin::TxOutView& o, TxOut& out) { out = o.to_owned(); }
  void done() {}
};

}  // namespace

// Hashing is put off so that done can hash the chunk's scripts together. Until then
// out.script_hash is not set, and `out` must stay where it is.
void SpentTxos::add(const bitcoin::TxOutView& o, SpentTxo& out) {
  out.value = o.value;
  scripts_.insert(scripts_.end(), o.script_pubkey.begin(), o.script_pubkey.end());
  // Keeps the script's size rather than a pointer, as scripts_ may reallocate while it grows.
  pending_.push_back(Pending{&out, o.script_pubkey.size()});
}

void SpentTxos::done() {
  std::vector<bitcoin::HashPieces> messages(pending_.size());
  size_t at = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    // Positions are rebuilt by summing sizes in the order of add: scripts of 25 and 34 bytes start
    // at 0 and 25. The views are valid because scripts_ no longer grows here.
    messages[i].pieces[0] = ByteView(scripts_).subspan(at, pending_[i].script_size);
    messages[i].count = 1;
    at += pending_[i].script_size;
  }
  std::vector<ScriptHash> hashes(pending_.size());
  bitcoin::sha256_many(messages, hashes.data());
  for (size_t i = 0; i < pending_.size(); ++i) pending_[i].out->script_hash = hashes[i];
  // Cleared only after the hashes are written back; the object can then take another batch.
  pending_.clear();
  scripts_.clear();
}

Result<TxoMap> lookup_txos(const DB& txstore, const std::vector<OutPoint>& outpoints) {
  return lookup_outputs<TxOut, OwnedOutputs>(txstore, outpoints);
}

// Gives just what history_tx_rows needs of a spent output, its value and script hash, without an
// owned copy of each script.
Result<SpentMap> lookup_spent(const DB& txstore, const std::vector<OutPoint>& outpoints) {
  return lookup_outputs<SpentTxo, SpentTxos>(txstore, outpoints);
}

}  // namespace quarvex::new_index::schema
