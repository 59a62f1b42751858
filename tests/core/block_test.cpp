// Block metadata of decoded blocks.
#include <gtest/gtest.h>

#include "bitcoin/network.h"
#include "util/block.h"

namespace quarvex::util {
namespace {

TEST(BlockMeta, OfTheGenesisBlockFromViewAndOwnedForm) {
  // Mainnet genesis: 285 bytes, no witness, one transaction.
  auto bytes = *bitcoin::hex_decode(bitcoin::chain_params(bitcoin::Network::Bitcoin).genesis_block_hex);
  auto view = bitcoin::BlockView::decode(bytes);
  ASSERT_TRUE(view.ok());
  chain::BlockMeta expected{1, 285, 4 * 285};
  EXPECT_EQ(block_meta(*view), expected);
  EXPECT_EQ(block_meta(view->to_owned()), expected);
}

}  // namespace
}  // namespace quarvex::util
