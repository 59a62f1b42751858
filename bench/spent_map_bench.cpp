// Spent-output map searches: the index pass finds the spent output of every
// input of a run in the run's `SpentMap`, from every thread of the pool.
// Maps of a run's size (100,000 to 1,000,000 outputs), searched at random
// for outpoints they hold, one thread. Prints the time per search.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "new_index/schema.h"

namespace {

using quarvex::bitcoin::OutPoint;
using quarvex::new_index::schema::SpentMap;
using quarvex::new_index::schema::SpentTxo;

void BM_SpentMapFind(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::vector<SpentMap::value_type> items(n);
  for (size_t i = 0; i < n; ++i) {
    for (auto& b : items[i].first.txid.data) b = static_cast<uint8_t>(rng());
    items[i].first.vout = static_cast<uint32_t>(rng() % 3);
    items[i].second = SpentTxo{i, {}};
  }
  std::vector<OutPoint> queries(1 << 20);
  for (auto& q : queries) q = items[rng() % n].first;
  const SpentMap map(std::move(items));
  size_t k = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    sum += map.find(queries[k])->second.value;
    k = (k + 1) & (queries.size() - 1);
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_SpentMapFind)->Arg(100000)->Arg(300000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
