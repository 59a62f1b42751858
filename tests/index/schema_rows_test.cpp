// Row codecs against byte strings written out by hand from the row layouts,
// and the rows the producers make for small blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "bitcoin/hash.h"
#include "bitcoin/sha256.h"
#include "new_index/schema.h"

namespace quarvex::new_index::schema {
namespace {

using bitcoin::Block;
using bitcoin::Hash256;
using bitcoin::Transaction;
using bitcoin::TxIn;

// Spaces are dropped so that expected rows can be grouped by field. Anything else that is not hex
// fails the test and yields empty bytes.
Bytes hex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = bitcoin::hex_decode(clean);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// The first byte differs from the others, so a reversed or shifted hash does not compare equal.
Hash256 filled(uint8_t first, uint8_t rest) {
  Hash256 h;
  h.data.fill(rest);
  h.data[0] = first;
  return h;
}

// Gives the bytes in the order they are stored in rows, so the result can be spliced straight into
// an expected key.
std::string hx(const Hash256& h) { return h.to_hex_internal(); }

// Fixed-size keys are arrays; this turns them into Bytes for comparison with hex() and with row
// keys.
template <size_t N>
Bytes bytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Four hashes with no byte in common, so two swapped fields show up in the expected bytes.
const Hash256 kScript = filled(0x51, 0x11);
const Hash256 kTxid = filled(0x7a, 0x22);
const Hash256 kPrev = filled(0x3c, 0x33);
const Hash256 kBlock = filled(0x0b, 0x44);

TEST(HistoryKey, FundingRowBytes) {
  TxHistoryRow row{TxHistoryKey{'H', kScript, 700000, TxHistoryEvent{FundingInfo{kTxid, 1, 5000}}}};
  DBRow r = row.into_row();
  // Integers in history keys are big-endian: 700000 is 0x000aae60 and 5000 is 0x1388. The four
  // bytes after the height are the event tag, 0 for funding.
  EXPECT_EQ(r.key, hex("48" + hx(kScript) + "000aae60 00000000" + hx(kTxid) +
                       "0001 0000000000001388"));
  // 1 code + 32 script hash + 4 height + 4 tag + 32 txid + 2 vout + 8 value = 83.
  EXPECT_EQ(r.key.size(), 83u);
  // Everything is in the key, so a scan over keys alone gives the whole history row.
  EXPECT_TRUE(r.value.empty());
}

TEST(HistoryKey, SpendingRowBytes) {
  TxHistoryRow row{TxHistoryKey{
      'H', kScript, 0x01020304,
      TxHistoryEvent{SpendingInfo{kTxid, 0x0a0b, kPrev, 0x0c0d, 0x0102030405060708ULL}}}};
  DBRow r = row.into_row();
  // The tag is 1 for spending. The spending txid and input index come before the outpoint being
  // spent, and the numbers use differing bytes so that a wrong byte order is visible.
  EXPECT_EQ(r.key, hex("48" + hx(kScript) + "01020304 00000001" + hx(kTxid) + "0a0b" + hx(kPrev) +
                       "0c0d 0102030405060708"));
  // The previous txid and its output index add 32 + 2 bytes to the 83 of a funding key.
  EXPECT_EQ(r.key.size(), 117u);
}

TEST(HistoryKey, DecodesWhatItEncodesAndIgnoresTrailingBytes) {
  // Covers the limits of each integer field, both event kinds, and a second code byte, which must
  // survive the round trip instead of being assumed to be 'H'.
  const std::vector<TxHistoryRow> rows = {
      {TxHistoryKey{'H', kScript, 0, TxHistoryEvent{FundingInfo{kTxid, 0, 0}}}},
      {TxHistoryKey{'H', kScript, 0xffffffff,
                    TxHistoryEvent{FundingInfo{kTxid, 65535, UINT64_MAX}}}},
      {TxHistoryKey{'H', kScript, 123,
                    TxHistoryEvent{SpendingInfo{kTxid, 65535, kPrev, 7, UINT64_MAX}}}},
      {TxHistoryKey{'I', kScript, 5, TxHistoryEvent{FundingInfo{kTxid, 3, 9}}}},
  };
  for (const auto& row : rows) {
    DBRow r = row.into_row();
    EXPECT_EQ(TxHistoryRow::from_row(r), row);
    r.key.push_back(0xee);
    EXPECT_EQ(TxHistoryRow::from_row(r), row);
  }
}

TEST(HistoryKey, BadKeysAreRefused) {
  DBRow good = TxHistoryRow{TxHistoryKey{'H', kScript, 1, TxHistoryEvent{FundingInfo{kTxid, 0, 1}}}}
                   .into_row();
  Bytes wrong_tag = good.key;
  // The tag fills bytes 37 to 40, after 1 code, 32 hash and 4 height bytes. Byte 40 is its low
  // byte, so this makes the tag 2, one past the last variant.
  wrong_tag[40] = 2;
  auto r = TxHistoryRow::decode(wrong_tag);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("variant index 0 <= i < 2"), std::string::npos);

  // The cuts leave nothing at all, a key ending before the height, a tag one byte short, and a
  // funding key missing its last byte.
  for (size_t len : {size_t{0}, size_t{33}, size_t{40}, size_t{82}}) {
    EXPECT_FALSE(TxHistoryRow::decode(ByteView(good.key).first(len)).ok()) << len;
  }
  // A spending tag needs the full 117 bytes.
  Bytes spend_tag = good.key;
  spend_tag[40] = 1;
  EXPECT_FALSE(TxHistoryRow::decode(spend_tag).ok());

  // decode hands the error back to its caller, while from_row treats the same bad key as fatal.
  DBRow bad{wrong_tag, {}};
  EXPECT_DEATH(TxHistoryRow::from_row(bad), "failed to deserialize TxHistoryKey.*variant index");
}

TEST(HistoryKey, ScanOrderIsHeightThenFundingBeforeSpending) {
  // Fills the whole txid with one byte, so each case can choose how its txid would sort.
  auto fund = [](uint32_t h, uint8_t t) {
    return TxHistoryRow{TxHistoryKey{'H', kScript, h, TxHistoryEvent{FundingInfo{filled(t, t), 0, 1}}}}
        .into_row()
        .key;
  };
  auto spend = [](uint32_t h, uint8_t t) {
    return TxHistoryRow{TxHistoryKey{'H', kScript, h,
                                     TxHistoryEvent{SpendingInfo{filled(t, t), 0, kPrev, 0, 1}}}}
        .into_row()
        .key;
  };
  // Listed in the expected scan order; txid bytes chosen against it.
  std::vector<Bytes> expected = {fund(99, 0xff), fund(100, 0xf0), spend(100, 0x00), fund(101, 0x00),
                                 fund(256, 0x00)};
  std::vector<Bytes> sorted = expected;
  std::reverse(sorted.begin(), sorted.end());
  // Bytes compare lexicographically, so numeric order holds only because heights are big-endian:
  // 256 is 00000100 and follows 101, 00000065. In little-endian form 256 would start with 00 and
  // come before 99. The tag precedes the txid, which is why funding wins at equal height whatever
  // the txids are.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // The start key stops after the height, so it is a proper prefix of the rows at height 100. It
  // sorts before them all and after every row at 99, which makes it an inclusive lower bound for a
  // scan.
  Bytes start = bytes(history_start_key('H', kScript, 100));
  EXPECT_EQ(start, hex("48" + hx(kScript) + "00000064"));
  EXPECT_LT(expected[0], start);
  EXPECT_LT(start, expected[1]);
  EXPECT_EQ(bytes(history_prefix(kScript)), hex("48" + hx(kScript)));
}

TEST(TxstoreKeys, LayoutsAndLow16BitIndexes) {
  EXPECT_EQ(bytes(tx_key(kTxid)), hex("54" + hx(kTxid)));
  EXPECT_EQ(bytes(conf_key(kTxid, kBlock)), hex("43" + hx(kTxid) + hx(kBlock)));
  EXPECT_EQ(bytes(conf_prefix(kTxid)), hex("43" + hx(kTxid)));
  // Output indexes in these keys are little-endian, unlike those in history keys: 0x0102 is stored
  // as 02 01.
  EXPECT_EQ(bytes(txo_key(OutPoint{kTxid, 0x0102})), hex("4f" + hx(kTxid) + "0201"));
  // Only the low 16 bits of an index are kept, so 65536 gives the same key as 0.
  EXPECT_EQ(txo_key(OutPoint{kTxid, 65536}), txo_key(OutPoint{kTxid, 0}));
  EXPECT_EQ(bytes(block_key('B', kBlock)), hex("42" + hx(kBlock)));
  EXPECT_EQ(bytes(edge_key(OutPoint{kPrev, 0x0304}, kTxid, 70000)),
            hex("53" + hx(kPrev) + "0403" + hx(kTxid) + "7011"));  // 70000 & 0xffff = 0x1170
  // The funding outpoint leads the edge key, so its spender can be found by prefix without knowing
  // the spending txid.
  EXPECT_EQ(bytes(edge_prefix(OutPoint{kPrev, 0x0304})), hex("53" + hx(kPrev) + "0403"));
  EXPECT_EQ(address_key("bcrt1qxyz"), hex("61 626372743171787 97a"));
}

TEST(KeyDecoders, ConfEdgeAndBlockKeys) {
  auto c = TxConfKey::decode(bytes(conf_key(kTxid, kBlock)));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->txid, kTxid);
  EXPECT_EQ(c->blockhash, kBlock);
  // The prefix has 33 bytes, code and txid, and a full key needs 32 more for the block hash.
  EXPECT_FALSE(TxConfKey::decode(bytes(conf_prefix(kTxid))).ok());

  // 258 is 0x0102, so an input index read in the wrong byte order would come back as 513.
  auto e = TxEdgeKey::decode(bytes(edge_key(OutPoint{kPrev, 9}, kTxid, 258)));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->funding_txid, kPrev);
  EXPECT_EQ(e->funding_vout, 9);
  EXPECT_EQ(e->spending_txid, kTxid);
  EXPECT_EQ(e->spending_vin, 258);

  // The key carries one byte beyond code and hash; it is ignored and does not leak into the hash
  // or the value.
  BlockRow b = BlockRow::from_row(DBRow{hex("44" + hx(kBlock) + "ff"), hex("01")});
  EXPECT_EQ(b.code, 'D');
  EXPECT_EQ(b.hash, kBlock);
  EXPECT_EQ(b.value, hex("01"));
  Bytes short_key = hex("44" + hx(kBlock));
  // A block key is 33 bytes, so 32 leaves the hash one byte short and from_row aborts.
  short_key.resize(32);
  EXPECT_DEATH(BlockRow::from_row(DBRow{short_key, {}}), "BlockKey");
}

TEST(BlockValues, TxidListAndMeta) {
  const std::vector<Txid> txids = {filled(1, 1), filled(2, 2), filled(3, 3)};
  Bytes x = encode_block_txids(txids);
  // An 8-byte count, then an 8-byte length and 32 bytes for each txid: 8 + 3 * 40 = 128.
  EXPECT_EQ(x.size(), 128u);
  // Count and lengths are little-endian; the length is 0x20, or 32, each time.
  EXPECT_EQ(x, hex("0300000000000000" "2000000000000000" + hx(txids[0]) + "2000000000000000" +
                   hx(txids[1]) + "2000000000000000" + hx(txids[2])));
  auto back = decode_block_txids(x);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, txids);
  x.pop_back();
  EXPECT_FALSE(decode_block_txids(x).ok());
  // The largest possible count with no data behind it must come back as an error.
  EXPECT_FALSE(decode_block_txids(hex("ffffffffffffffff")).ok());

  auto m = encode_block_meta(chain::BlockMeta{3, 0x01020304, 0xa0b0c0d0});
  // Three 4-byte little-endian fields in the order tx_count, size, weight.
  EXPECT_EQ(bytes(m), hex("03000000 04030201 d0c0b0a0"));
  auto mb = decode_block_meta(m);
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(*mb, (chain::BlockMeta{3, 0x01020304, 0xa0b0c0d0}));
  // Eight bytes hold just the first two fields, so the weight is missing.
  EXPECT_FALSE(decode_block_meta(hex("030000000403020100")).ok());
}

// ---------------------------------------------------------------------------
// Row producers

Transaction coinbase(std::vector<bitcoin::TxOut> outs, uint8_t tag) {
  Transaction tx;
  TxIn in;
  // The null outpoint is what marks the input as a coinbase, so it has no previous output to look
  // up.
  in.previous_output = OutPoint::null();
  // The tag goes into the script so that coinbases with equal outputs still get different txids.
  in.script_sig = Bytes{0x01, tag};
  tx.input.push_back(in);
  tx.output = std::move(outs);
  return tx;
}

Transaction spend(std::vector<OutPoint> prevs, std::vector<bitcoin::TxOut> outs) {
  Transaction tx;
  tx.version = 2;
  for (const auto& p : prevs) {
    TxIn in;
    in.previous_output = p;
    // Filler bytes, not a real signature and key. They give the input a witness, which the block
    // encoding carries but the txid leaves out.
    in.witness = {Bytes(72, 0x30), Bytes(33, 0x02)};
    tx.input.push_back(in);
  }
  tx.output = std::move(outs);
  return tx;
}

// A version 0 witness program: opcode 0x00, a push of 0x14 = 20 bytes, then 20 filler bytes, 22 in
// total.
const Bytes kP2wpkh = [] {
  Bytes s{0x00, 0x14};
  s.resize(22, 0xab);
  return s;
}();
// OP_RETURN followed by a push of four bytes, which makes the output unspendable.
const Bytes kOpReturn{0x6a, 0x04, 0xde, 0xad, 0xbe, 0xef};

// Holds a block both decoded and encoded. ref() passes a view of shared, so keep the TestBlock
// alive as long as the ref is in use.
struct TestBlock {
  Block block;
  bitcoin::SharedBlock shared;  // its encoding, as the fetchers deliver it
  chain::HeaderEntry entry;
  uint32_t size;
  BlockRef ref() const { return BlockRef{shared.view(), entry, size}; }
};

TestBlock make_block(std::vector<Transaction> txs, uint64_t height) {
  Block b;
  b.header.version = 0x20000000;
  b.header.time = 1700000000;
  b.header.bits = 0x207fffff;
  b.txdata = std::move(txs);
  // The entry, the size and the encoding are all taken from b before the return statement moves it
  // away. The header's merkle root is left unset, so these blocks suit row building but would not
  // pass validation.
  chain::HeaderEntry e(height, b.block_hash(), b.header);
  auto size = static_cast<uint32_t>(b.size());
  auto shared = bitcoin::SharedBlock::of(b);
  return TestBlock{std::move(b), std::move(shared), e, size};
}

// A multiset ignores row order but keeps repeats, so a missing or doubled row of one kind shows
// up.
std::multiset<uint8_t> codes(const std::vector<DBRow>& rows) {
  std::multiset<uint8_t> c;
  for (const auto& r : rows) c.insert(r.key[0]);
  return c;
}

// Returns the first row with exactly this key, or null. The pointer refers into the vector and is
// valid only while that is left unchanged.
const DBRow* find_row(const std::vector<DBRow>& rows, const Bytes& key) {
  for (const auto& r : rows) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

TEST(TxstoreRows, CoinbaseWithUnspendableOutputAcrossModes) {
  auto tb = make_block({coinbase({{5000000000, kP2wpkh}, {0, kOpReturn}}, 1)}, 7);
  const Transaction& tx = tb.block.txdata[0];
  const Txid txid = tx.txid();
  const BlockHash bh = tb.entry.hash();
  // Light mode leaves out the 'T', 'X' and 'M' rows. Both modes expect a single 'O' although the
  // transaction has two outputs.
  for (bool light : {false, true}) {
    IndexOptions opts{light, false, false, bitcoin::Network::Regtest};
    std::vector<DBRow> rows;
    txstore_rows(tb.ref(), opts, rows);
    std::multiset<uint8_t> want = light ? std::multiset<uint8_t>{'C', 'O', 'B', 'D'}
                                        : std::multiset<uint8_t>{'C', 'T', 'O', 'X', 'M', 'B', 'D'};
    EXPECT_EQ(codes(rows), want) << light;
    const DBRow* o = find_row(rows, bytes(txo_key(OutPoint{txid, 0})));
    ASSERT_NE(o, nullptr);
    // The value is an 8-byte little-endian amount, 5000000000 = 0x12a05f200, then the script
    // length 0x16 = 22 and the script.
    EXPECT_EQ(o->value, hex("00f2052a01000000 16 0014 abababababababababababababababababababab"));
    // The OP_RETURN output can never be spent, so no row is stored for it.
    EXPECT_EQ(find_row(rows, bytes(txo_key(OutPoint{txid, 1}))), nullptr);
    const DBRow* c = find_row(rows, bytes(conf_key(txid, bh)));
    ASSERT_NE(c, nullptr);
    // The link from transaction to block lies wholly in the key.
    EXPECT_TRUE(c->value.empty());
    const DBRow* b = find_row(rows, bytes(block_key('B', bh)));
    ASSERT_NE(b, nullptr);
    // The 'B' row holds the encoded header and nothing more.
    auto h = tb.block.header.encode();
    EXPECT_EQ(b->value, Bytes(h.begin(), h.end()));
    if (!light) {
      EXPECT_EQ(find_row(rows, bytes(tx_key(txid)))->value, tx.serialize());
      EXPECT_EQ(find_row(rows, bytes(block_key('X', bh)))->value, encode_block_txids({txid}));
      auto meta = decode_block_meta(find_row(rows, bytes(block_key('M', bh)))->value);
      ASSERT_TRUE(meta.ok());
      EXPECT_EQ(meta->tx_count, 1u);
      EXPECT_EQ(meta->size, tb.size);
      EXPECT_EQ(meta->weight, tb.block.weight());
    }
  }
}

TEST(HistoryRows, CoinbaseAcrossSwitches) {
  auto tb = make_block({coinbase({{5000000000, kP2wpkh}, {0, kOpReturn}}, 1)}, 7);
  const Txid txid = tb.block.txdata[0].txid();
  for (bool unspendables : {false, true}) {
    for (bool search : {false, true}) {
      IndexOptions opts{false, search, unspendables, bitcoin::Network::Regtest};
      std::vector<DBRow> rows;
      // An empty map is enough because a coinbase input spends nothing; for an ordinary input a
      // missing entry is fatal.
      history_rows(tb.ref(), TxoMap{}, opts, rows);
      size_t funding = 0, address = 0;
      for (const auto& r : rows) {
        if (r.key[0] == 'H') {
          auto h = TxHistoryRow::from_row(r);
          ASSERT_TRUE(h.key.info.is_funding());
          EXPECT_EQ(h.key.height, 7u);
          EXPECT_EQ(h.key.info.funding().txid, txid);
          // The output index decoded from the row picks the script whose SHA-256 must equal the
          // row's hash, which ties the two together.
          const Bytes& script = tb.block.txdata[0].output[h.key.info.funding().vout].script_pubkey;
          EXPECT_EQ(h.key.hash, bitcoin::sha256(script));
          ++funding;
        } else if (r.key[0] == 'a') {
          // Skips the code byte and reads six characters, the start of a version 0 segwit address
          // on regtest.
          EXPECT_EQ(std::string(r.key.begin() + 1, r.key.begin() + 7), "bcrt1q");
          ++address;
        }
      }
      EXPECT_EQ(funding, unspendables ? 2u : 1u);
      // Stays at one even when unspendable outputs are indexed, since an OP_RETURN script has no
      // address.
      EXPECT_EQ(address, search ? 1u : 0u);
      // The 'D' row comes after all the history rows of its block.
      EXPECT_EQ(rows.back().key, bytes(block_key('D', tb.entry.hash())));
    }
  }
}

TEST(HistoryRows, SpendsWithinTheBlockAndEmptyScript) {
  Transaction cb = coinbase({{100, Bytes{}}, {200, kP2wpkh}, {300, kP2wpkh}, {400, kP2wpkh}}, 2);
  const Txid cbid = cb.txid();
  // The inputs are listed against outpoint order: input 0 spends output 3 and input 1 spends
  // output 0. A mix-up of input and output positions then gives wrong keys.
  Transaction sp = spend({OutPoint{cbid, 3}, OutPoint{cbid, 0}}, {{650, kP2wpkh}});
  const Txid spid = sp.txid();
  auto tb = make_block({cb, sp}, 101);
  const std::vector<BlockRef> refs = {tb.ref()};
  // Outputs created in the same block are reported too, and the result is sorted by outpoint, not
  // in input order.
  EXPECT_EQ(spent_outpoints(refs), (std::vector<OutPoint>{{cbid, 0}, {cbid, 3}}));

  TxoMap txos = {{OutPoint{cbid, 3}, TxOut{400, kP2wpkh}}, {OutPoint{cbid, 0}, TxOut{100, {}}}};
  IndexOptions opts{false, true, false, bitcoin::Network::Regtest};
  std::vector<DBRow> rows;
  history_rows(tb.ref(), txos, opts, rows);

  // Written out instead of computed, so the empty-script checks do not rely on the same hash
  // function that builds the rows.
  const Hash256 empty_hash = *Hash256::from_hex_internal(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The spending and funding txids and the height are fixed; callers vary the script hash, the two
  // indexes and the amount.
  auto spend_key = [&](const Hash256& sh, uint16_t vin, uint16_t vout, uint64_t value) {
    return TxHistoryRow{TxHistoryKey{'H', sh, 101,
                                     TxHistoryEvent{SpendingInfo{spid, vin, cbid, vout, value}}}}
        .into_row()
        .key;
  };
  EXPECT_NE(find_row(rows, spend_key(bitcoin::sha256(kP2wpkh), 0, 3, 400)), nullptr);
  EXPECT_NE(find_row(rows, spend_key(empty_hash, 1, 0, 100)), nullptr);
  // Each input also gets an edge row from the spent outpoint to its spender, with the input's own
  // position at the end.
  EXPECT_NE(find_row(rows, bytes(edge_key(OutPoint{cbid, 3}, spid, 0))), nullptr);
  EXPECT_NE(find_row(rows, bytes(edge_key(OutPoint{cbid, 0}, spid, 1))), nullptr);
  const Bytes fund_empty =
      TxHistoryRow{TxHistoryKey{'H', empty_hash, 101, TxHistoryEvent{FundingInfo{cbid, 0, 100}}}}
          .into_row()
          .key;
  EXPECT_NE(find_row(rows, fund_empty), nullptr);
  // Three outputs pay one script: three funding rows, the same 'a' key each
  // time, and no 'a' row for the empty script.
  size_t a_rows = 0;
  for (const auto& r : rows) a_rows += r.key[0] == 'a';
  EXPECT_EQ(a_rows, 4u);  // 3 coinbase outputs + 1 spend output, all one address
  // Funding rows: four coinbase outputs, the empty script included, plus one from the spend.
  // Spending rows: one for each of its two inputs.
  EXPECT_EQ(codes(rows).count('H'), 5u + 2u);
  EXPECT_EQ(codes(rows).count('S'), 2u);

  TxoMap missing = {{OutPoint{cbid, 3}, TxOut{400, kP2wpkh}}};
  std::vector<DBRow> ignored;
  // The map now lacks output 0, which input 1 spends, so building the rows aborts and names that
  // outpoint.
  EXPECT_DEATH(history_rows(tb.ref(), missing, opts, ignored),
               "missing previous txo " + cbid.to_hex() + ":0");
}

TEST(TxoMapTest, FindsInAnyInputOrderAndMergeKeepsItsOwn) {
  Hash256 a, c;
  a.data.fill(1);
  c.data.fill(3);
  const TxOut x{1, Bytes{0x51}}, y{2, Bytes{0x52}}, z{3, Bytes{}};
  // Unsorted, with one outpoint twice.
  TxoMap m = {{OutPoint{c, 0}, x}, {OutPoint{a, 7}, y}, {OutPoint{a, 2}, z}, {OutPoint{c, 0}, x}};
  // Four items go in but the repeated outpoint counts once.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(OutPoint{a, 7}), y);
  EXPECT_EQ(m.find(OutPoint{a, 2})->second, z);
  // Falls between the stored outputs 2 and 7 of the same txid, so the search must compare the
  // output index exactly.
  EXPECT_EQ(m.find(OutPoint{a, 3}), m.end());
  EXPECT_THROW((void)m.at(OutPoint{c, 1}), std::out_of_range);
  EXPECT_EQ(TxoMap{}.find(OutPoint{a, 2}), TxoMap{}.end());

  const TxOut w{9, Bytes{0x53}};
  // Three entries come in and (c, 0) is already present, so the size grows from 3 to 5. On a clash
  // the receiving map keeps its own value, x, and drops w.
  m.merge(TxoMap{{OutPoint{c, 0}, w}, {OutPoint{c, 1}, w}, {OutPoint{a, 0}, w}});
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at(OutPoint{c, 0}), x);
  EXPECT_EQ(m.at(OutPoint{c, 1}), w);
  EXPECT_EQ(m.at(OutPoint{a, 0}), w);
  // Merging must leave the entries in outpoint order.
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                             [](const auto& l, const auto& r) { return l.first < r.first; }));
  TxoMap empty;
  empty.merge(m);
  EXPECT_EQ(empty.size(), 5u);
}

// Maps of a batch's size search by the ranges of their txids' leading bits:
// every outpoint is found, in every range and at its edges, and none that
// is absent, before and after merges of small and large maps.
TEST(TxoMapTest, LargeMapsFindEveryOutpointAndNoOther) {
  // The fixed seed gives the same outpoints on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The first byte is set by the caller and the other 31 are random.
  auto txid = [&](uint8_t lead) {
    Hash256 h;
    for (auto& b : h.data) b = static_cast<uint8_t>(rng());
    h.data[0] = lead;
    return h;
  };
  std::map<OutPoint, uint64_t> want;
  std::vector<SpentMap::value_type> items;
  // Values count up from 1 and are unique, so finding the wrong entry shows as a wrong value. A
  // repeated outpoint is kept out of items, which keeps its size equal to that of want.
  auto add = [&](const OutPoint& p) {
    const uint64_t v = want.size() + 1;
    if (want.emplace(p, v).second) items.push_back({p, SpentTxo{v, {}}});
  };
  // Leading bytes all zero and all ones (the first and last ranges), and
  // several outputs of one txid.
  for (int i = 0; i < 6000; ++i) add(OutPoint{txid(static_cast<uint8_t>(rng())), static_cast<uint32_t>(rng() % 3)});
  // In each group of 50 the first 64 bits are identical, so leading bits cannot tell the txids
  // apart and the search has to compare later bytes.
  for (int i = 0; i < 50; ++i) {
    Hash256 lo = txid(0), hi = txid(0xff);
    std::fill(lo.data.begin(), lo.data.begin() + 8, 0x00);
    std::fill(hi.data.begin(), hi.data.begin() + 8, 0xff);
    add(OutPoint{lo, static_cast<uint32_t>(i)});
    add(OutPoint{hi, static_cast<uint32_t>(i)});
  }
  // The constructor gets the items in random order and has to sort them itself.
  std::shuffle(items.begin(), items.end(), rng);
  auto check = [&](const SpentMap& m) {
    ASSERT_EQ(m.size(), want.size());
    for (const auto& [p, v] : want) {
      auto it = m.find(p);
      ASSERT_NE(it, m.end()) << p.debug();
      EXPECT_EQ(it->second.value, v);
      // Generated output indexes stay below 50, so adding 1000 always gives one that is absent
      // while the txid is present.
      EXPECT_EQ(m.find(OutPoint{p.txid, p.vout + 1000}), m.end());
      Hash256 next = p.txid;
      // Flipping the lowest bit of the last byte gives a txid that differs only at its very end.
      // The lookup is skipped if that outpoint happens to be in the set.
      next.data[31] ^= 0x01;
      if (!want.contains(OutPoint{next, p.vout})) {
        EXPECT_EQ(m.find(OutPoint{next, p.vout}), m.end());
      }
    }
  };
  // Built in one go, and as halves merged: the small into the large, and
  // the large into an empty map.
  check(SpentMap(items));
  const size_t half = items.size() / 2;
  // The items were shuffled, so the halves interleave in sorted order and the merge cannot simply
  // append one to the other.
  SpentMap a(std::vector<SpentMap::value_type>(items.begin(), items.begin() + half));
  SpentMap b(std::vector<SpentMap::value_type>(items.begin() + half, items.end()));
  a.merge(std::move(b));
  check(a);
  // Ten entries receive all the others, so the incoming map is by far the larger one.
  SpentMap small(std::vector<SpentMap::value_type>(items.begin(), items.begin() + 10));
  small.merge(SpentMap(std::vector<SpentMap::value_type>(items.begin() + 10, items.end())));
  check(small);
  SpentMap empty;
  empty.merge(SpentMap(items));
  check(empty);
}

TEST(SpentOutpoints, CoinbaseOnlyBatchSpendsNothing) {
  auto a = make_block({coinbase({{1, kP2wpkh}}, 1)}, 0);
  auto b = make_block({coinbase({{1, kP2wpkh}}, 2)}, 1);
  // Each coinbase input refers to the null outpoint, which must not be reported as something to
  // look up.
  EXPECT_TRUE(spent_outpoints({a.ref(), b.ref()}).empty());
}

}  // namespace
}  // namespace quarvex::new_index::schema
