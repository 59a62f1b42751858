// Bulk write speed: sorting a batch of rows and building its table files
// (`DB::build_bulk`), the writer's work per batch of a first import, on
// rows shaped like the two passes' rows. Prints rows/s.
//
// "Txstore" rows: per transaction a 'T' row of 250 bytes and its 'O' rows
// (2 outputs, 1% of transactions 200), keyed by random txids. "History"
// rows: per output and input an 'H' row of a script hash (20% of them one
// of 1000 reused scripts), a height and a txid, with no value.
//
// QV_BENCH_ROWS sets the rows per batch (default 2,000,000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "new_index/db.h"

namespace {

using quarvex::Config;
using quarvex::bitcoin::Bytes;
using quarvex::new_index::db::DB;
using quarvex::new_index::db::DBRow;

size_t batch_rows() {
  const char* e = std::getenv("QV_BENCH_ROWS");
  return e != nullptr ? std::strtoull(e, nullptr, 10) : 2000000;
}

void fill(std::mt19937_64& rng, uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

std::vector<DBRow> txstore_rows(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<DBRow> rows;
  rows.reserve(n);
  while (rows.size() < n) {
    Bytes txid(32);
    fill(rng, txid.data(), 32);
    Bytes t{'T'};
    t.insert(t.end(), txid.begin(), txid.end());
    Bytes raw(250);
    fill(rng, raw.data(), raw.size());
    rows.push_back({std::move(t), std::move(raw)});
    const size_t outs = rng() % 100 == 0 ? 200 : 2;
    for (size_t v = 0; v < outs && rows.size() < n; ++v) {
      Bytes o{'O'};
      o.insert(o.end(), txid.begin(), txid.end());
      o.push_back(static_cast<uint8_t>(v >> 8));
      o.push_back(static_cast<uint8_t>(v));
      Bytes value(31);
      fill(rng, value.data(), value.size());
      rows.push_back({std::move(o), std::move(value)});
    }
  }
  return rows;
}

std::vector<DBRow> history_rows(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<Bytes> hot(1000, Bytes(32));
  for (auto& h : hot) fill(rng, h.data(), 32);
  std::vector<DBRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Bytes k{'H'};
    if (rng() % 5 == 0) {
      const Bytes& h = hot[rng() % hot.size()];
      k.insert(k.end(), h.begin(), h.end());
    } else {
      k.resize(33);
      fill(rng, k.data() + 1, 32);
    }
    const uint32_t height = static_cast<uint32_t>(i / 2000);
    for (int s = 24; s >= 0; s -= 8) k.push_back(static_cast<uint8_t>(height >> s));
    k.push_back(rng() % 2 == 0 ? 'F' : 'S');
    k.resize(k.size() + 34);
    fill(rng, k.data() + k.size() - 34, 34);
    rows.push_back({std::move(k), {}});
  }
  return rows;
}

void run(benchmark::State& state, const std::vector<DBRow>& rows) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-bulk-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    DB db = DB::open(dir, Config{});
    double sort_ms = 0, tables_ms = 0;
    for (auto _ : state) {
      auto files = db.build_bulk(rows);
      state.PauseTiming();
      sort_ms += files.sort_ms;
      tables_ms += files.tables_ms;
      for (const auto& p : files.paths) std::filesystem::remove(p);
      state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sort_ms"] = sort_ms / n;
    state.counters["tables_ms"] = tables_ms / n;
  }
  std::filesystem::remove_all(dir);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TxstoreBatch(benchmark::State& state) {
  static const auto rows = txstore_rows(batch_rows());
  run(state, rows);
}

void BM_HistoryBatch(benchmark::State& state) {
  static const auto rows = history_rows(batch_rows());
  run(state, rows);
}

BENCHMARK(BM_TxstoreBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HistoryBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
