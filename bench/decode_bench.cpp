// Block decoding speed on the blocks of a real regtest node: in-place
// decoding of every block plus the txid of every transaction, the work the
// indexer does per block. Prints MB/s of block bytes and tx/s, per core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/network.h"

namespace {

using quarvex::bitcoin::BlockView;
using quarvex::bitcoin::Bytes;
using quarvex::bitcoin::load_u32le;

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// Every block record of the fixture's blk*.dat files, de-obfuscated.
const std::vector<Bytes>& blocks() {
  static const std::vector<Bytes> all = [] {
    const std::string dir = std::string(QV_FIXTURES_DIR) + "/core-regtest-a/blocks/";
    const uint32_t magic = quarvex::bitcoin::chain_params(quarvex::bitcoin::Network::Regtest).magic_u32;
    Bytes key = read_file(dir + "xor.dat");
    std::vector<Bytes> out;
    for (int i = 0;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "blk%05d.dat", i);
      Bytes data = read_file(dir + name);
      if (data.empty()) break;
      for (size_t j = 0; j < data.size(); ++j) data[j] ^= key[j % key.size()];
      size_t pos = 0;
      while (pos + 8 <= data.size() && load_u32le(data.data() + pos) == magic) {
        uint32_t size = load_u32le(data.data() + pos + 4);
        if (pos + 8 + size > data.size()) break;
        out.emplace_back(data.begin() + pos + 8, data.begin() + pos + 8 + size);
        pos += 8 + size;
      }
    }
    if (out.empty()) {
      std::fprintf(stderr, "no fixture blocks under %s\n", dir.c_str());
      std::exit(1);
    }
    return out;
  }();
  return all;
}

enum class Mode { DecodeOnly, TxidEach, TxidBatch };

template <Mode kMode>
void run(benchmark::State& state) {
  const auto& all = blocks();
  size_t bytes = 0, txs = 0;
  for (const Bytes& b : all) bytes += b.size();
  for (auto _ : state) {
    for (const Bytes& b : all) {
      auto view = BlockView::decode(b);
      if (!view.ok()) {
        state.SkipWithError("fixture block does not decode");
        return;
      }
      if constexpr (kMode == Mode::TxidBatch) {
        auto ids = view->txids();
        benchmark::DoNotOptimize(ids.data());
      } else {
        for (const auto& tx : view->txs()) {
          if constexpr (kMode == Mode::TxidEach) {
            auto id = tx.txid();
            benchmark::DoNotOptimize(id);
          } else {
            benchmark::DoNotOptimize(tx.raw().data());
          }
        }
      }
      txs += view->txs().size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(txs), benchmark::Counter::kIsRate);
  state.counters["blocks"] = static_cast<double>(all.size());
}

// The indexer's path: decode, then every txid two at a time.
void BM_DecodeBlocksAndTxids(benchmark::State& state) { run<Mode::TxidBatch>(state); }
// The same with one TxView::txid() call per transaction.
void BM_DecodeBlocksAndTxidsOneByOne(benchmark::State& state) { run<Mode::TxidEach>(state); }
void BM_DecodeBlocksOnly(benchmark::State& state) { run<Mode::DecodeOnly>(state); }

// The owning decode, as non-hot-path callers (mempool, REST) use it;
// with argument 1 also every txid from the owned transactions.
void BM_DecodeBlocksOwned(benchmark::State& state) {
  const auto& all = blocks();
  size_t bytes = 0;
  for (const Bytes& b : all) bytes += b.size();
  const bool txids = state.range(0) != 0;
  for (auto _ : state) {
    for (const Bytes& b : all) {
      auto block = quarvex::bitcoin::Block::decode(b);
      if (txids && block.ok()) {
        for (const auto& tx : block->txdata) {
          auto id = tx.txid();
          benchmark::DoNotOptimize(id);
        }
      }
      benchmark::DoNotOptimize(block);
    }
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6, benchmark::Counter::kIsRate);
}

// Mainnet blocks hold thousands of transactions, where two-at-a-time
// hashing always has a partner: one block of every fixture transaction.
void BM_DecodeLargeBlockAndTxids(benchmark::State& state) {
  static const Bytes big = [] {
    quarvex::bitcoin::Block block;
    for (const Bytes& b : blocks()) {
      auto owned = quarvex::bitcoin::Block::decode(b);
      if (!owned.ok()) continue;
      for (auto& tx : owned->txdata) block.txdata.push_back(std::move(tx));
    }
    return block.serialize();
  }();
  size_t txs = 0;
  for (auto _ : state) {
    auto view = BlockView::decode(big);
    if (!view.ok()) {
      state.SkipWithError("synthetic block does not decode");
      return;
    }
    auto ids = view->txids();
    benchmark::DoNotOptimize(ids.data());
    txs += ids.size();
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * big.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(txs), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeBlocksAndTxids);
BENCHMARK(BM_DecodeLargeBlockAndTxids);
BENCHMARK(BM_DecodeBlocksAndTxidsOneByOne);
BENCHMARK(BM_DecodeBlocksOnly);
BENCHMARK(BM_DecodeBlocksOwned)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
