// CompactSize and the transaction/block codecs on hand-made inputs: boundary
// values, every truncation, trailing bytes and absurd counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/network.h"
#include "bitcoin/sha256.h"
#include "bitcoin/transaction.h"

namespace quarvex::bitcoin {
namespace {

// Reports bad hex as a test failure and returns empty bytes, so the caller goes on without reading
// an empty optional. The ASSERT macros cannot be used here, because they return void.
Bytes hex(std::string_view h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

TEST(Hex, DecodesBothCasesAndRefusesAnyOtherByte) {
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode("00ff10Ab"), (Bytes{0x00, 0xff, 0x10, 0xab}));
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // All 256 byte values go through both directions, so each hex digit is met in the high and in
  // the low position.
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  // The inputs cover odd lengths, a wrong character in either half of a pair, spaces, prefixes and
  // signs, bytes above 0x7f, and ':', the character right after '9', late in a long text. "\xff"
  // "0" is split because a hex escape would otherwise swallow the 0 as one more digit.
  for (const char* bad : {"0", "0g", "g0", "zz", "0 ", " 0", "0x", "-1", "00\x80", "\xff" "0",
                          "000000000000000000000000000000:0"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(CompactSize, RoundTripsBoundariesWithExactBytes) {
  struct Case {
    uint64_t n;
    const char* bytes;
  };
  // The values lie on both sides of each change of width: one byte up to 0xfc, three up to 0xffff,
  // five up to 0xffffffff, nine above. After the prefix the number is little-endian, so 0x10000 is
  // fe and then 00 00 01 00.
  const Case cases[] = {
      {0, "00"},
      {0xfc, "fc"},
      {0xfd, "fdfd00"},
      {0xffff, "fdffff"},
      {0x10000, "fe00000100"},
      {0xffffffffULL, "feffffffff"},
      {0x100000000ULL, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    Bytes out;
    put_compact_size(out, c.n);
    EXPECT_EQ(hex_encode(out), c.bytes);
    // The computed length must match what was written, as sizes worked out without encoding depend
    // on it.
    EXPECT_EQ(out.size(), compact_size_len(c.n));
    Reader r(out);
    auto v = r.read_compact_size();
    ASSERT_TRUE(v.ok()) << c.bytes;
    EXPECT_EQ(*v, c.n);
    EXPECT_TRUE(r.at_end());
    // Every truncation fails.
    for (size_t len = 0; len < out.size(); ++len) {
      Reader t(ByteView(out).first(len));
      EXPECT_FALSE(t.read_compact_size().ok()) << c.bytes << " cut at " << len;
    }
  }
}

TEST(CompactSize, RefusesNonMinimalForms) {
  // Each value would fit the next shorter form: 0xfc and 0 need one byte, 0xffff three and
  // 0xffffffff five. Accepting them would give one number several encodings, and a decoded
  // transaction might not re-encode to its own bytes.
  for (const char* h : {"fdfc00", "fd0000", "feffff0000", "ffffffffff00000000"}) {
    Bytes b = hex(h);
    Reader r(b);
    EXPECT_FALSE(r.read_compact_size().ok()) << h;
  }
}

// A segwit spend (P2WPKH, two witness items) and a legacy one, both real
// mainnet-format transactions built for these tests.
const char kSegwitTx[] =
    "02000000000101"
    "1111111111111111111111111111111111111111111111111111111111111111" "01000000"
    "00" "fdffffff"
    "02" "e803000000000000" "160014" "9698c371e06a73c4a8dc89fc0144f89caa493c98"
    "0000000000000000" "03" "6a0101"
    "02" "03" "aabbcc" "00"
    "00000000";
// No marker follows the version, and the one output has an empty script. The lock time 2a000000 is
// 42 in little-endian.
const char kLegacyTx[] =
    "01000000"
    "01" "2222222222222222222222222222222222222222222222222222222222222222" "00000000"
    "02" "51b1" "ffffffff"
    "01" "0100000000000000" "00"
    "2a000000";

TEST(TransactionCodec, ViewFieldsAndSizesOfSegwitAndLegacy) {
  Bytes sw = hex(kSegwitTx);
  auto tx = TxView::decode(sw);
  ASSERT_TRUE(tx.ok()) << tx.error().display();
  EXPECT_TRUE(tx->has_witness());
  EXPECT_EQ(tx->version(), 2);
  EXPECT_EQ(tx->input_count(), 1u);
  EXPECT_EQ(tx->output_count(), 2u);
  auto in = *tx->inputs().begin();
  EXPECT_EQ(in.previous_output.vout, 1u);
  EXPECT_TRUE(in.script_sig.empty());
  EXPECT_EQ(in.sequence, 0xfffffffdu);
  std::vector<std::string> items;
  for (ByteView item : in.witness) items.push_back(hex_encode(item));
  // The second item has length 0 and must still appear as an item, not be dropped.
  EXPECT_EQ(items, (std::vector<std::string>{"aabbcc", ""}));
  std::vector<std::string> scripts;
  std::vector<uint64_t> values;
  for (auto out : tx->outputs()) {
    scripts.push_back(hex_encode(out.script_pubkey));
    values.push_back(out.value);
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{"00149698c371e06a73c4a8dc89fc0144f89caa493c98", "6a0101"}));
  // e803000000000000 read little-endian is 0x03e8 = 1000.
  EXPECT_EQ(values, (std::vector<uint64_t>{1000, 0}));
  // Stripped: without marker, flag and the 1+4+1 witness bytes.
  EXPECT_EQ(tx->size(), sw.size());
  EXPECT_EQ(tx->stripped_size(), sw.size() - 2 - 6);
  // Weight counts the stripped bytes three times and the full encoding once. Here 102 bytes strip
  // to 94, so the weight is 3 * 94 + 102 = 384 and the vsize 96; the + 3 in the next check makes
  // the division round up.
  EXPECT_EQ(tx->weight(), 3 * (sw.size() - 8) + sw.size());
  EXPECT_EQ(tx->vsize(), (tx->weight() + 3) / 4);
  // The txid is the hash of the stripped encoding; the owned form agrees.
  auto owned = Transaction::decode(sw);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(tx->txid(), sha256d(owned->serialize(false)));
  EXPECT_EQ(tx->txid(), owned->txid());
  EXPECT_EQ(tx->wtxid(), sha256d(sw));
  EXPECT_NE(tx->txid(), tx->wtxid());
  EXPECT_EQ(owned->serialize(), sw);
  EXPECT_EQ(owned->stripped_size(), tx->stripped_size());

  Bytes lg = hex(kLegacyTx);
  auto ltx = TxView::decode(lg);
  ASSERT_TRUE(ltx.ok());
  EXPECT_FALSE(ltx->has_witness());
  EXPECT_EQ(ltx->lock_time(), 42u);
  EXPECT_EQ(ltx->txid(), ltx->wtxid());
  // With no witness the stripped and full sizes are equal, so each byte weighs 4.
  EXPECT_EQ(ltx->weight(), 4 * lg.size());
  EXPECT_TRUE((*ltx->inputs().begin()).witness.empty());
}

TEST(TransactionCodec, EveryTruncationAndAnyTrailingByteIsAnError) {
  for (const char* h : {kSegwitTx, kLegacyTx}) {
    Bytes b = hex(h);
    // Starts at 0, so empty input has to be refused too.
    for (size_t len = 0; len < b.size(); ++len) {
      EXPECT_FALSE(TxView::decode(ByteView(b).first(len)).ok()) << h << " cut at " << len;
      EXPECT_FALSE(Transaction::decode(ByteView(b).first(len)).ok());
    }
    Bytes longer = b;
    // One zero byte is enough: decode must end exactly where the input ends, not merely find a
    // valid transaction at its start.
    longer.push_back(0);
    EXPECT_FALSE(TxView::decode(longer).ok());
  }
}

TEST(TransactionCodec, RefusesBadFlagsEmptyWitnessAndAbsurdCounts) {
  const char* bad[] = {
      // flag 02
      "0100000000020100000000000000000000000000000000000000000000000000000000000000000000000000ffffffff0000000000",
      // flag 01 but every witness stack empty
      "010000000001012222222222222222222222222222222222222222222222222222222222222222000000000000000000010100000000000000000000000000",
      // input count 2^32, output count 2^62, witness count huge
      "01000000feffffffff00",
      "0100000000ff0000000000000040",
      "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff00ffffffffff000000000000000100000000",
      // script length past the end
      "0100000001222222222222222222222222222222222222222222222222222222222222222200000000fdffff",
  };
  for (const char* h : bad) {
    // hex fails the test on text that is not hex, so an entry cannot pass just because it turned
    // into empty bytes. The entries with huge counts have few bytes behind them; a decoder that
    // reserved memory by the declared count would ask for it before noticing that the input had
    // ended.
    Bytes b = hex(h);
    EXPECT_FALSE(TxView::decode(b).ok()) << h;
  }
}

TEST(TransactionCodec, NoInputsEncodesWithMarkerAndRoundTrips) {
  Transaction tx;
  tx.version = -1;
  tx.output.push_back(TxOut{5, {0x51}});
  // Written plainly, the input count 00 and the output count 01 would look like the marker and
  // flag of a segwit transaction. The marker form removes the doubt even though there is no
  // witness to carry.
  EXPECT_TRUE(tx.uses_segwit_encoding());
  Bytes b = tx.serialize();
  // After marker and flag come zero inputs, one output of value 5 with the one-byte script 51, and
  // the lock time. No witness stacks are written, since there is one per input and there are no
  // inputs.
  EXPECT_EQ(hex_encode(b), "ffffffff" "0001" "00" "01" "0500000000000000" "0151" "00000000");
  EXPECT_EQ(tx.size(), b.size());
  auto back = Transaction::decode(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, tx);
  // The version -1 is ffffffff on the wire, and as an unsigned number it must read 2^32 - 1.
  EXPECT_EQ(static_cast<uint32_t>(back->version), 4294967295u);
  // Without the marker, a zero input count followed by a zero output count
  // is an empty transaction.
  Bytes empty_bytes = hex("01000000000000000000");
  auto empty = TxView::decode(empty_bytes);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->input_count(), 0u);
  EXPECT_EQ(empty->output_count(), 0u);
  // serialize(false) asks for the form without marker, the one these ten bytes are in.
  EXPECT_EQ(empty->to_owned().serialize(false), empty_bytes);
}

TEST(TransactionCodec, OutputCodecAndOutPointBasics) {
  // A script of 0xfd = 253 bytes is the shortest whose length takes three bytes. The 11 bytes
  // compared below are the 8 of the value, lowest first, and the 3 of the length, fdfd00.
  TxOut out{0x0102030405060708ULL, Bytes(0xfd, 0xab)};
  Bytes b = out.serialize();
  EXPECT_EQ(hex_encode(ByteView(b).first(11)), "0807060504030201fdfd00");
  auto back = TxOut::decode(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, out);
  b.push_back(0);
  EXPECT_FALSE(TxOut::decode(b).ok());
  EXPECT_TRUE(OutPoint::null().is_null());
  // A txid of zeros is not enough to make the null outpoint; the index counts as well.
  EXPECT_FALSE((OutPoint{Txid{}, 0}).is_null());
  auto t = Txid::from_hex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
  EXPECT_EQ((OutPoint{*t, 7}).debug(),
            "OutPoint { txid: 4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b, vout: 7 }");
}

// Sorted maps of outpoints, the joins of spends with created outputs and
// the key order of the rows all assume that hashes order as their bytes do.
TEST(Hash256Order, IsTheOrderOfTheBytesFirstToLast) {
  std::vector<Hash256> hashes;
  // The positions lie at the edges of 8-byte words, where a comparison by words that loaded them
  // in the wrong byte order would show. The values 0x7f and 0x80 would expose a comparison of
  // signed bytes.
  for (size_t pos : {0, 7, 8, 15, 16, 31}) {
    for (uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      Hash256 h;
      // When v is 0x80 too, the hash is the plain filler whatever the position, so the list holds
      // equal hashes in separate elements and equality is tested between them as well.
      h.data.fill(0x80);
      h.data[pos] = v;
      hashes.push_back(h);
      // Changes the mirrored byte, for position 0 the last one. Many pairs then differ both early
      // and late, and an order that began at the last byte would give the opposite answer for
      // some.
      h.data[31 - pos] ^= 0x01;
      hashes.push_back(h);
    }
  }
  for (const auto& a : hashes) {
    for (const auto& b : hashes) {
      const int bytes = std::memcmp(a.data.data(), b.data.data(), 32);
      const auto order = a <=> b;
      // memcmp promises only the sign of its result, so signs are compared and not values.
      EXPECT_EQ(order < 0, bytes < 0) << a.to_hex_internal() << " " << b.to_hex_internal();
      EXPECT_EQ(order == 0, bytes == 0) << a.to_hex_internal() << " " << b.to_hex_internal();
      // Outpoints order by txid first, then by index.
      EXPECT_EQ((OutPoint{a, 9} < OutPoint{b, 1}), bytes < 0);
    }
  }
  // With equal txids the index decides. The loop gives `a` the larger index, 9 against 1, so an
  // order by index first would have failed there.
  EXPECT_LT((OutPoint{hashes[0], 1}), (OutPoint{hashes[0], 2}));
}

TEST(BlockCodec, RefusesTruncationTrailingBytesAndAbsurdCounts) {
  Bytes genesis = hex(chain_params(Network::Regtest).genesis_block_hex);
  // The whole block must decode first; otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(BlockView::decode(genesis).ok());
  for (size_t len = 0; len < genesis.size(); ++len) {
    EXPECT_FALSE(BlockView::decode(ByteView(genesis).first(len)).ok()) << len;
  }
  Bytes longer = genesis;
  longer.push_back(0);
  EXPECT_FALSE(BlockView::decode(longer).ok());
  Bytes huge(genesis.begin(), genesis.begin() + 80);
  // The nine bytes are a count in its longest form, 0x0fffffffffffffff = 2^60 - 1, placed right
  // after the 80-byte header with no transaction behind it.
  for (uint8_t b : hex("ffffffffffffffff0f")) huge.push_back(b);
  EXPECT_FALSE(BlockView::decode(huge).ok());
  EXPECT_FALSE(Block::decode(huge).ok());
}

// A transaction decodes without inputs, but no block holds one: in either
// form it would not re-encode to the bytes of the block.
TEST(BlockCodec, RefusesATransactionWithoutInputs) {
  const Bytes genesis = hex(chain_params(Network::Regtest).genesis_block_hex);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no marker", "01000000" "00" "00" "00000000"},
      {"marker and flag", "01000000" "0001" "00" "01" "0500000000000000" "0151" "00000000"},
  };
  for (const auto& [name, tx_hex] : cases) {
    SCOPED_TRACE(name);
    // Each transaction decodes on its own, so the refusal further down comes from the rule for
    // blocks.
    ASSERT_TRUE(TxView::decode(hex(tx_hex)).ok());
    Bytes block(genesis.begin(), genesis.begin() + 80);
    // The new count 2 takes the place of the genesis block's count byte at offset 80, which is why
    // the copy resumes at 81.
    block.push_back(2);
    block.insert(block.end(), genesis.begin() + 81, genesis.end());  // the coinbase
    for (uint8_t b : hex(tx_hex)) block.push_back(b);
    auto view = BlockView::decode(block);
    auto owned = Block::decode(block);
    ASSERT_FALSE(view.ok());
    ASSERT_FALSE(owned.ok());
    // The header still has the merkle root of the genesis block, which does not cover the added
    // transaction. Comparing the full text shows that the missing inputs caused the refusal and
    // not some other mismatch. The index counts from 0, so the added transaction is number 1,
    // after the coinbase.
    const std::string refused = "Error: bad transaction 1 of block\nCaused by: transaction without inputs\n";
    EXPECT_EQ(view.error().display_chain(), refused);
    EXPECT_EQ(owned.error().display_chain(), refused);
  }
}

TEST(Sha256, KnownDigests) {
  // to_hex_internal prints the digest's bytes first to last, as SHA-256 test values are written;
  // txids are customarily shown reversed.
  EXPECT_EQ(sha256({}).to_hex_internal(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  ByteView v(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(sha256(v).to_hex_internal(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256d(v), sha256(sha256(v).bytes()));
  // Hashing "a" and "bc" as two pieces must equal hashing "abc" whole.
  EXPECT_EQ(sha256d_concat({v.first(1), v.subspan(1)}), sha256d(v));
}

// The two-lane batch hashing against one-by-one hashing, over every
// message length around the block and padding boundaries and every way of
// splitting a message into three pieces near them.
TEST(Sha256, ManyAgreesWithOneByOneForAllLengthsAndSplits) {
  Bytes data(300);
  // 131 is odd, so any 256 consecutive bytes are all different, and a piece read from a wrong
  // offset changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<HashPieces> msgs;
  std::vector<Hash256> want, want_single;
  // Padding takes at least 9 bytes of a 64-byte block, so 55 bytes still fit one block and 56 need
  // two. Going to 260 passes this step and the block edge four times each.
  for (size_t len = 0; len <= 260; ++len) {
    ByteView m = ByteView(data).first(len);
    for (size_t a : {size_t{0}, size_t{4}, len / 2}) {
      for (size_t b : {len, len >= 4 ? len - 4 : len}) {
        // Short messages do not allow every cut: at length 5, a = 4 with b = 1 would end the
        // middle piece before it begins. At length 100, a = 4 with b = 96 gives pieces of 4, 92
        // and 4 bytes.
        if (a > len || b < a) continue;
        HashPieces p;
        p.pieces[0] = m.first(a);
        p.pieces[1] = m.subspan(a, b - a);
        p.pieces[2] = m.subspan(b);
        p.count = 3;
        msgs.push_back(p);
        want.push_back(sha256d(m));
        want_single.push_back(sha256(m));
      }
    }
    HashPieces one;
    one.pieces[0] = m;
    one.count = 1;
    // The same message as a single piece sits between the split ones, so batches mix piece counts
    // and lengths.
    msgs.push_back(one);
    want.push_back(sha256d(m));
    want_single.push_back(sha256(m));
  }
  // Odd and even batch sizes, and a batch of one.
  for (size_t n : {msgs.size(), msgs.size() - 1, size_t{1}}) {
    std::vector<Hash256> got(n);
    sha256d_many(std::span(msgs).first(n), got.data());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want[i]) << i;
    // Writes over the double hashes left in `got`, so a slot that this call missed would still
    // hold the wrong kind of digest and fail.
    sha256_many(std::span(msgs).first(n), got.data());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want_single[i]) << i;
  }
}

}  // namespace
}  // namespace quarvex::bitcoin
