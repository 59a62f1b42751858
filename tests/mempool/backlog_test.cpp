// The fee histogram rule and the backlog summary.
#include <cmath>
#include <limits>

#include "mempool_testlib.h"
#include "util/fees.h"

namespace quarvex::mempool_test {
namespace {

using util::fees::build_fee_histogram;
using Rows = std::vector<std::pair<double, uint64_t>>;

// Rows are plain pairs, so a case's expected rows are compared exactly, doubles included.
Rows histogram(const Rows& records) { return build_fee_histogram(records); }

// A row stays open until its size is above 50000 and the next rate differs, and it carries the
// lowest rate it took in. In "equal rates across the threshold", 40000 + 20000 is already over,
// but the next record also pays 6, so the row grows to 80000 and closes when 5 arrives. What
// remains at the end forms a last row, however small.
TEST(FeeHistogram, RowsCloseAboveTheBinSizeAndNeverSplitARate) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, uint64_t>> records;
    Rows want;
  } cases[] = {
      {"empty", {}, {}},
      {"three rates", {{10, 30000}, {9, 30000}, {8, 1000}}, {{9, 60000}, {8, 1000}}},
      {"exactly the bin size stays open", {{10, 50000}, {9, 1000}}, {{9, 51000}}},
      {"one rate", {{5, 100000}, {5, 100000}}, {{5, 200000}}},
      {"equal rates across the threshold", {{7, 40000}, {6, 20000}, {6, 20000}, {5, 10}},
       {{6, 80000}, {5, 10}}},
      {"every row but the last above the bin size",
       {{9, 50001}, {8, 50001}, {7, 1}, {6, 3}},
       {{9, 50001}, {8, 50001}, {6, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(histogram(c.records), c.want) << c.name;
}

// NaN compares false with any number, so it has no place in an order by rate and the rows
// themselves are not pinned. What must hold is that no size gets lost: 10 + 20 + 30 + 40 = 100.
TEST(FeeHistogram, NotANumberRateDoesNotStopTheProcess) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Rows rows = histogram({{nan, 10}, {3, 20}, {nan, 30}, {2, 40}});
  uint64_t total = 0;
  for (auto [rate, vsize] : rows) total += vsize;
  EXPECT_EQ(total, 100u);
}

TEST(BacklogStats, InitialValueThenRecomputedFromTheFeeRecords) {
  TestMirror mirror;
  auto initial = mirror.read([](const Mempool& m) { return m.backlog_stats().first; });
  EXPECT_EQ(initial.count, 0u);
  EXPECT_EQ(initial.vsize, 0u);
  EXPECT_EQ(initial.total_fee, 0u);
  EXPECT_EQ(initial.fee_histogram, (Rows{{0.0, 0}}));
  // An empty mirror recomputes to no rows at all.
  mirror.write([](Mempool& m) { m.update_backlog_stats(); });
  EXPECT_TRUE(mirror.read([](const Mempool& m) { return m.backlog_stats().first.fee_histogram.empty(); }));

  // The fixture's mempool against a computation from the node's own fee,
  // vsize and weight figures.
  TxMap batch;
  for (const auto& t : manifest_mempool()) {
    batch.emplace(t.txid, *Transaction::decode(*bitcoin::hex_decode(t.hex)));
  }
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(std::move(batch)); }).ok());
  // Moves the injected clock on, so the stamp checked at the end can come from this update but not
  // from the earlier one.
  mirror.clock_now += std::chrono::seconds(1);
  mirror.write([](Mempool& m) { m.update_backlog_stats(); });

  std::vector<std::pair<double, uint64_t>> by_rate;
  uint64_t vsize = 0, fees = 0;
  for (const auto& t : manifest_mempool()) {
    // The rate divides by the exact weight / 4, not by the rounded-up vsize: a weight of 561 gives
    // 140.25 where the vsize is 141. The histogram is compared with ==, so a rate taken from vsize
    // would not match.
    by_rate.emplace_back(static_cast<double>(t.fee) / (static_cast<double>(t.weight) / 4), t.vsize);
    vsize += t.vsize;
    fees += t.fee;
  }
  // The fixture's mempool is far below one bin: a single row at its lowest rate.
  double lowest = by_rate[0].first;
  for (auto [r, v] : by_rate) lowest = std::min(lowest, r);
  auto [stats, stamp] = mirror.read([](const Mempool& m) { return m.backlog_stats(); });
  EXPECT_EQ(stats.count, 16u);
  EXPECT_EQ(stats.vsize, vsize);
  EXPECT_EQ(stats.total_fee, fees);
  EXPECT_EQ(stats.fee_histogram, (Rows{{lowest, vsize}}));
  EXPECT_EQ(stamp, mirror.clock_now);
}

TEST(BacklogStats, CountsWhatIsLeftAfterRemovals) {
  TestMirror mirror;
  TxMap batch;
  for (const auto& t : manifest_mempool()) {
    batch.emplace(t.txid, *Transaction::decode(*bitcoin::hex_decode(t.hex)));
  }
  ASSERT_TRUE(mirror.write([&](Mempool& m) { return m.add(std::move(batch)); }).ok());
  // Take out every other transaction that nothing in the mirror spends,
  // in the middle of the records as well as at their end.
  new_index::mempool::TxidSet gone;
  uint64_t vsize = 0, fees = 0;
  size_t left = 0;
  mirror.read([&](const Mempool& m) {
    size_t i = 0;
    for (const auto& t : manifest_mempool()) {
      bool spent = false;
      for (const auto& [out, e] : m.edges()) spent |= out.txid == t.txid;
      // The && stops at a spent transaction, so i counts the unspent ones alone and the first,
      // third, fifth of them go. Nothing left in the mirror loses a parent this way.
      if (!spent && i++ % 2 == 0) {
        gone.insert(t.txid);
      } else {
        vsize += t.vsize;
        fees += t.fee;
        ++left;
      }
    }
  });
  // Guards the test itself: with fewer removals it would say little about gaps in the middle of
  // the records.
  ASSERT_GE(gone.size(), 4u);
  mirror.write([&](Mempool& m) {
    m.remove(gone);
    m.update_backlog_stats();
  });
  auto stats = mirror.read([](const Mempool& m) { return m.backlog_stats().first; });
  EXPECT_EQ(stats.count, left);
  EXPECT_EQ(stats.vsize, vsize);
  EXPECT_EQ(stats.total_fee, fees);
  ASSERT_EQ(stats.fee_histogram.size(), 1u);
  EXPECT_EQ(stats.fee_histogram[0].second, vsize);
}

}  // namespace
}  // namespace quarvex::mempool_test
