// The values the methods answer with.
#include "electrum/values.h"

#include <cmath>
#include <limits>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "util/json.h"

namespace quarvex::electrum {
namespace {

// Pins the conversions and limits behind the numbers sent to clients: fee rates, header ranges and
// balances. Fee rates are compared as JSON text, since the printed form matters: 1 sat/vB is 1000
// sat per kvB, or 0.00001 BTC, and values JSON cannot express become null.
TEST(Values, FeeRates) {
  EXPECT_EQ(util::to_compact_json(btc_per_kb(1.0)), "0.00001");
  EXPECT_EQ(util::to_compact_json(btc_per_kb(2.5)), "0.000025");
  EXPECT_EQ(util::to_compact_json(btc_per_kb(1e6)), "10.0");
  EXPECT_EQ(util::to_compact_json(btc_per_kb(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(util::to_compact_json(finite_or_null(std::nan(""))), "null");
}

TEST(Values, HeaderWindows) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t start, count, n, walk, last;
  };
  // The walk drops to 0 when start + n overflows, while last is start plus n - 1, capped at the
  // maximum: 100 + 9 gives 109.
  const std::vector<Case> cases = {
      {0, 5000, 2016, 2016, 2015},  // cut to the most
      {7, 0, 0, 0, 7},              // nothing asked
      {100, 10, 10, 10, 109},
      {kMax, 1, 1, 0, kMax},        // start + n passes 2^64-1
      {kMax - 1, 1, 1, 1, kMax - 1},
      {kMax - 5, 10, 10, 0, kMax},  // the proof height saturates
  };
  for (const Case& c : cases) {
    HeaderWindow w = header_window(c.start, c.count);
    EXPECT_EQ(w.n, c.n) << c.start << "+" << c.count;
    EXPECT_EQ(w.walk, c.walk) << c.start << "+" << c.count;
    EXPECT_EQ(w.last, c.last) << c.start << "+" << c.count;
  }
}

TEST(Values, Balances) {
  EXPECT_EQ(confirmed_balance(500, 200), 300u);
  // Spending beyond the funding stops at zero instead of wrapping round.
  EXPECT_EQ(confirmed_balance(200, 500), 0u);
  // The unconfirmed balance is signed, as the mempool may spend confirmed coins.
  EXPECT_EQ(unconfirmed_balance(0, 7000), -7000);
  EXPECT_EQ(unconfirmed_balance(9000, 7000), 2000);
}

}  // namespace
}  // namespace quarvex::electrum
