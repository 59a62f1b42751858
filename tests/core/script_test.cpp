// The script helpers the front ends and the index call.
#include <gtest/gtest.h>

#include "util/script.h"

namespace quarvex::util {
namespace {

TEST(ScriptToAddr, SameScriptOnEachNetwork) {
  // A version 0 witness program: 00, then 14 to push the 20 bytes that follow. The script is the
  // same for each case; only the address prefix and checksum change with the network.
  auto s = *bitcoin::hex_decode("0014751e76e8199196d454941c45d1b3a323f1433bd6");
  struct Case {
    bitcoin::Network n;
    const char* address;
  };
  const Case cases[] = {
      {bitcoin::Network::Bitcoin, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"},
      {bitcoin::Network::Testnet, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
      {bitcoin::Network::Testnet4, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
      {bitcoin::Network::Signet, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
      {bitcoin::Network::Regtest, "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptToAddr::to_address_str(s, c.n), c.address);
  // A lone OP_RETURN has no address form, so the result is empty.
  auto op_return = *bitcoin::hex_decode("6a");
  EXPECT_FALSE(ScriptToAddr::to_address_str(op_return, bitcoin::Network::Bitcoin));
}

TEST(ScriptToAsm, NeverFailsOnMalformedScripts) {
  // 76 is OP_DUP. 4d announces a two-byte length, but one byte is left, so the text ends in a
  // marker.
  auto s = *bitcoin::hex_decode("764d01");
  EXPECT_EQ(ScriptToAsm::to_asm(s), "OP_DUP<unexpected end>");
  EXPECT_EQ(ScriptToAsm::to_asm({}), "");
}

}  // namespace
}  // namespace quarvex::util
