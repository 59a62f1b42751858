// The REST JSON values: transactions, blocks, statuses, fee maps and
// package results, checked against the captured regtest fixture (txs.jsonl,
// manifest.json, expected.json) and against hand-built edge cases.
#include <boost/json.hpp>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "../test_data.h"
#include "bitcoin/hash.h"
#include "bitcoin/header.h"
#include "daemon/daemon.h"
#include "rest/values.h"

namespace quarvex::rest {
namespace {

namespace json = boost::json;
using bitcoin::Bytes;
using bitcoin::Network;
using bitcoin::Transaction;

// Fixture reads this only when a test first calls fixture(), by which time the namespace-scope
// constants of this file are initialised.
const std::string kDir = std::string(QV_FIXTURES_DIR) + "/core-regtest-a";

using quarvex::testing::read_file;

// The hex must be well formed, as the decode result is dereferenced without a check; an empty
// string stands for an empty script in the output cases below.
Bytes unhex(std::string_view hex) { return *bitcoin::hex_decode(hex); }

std::string str(const json::value& v) { return std::string(v.as_string()); }

// Pairs the expected values of one fixture line with the transaction decoded from that line's own
// hex, so that a test can serialize `tx` and compare the result with `line`.
struct FixtureTx {
  json::object line;
  Transaction tx;
};

// The best-chain transactions of the fixture, with the block time by hash.
struct Fixture {
  std::vector<FixtureTx> txs;
  // Keyed by the hash in its hex text form, the same form that the transaction lines carry in
  // "block_hash". The lookup therefore needs no decoding.
  std::map<std::string, uint32_t> block_time;
  json::object manifest;
  json::object scripts;  // expected.json: script hex -> {address, ...}

  Fixture() {
    std::istringstream lines(read_file(kDir + "/txs.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json::object o = json::parse(line).as_object();
      // The decode has to come before the push_back below, which moves `o` away along with its
      // hex. The check is an EXPECT because gtest's ASSERT macros return from the function and
      // cannot be used in a constructor.
      auto tx = Transaction::decode(unhex(str(o.at("hex"))));
      EXPECT_TRUE(tx.ok());
      txs.push_back({std::move(o), std::move(tx).value()});
    }
    manifest = json::parse(read_file(kDir + "/manifest.json")).as_object();
    for (const json::value& b : manifest.at("blocks").as_array()) {
      block_time[str(b.at("hash"))] = static_cast<uint32_t>(b.at("time").to_number<uint64_t>());
    }
    scripts = json::parse(read_file(kDir + "/expected.json")).at("scripts").as_object();
  }
};

// The files are parsed once, on the first call, and the result is shared read-only by the tests.
// If the constructor throws, for example on a missing file, the static stays uninitialised and the
// next caller tries again.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Boost.JSON objects iterate in insertion order, so for a parsed object this is the order of the
// fields in the text. Comparing the vector checks field order as well as presence.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(RestTransactionValues, EveryFixtureTransactionMatchesTheNode) {
  const Fixture& f = fixture();
  util::TxOutMap txos;
  for (const FixtureTx& t : f.txs) {
    // All outputs are gathered before anything is serialized, so an input finds its prevout
    // wherever the spending and the funding lines stand in the file.
    const bitcoin::Txid txid = t.tx.txid();
    for (uint32_t i = 0; i < t.tx.output.size(); ++i) txos[{txid, i}] = t.tx.output[i];
  }
  // Counts the outputs that really had an address compared. Without the lower bound at the end,
  // the test would still pass if no output reached that branch.
  size_t with_address = 0;
  for (const FixtureTx& t : f.txs) {
    const std::string block_hash = str(t.line.at("block_hash"));
    chain::BlockId block{t.line.at("height").to_number<uint64_t>(),
                         *bitcoin::Hash256::from_hex(block_hash), f.block_time.at(block_hash)};
    std::string text;
    append_transaction_value(text, t.tx, block, txos, Network::Regtest);
    json::object v = json::parse(text).as_object();
    // An ASSERT, because the at() calls below would throw on a missing field; stopping here
    // reports the whole key list instead.
    ASSERT_EQ(keys_of(v), (std::vector<std::string>{"txid", "version", "locktime", "vin", "vout",
                                                    "size", "weight", "fee", "status"}));
    EXPECT_EQ(str(v.at("txid")), str(t.line.at("txid")));
    EXPECT_EQ(v.at("size").to_number<uint64_t>(), t.line.at("size").to_number<uint64_t>());
    EXPECT_EQ(v.at("weight").to_number<uint64_t>(), t.line.at("weight").to_number<uint64_t>());
    // A null fee in the fixture is expected as the number 0, since the serialized value writes
    // "fee" as a number in either case.
    const uint64_t fee = t.line.at("fee").is_null() ? 0 : t.line.at("fee").to_number<uint64_t>();
    EXPECT_EQ(v.at("fee").to_number<uint64_t>(), fee) << str(t.line.at("txid"));
    const json::object& status = v.at("status").as_object();
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"confirmed", "block_height",
                                                         "block_hash", "block_time"}));
    EXPECT_EQ(str(status.at("block_hash")), block_hash);
    EXPECT_EQ(status.at("block_height"), t.line.at("height"));
    for (const json::value& out : v.at("vout").as_array()) {
      const json::object& o = out.as_object();
      // at() throws for a script that expected.json does not list, so each output script of the
      // fixture needs an entry there, even one whose address is null.
      const json::object& expected = f.scripts.at(str(o.at("scriptpubkey"))).as_object();
      if (expected.at("address").is_null()) {
        EXPECT_FALSE(o.contains("scriptpubkey_address"));
      } else {
        ++with_address;
        EXPECT_EQ(o.at("scriptpubkey_address"), expected.at("address"));
      }
    }
    // The equality works both ways: a coinbase input must show a null prevout, and any other input
    // must have found its prevout in `txos`.
    for (const json::value& in : v.at("vin").as_array()) {
      // Every spent output of the best chain is in the chain itself.
      EXPECT_EQ(in.at("prevout").is_null(), in.at("is_coinbase").as_bool());
    }
  }
  EXPECT_GT(with_address, 1000u);
}

TEST(RestTransactionValues, SegwitCoinbaseShowsItsNullInputAndWitness) {
  // The coinbase of block 1: "5100" scriptSig, one 32-byte witness item.
  const FixtureTx& t = fixture().txs.at(1);
  ASSERT_TRUE(t.tx.is_coinbase());
  std::string text;
  append_transaction_value(text, t.tx, std::nullopt, {}, Network::Regtest);
  // Compared as raw text to fix spelling and order. The null input has an all-zero txid and output
  // index 0xffffffff, which is 4294967295. In the scriptSig, 0x51 reads as OP_PUSHNUM_1 and 0x00
  // as OP_0.
  const std::string vin =
      "\"vin\":[{\"txid\":\"" + std::string(64, '0') +
      "\",\"vout\":4294967295,\"prevout\":null,\"scriptsig\":\"5100\","
      "\"scriptsig_asm\":\"OP_PUSHNUM_1 OP_0\",\"witness\":[\"" + std::string(64, '0') +
      "\"],\"is_coinbase\":true,\"sequence\":4294967294}]";
  EXPECT_NE(text.find(vin), std::string::npos) << text;
  // The closing braces in the pattern make the status the last field, with the fee directly before
  // it.
  EXPECT_NE(text.find(",\"fee\":0,\"status\":{\"confirmed\":false}}"), std::string::npos) << text;
}

// One input spending `prevout_script`, with the given scriptSig and witness.
struct Spend {
  Transaction tx;
  util::TxOutMap txos;
};
// The amounts are fixed at 5000 in and 4000 out, giving the fee of 1000 that input_of expects.
// Change them together.
Spend spend_of(const Bytes& prevout_script, const Bytes& script_sig, std::vector<Bytes> witness) {
  Spend s;
  // Ending in 1, the txid is not the null hash, so the input is not a coinbase input and its
  // prevout is looked up.
  bitcoin::OutPoint op{*bitcoin::Hash256::from_hex(std::string(63, '0') + "1"), 0};
  s.txos[op] = bitcoin::TxOut{5000, prevout_script};
  s.tx.input.push_back(bitcoin::TxIn{op, script_sig, 0xfffffffd, std::move(witness)});
  s.tx.output.push_back(bitcoin::TxOut{4000, unhex("0014" + std::string(40, '1'))});
  return s;
}

// Serializes the spend as unconfirmed and returns its only input. The object is returned by value,
// so it outlives the parsed document `v`. The fee check shows on each call that the prevout was
// found.
json::object input_of(const Spend& s) {
  std::string text;
  append_transaction_value(text, s.tx, std::nullopt, s.txos, Network::Regtest);
  json::object v = json::parse(text).as_object();
  EXPECT_EQ(v.at("fee").to_number<uint64_t>(), 1000u);
  return v.at("vin").as_array().at(0).as_object();
}

TEST(RestTransactionValues, InnerScriptsOfWrappedAndNativeSpends) {
  const Bytes p2sh = unhex("a914" + std::string(40, 'a') + "87");
  const Bytes wsh_program = unhex("0020" + std::string(64, 'b'));
  const Bytes witness_script = unhex("51ae");  // OP_PUSHNUM_1 OP_CHECKMULTISIG
  const std::string redeem_asm = "OP_0 OP_PUSHBYTES_32 " + std::string(64, 'b');

  // P2SH wrapping P2WSH: the redeem script is the scriptSig's one push, the
  // witness script the last witness item.
  Bytes sig = {0x22};
  // The leading 0x22 pushes 34 bytes, exactly the length of the program: two bytes for 0020 and 32
  // for the hash. A program of another length would need another push byte.
  sig.insert(sig.end(), wsh_program.begin(), wsh_program.end());
  json::object in = input_of(spend_of(p2sh, sig, {Bytes{}, Bytes{0x01}, witness_script}));
  EXPECT_EQ(in.at("inner_redeemscript_asm"), redeem_asm.c_str());
  EXPECT_EQ(in.at("inner_witnessscript_asm"), "OP_PUSHNUM_1 OP_CHECKMULTISIG");
  // An empty witness item is kept as an empty string; dropping it would shift the positions of the
  // items after it.
  EXPECT_EQ(in.at("witness").as_array().at(0), "");

  // A scriptSig ending in an operation, or in a push past its end: none.
  EXPECT_FALSE(input_of(spend_of(p2sh, {0x01, 0xaa, 0x51}, {})).contains("inner_redeemscript_asm"));
  // The push byte 0x05 asks for five bytes and only one follows.
  EXPECT_FALSE(input_of(spend_of(p2sh, {0x05, 0xaa}, {})).contains("inner_redeemscript_asm"));
  // Ending in OP_0: an empty redeem script.
  EXPECT_EQ(input_of(spend_of(p2sh, {0x01, 0xaa, 0x00}, {})).at("inner_redeemscript_asm"), "");

  // Native P2WSH: the last witness item; with no witness, nothing.
  json::object native = input_of(spend_of(wsh_program, {}, {Bytes{}, witness_script}));
  // The scriptSig is empty and the prevout is not P2SH, so the field is left out rather than
  // written empty.
  EXPECT_FALSE(native.contains("inner_redeemscript_asm"));
  EXPECT_EQ(native.at("inner_witnessscript_asm"), "OP_PUSHNUM_1 OP_CHECKMULTISIG");
  json::object bare = input_of(spend_of(wsh_program, {}, {}));
  // An empty witness leaves the whole field out; it is not written as an empty array.
  EXPECT_FALSE(bare.contains("witness"));
  EXPECT_FALSE(bare.contains("inner_witnessscript_asm"));

  // Taproot never has a witness script.
  json::object tr = input_of(spend_of(unhex("5120" + std::string(64, 'c')), {}, {witness_script}));
  // The witness item is the same 51ae that is shown as a script for P2WSH above, so only the type
  // of the prevout makes the difference.
  EXPECT_FALSE(tr.contains("inner_witnessscript_asm"));
}

// With the prevout gone, the known inputs add up to 0 against 4000 of outputs. An unsigned 0 -
// 4000 would come out close to 2^64, so the fee is expected as 0. input_of cannot be used here,
// since it insists on a fee of 1000.
TEST(RestTransactionValues, MissingPrevoutsShowNullAndNeverWrapTheFee) {
  Spend s = spend_of(unhex("0014" + std::string(40, '2')), {}, {Bytes(72, 1), Bytes(33, 2)});
  s.txos.clear();
  s.tx.version = -1;
  std::string text;
  append_transaction_value(text, s.tx, std::nullopt, s.txos, Network::Regtest);
  json::object v = json::parse(text).as_object();
  // The version is signed in the transaction but written as its unsigned 32-bit value, so -1
  // becomes 2^32 - 1.
  EXPECT_EQ(v.at("version").to_number<uint64_t>(), 4294967295u);
  EXPECT_TRUE(v.at("vin").as_array().at(0).at("prevout").is_null());
  EXPECT_EQ(v.at("fee").to_number<uint64_t>(), 0u);
}

TEST(RestTransactionValues, OutputTypesAndAddresses) {
  struct Case {
    std::string script;
    std::string type;
    bool address;
  };
  // An address does not depend on a known type: 5114 is witness version 1 with 20 bytes, not
  // taproot's 32, and 5220 is version 2, yet both have one. A p2pk script (0x21 pushes the 33-byte
  // key, 0xac checks the signature) is the reverse, a known type without an address. A lone 51 has
  // no program after it.
  const Case cases[] = {
      {"", "empty", false},
      {"6a0401020304", "op_return", false},
      {"0014" + std::string(40, '3'), "v0_p2wpkh", true},
      {"5114" + std::string(40, '3'), "unknown", true},
      {"5220" + std::string(64, '3'), "unknown", true},
      {"21" + std::string(66, '3') + "ac", "p2pk", false},
      {"51", "unknown", false},
  };
  for (const Case& c : cases) {
    std::string text;
    append_txout_value(text, bitcoin::TxOut{7, unhex(c.script)}, Network::Regtest);
    json::object o = json::parse(text).as_object();
    EXPECT_EQ(o.at("scriptpubkey"), c.script.c_str());
    EXPECT_EQ(o.at("scriptpubkey_type"), c.type.c_str()) << c.script;
    // Without an address the key is absent, not null.
    EXPECT_EQ(o.contains("scriptpubkey_address"), c.address) << c.script;
    EXPECT_EQ(o.at("value").to_number<uint64_t>(), 7u);
  }
  std::string empty;
  append_txout_value(empty, bitcoin::TxOut{0, {}}, Network::Regtest);
  EXPECT_EQ(empty,
            "{\"scriptpubkey\":\"\",\"scriptpubkey_asm\":\"\",\"scriptpubkey_type\":\"empty\","
            "\"value\":0}");
}

// The block hash is computed from the decoded header, so tests that compare the id also check the
// decoding and hashing. The check is an EXPECT because a gtest ASSERT needs a function returning
// void.
chain::BlockHeaderMeta block_meta(std::string_view header_hex, uint64_t height, chain::BlockMeta meta,
                                  uint32_t mtp) {
  auto header = bitcoin::BlockHeader::decode(unhex(header_hex));
  EXPECT_TRUE(header.ok());
  return chain::BlockHeaderMeta{chain::HeaderEntry(height, header->block_hash(), *header), meta, mtp};
}

TEST(RestBlockValues, MainnetGenesisIsWrittenExactly) {
  const auto genesis = block_meta(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac7"
      "2c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c",
      0, {1, 285, 1140}, 1231006505);
  std::string text;
  append_block_value(text, genesis);
  // Hashes are written in reverse byte order: the merkle root starts with 3ba3ed in the header and
  // ends with a33b in the text. The genesis block shows null for its previous block, and the
  // difficulty keeps its decimal point as 1.0.
  EXPECT_EQ(text,
            "{\"id\":\"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f\","
            "\"height\":0,\"version\":1,\"timestamp\":1231006505,\"tx_count\":1,\"size\":285,"
            "\"weight\":1140,\"merkle_root\":"
            "\"4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b\","
            "\"previousblockhash\":null,\"mediantime\":1231006505,\"nonce\":2083236893,"
            "\"bits\":486604799,\"difficulty\":1.0}");
}

TEST(RestBlockValues, EveryFixtureBlockMatchesTheNode) {
  for (const json::value& bv : fixture().manifest.at("blocks").as_array()) {
    const json::object& b = bv.as_object();
    // The braces fill BlockMeta by position: transaction count, size, weight. Swapping two of them
    // would still compile.
    auto meta = block_meta(str(b.at("header")), b.at("height").to_number<uint64_t>(),
                           {static_cast<uint32_t>(b.at("nTx").to_number<uint64_t>()),
                            static_cast<uint32_t>(b.at("size").to_number<uint64_t>()),
                            static_cast<uint32_t>(b.at("weight").to_number<uint64_t>())},
                           static_cast<uint32_t>(b.at("mediantime").to_number<uint64_t>()));
    std::string text;
    append_block_value(text, meta);
    json::object v = json::parse(text).as_object();
    EXPECT_EQ(v.at("id"), b.at("hash"));
    EXPECT_EQ(v.at("previousblockhash"), b.at("prev"));
    // These fields have the same name on both sides; the transaction count and the timestamp are
    // named differently in the manifest and are compared separately below.
    for (const char* k : {"height", "size", "weight", "mediantime"}) {
      EXPECT_EQ(v.at(k).to_number<uint64_t>(), b.at(k).to_number<uint64_t>()) << k;
    }
    EXPECT_EQ(v.at("tx_count").to_number<uint64_t>(), b.at("nTx").to_number<uint64_t>());
    EXPECT_EQ(v.at("timestamp").to_number<uint64_t>(), b.at("time").to_number<uint64_t>());
    // 545259519 is 0x207fffff. The match is on text because parsing the number would hide how the
    // double is written, exponent included.
    EXPECT_NE(text.find("\"bits\":545259519,\"difficulty\":4.6565423739069247e-10}"),
              std::string::npos)
        << text;
  }
}

// Difficulty is 0xffff * 2^208 divided by the target, and the target is the low 23 bits of `bits`
// times 256^(top byte - 3). For 0x02000100 the mantissa 0x100 shifts right by 8 to a target of 1,
// the same as for 0x03000001.
TEST(RestBlockValues, DifficultyOfCompactTargets) {
  struct Case {
    uint32_t bits;
    double expected;  // NaN: written null
  };
  // The value of 0xffff * 2^208, which is the difficulty when the target is 1.
  const double one = 2.695953529101131e67;
  // The large exponents follow 256-bit arithmetic with a wrapping shift: 0x24000001 shifts by 8 *
  // (36 - 3) = 264, taken as 8, so the target is 256. For 0x227fffff the shift is 248, which
  // leaves room for only the low 8 bits of the mantissa, 0xff, hence 255 * 2^248.
  const Case cases[] = {
      {0x1d00ffff, 1.0},
      {0x207fffff, 4.6565423739069247e-10},
      {0x1d800000, NAN},  // the sign bit
      {0x1d000000, NAN},  // zero mantissa
      {0x01003456, NAN},  // shifted out below the point
      {0x03000001, one},
      {0x02000100, one},
      {0x23000001, one},          // the shift of 256 wraps to 0
      {0x24000001, one / 256},    // and 264 to 8
      {0x227fffff, one / std::ldexp(255.0, 248)},  // bits past 2^256 are lost
  };
  for (const Case& c : cases) {
    // NaN compares unequal to everything, itself included, so it needs a check of its own.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(difficulty(c.bits))) << std::hex << c.bits;
    } else {
      EXPECT_DOUBLE_EQ(difficulty(c.bits), c.expected) << std::hex << c.bits;
    }
  }
  // An 80-byte header: version ffffffff, then 68 zero bytes for the previous hash, merkle root and
  // time, then bits and nonce. The bits are little-endian, so 00008000 reads as 0x00800000, which
  // has the sign bit set and gives NaN.
  auto block = block_meta(std::string(8, 'f') + std::string(136, '0') + "00008000" + "00000000", 5,
                          {}, 0);
  std::string text;
  append_block_value(text, block);
  EXPECT_NE(text.find("\"version\":4294967295,"), std::string::npos) << text;
  // JSON has no NaN, so the field stays in place with null as its value.
  EXPECT_NE(text.find("\"difficulty\":null}"), std::string::npos) << text;
}

TEST(RestBlockValues, StatusesAndTxidLists) {
  const auto h = *bitcoin::Hash256::from_hex(std::string(62, '0') + "ab");
  struct Case {
    chain::BlockStatus status;
    std::string text;
  };
  // The second case is in the best chain with no block after it. Its next_best is null just as for
  // an orphaned block, so in_best_chain is what tells the two apart.
  const Case cases[] = {
      {chain::BlockStatus::confirmed(7, h),
       "{\"in_best_chain\":true,\"height\":7,\"next_best\":\"" + h.to_hex() + "\"}"},
      {chain::BlockStatus::confirmed(8, std::nullopt),
       "{\"in_best_chain\":true,\"height\":8,\"next_best\":null}"},
      {chain::BlockStatus::orphaned(), "{\"in_best_chain\":false,\"height\":null,\"next_best\":null}"},
  };
  for (const Case& c : cases) {
    std::string text;
    append_block_status(text, c.status);
    EXPECT_EQ(text, c.text);
  }
  std::string list;
  const std::vector<bitcoin::Txid> one = {h};
  append_txid_list(list, one);
  EXPECT_EQ(list, "[\"" + h.to_hex() + "\"]");
}

TEST(RestOtherValues, FeeMapsWriteTargetsAsKeysAndNonFiniteRatesAsNull) {
  std::string empty;
  append_fee_map(empty, {});
  EXPECT_EQ(empty, "{}");
  std::string text;
  // The targets come out in numeric order; sorted as strings, 1008 would stand before 144. A NaN
  // rate keeps its key and becomes null.
  append_fee_map(text, {{1, 2.0}, {144, NAN}, {1008, 1.5}});
  EXPECT_EQ(text, "{\"1\":2.0,\"144\":null,\"1008\":1.5}");
}

// `full` sets other_wtxid, vsize and fees but no error, and `bare` the reverse, so each of these
// four is seen both present and null.
TEST(RestOtherValues, PackageResultsWriteEveryAbsentValueAsNull) {
  daemon::SubmitPackageResult r;
  r.package_msg = "transaction failed";
  daemon::TxResult full;
  full.txid = "aa";
  full.other_wtxid = "bb";
  full.vsize = 141;
  // The two rates fall on either side of a change in notation: 0.00001 is written out in decimals,
  // while 5e-6 keeps its exponent.
  full.fees = daemon::MempoolFeesSubmitPackage{0.00001, 5e-6, std::vector<std::string>{"cc"}};
  r.tx_results["w1"] = full;
  daemon::TxResult bare;
  bare.txid = "dd";
  // The quotes inside the message check that node text is escaped; written raw, they would end the
  // JSON string early.
  bare.error = "bad-txns-inputs-missingorspent \"q\"";
  r.tx_results["w2"] = bare;
  std::string text;
  append_package_result(text, r);
  EXPECT_EQ(text,
            "{\"package_msg\":\"transaction failed\",\"tx-results\":{"
            "\"w1\":{\"txid\":\"aa\",\"other-wtxid\":\"bb\",\"vsize\":141,\"fees\":{\"base\":0.00001,"
            "\"effective-feerate\":5e-6,\"effective-includes\":[\"cc\"]},\"error\":null},"
            "\"w2\":{\"txid\":\"dd\",\"other-wtxid\":null,\"vsize\":null,\"fees\":null,"
            "\"error\":\"bad-txns-inputs-missingorspent \\\"q\\\"\"}},"
            "\"replaced-transactions\":null}");
}

TEST(RestOtherValues, SpendsAndUnspentOutputs) {
  const auto spender = *bitcoin::Hash256::from_hex(std::string(62, '0') + "ef");
  const auto block = *bitcoin::Hash256::from_hex(std::string(62, '0') + "cd");
  // Three states of an output: unspent, spent by an unconfirmed transaction, and spent in a block.
  // An unspent one still takes its place in the list, so the entries keep the positions of the
  // input.
  const std::vector<std::optional<new_index::SpendingInput>> spends = {
      std::nullopt,
      new_index::SpendingInput{spender, 3, std::nullopt},
      new_index::SpendingInput{spender, 0, chain::BlockId{9, block, 77}},
  };
  std::string text;
  append_spending_list(text, spends);
  EXPECT_EQ(text, "[{\"spent\":false},{\"spent\":true,\"txid\":\"" + spender.to_hex() +
                      "\",\"vin\":3,\"status\":{\"confirmed\":false}},{\"spent\":true,\"txid\":\"" +
                      spender.to_hex() + "\",\"vin\":0,\"status\":{\"confirmed\":true,"
                      "\"block_height\":9,\"block_hash\":\"" + block.to_hex() +
                      "\",\"block_time\":77}}]");
  std::string utxos;
  // `spender` serves here merely as some txid. The expected text puts the status before the value.
  append_utxo_list(utxos, {new_index::Utxo{spender, 1, std::nullopt, 5000}});
  EXPECT_EQ(utxos, "[{\"txid\":\"" + spender.to_hex() +
                       "\",\"vout\":1,\"status\":{\"confirmed\":false},\"value\":5000}]");
  std::string none;
  append_utxo_list(none, {});
  EXPECT_EQ(none, "[]");
}

TEST(RestOtherValues, TransactionStatusKeepsItsFieldOrder) {
  const auto h = *bitcoin::Hash256::from_hex(std::string(62, '0') + "cd");
  std::string text;
  append_tx_status(text, chain::TransactionStatus::from(chain::BlockId{12, h, 1700000000}));
  EXPECT_EQ(text, "{\"confirmed\":true,\"block_height\":12,\"block_hash\":\"" + h.to_hex() +
                      "\",\"block_time\":1700000000}");
  std::string unconfirmed;
  append_tx_status(unconfirmed, chain::TransactionStatus::from(std::nullopt));
  // An unconfirmed status leaves the block fields out, unlike the block status above, which writes
  // its missing values as null.
  EXPECT_EQ(unconfirmed, "{\"confirmed\":false}");
}

}  // namespace
}  // namespace quarvex::rest
