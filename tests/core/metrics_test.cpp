/*
 * Checks the metrics registry and the Prometheus text it exports. A registry hands out gauges and
 * histogram families; the tests update them through the returned handles and read the values back
 * through gather, get or a histogram snapshot. Bucket counts are cumulative in the exported text
 * but separate in a snapshot. Updates and scrapes also run from several threads at once, and
 * faulty registrations or label lists must end the process.
 */
#include "metrics.h"

#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarvex::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A new registry for each call, so that tests can use the same metric name without it counting as
// registered twice.
Metrics fresh() { return Metrics(util::SocketAddr()); }

TEST(MetricsTest, HistogramExpositionIsCumulative) {
  Metrics m = fresh();
  auto h = m.histogram_vec({"query_duration", "Index query duration (in seconds)"}, {"name"});
  // A family without members is left out entirely.
  EXPECT_EQ(m.gather(), "");
  // 0.003 fits the first bound, 0.3 first fits 0.5, and 20 is above the last finite bound of 10.
  // The cumulative counts are therefore 1 up to 0.25, 2 from 0.5 and 3 at +Inf, and the sum is
  // 20.303.
  for (double v : {0.003, 0.3, 20.0}) h->observe({"lookup_txn"}, v);
  EXPECT_EQ(m.gather(),
            "# HELP query_duration Index query duration (in seconds)\n"
            "# TYPE query_duration histogram\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.005\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.01\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.025\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.05\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.1\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.25\"} 1\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"0.5\"} 2\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"1\"} 2\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"2.5\"} 2\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"5\"} 2\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"10\"} 2\n"
            "query_duration_bucket{name=\"lookup_txn\",le=\"+Inf\"} 3\n"
            "query_duration_sum{name=\"lookup_txn\"} 20.303\n"
            "query_duration_count{name=\"lookup_txn\"} 3\n");
}

TEST(MetricsTest, BoundsAreInclusive) {
  Histogram h(default_buckets());
  h.observe(0.005);
  h.observe(10);
  h.observe(10.000001);
  // The snapshot has one more bucket than there are bounds. 0.005 lands in the first, 10 in the
  // last finite one and 10.000001 in the extra one at the back, each counted once.
  auto s = h.snapshot();
  EXPECT_EQ(s.buckets.front(), 1u);
  EXPECT_EQ(s.buckets[default_buckets().size() - 1], 1u);
  EXPECT_EQ(s.buckets.back(), 1u);
  EXPECT_EQ(s.count, 3u);
}

TEST(MetricsTest, FamiliesByNameMembersByLabelValues) {
  Metrics m = fresh();
  // The registration order differs from the name order: tip_height is created first but is
  // expected last in the text.
  auto tip = m.gauge({"tip_height", "Current chain tip height"});
  auto db = m.gauge_vec({"rocksdb_num_files", "# of files"}, "db");
  auto rpc = m.histogram_vec({"daemon_bytes", "Bitcoind RPC size (in bytes)"}, {"method", "dir"});
  auto loop = m.gauge({"quarvex_main_loop_count", "count"});
  tip->set(-3);
  loop->inc();
  loop->inc();
  db->with_label_values({"txstore"}).set(1.5);
  db->with_label_values({"history"}).set(2);
  // A member comes into being when its label values are first used, and a new gauge starts at
  // zero, so one inc gives 1.
  db->with_label_values({"cache"}).inc();
  rpc->observe({"getblock", "recv"}, 1);
  rpc->observe({"getblock", "sent"}, 1);
  rpc->observe({"estimatesmartfee", "sent"}, 1);
  std::string text = m.gather();

  // Families are ordered by name, and members by their label values compared in turn:
  // estimatesmartfee before getblock, then recv before sent. The listed lines need not be
  // adjacent, only in this order.
  std::vector<std::string> order = {
      "# TYPE daemon_bytes histogram",
      "daemon_bytes_bucket{method=\"estimatesmartfee\",dir=\"sent\",le=\"0.005\"} 0",
      "daemon_bytes_bucket{method=\"getblock\",dir=\"recv\",le=\"1\"} 1",
      "daemon_bytes_count{method=\"getblock\",dir=\"sent\"} 1",
      "# TYPE quarvex_main_loop_count gauge",
      "quarvex_main_loop_count 2",
      "# TYPE rocksdb_num_files gauge",
      "rocksdb_num_files{db=\"cache\"} 1\n",
      "rocksdb_num_files{db=\"history\"} 2\n",
      "rocksdb_num_files{db=\"txstore\"} 1.5\n",
      "# TYPE tip_height gauge",
      "tip_height -3\n",
  };
  size_t pos = 0;
  for (const auto& line : order) {
    size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    // The next search starts at this match, so a line that occurs only earlier in the text is
    // reported as out of order.
    pos = at;
  }
}

TEST(MetricsTest, TextIsEscapedAndSpecialValuesSpelled) {
  Metrics m = fresh();
  auto g = m.gauge_vec({"mempool_count", "line1\nback\\slash"}, "type");
  // A label value is written between double quotes, so a quote inside it is escaped along with the
  // backslash and the newline; otherwise it would end the value early.
  g->with_label_values({"a\"b\\c\nd"}).set(std::numeric_limits<double>::infinity());
  g->with_label_values({"nan"}).set(std::numeric_limits<double>::quiet_NaN());
  g->with_label_values({"big"}).set(1e21);
  std::string text = m.gather();
  EXPECT_THAT(text, HasSubstr("# HELP mempool_count line1\\nback\\\\slash\n"));
  EXPECT_THAT(text, HasSubstr("mempool_count{type=\"a\\\"b\\\\c\\nd\"} +Inf\n"));
  EXPECT_THAT(text, HasSubstr("mempool_count{type=\"nan\"} NaN\n"));
  EXPECT_THAT(text, HasSubstr("mempool_count{type=\"big\"} 1e+21\n"));
}

TEST(MetricsTest, TimerObservesOnce) {
  Metrics m = fresh();
  auto h = m.histogram_vec({"index_duration", "Index update duration (in seconds)"}, {"step"});
  {
    auto t = h->start_timer({"add"});
    double secs = t.observe_duration();
    EXPECT_GE(secs, 0.0);
  }  // the destructor does not record a second time
  {
    // Here the destructor records the duration. Together with the explicit observation above, that
    // makes the count of 2 expected for "add".
    auto t = h->start_timer({"add"});
  }
  {
    auto t = h->start_timer({"discarded"});
    // After this the destructor records nothing, so "discarded" stays at 0.
    t.stop_and_discard();
  }
  EXPECT_EQ(h->with_label_values({"add"}).snapshot().count, 2u);
  EXPECT_EQ(h->with_label_values({"discarded"}).snapshot().count, 0u);
}

TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  Metrics m = fresh();
  auto g = m.gauge({"electrum_clients", "# of Electrum clients"});
  auto h = m.histogram_vec({"electrum_rpc", "Electrum RPC latency (seconds)"}, {"method"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        g->inc();
        h->observe({t % 2 ? "a" : "b"}, 0.5);
        (void)m.gather().size();  // scrapes while others register members
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g->get(), 80000);
  auto a = h->with_label_values({"a"}).snapshot();
  auto b = h->with_label_values({"b"}).snapshot();
  EXPECT_EQ(a.count + b.count, 80000u);
  // Half of the 80000 observations go to each label, and 80000 times 0.5 is 40000. Sums of 0.5 are
  // exact in binary, so rounding cannot hide a lost update.
  EXPECT_DOUBLE_EQ(a.sum + b.sum, 40000.0);
}

TEST(MetricsDeathTest, RegistrationFaults) {
  // In this style the child runs the test binary afresh instead of carrying on from a bare fork,
  // which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Metrics m = fresh();
        m.gauge({"tip_height", "a"});
        m.gauge({"tip_height", "b"});
      },
      "tip_height registered twice");
  EXPECT_DEATH(fresh().gauge({"bad-name", "x"}), "invalid metric name");
  EXPECT_DEATH(fresh().gauge_vec({"ok", "x"}, "0db"), "invalid label name");
  // The name le is refused for a histogram label because the exported bucket lines use it for the
  // bound.
  EXPECT_DEATH(fresh().histogram_vec({"h", "x"}, {"le"}), "invalid label name");
  EXPECT_DEATH(
      {
        Metrics m = fresh();
        m.histogram_vec({"h", "x"}, {"method", "dir"})->with_label_values({"only-one"});
      },
      "2 label\\(s\\) given 1 label value");
}

}  // namespace
}  // namespace quarvex::metrics
