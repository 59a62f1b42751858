// Small generated chains for the folds over a script's rows: synthetic
// headers, and 'C', 'H' and 'O' rows written by hand, so that each test shows one
// rule with a handful of rows.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "chain_query_testlib.h"

namespace quarvex::testlib {

using new_index::schema::ScriptHash;

// A chain of synthetic headers and hand-written rows: 'C' rows for txids in
// blocks, 'H' rows for one script, an 'O' row per funded output.
struct SynthChain {
  std::unique_ptr<TestIndex> idx;
  std::vector<HeaderEntry> best;

  static SynthChain make(size_t blocks) {
    SynthChain c;
    c.idx = build_index(IndexSettings{}, {}, {});
    c.best = c.branch(0, blocks, 0);
    c.idx->set_chain(c.best);
    return c;
  }

  // `count` headers from `from_height`, hanging on best[from_height - 1].
  std::vector<HeaderEntry> branch(uint64_t from_height, size_t count, uint32_t salt) const {
    std::vector<HeaderEntry> out;
    BlockHash prev = from_height == 0 ? chain::DEFAULT_BLOCKHASH : best[from_height - 1].hash();
    for (size_t i = 0; i < count; ++i) {
      bitcoin::BlockHeader h;
      h.version = 1;
      h.prev_blockhash = prev;
      h.merkle_root.data[0] = static_cast<uint8_t>(i);
      h.merkle_root.data[1] = static_cast<uint8_t>(i >> 8);
      h.merkle_root.data[2] = static_cast<uint8_t>(salt);
      h.time = 1000 + static_cast<uint32_t>(from_height + i);
      out.emplace_back(from_height + i, h.block_hash(), h);
      prev = out.back().hash();
    }
    return out;
  }

  void confirm(const Txid& txid, const HeaderEntry& block) const {
    auto k = new_index::schema::conf_key(txid, block.hash());
    idx->store->txstore_db().put_sync(k, {});
  }
  void fund(const ScriptHash& sh, uint64_t height, const Txid& txid, uint16_t vout,
            uint64_t value) const {
    new_index::schema::TxHistoryRow row{{new_index::schema::kHistoryCode,
                              sh,
                              static_cast<uint32_t>(height),
                              {new_index::schema::FundingInfo{txid, vout, value}}}};
    idx->store->history_db().write({row.into_row()}, new_index::schema::DBFlush::Enable);
    put_txo(bitcoin::OutPoint{txid, vout}, value);
  }
  // The 'O' row the indexer writes for every output that can be spent.
  void put_txo(const bitcoin::OutPoint& outpoint, uint64_t value) const {
    bitcoin::TxOut out{value, bitcoin::Bytes{0x51}};
    idx->store->txstore_db().put_sync(new_index::schema::txo_key(outpoint), out.serialize());
  }
  void spend(const ScriptHash& sh, uint64_t height, const Txid& txid, uint16_t vin,
             const bitcoin::OutPoint& prev, uint64_t value) const {
    new_index::schema::TxHistoryRow row{
        {new_index::schema::kHistoryCode,
         sh,
         static_cast<uint32_t>(height),
         {new_index::schema::SpendingInfo{txid, vin, prev.txid, static_cast<uint16_t>(prev.vout), value}}}};
    idx->store->history_db().write({row.into_row()}, new_index::schema::DBFlush::Enable);
  }
};

inline Txid txid_n(uint32_t n) {
  Txid t;
  t.data[28] = static_cast<uint8_t>(n >> 24);
  t.data[29] = static_cast<uint8_t>(n >> 16);
  t.data[30] = static_cast<uint8_t>(n >> 8);
  t.data[31] = static_cast<uint8_t>(n);
  t.data[0] = 0xab;
  return t;
}

inline ScriptHash script_n(uint8_t n) {
  ScriptHash s;
  s.data[0] = n;
  s.data[31] = 0x5c;
  return s;
}

// A chain of 40 blocks and a side branch forking at height 10, with six
// funding rows of `sh` per block on each (other values on the side), for
// the tests of cut-backs during a fold.
struct TwoBranches {
  std::vector<HeaderEntry> best_tail;  // heights 10..39 of the best chain
  std::vector<HeaderEntry> side;       // heights 10..39 of the side branch
};

inline TwoBranches fund_two_branches(const SynthChain& c, const ScriptHash& sh) {
  TwoBranches b{std::vector<HeaderEntry>(c.best.begin() + 10, c.best.end()), c.branch(10, 30, 3)};
  uint32_t n = 0;
  for (uint64_t h = 1; h < 40; ++h) {
    for (int k = 0; k < 6; ++k) {
      Txid t = txid_n(++n);
      c.confirm(t, c.best[h]);
      c.fund(sh, h, t, 0, 1 + h);
      if (h >= 10) {
        Txid s = txid_n(100000 + n);
        c.confirm(s, b.side[h - 10]);
        c.fund(sh, h, s, 0, 1000 * h);
      }
    }
  }
  return b;
}

// Flips the chain between the two branches 1000 times while three threads
// call `read` over and over.
inline void flip_while_reading(const SynthChain& c, const TwoBranches& b,
                               const std::function<void()>& read) {
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 1000; ++i) c.idx->set_chain(i % 2 == 0 ? b.side : b.best_tail);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) read();
    });
  }
  flipper.join();
  for (auto& t : readers) t.join();
}

}  // namespace quarvex::testlib
