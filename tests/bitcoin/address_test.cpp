// Base58Check and Bech32/Bech32m against the published BIP 173 and BIP 350
// vectors and against addresses made by python3-bitcoinlib; script ->
// address per network and address parsing with its error texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../test_data.h"
#include "bitcoin/address.h"
#include "bitcoin/network.h"
#include "bitcoin/script.h"

namespace quarvex::bitcoin {
namespace {

// Decodes a hex fixture. Bad hex is recorded as a test failure and yields empty bytes, so the
// caller goes on without dereferencing an empty optional.
Bytes hex(std::string_view h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// The variant is not passed in: bech32_decode must tell it from the checksum alone. The long
// "an83" texts sit at the 90-character limit, 83 for the prefix, one separator and six checksum
// characters. They also hold an earlier '1', so the split has to be made at the last one.
TEST(Bech32, Bip173AndBip350ValidChecksums) {
  struct Case {
    const char* text;
    Bech32Variant variant;
  };
  const Case cases[] = {
      {"A12UEL5L", Bech32Variant::Bech32},
      {"a12uel5l", Bech32Variant::Bech32},
      {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
       Bech32Variant::Bech32},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Bech32Variant::Bech32},
      {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
       Bech32Variant::Bech32},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Bech32Variant::Bech32},
      {"?1ezyfcl", Bech32Variant::Bech32},
      {"A1LQFN3A", Bech32Variant::Bech32m},
      {"a1lqfn3a", Bech32Variant::Bech32m},
      {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
       Bech32Variant::Bech32m},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Bech32Variant::Bech32m},
      {"11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
       Bech32Variant::Bech32m},
      {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", Bech32Variant::Bech32m},
      {"?1v759aa", Bech32Variant::Bech32m},
  };
  for (const Case& c : cases) {
    auto d = bech32_decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->variant, c.variant) << c.text;
    // Re-encoding gives the lower-case text back.
    std::string lower(c.text);
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Uses the decoded parts, not the input, so A12UEL5L and a12uel5l must both come back as
    // a12uel5l.
    auto again = bech32_encode(d->hrp, d->data, d->variant);
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, lower);
  }
}

TEST(Bech32, Bip173AndBip350InvalidTexts) {
  // The leading control bytes are separate literals because a hex escape takes every hex digit
  // after it: written in one piece, the '1' behind \x20 would become part of the escape. Among the
  // rest, "pzry9x0s0muk" has no separator, "1pzry9x0s0muk" has an empty prefix, "x1b4n0q5v" uses
  // 'b', which is outside the data alphabet, and "li1dgmt3" has five characters after the
  // separator where the checksum alone needs six.
  const std::string cases[] = {
      std::string("\x20") + "1nwldj5",
      std::string("\x7f") + "1axkwrx",
      std::string("\x80") + "1eym55h",
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
      "pzry9x0s0muk",
      "1pzry9x0s0muk",
      "x1b4n0q5v",
      "li1dgmt3",
      std::string("de1lg7wt") + "\xff",
      "A1G7SGD8",
      "10a06t8",
      "1qzzfhee",
      std::string("\x20") + "1xj0phk",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m",
      "1qyrz8wqd2c9m",
      "y1b0jsk6g",
      "lt1igcx5c0",
      "in1muywd",
      "mm1crxm3i",
      "au1s5cgom",
      "M1VUXWEZ",
      "16plkw9",
      "1p2gdwpf",
  };
  for (const std::string& c : cases) EXPECT_FALSE(bech32_decode(c)) << c;
}

// The expected script is the version opcode, a push length and the program. BC1SW50QGDZ25J gives
// 6002751e: 0x60 is 0x50 + 16 for version 16, 02 the length and 751e the program. Version 0 is the
// exception, with opcode 00.
TEST(SegwitAddress, Bip350ValidAddressesGiveTheirScripts) {
  struct Case {
    const char* address;
    const char* script;
  };
  const Case cases[] = {
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
       "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
       "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"BC1SW50QGDZ25J", "6002751e"},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
      {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
       "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
      {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
       "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
       "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
  };
  for (const Case& c : cases) {
    auto a = parse_address(c.address);
    ASSERT_TRUE(a.ok()) << c.address << ": " << a.error().display();
    EXPECT_EQ(hex_encode(a->script_pubkey), c.script) << c.address;
    // Formatting the script gives the lower-case address back.
    std::string lower(c.address);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Tests the lowered copy, since some addresses are in upper case. The "tb" prefix does not
    // tell the test networks apart; Testnet is enough here because it formats with that prefix.
    Network net = lower.starts_with("bc") ? Network::Bitcoin : Network::Testnet;
    EXPECT_EQ(script_to_address(hex(c.script), net), lower);
  }
}

// Pins which check reports each bad address. A checksum of the wrong variant for the version,
// mixed case, bad padding and a missing version all give the general decoding error. In BC130X...
// the version character '3' stands for 17, above the maximum of 16, and has its own text. "witness
// program error" covers lengths: 1 byte, 41 bytes, and 16 bytes under version 0, which allows only
// 20 or 32.
TEST(SegwitAddress, Bip350InvalidAddressesAreRefusedWithTheRightText) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", "tried to parse an unknown hrp"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "bech32 segwit decoding error"},
      {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", "bech32 segwit decoding error"},
      {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", "bech32 segwit decoding error"},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", "bech32 segwit decoding error"},
      {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", "bech32 segwit decoding error"},
      {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", "bech32 segwit decoding error"},
      {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R",
       "witness version conversion/parsing error"},
      {"bc1pw5dgrnzv", "witness program error"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav",
       "witness program error"},
      {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", "witness program error"},
      {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "bech32 segwit decoding error"},
      {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", "bech32 segwit decoding error"},
      {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "bech32 segwit decoding error"},
      {"bc1gmk9yu", "bech32 segwit decoding error"},
  };
  for (const Case& c : cases) {
    auto a = parse_address(c.address);
    ASSERT_FALSE(a.ok()) << c.address;
    EXPECT_EQ(a.error().display(), c.error) << c.address;
  }
}

TEST(Base58, KnownEncodingsAndChecksum) {
  EXPECT_EQ(base58_encode(hex("")), "");
  // Each leading zero byte becomes one '1', as the numeric conversion alone would lose it.
  EXPECT_EQ(base58_encode(hex("0000")), "11");
  // 0x61 is 97 = 1 * 58 + 39; digit 1 is '2' and digit 39 is 'g' in the Base58 alphabet.
  EXPECT_EQ(base58_encode(hex("61")), "2g");
  EXPECT_EQ(base58_encode(hex("626262")), "a3gV");
  EXPECT_EQ(base58_encode(hex("516b6fcd0f")), "ABnLTmg");
  // These 25 bytes already end in their checksum; plain base58_encode adds none.
  EXPECT_EQ(base58_encode(hex("00eb15231dfceb60925886b67d065299925915aeb172c06647")),
            "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L");
  EXPECT_EQ(base58_decode("1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"),
            hex("00eb15231dfceb60925886b67d065299925915aeb172c06647"));
  EXPECT_FALSE(base58_decode("0OIl"));
  // Satoshi's genesis address pays hash160 62e907b1...
  auto p = base58check_decode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  ASSERT_TRUE(p);
  // The four checksum bytes are gone from the result: 21 bytes remain, the version 00 and the
  // 20-byte hash.
  EXPECT_EQ(hex_encode(*p), "0062e907b15cbf27d5425399ebf6f0fb50ebb88f18");
  // Only the last character differs from the address above, so the text is still valid Base58 and
  // the checksum must catch it.
  EXPECT_FALSE(base58check_decode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb"));
}

// Covers addresses that are not Bech32: first the error text of each failing stage, then the
// networks on which a parsed address is accepted.
TEST(ParseAddress, LegacyErrorsAndNetworks) {
  struct Case {
    std::string address;
    const char* error;
  };
  // The last two rows go through base58check_encode to get a correct checksum, so the parse gets
  // past it and fails on the payload: 20 bytes instead of 21, then the version byte 01. A
  // character outside the alphabet and a wrong checksum share one text.
  const Case cases[] = {
      {std::string(51, '1'), "legacy address base58 string"},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfN0", "base58 error"},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "base58 error"},
      {base58check_encode(hex("0062e907b15cbf27d5425399ebf6f0fb50ebb88f")), "legacy address base58 data"},
      {base58check_encode(hex("0162e907b15cbf27d5425399ebf6f0fb50ebb88f18")), "legacy address base58 prefix"},
  };
  for (const Case& c : cases) {
    auto a = parse_address(c.address);
    ASSERT_FALSE(a.ok()) << c.address;
    EXPECT_EQ(a.error().display(), c.error) << c.address;
  }
  auto main = parse_address("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  ASSERT_TRUE(main.ok());
  // 76a914 and 88ac are the P2PKH opcodes around the 20-byte hash; the version byte is not part of
  // the script.
  EXPECT_EQ(hex_encode(main->script_pubkey), "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac");
  EXPECT_TRUE(main->is_valid_for_network(Network::Bitcoin));
  EXPECT_FALSE(main->is_valid_for_network(Network::Regtest));
  // Base58 test forms are valid on every test network; "tb" not on regtest.
  auto test = parse_address("mn2yqeipGpNPbi62GRUgF6m4UghuG44rYH");
  ASSERT_TRUE(test.ok());
  for (Network n : {Network::Testnet, Network::Testnet4, Network::Regtest, Network::Signet}) {
    EXPECT_TRUE(test->is_valid_for_network(n));
  }
  // Testnet4 and Signet share the "tb" prefix, while regtest has its own, "bcrt", so a Bech32
  // address separates networks that the Base58 form cannot.
  auto tb = parse_address("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");
  ASSERT_TRUE(tb.ok());
  EXPECT_TRUE(tb->is_valid_for_network(Network::Signet));
  EXPECT_TRUE(tb->is_valid_for_network(Network::Testnet4));
  EXPECT_FALSE(tb->is_valid_for_network(Network::Regtest));
  EXPECT_FALSE(tb->is_valid_for_network(Network::Bitcoin));
}

// Checks mostly leading characters, since these show the version byte or prefix chosen for the
// network, and full text where the address is known.
TEST(ScriptToAddr, FormsPerNetworkAndScriptsWithoutAddress) {
  const std::string h20 = "751e76e8199196d454941c45d1b3a323f1433bd6";
  const std::string h32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";
  Bytes p2pkh = hex("76a914" + h20 + "88ac");
  Bytes p2wpkh = hex("0014" + h20);
  auto addr = [](const Bytes& s, Network n) { return script_to_address(s, n); };
  EXPECT_EQ(addr(p2pkh, Network::Bitcoin).value_or("").front(), '1');
  for (Network n : {Network::Testnet4, Network::Regtest}) {
    // For this version byte the first character depends on the hash, so both letters are right.
    // The "?" stands in for a missing address and fails the check below.
    char c = addr(p2pkh, n).value_or("?").front();
    EXPECT_TRUE(c == 'm' || c == 'n') << c;
  }
  EXPECT_EQ(addr(hex("a914" + h20 + "87"), Network::Bitcoin).value_or("").front(), '3');
  EXPECT_EQ(addr(hex("a914" + h20 + "87"), Network::Signet).value_or("").front(), '2');
  EXPECT_EQ(addr(p2wpkh, Network::Bitcoin), "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
  // The 'q' after the separator is witness version 0, so prefix and version are checked together.
  EXPECT_EQ(addr(p2wpkh, Network::Signet).value_or("").substr(0, 4), "tb1q");
  EXPECT_EQ(addr(p2wpkh, Network::Regtest).value_or("").substr(0, 6), "bcrt1q");
  // Version 1, 32 bytes: Bech32m.
  auto tr = addr(hex("5120" + h32), Network::Bitcoin);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->substr(0, 4), "bc1p");
  EXPECT_EQ(bech32_decode(*tr)->variant, Bech32Variant::Bech32m);
  // Version 16 with 2 bytes, and the anchor script (version 1, 2 bytes).
  EXPECT_EQ(addr(hex("6002751e"), Network::Bitcoin), "bc1sw50qgdz25j");
  EXPECT_EQ(addr(hex("51024e73"), Network::Regtest), "bcrt1pfeesnyr2tx");
  // Near misses of the accepted forms. Push lengths agree with the data, so that the intended rule
  // is what rejects the script: 0x29 is 41 and 82 hex digits are 41 bytes, one more than the 40 a
  // witness program may have.
  const std::string none[] = {
      "0019" + h20 + "0102030405",                       // version 0, 25 bytes
      "6a",                                               // OP_RETURN
      "6a0401020304",                                     // OP_RETURN with data
      "21" + std::string(66, '2') + "ac",                 // P2PK, 33-byte key
      "4c14" + h20,                                       // a non-opcode first byte
      "004c14" + h20,                                     // program pushed with PUSHDATA1
      "0001ff",                                           // program of 1 byte
      "5129" + std::string(82, '0'),                      // program of 41 bytes
      "",                                                 // empty
      "5114" + h20 + "00",                                // push does not end the script
  };
  for (const std::string& s : none) EXPECT_FALSE(addr(hex(s), Network::Bitcoin)) << s;
}

// Runs each vector both ways, script to address and address to script, so an error in one
// direction cannot be hidden by a matching error in the other.
TEST(ScriptToAddr, AgreesWithPythonBitcoinlib) {
  auto v = boost::json::parse(
      quarvex::testing::read_file(std::string(QV_SOURCE_DIR) + "/tests/bitcoin/data/bitcoinlib_vectors.json"));
  const auto& list = v.at("addresses").as_array();
  // Guards against a truncated vector file, with which the loop would pass after checking little
  // or nothing.
  ASSERT_GE(list.size(), 90u);
  for (const auto& e : list) {
    std::string net(e.at("network").as_string());
    // Names other than "mainnet" and "testnet" are taken as regtest, so vectors for a further
    // network need a branch here.
    Network n = net == "mainnet" ? Network::Bitcoin : net == "testnet" ? Network::Testnet : Network::Regtest;
    std::string address(e.at("address").as_string());
    Bytes script = hex(std::string(e.at("script").as_string()));
    EXPECT_EQ(script_to_address(script, n), address);
    auto parsed = parse_address(address);
    ASSERT_TRUE(parsed.ok()) << address;
    EXPECT_EQ(parsed->script_pubkey, script);
    EXPECT_TRUE(parsed->is_valid_for_network(n));
  }
}

}  // namespace
}  // namespace quarvex::bitcoin
