// Query latency on a generated index: a script with 100,000 confirmed rows
// (100 per block, each block's transaction list stored) and 1,000 mempool
// entries, taken in by a synchronisation with an in-process node as the
// server takes them; through the shared Query: a page of 25 history entries, its
// statistics resumed from a trusted cache row with 100 new rows, the
// unspent outputs of a script with 10,000 of them through the 'U' row, the
// spender of one output, and a broadcast against an in-process node that
// answers at once; and the chain queries' own history pages, statistics
// and a transaction merkle proof in a block of 3,000 transactions. Each is
// reported in microseconds (mean, median, stddev of the repetitions). Pin
// it to 8 cores: taskset -c 0-7 build/query_bench.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "../tests/daemon/fake_node.h"
#include "bitcoin/sha256.h"
#include "bitcoin/transaction.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema.h"
#include "new_index/schema_query.h"
#include "signal.h"
#include "util/electrum_merkle.h"

namespace {

using namespace quarvex;
namespace schema = new_index::schema;
namespace db = new_index::db;
using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::Txid;
using chain::HeaderEntry;

// Each benchmark calls BenchIndex::get() before its timing loop, so the first one to run pays for
// building the shared index, outside any measurement. The build writes transaction, history and
// header data straight into the stores, then puts a mempool mirror, a fake node and a Query on
// top. The benchmarks check result sizes where a wrong answer could pass for a fast one. Several
// share state that outlives a run: the statistics cache row, which they reset or bring to the tip
// themselves, and the supply of transactions to broadcast, which is used up. main deletes the
// files at the end if anything was built.
constexpr size_t kBlocks = 1000;
constexpr size_t kTxsPerBlock = 100;  // 100,000 history rows in all
// Keep this a multiple of kTxsPerBlock: the block to resume from is found by integer division, so
// 150 would still give one block and 100 new rows.
constexpr size_t kStatsNewRows = 100;
constexpr size_t kBigBlockTxs = 3000;
constexpr size_t kMempoolEntries = 1000;
constexpr size_t kUtxoScriptOutputs = 10000;
// The broadcast benchmark uses 2,000 iterations times 5 repetitions, 10,000 transactions, so this
// leaves room to raise either.
constexpr size_t kBroadcastTxs = 30000;

// The tag is the first of 20 consecutive byte values, wrapping at 256: 0x40 gives 0x40 to 0x53.
// Different tags therefore give different scripts, which keeps change, fan-out and history outputs
// apart in the index.
Bytes p2wpkh(uint8_t tag) {
  Bytes script{0x00, 0x14};
  for (int i = 0; i < 20; ++i) script.push_back(static_cast<uint8_t>(tag + i));
  return script;
}

// The result has one input with no signature or witness, which is enough here because the fake
// node looks transactions up and does not validate them.
bitcoin::Transaction spend_of(const bitcoin::OutPoint& prev, std::vector<bitcoin::TxOut> outs) {
  bitcoin::Transaction tx;
  tx.version = 2;
  bitcoin::TxIn in;
  in.previous_output = prev;
  tx.input.push_back(in);
  tx.output = std::move(outs);
  return tx;
}

// One generated index, built once for all benchmarks.
struct BenchIndex {
  std::filesystem::path dir;
  Config config;
  std::shared_ptr<schema::Store> store;
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<schema::ChainQuery> query;
  std::vector<HeaderEntry> chain;
  schema::ScriptHash script;
  std::vector<Txid> newest;  // the script's txids, newest first
  BlockHash big_block;
  std::vector<Txid> big_txids;
  schema::StatsCacheRow resume_row;  // 'A' row 100 rows below the tip
  schema::ScriptHash utxo_script;    // 10,000 unspent outputs
  bitcoin::OutPoint spent;           // an output with a confirmed spender
  Txid first_of_block5;
  // The Query over the index, a mirror and an in-process node.
  std::shared_ptr<new_index::MempoolLock> mirror;
  std::unordered_map<std::string, Txid> broadcast_ids;  // hex -> txid
  std::unordered_map<Txid, std::string, bitcoin::Hash256Hasher> broadcast_hex;
  std::vector<std::string> broadcasts;  // in the order they are sent
  boost::json::array mempool_ids;        // the node's mempool, display hex
  std::unique_ptr<testing::FakeNode> node;
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics node_metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<const new_index::Query> q;

  // The work hangs on two function-local statics, which the language initialises once and in this
  // order, so build_query() starts from finished chain data. Later calls only return the object.
  static BenchIndex& get() {
    static BenchIndex b = build();
    // Built in place: the node's handler refers to the index.
    static const bool with_query = (build_query(b), true);
    (void)with_query;
    built() = true;
    return b;
  }
  // Lets main ask whether an index exists without calling get(), which would build one just to
  // delete it, for example when the command line only lists the benchmarks.
  static bool& built() {
    static bool b = false;
    return b;
  }

  static BenchIndex build() {
    BenchIndex b;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-query-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp failed");
    b.dir = tmpl;
    b.config.network_type = Network::Regtest;
    b.config.db_path = b.dir;
    b.store = schema::Store::open_unmonitored(b.dir / "newindex", b.config);

    // Headers: kBlocks + 1 linked blocks (the last one is the big block).
    BlockHash prev{};
    for (size_t h = 0; h <= kBlocks; ++h) {
      bitcoin::BlockHeader hdr;
      hdr.version = 1;
      hdr.prev_blockhash = prev;
      hdr.merkle_root.data[0] = static_cast<uint8_t>(h);
      hdr.merkle_root.data[1] = static_cast<uint8_t>(h >> 8);
      hdr.time = 1600000000 + static_cast<uint32_t>(h) * 600;
      b.chain.emplace_back(h, hdr.block_hash(), hdr);
      prev = b.chain.back().hash();
    }
    Bytes script{0x00, 0x14};
    for (int i = 0; i < 20; ++i) script.push_back(static_cast<uint8_t>(0x40 + i));
    b.script = bitcoin::sha256(script);

    // Blocks 1..kBlocks: kTxsPerBlock transactions each paying the script.
    b.utxo_script = bitcoin::sha256(p2wpkh(0x10));
    uint32_t n = 0;
    for (size_t h = 1; h <= kBlocks; ++h) {
      std::vector<db::DBRow> txrows, hrows;
      std::vector<Txid> block_txids;
      for (size_t i = 0; i < kTxsPerBlock; ++i) {
        bitcoin::Transaction tx;
        tx.version = 2;
        bitcoin::TxIn in;
        in.previous_output.txid.data[0] = 0x77;
        in.previous_output.txid.data[1] = static_cast<uint8_t>(n);
        in.previous_output.txid.data[2] = static_cast<uint8_t>(n >> 8);
        in.previous_output.txid.data[3] = static_cast<uint8_t>(n >> 16);
        tx.input.push_back(in);
        tx.output.push_back(bitcoin::TxOut{10000 + n, script});
        ++n;
        Txid txid = tx.txid();
        auto tk = schema::tx_key(txid);
        txrows.push_back({Bytes(tk.begin(), tk.end()), tx.serialize()});
        auto ck = schema::conf_key(txid, b.chain[h].hash());
        txrows.push_back({Bytes(ck.begin(), ck.end()), {}});
        schema::TxHistoryRow row{{schema::kHistoryCode,
                                  b.script,
                                  static_cast<uint32_t>(h),
                                  {schema::FundingInfo{txid, 0, 10000 + n}}}};
        hrows.push_back(row.into_row());
        block_txids.push_back(txid);
        // The first blocks' transactions also pay the unspent-output script.
        if (n <= kUtxoScriptOutputs) {
          schema::TxHistoryRow paid{{schema::kHistoryCode,
                                     b.utxo_script,
                                     static_cast<uint32_t>(h),
                                     {schema::FundingInfo{txid, 1, 546}}}};
          hrows.push_back(paid.into_row());
          // Its 'O' row: an output without one is taken for a provably
          // unspendable one, and its script then has no unspent outputs.
          auto ok = schema::txo_key(bitcoin::OutPoint{txid, 1});
          txrows.push_back({Bytes(ok.begin(), ok.end()),
                            bitcoin::TxOut{546, p2wpkh(0x10)}.serialize()});
        }
      }
      auto xk = schema::block_key(schema::kTxidsCode, b.chain[h].hash());
      txrows.push_back({Bytes(xk.begin(), xk.end()), schema::encode_block_txids(block_txids)});
      if (h == 6) {
        // Block 6's first transaction spends output 0 of block 5's first.
        b.spent = bitcoin::OutPoint{b.first_of_block5, 0};
        auto ek = schema::edge_key(b.spent, block_txids[0], 0);
        hrows.push_back({Bytes(ek.begin(), ek.end()), {}});
      }
      if (h == 5) b.first_of_block5 = block_txids[0];
      b.store->txstore_db().write(std::move(txrows), db::DBFlush::Disable);
      b.store->history_db().write(std::move(hrows), db::DBFlush::Disable);
    }
    // The big block's transaction list.
    b.big_block = b.chain[kBlocks].hash();
    for (uint32_t i = 0; i < kBigBlockTxs; ++i) {
      Txid t;
      t.data[0] = 0x99;
      t.data[1] = static_cast<uint8_t>(i);
      t.data[2] = static_cast<uint8_t>(i >> 8);
      b.big_txids.push_back(bitcoin::sha256d(t.bytes()));
    }
    auto xk = schema::block_key(schema::kTxidsCode, b.big_block);
    b.store->txstore_db().write(
        {{Bytes(xk.begin(), xk.end()), schema::encode_block_txids(b.big_txids)}},
        db::DBFlush::Disable);
    b.store->txstore_db().flush();
    b.store->history_db().flush();

    b.store->header_list().write([&](chain::HeaderList& hl) { hl.apply(b.chain); });
    b.query = std::make_shared<schema::ChainQuery>(b.store, nullptr, b.config, b.metrics);

    // The totals below the last kStatsNewRows rows, cached at that block.
    uint32_t cut = static_cast<uint32_t>(kBlocks - kStatsNewRows / kTxsPerBlock);
    auto [below, last] = b.query->stats_delta(b.script, schema::ScriptStats{}, 0);
    auto [top, top_last] = b.query->stats_delta(b.script, schema::ScriptStats{}, cut + 1);
    (void)last;
    (void)top_last;
    schema::ScriptStats cached = below;
    cached.tx_count -= top.tx_count;
    cached.funded_txo_count -= top.funded_txo_count;
    cached.funded_txo_sum -= top.funded_txo_sum;
    b.resume_row = schema::StatsCacheRow{cached, b.chain[cut].hash()};

    auto page = b.query->history(b.script, std::nullopt);
    for (const auto& [tx, block] : *page) b.newest.push_back(tx.txid());
    fmt::print(stderr,
               "index: {} blocks, {} history rows of one script, a block of {} txids in {}\n",
               kBlocks, kBlocks * kTxsPerBlock, kBigBlockTxs, b.dir.string());
    return b;
  }

  // The mirror: kMempoolEntries transactions paying the script, each
  // spending the change of the one before (the first spends a confirmed
  // output), and one transaction with kBroadcastTxs outputs whose spends
  // are the broadcasts.
  static void build_query(BenchIndex& b) {
    auto config = std::make_shared<Config>(b.config);
    config->utxos_limit = kUtxoScriptOutputs;
    b.mirror = std::make_shared<new_index::MempoolLock>(std::in_place, b.query,
                                                                       b.metrics, config);
    bitcoin::OutPoint funding{};
    funding.txid.data[0] = 0x55;
    auto ok = schema::txo_key(funding);
    b.store->txstore_db().put(ok, bitcoin::TxOut{1'000'000'000, p2wpkh(0x30)}.serialize());
    new_index::mempool::TxMap batch;
    bitcoin::OutPoint prev = funding;
    Bytes script = p2wpkh(0x40);  // the history script
    for (size_t i = 0; i < kMempoolEntries; ++i) {
      auto tx = spend_of(prev, {bitcoin::TxOut{1000, script},
                                bitcoin::TxOut{1'000'000'000 - 2000 * (i + 1), p2wpkh(0x30)}});
      prev = bitcoin::OutPoint{tx.txid(), 1};
      batch.emplace(tx.txid(), std::move(tx));
    }
    std::vector<bitcoin::TxOut> fan(kBroadcastTxs, bitcoin::TxOut{10000, p2wpkh(0x50)});
    auto fanout = spend_of(prev, std::move(fan));
    Txid fan_id = fanout.txid();
    batch.emplace(fan_id, std::move(fanout));
    // The mirror is filled as the server fills it: a synchronisation with
    // the node below, against the index's tip.
    for (const auto& [txid, tx] : batch) {
      b.mempool_ids.emplace_back(txid.to_hex());
      b.broadcast_hex[txid] = bitcoin::hex_encode(tx.serialize());
    }
    for (uint32_t i = 0; i < kBroadcastTxs; ++i) {
      auto tx = spend_of({fan_id, i}, {bitcoin::TxOut{9000, p2wpkh(0x60)}});
      std::string hex = bitcoin::hex_encode(tx.serialize());
      b.broadcast_ids[hex] = tx.txid();
      b.broadcast_hex[tx.txid()] = hex;
      b.broadcasts.push_back(std::move(hex));
    }
    b.node = std::make_unique<testing::FakeNode>([&b](const testing::FakeRequest& r) {
      if (r.method == "getrawmempool") return testing::ok_reply(r.id, b.mempool_ids);
      if (r.method == "getbestblockhash") {
        return testing::ok_reply(r.id, boost::json::string(b.chain.back().hash().to_hex()));
      }
      std::string_view p0 = r.params.at(0).as_string();
      if (r.method == "sendrawtransaction") {
        return testing::ok_reply(r.id, boost::json::string(b.broadcast_ids.at(std::string(p0)).to_hex()));
      }
      auto txid = Txid::from_hex(p0).value();
      return testing::ok_reply(r.id, boost::json::string(b.broadcast_hex.at(txid)));
    });
    Daemon::Options o;
    o.daemon_rpc_addr = b.node->addr();
    o.daemon_parallelism = 1;
    o.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
    o.network = Network::Regtest;
    b.daemon = Daemon::create_unchecked(std::move(o), b.waiter.waiter, b.node_metrics).value();
    auto synced = new_index::Mempool::update(*b.mirror, *b.daemon, b.chain.back().hash());
    if (!synced || !*synced) fatal("mempool synchronisation failed");
    b.q = new_index::Query::create(b.query, b.mirror, b.daemon, config);
    // The unspent outputs' row, written by the first call.
    if (b.q->utxo(b.utxo_script)->size() != kUtxoScriptOutputs) fatal("unspent outputs");
  }
};

// ---- Through the shared Query ----------------------------------------------

void BM_QueryHistoryPage25(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto page = b.q->history_txids(b.script, 25);
    if (page.size() != 25) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_QueryHistoryPage25)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_QueryStatsFromCacheRow(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  auto key = schema::StatsCacheRow::key(b.script);
  auto value = b.resume_row.encode_value();
  for (auto _ : state) {
    state.PauseTiming();
    // Without the reset, only the first iteration would read the 100 new rows and the rest would
    // find the row at the tip.
    b.store->cache_db().put(key, value);  // back to 100 rows below the tip
    state.ResumeTiming();
    auto stats = b.q->stats(b.script);
    // The fan-out does not pay this script, so the mempool part counts 1,000 outputs and not
    // 1,001.
    if (stats.second.funded_txo_count != kMempoolEntries) state.SkipWithError("mempool part");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_QueryStatsFromCacheRow)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_QueryUtxo10000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto utxos = b.q->utxo(b.utxo_script);
    if (!utxos.ok() || utxos->size() != kUtxoScriptOutputs) state.SkipWithError("unspent outputs");
    benchmark::DoNotOptimize(utxos);
  }
}
BENCHMARK(BM_QueryUtxo10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_QueryLookupSpend(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto spend = b.q->lookup_spend(b.spent);
    if (!spend || !spend->confirmed) state.SkipWithError("no spender");
    benchmark::DoNotOptimize(spend);
  }
}
BENCHMARK(BM_QueryLookupSpend)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_QueryBroadcast(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  // Static, so that repetitions carry on where the last one stopped and no transaction is sent
  // twice.
  static size_t next = 0;
  for (auto _ : state) {
    if (next == b.broadcasts.size()) {
      state.SkipWithError("out of prepared transactions");
      // SkipWithError does not leave the loop by itself, and the next statement would read past
      // the end of the vector.
      break;
    }
    auto txid = b.q->broadcast_raw(b.broadcasts[next++]);
    if (!txid.ok()) state.SkipWithError("broadcast failed");
    benchmark::DoNotOptimize(txid);
  }
}
BENCHMARK(BM_QueryBroadcast)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// ---- The chain queries alone -------------------------------------------------

void BM_HistoryFirstPage(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto page = b.query->history(b.script, std::nullopt);
    if (!page.ok() || page->size() != 25) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryFirstPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HistorySecondPage(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  // The 25th newest txid, so the page measured starts with the 26th. Both pages lie within the 100
  // transactions of block 1,000.
  Txid last_seen = b.newest.back();
  for (auto _ : state) {
    auto page = b.query->history(b.script, last_seen);
    if (!page.ok() || page->size() != 25) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistorySecondPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Same reset as in BM_QueryStatsFromCacheRow, but through the ChainQuery, so the difference
// between the two shows the cost of the Query layer and mempool part.
void BM_StatsFromCacheRow(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  auto key = schema::StatsCacheRow::key(b.script);
  auto value = b.resume_row.encode_value();
  for (auto _ : state) {
    state.PauseTiming();
    b.store->cache_db().put(key, value);  // back to 100 rows below the tip
    state.ResumeTiming();
    auto stats = b.query->stats(b.script);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsFromCacheRow)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsDelta100Rows(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  // Comes to 1,000, one above the block of the cached row. This covers the same 100 rows as the
  // cache-row benchmarks, but calls the scan directly and starts from empty totals.
  uint32_t start = static_cast<uint32_t>(kBlocks - kStatsNewRows / kTxsPerBlock + 1);
  for (auto _ : state) {
    auto delta = b.query->stats_delta(b.script, schema::ScriptStats{}, start);
    benchmark::DoNotOptimize(delta);
  }
}
BENCHMARK(BM_StatsDelta100Rows)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The untimed call makes the result independent of which benchmark ran before and in what state it
// left the shared cache row.
void BM_StatsCacheRowAtTip(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  (void)b.query->stats(b.script);  // leaves the row at the tip
  for (auto _ : state) {
    auto stats = b.query->stats(b.script);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatsCacheRowAtTip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_TxMerkleProof3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  size_t i = 0;
  for (auto _ : state) {
    // The stride shares no factor with 3,000, so the positions go 0, 1919, 838 and so on, and each
    // is visited once before any repeats. The figure is thus an average over the block and not the
    // cost of one position.
    const Txid& txid = b.big_txids[(i++ * 7919) % b.big_txids.size()];
    auto proof = util::electrum_merkle::get_tx_merkle_proof(*b.query, txid, b.big_block);
    if (!proof.ok()) state.SkipWithError("no proof");
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_TxMerkleProof3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Fetches the list without building a proof, to show how much of the proof's time the list can
// account for.
void BM_BlockTxids3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto txids = b.query->get_block_txids(b.big_block);
    benchmark::DoNotOptimize(txids);
  }
}
BENCHMARK(BM_BlockTxids3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Times the hashing alone, with the txids already in memory. For 3,000 leaves the tree has 12
// levels above them (1,500, 750, 375, 188 and so on down to 1), whatever the position asked for.
void BM_MerkleBranchOnly3000(benchmark::State& state) {
  BenchIndex& b = BenchIndex::get();
  for (auto _ : state) {
    auto r = util::electrum_merkle::create_merkle_branch_and_root(b.big_txids, 1234);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MerkleBranchOnly3000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before any benchmark has run, so a mistyped option does not build the index and there
  // is nothing to delete.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The databases stay open to the end; their files can go while they are.
  if (BenchIndex::built()) {
    // With an error code the removal reports failure instead of throwing. The result is ignored,
    // so a leftover directory does not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(BenchIndex::get().dir, ec);
  }
  return 0;
}
