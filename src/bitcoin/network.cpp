/*
 * Keeps one table with the parameters of the five networks and hands out references into it. The
 * first call of chain_params builds the whole table through make, which decodes the hex constants;
 * later calls only index it. The enum value is the index, so the order of the entries must follow
 * Network. The hex texts are string literals, which lets the entries hold views of them for the
 * life of the process.
 */
#include "bitcoin/network.h"

#include <algorithm>

#include "errors.h"

namespace quarvex::bitcoin {

namespace {

// The coinbase shared by the mainnet, testnet3, regtest and signet genesis
// blocks ("The Times 03/Jan/2009 ...").
#define QV_SATOSHI_COINBASE                                                                      \
  "0101000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff" \
  "001d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e" \
  "6b206f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a0100000043410467" \
  "8afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112" \
  "de5c384df7ba0b8d578a4c702b6bf11d5fac00000000"
// The first 68 bytes of the header, up to the end of the merkle root, shared by four of the
// networks. The 24 hex digits that follow it in each constant are the remaining 12 bytes: time,
// bits and nonce.
#define QV_SATOSHI_PREFIX                                                                        \
  "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac7" \
  "2c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a"

constexpr std::string_view kMainGenesis = QV_SATOSHI_PREFIX "29ab5f49ffff001d1dac2b7c" QV_SATOSHI_COINBASE;
constexpr std::string_view kTestnetGenesis = QV_SATOSHI_PREFIX "dae5494dffff001d1aa4ae18" QV_SATOSHI_COINBASE;
constexpr std::string_view kRegtestGenesis = QV_SATOSHI_PREFIX "dae5494dffff7f2002000000" QV_SATOSHI_COINBASE;
constexpr std::string_view kSignetGenesis = QV_SATOSHI_PREFIX "008f4d5fae77031e8ad22203" QV_SATOSHI_COINBASE;
// Written out in full because it shares neither the merkle root nor the transaction of the other
// four.
constexpr std::string_view kTestnet4Genesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000004e7b2b9128fe0291db06"
    "93af2ae418b767e657cd407e80cb1434221eaea7a07a046f3566ffff001dbb0c78170101000000010000000000"
    "000000000000000000000000000000000000000000000000000000ffffffff5504ffff001d01044c4c30332f4d"
    "61792f323032342030303030303030303030303030303030303030303165626435386332343439373062336161"
    "396437383362623030313031316662653865613865393865303065ffffffff0100f2052a0100000023210000000000"
    "00000000000000000000000000000000000000000000000000000000ac00000000";

#undef QV_SATOSHI_COINBASE
#undef QV_SATOSHI_PREFIX

// The views block_hex and hrp are stored as they are, so they must refer to static storage. The
// genesis hash is not checked against the header; whoever adds a network must make sure the two
// agree.
ChainParams make(Network n, std::array<uint8_t, 4> magic, std::string_view genesis_hash,
                 std::string_view block_hex, uint8_t p2pkh, uint8_t p2sh, std::string_view hrp) {
  ChainParams p;
  p.network = n;
  p.magic = magic;
  // The casts come before the shifts because a uint8_t is promoted to a signed int, whose sign bit
  // a shift by 24 can reach. Mainnet gives 0xd9b4bef9.
  p.magic_u32 = static_cast<uint32_t>(magic[0]) | static_cast<uint32_t>(magic[1]) << 8 |
                static_cast<uint32_t>(magic[2]) << 16 | static_cast<uint32_t>(magic[3]) << 24;
  auto hash = Hash256::from_hex(genesis_hash);
  // 160 hex digits are the 80 header bytes, which exactly fill genesis_header in the copy below.
  auto header = hex_decode(block_hex.substr(0, 160));
  // The table is built as a whole, so one malformed constant is fatal on the first call for any
  // network.
  if (!hash || !header) fatal("bad built-in genesis constants");
  p.genesis_hash = *hash;
  std::copy(header->begin(), header->end(), p.genesis_header.begin());
  p.genesis_block_hex = block_hex;
  p.p2pkh_prefix = p2pkh;
  p.p2sh_prefix = p2sh;
  p.bech32_hrp = hrp;
  return p;
}

}  // namespace

const ChainParams& chain_params(Network network) {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const std::array<ChainParams, 5> params = {
      make(Network::Bitcoin, {0xf9, 0xbe, 0xb4, 0xd9},
           "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", kMainGenesis, 0x00,
           0x05, "bc"),
      make(Network::Testnet, {0x0b, 0x11, 0x09, 0x07},
           "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943", kTestnetGenesis, 0x6f,
           0xc4, "tb"),
      make(Network::Testnet4, {0x1c, 0x16, 0x3f, 0x28},
           "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043", kTestnet4Genesis,
           0x6f, 0xc4, "tb"),
      make(Network::Regtest, {0xfa, 0xbf, 0xb5, 0xda},
           "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", kRegtestGenesis, 0x6f,
           0xc4, "bcrt"),
      make(Network::Signet, {0x0a, 0x03, 0xcf, 0x40},
           "00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6", kSignetGenesis, 0x6f,
           0xc4, "tb"),
  };
  auto i = static_cast<size_t>(network);
  // An enum can hold a number outside its named values, for example after a cast from a stored
  // byte.
  if (i >= params.size()) fatal("unknown network");
  return params[i];
}

}  // namespace quarvex::bitcoin
