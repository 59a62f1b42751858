// Pairing inputs with the outputs they spend.
#include <gtest/gtest.h>

#include "util/transaction.h"

namespace quarvex::util {
namespace {

using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::TxIn;
using bitcoin::TxOut;

// Filling the txid with one byte makes it read the same in either byte order, as in the fatal
// message expected below.
OutPoint op(uint8_t b, uint32_t vout) {
  bitcoin::Txid t;
  t.data.fill(b);
  return OutPoint{t, vout};
}

Transaction spending(std::vector<OutPoint> prevouts) {
  Transaction tx;
  for (const OutPoint& p : prevouts) tx.input.push_back(TxIn{p, {}, 0xffffffff, {}});
  tx.output.push_back(TxOut{1, {0x51}});
  return tx;
}

TEST(ExtractTxPrevouts, MapsInputIndexesToTheSpentOutputs) {
  TxOutMap txos = {{op(1, 0), TxOut{10, {0x51}}}, {op(2, 5), TxOut{20, {0x52}}}};
  // The inputs come in the opposite order to the map literal, so 20 at key 0 shows that keys are
  // input positions.
  auto m = extract_tx_prevouts(spending({op(2, 5), op(1, 0)}), txos, false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(0)->value, 20u);
  EXPECT_EQ(m.at(1)->value, 10u);
  EXPECT_EQ(m.at(0), &txos.at(op(2, 5)));  // borrowed, not copied
}

TEST(ExtractTxPrevouts, CoinbaseGivesNothingAndMissingIsSkippedWhenAllowed) {
  // The null outpoint has an entry here, yet a coinbase input must still give nothing, and must
  // not count as missing either.
  TxOutMap txos = {{OutPoint::null(), TxOut{99, {}}}, {op(1, 0), TxOut{10, {}}}};
  EXPECT_TRUE(extract_tx_prevouts(spending({OutPoint::null()}), txos, false).empty());
  auto m = extract_tx_prevouts(spending({op(3, 1), op(1, 0)}), txos, true);
  ASSERT_EQ(m.size(), 1u);
  // The skipped input leaves a gap: the second one keeps index 1.
  EXPECT_EQ(m.count(0), 0u);
  EXPECT_EQ(m.at(1)->value, 10u);
}

TEST(ExtractTxPrevoutsDeathTest, MissingIsFatalWhenNotAllowed) {
  TxOutMap txos;
  // The braces are escaped because the expected text is a regular expression.
  EXPECT_DEATH(extract_tx_prevouts(spending({op(3, 1)}), txos, false),
               "missing outpoint OutPoint \\{ txid: 0303030303030303030303030303030303030303030303"
               "030303030303030303, vout: 1 \\}");
}

}  // namespace
}  // namespace quarvex::util
