// Transactions made by python3-bitcoinlib (see data/gen_bitcoinlib_vectors.py):
// our decoding, re-encoding, txid and wtxid agree with it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../test_data.h"
#include "bitcoin/transaction.h"

namespace quarvex::bitcoin {
namespace {

// Decodes each recorded transaction twice, once as a TxView and once as an owned Transaction, and
// holds both to the recorded ids, sizes and bytes. A final count makes sure witness transactions
// were among them.
TEST(BitcoinlibTransactions, DecodeReencodeAndIdsAgree) {
  auto v = boost::json::parse(quarvex::testing::read_file(
      std::string(QV_SOURCE_DIR) + "/tests/bitcoin/data/bitcoinlib_vectors.json"));
  const auto& txs = v.at("transactions").as_array();
  // Without a minimum, an empty or cut-down vector file would pass with nothing compared.
  ASSERT_GE(txs.size(), 20u);
  size_t segwit = 0;
  for (const auto& e : txs) {
    std::string h(e.at("hex").as_string());
    SCOPED_TRACE(h.substr(0, 40));
    Bytes bytes = *hex_decode(h);
    Bytes stripped = *hex_decode(std::string(e.at("stripped_hex").as_string()));
    auto view = TxView::decode(bytes);
    ASSERT_TRUE(view.ok()) << view.error().display();
    EXPECT_EQ(view->txid().to_hex(), std::string(e.at("txid").as_string()));
    EXPECT_EQ(view->wtxid().to_hex(), std::string(e.at("wtxid").as_string()));
    EXPECT_EQ(view->stripped_size(), stripped.size());
    // The bool adds 0 or 1, so this counts the transactions that carry a witness.
    segwit += view->has_witness();
    auto owned = Transaction::decode(bytes);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(owned->serialize(), bytes);
    // Passing false leaves out marker, flag and witnesses, the form that the txid hashes.
    EXPECT_EQ(owned->serialize(false), stripped);
    EXPECT_EQ(owned->txid(), view->txid());
    EXPECT_EQ(owned->size(), bytes.size());
    EXPECT_EQ(owned->weight(), view->weight());
  }
  EXPECT_GT(segwit, 5u);
}

}  // namespace
}  // namespace quarvex::bitcoin
