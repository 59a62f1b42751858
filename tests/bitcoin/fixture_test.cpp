// Decoding checked against the blocks of a real Bitcoin Core regtest node:
// its blk*.dat files (xor-obfuscated), its reported hashes, txids, sizes and
// weights, and its decoding of every output script.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <sstream>
#include <string>

#include "../test_data.h"
#include "bitcoin/address.h"
#include "bitcoin/block.h"
#include "bitcoin/merkle.h"
#include "bitcoin/network.h"
#include "bitcoin/script.h"
#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {
namespace {

namespace json = boost::json;

// Holds the decoders to what a regtest node stored and reported. The block files are unmasked and
// cut into blocks once, in a shared read-only fixture, and the block tests look blocks up there by
// hash. Transaction lines, mempool entries and output scripts come from JSON with the expected
// answers beside them. The last test alters copies of the same blocks and demands that each one is
// refused or survives a round trip unchanged.
const std::string kDir = std::string(QV_FIXTURES_DIR) + "/core-regtest-a";

using quarvex::testing::read_file;

json::value read_json(const std::string& path) { return json::parse(read_file(path)); }

std::string str(const json::value& v) { return std::string(v.as_string()); }

// The fixture's blocks, keyed by display hash, read once.
struct Fixture {
  json::object manifest;
  std::map<std::string, Bytes> blocks;  // display hash -> block bytes

  // Runs during the first call of fixture(), so a failed expectation here is reported under
  // whichever test came first.
  Fixture() {
    manifest = read_json(kDir + "/manifest.json").as_object();
    Bytes key = read_file_bytes(kDir + "/blocks/xor.dat");
    const ChainParams& regtest = chain_params(Network::Regtest);
    for (const json::value& file : manifest.at("blk_files").as_array()) {
      Bytes data = read_file_bytes(kDir + "/blocks/" + str(file.at("name")));
      // The mask repeats from the start of each file, so the key index comes from the file offset
      // and not from the offset within a record. With an 8-byte key, byte 10 uses key byte 2. The
      // whole file is unmasked before any record is cut out.
      for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
      for (const json::value& rec : file.at("records").as_array()) {
        // The offset points at the record's magic. Four magic bytes and a four-byte little-endian
        // length come first, so a record at offset 0 with size 285 has its block in bytes 8 to
        // 292.
        size_t off = static_cast<size_t>(rec.at("offset").to_number<uint64_t>());
        size_t size = static_cast<size_t>(rec.at("size").to_number<uint64_t>());
        EXPECT_TRUE(std::equal(regtest.magic.begin(), regtest.magic.end(), data.begin() + off));
        EXPECT_EQ(load_u32le(data.data() + off + 4), size);
        // Keyed by hash, a block recorded twice would take one entry, so the size of the map
        // counts distinct blocks.
        blocks[str(rec.at("hash"))] = Bytes(data.begin() + off + 8, data.begin() + off + 8 + size);
      }
    }
  }

  // The file is read as characters, and the conversion to unsigned bytes keeps values from 0x80 up
  // intact.
  static Bytes read_file_bytes(const std::string& path) {
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
  }
};

const Fixture& fixture() {
  // Built on first use and then shared. It is const, so a test that wants to alter a block must
  // copy it.
  static const Fixture f;
  return f;
}

TEST(FixtureBlocks, EveryBlockDecodesAndReencodesByteForByte) {
  const Fixture& f = fixture();
  ASSERT_EQ(f.blocks.size(), 204u + 5u);
  for (const auto& [hash, bytes] : f.blocks) {
    auto view = BlockView::decode(bytes);
    ASSERT_TRUE(view.ok()) << hash << ": " << view.error().display();
    // The key is the hash recorded by the node, so this also shows that the record was cut at the
    // right place.
    EXPECT_EQ(view->block_hash().to_hex(), hash);
    auto owned = Block::decode(bytes);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(owned->serialize(), bytes) << hash;
    EXPECT_EQ(owned->size(), bytes.size());
    EXPECT_EQ(owned->stripped_size(), view->stripped_size());
    // The header's merkle root is the root of the txids.
    std::vector<Txid> txids;
    for (const TxView& tx : view->txs()) txids.push_back(tx.txid());
    // Ties the transactions to the header: a wrong txid or a wrong order would change the computed
    // root.
    EXPECT_EQ(merkle_root(txids), view->header().merkle_root) << hash;
  }
}

TEST(FixtureBlocks, MatchNodeReportedHashesTxidsSizesAndWeights) {
  const Fixture& f = fixture();
  for (const json::value& b : f.manifest.at("blocks").as_array()) {
    const std::string hash = str(b.at("hash"));
    SCOPED_TRACE(hash);
    auto it = f.blocks.find(hash);
    ASSERT_NE(it, f.blocks.end());
    auto view = BlockView::decode(it->second);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(hex_encode(view->header_bytes()), str(b.at("header")));
    // The first block of the chain has no predecessor. The manifest says null there, while the
    // header holds 32 zero bytes.
    if (b.at("prev").is_null()) {
      EXPECT_TRUE(view->header().prev_blockhash.is_zero());
    } else {
      EXPECT_EQ(view->header().prev_blockhash.to_hex(), str(b.at("prev")));
    }
    EXPECT_EQ(view->header().time, b.at("time").to_number<uint32_t>());
    EXPECT_EQ(view->size(), b.at("size").to_number<size_t>());
    EXPECT_EQ(view->stripped_size(), b.at("strippedsize").to_number<size_t>());
    EXPECT_EQ(view->weight(), b.at("weight").to_number<uint64_t>());
    const json::array& txids = b.at("txids").as_array();
    // Fatal on purpose, because the loop below indexes both lists with the same i.
    ASSERT_EQ(view->txs().size(), txids.size());
    // The txids computed for the whole block must match those computed one at a time, in block
    // order.
    std::vector<Txid> batch = view->txids();
    ASSERT_EQ(batch.size(), txids.size());
    for (size_t i = 0; i < txids.size(); ++i) {
      EXPECT_EQ(view->txs()[i].txid().to_hex(), str(txids[i]));
      EXPECT_EQ(batch[i].to_hex(), str(txids[i]));
    }
    auto header = BlockHeader::decode(view->header_bytes());
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->encode(), view->header().encode());
  }
}

// Every line of txs.jsonl (best chain) and stale_txs.jsonl.
void check_tx_lines(const std::string& path) {
  std::istringstream in(read_file(path));
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    json::object o = json::parse(line).as_object();
    SCOPED_TRACE(str(o.at("txid")));
    auto bytes = hex_decode(str(o.at("hex")));
    ASSERT_TRUE(bytes);
    auto view = TxView::decode(*bytes);
    ASSERT_TRUE(view.ok()) << view.error().display();
    auto owned = Transaction::decode(*bytes);
    ASSERT_TRUE(owned.ok());
    // Both forms go through the same checks. The braced list must deduce a single tuple type, so
    // the view and the owned form have to return the same types for ids and sizes.
    for (auto [txid, wtxid, size, vsize, weight] :
         {std::tuple{view->txid(), view->wtxid(), view->size(), view->vsize(), view->weight()},
          std::tuple{owned->txid(), owned->wtxid(), owned->size(), owned->vsize(), owned->weight()}}) {
      EXPECT_EQ(txid.to_hex(), str(o.at("txid")));
      EXPECT_EQ(wtxid.to_hex(), str(o.at("wtxid")));
      // Stale-block lines carry no sizes.
      if (o.contains("size")) {
        EXPECT_EQ(size, o.at("size").to_number<size_t>());
        EXPECT_EQ(vsize, o.at("vsize").to_number<uint64_t>());
        EXPECT_EQ(weight, o.at("weight").to_number<uint64_t>());
      }
    }
    EXPECT_EQ(owned->serialize(), *bytes);
    // A null fee marks a coinbase, which has no fee of its own. Lines without the field say
    // nothing either way and are skipped.
    if (o.contains("fee")) {
      EXPECT_EQ(owned->is_coinbase(), o.at("fee").is_null());
      EXPECT_EQ(view->is_coinbase(), o.at("fee").is_null());
    }
    ++n;
  }
  // Catches an empty file, for which the loop would have checked nothing.
  EXPECT_GT(n, 0u);
}

TEST(FixtureTransactions, MatchNodeTxidWtxidSizeVsizeWeight) {
  // A fatal assertion inside the helper only leaves the helper, so the stale lines are still
  // checked if this call stops early.
  check_tx_lines(kDir + "/txs.jsonl");
  check_tx_lines(kDir + "/stale_txs.jsonl");
}

TEST(FixtureTransactions, MempoolEntriesMatchNode) {
  for (const json::value& e : fixture().manifest.at("mempool").as_array()) {
    auto bytes = hex_decode(str(e.at("hex")));
    ASSERT_TRUE(bytes);
    auto tx = TxView::decode(*bytes);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(tx->txid().to_hex(), str(e.at("txid")));
    EXPECT_EQ(tx->wtxid().to_hex(), str(e.at("wtxid")));
    EXPECT_EQ(tx->vsize(), e.at("vsize").to_number<uint64_t>());
    EXPECT_EQ(tx->weight(), e.at("weight").to_number<uint64_t>());
  }
}

// The node's script type names, as our classification sees them.
ScriptType from_node_type(const std::string& t) {
  // Multisig and anchor are listed as Unknown because our classification gives them no type of
  // their own. Listing them keeps them apart from a name that is missing here, which is reported
  // as a failure.
  static const std::map<std::string, ScriptType> m = {
      {"pubkey", ScriptType::P2pk},
      {"pubkeyhash", ScriptType::P2pkh},
      {"scripthash", ScriptType::P2sh},
      {"witness_v0_keyhash", ScriptType::V0P2wpkh},
      {"witness_v0_scripthash", ScriptType::V0P2wsh},
      {"witness_v1_taproot", ScriptType::V1P2tr},
      {"nulldata", ScriptType::OpReturn},
      {"multisig", ScriptType::Unknown},
      {"anchor", ScriptType::Unknown},
  };
  auto it = m.find(t);
  EXPECT_NE(it, m.end()) << "node type " << t;
  return it == m.end() ? ScriptType::Unknown : it->second;
}

TEST(FixtureScripts, AddressTypeAndScriptHashMatchNode) {
  // Kept by value, because the parsed document is a temporary that is gone when this statement
  // ends.
  json::object scripts = read_json(kDir + "/expected.json").at("scripts").as_object();
  ASSERT_GT(scripts.size(), 1000u);
  for (const auto& [script_hex, entry] : scripts) {
    SCOPED_TRACE(std::string(script_hex));
    auto script = hex_decode(script_hex);
    ASSERT_TRUE(script);
    auto addr = script_to_address(*script, Network::Regtest);
    // The node gives null for scripts that have no address form, and we must then return nothing
    // as well.
    if (entry.at("address").is_null()) {
      EXPECT_FALSE(addr) << *addr;
    } else {
      ASSERT_TRUE(addr);
      EXPECT_EQ(*addr, str(entry.at("address")));
      // And back: the address parses to the same script, valid on regtest only
      // among the test networks that use bcrt.
      auto parsed = parse_address(*addr);
      ASSERT_TRUE(parsed.ok()) << parsed.error().display();
      EXPECT_EQ(parsed->script_pubkey, *script);
      EXPECT_TRUE(parsed->is_valid_for_network(Network::Regtest));
      EXPECT_FALSE(parsed->is_valid_for_network(Network::Bitcoin));
    }
    EXPECT_EQ(classify_script(*script), from_node_type(str(entry.at("type"))));
    // The node's unspendable flag must agree with our OP_RETURN test for every script, whatever
    // type it was given.
    EXPECT_EQ(is_op_return(*script), entry.at("unspendable").as_bool());
    // The same hash is recorded in both byte orders, which pins down which method prints which.
    EXPECT_EQ(compute_script_hash(*script).to_hex_internal(), str(entry.at("scripthash")));
    EXPECT_EQ(compute_script_hash(*script).to_hex(), str(entry.at("scripthash_reversed")));
  }
}

// Outside bytes never crash the decoder: every block with bytes flipped,
// cut or inserted either fails cleanly or decodes to something that
// re-encodes to exactly the bytes given, with views that agree.
TEST(FixtureBlocks, MutatedBlocksFailCleanlyOrRoundTrip) {
  // An xorshift generator with a fixed seed, so every run makes the same mutations and a failure
  // can be repeated. The seed must not be zero, since zero would only ever produce zero.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  size_t decoded = 0, refused = 0;
  for (const auto& [hash, bytes] : fixture().blocks) {
    for (int round = 0; round < 40; ++round) {
      Bytes m = bytes;
      switch (next() % 3) {
        case 0:  // flip a byte, favouring the counts near the front
          // Even rounds stay within the first 120 bytes, which cover the 80-byte header and the
          // counts after it, and odd rounds reach the whole block. The xor value lies between 1
          // and 255, so the byte really changes.
          m[next() % std::min<size_t>(m.size(), round % 2 ? m.size() : 120)] ^=
              static_cast<uint8_t>(1 + next() % 255);
          break;
        case 1:  // cut
          // The new length is below the old one, so something is always removed, and it can be
          // zero.
          m.resize(next() % m.size());
          break;
        default:  // insert a CompactSize prefix byte
          // The position is at or after byte 80, leaving the header whole. The modulo needs a
          // block longer than 80 bytes, which holds because a transaction count follows the
          // header. The inserted byte is fd, fe or ff, so a length read there claims more bytes.
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(80 + next() % (m.size() - 80)),
                   static_cast<uint8_t>(0xfd + next() % 3));
          break;
      }
      auto view = BlockView::decode(m);
      if (!view.ok()) {
        ++refused;
        // Both decoders must draw the same line between valid and invalid.
        EXPECT_FALSE(Block::decode(m).ok());
        continue;
      }
      ++decoded;
      Block owned = view->to_owned();
      EXPECT_EQ(owned.serialize(), m);
      size_t outputs = 0;
      for (const TxView& tx : view->txs()) {
        // Walks every input, witness and output of the altered block so that the views are really
        // read. The sum only gives the loop something to do.
        for (const TxInView& in : tx.inputs()) outputs += in.witness.size() + in.script_sig.size();
        for (const TxOutView& out : tx.outputs()) outputs += out.script_pubkey.size();
      }
      EXPECT_EQ(view->txids().size(), owned.txdata.size());
      (void)outputs;
    }
  }
  // Both outcomes must occur, or one half of the loop was never tested.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace quarvex::bitcoin
