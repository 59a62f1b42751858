// Script classification, instruction reading and the asm text.
#include <gtest/gtest.h>

#include "bitcoin/script.h"

namespace quarvex::bitcoin {
namespace {

// Malformed text is recorded as a non-fatal failure and gives empty bytes, so a typo in a table
// lets the test run on with the empty script.
Bytes hex(const std::string& h) {
  auto b = hex_decode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// 40 digits make 20 bytes and the next constant's 64 make 32, which is what the push bytes 14 and
// 20 (hex) in the tables announce.
const std::string h20 = "751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string h32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";

TEST(ScriptType, FirstMatchingFormWins) {
  struct Case {
    std::string script;
    const char* word;
  };
  // The byte 6a decides at once, whatever follows it. The p2pk rows hold filler bytes instead of
  // real keys, so only the length and the closing ac count. The unknown rows each miss a form
  // narrowly: a wrong version for the length, a trailing byte or a different last opcode.
  const Case cases[] = {
      {"", "empty"},
      {"6a", "op_return"},
      {"6a0014" + h20, "op_return"},
      {"0014" + h20, "v0_p2wpkh"},
      {"a914" + h20 + "87", "p2sh"},
      {"76a914" + h20 + "88ac", "p2pkh"},
      {"0020" + h32, "v0_p2wsh"},
      {"5120" + h32, "v1_p2tr"},
      {"21" + std::string(66, 'a') + "ac", "p2pk"},
      {"41" + std::string(130, 'b') + "ac", "p2pk"},
      {"5114" + h20, "unknown"},
      {"5220" + h32, "unknown"},
      {"0014" + h20 + "00", "unknown"},
      {"76a914" + h20 + "88ad", "unknown"},
      {"51" + std::string("21") + std::string(66, 'c') + "51ae", "unknown"},
      {"51024e73", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(script_type_word(classify_script(hex(c.script))), c.word) << c.script;
  }
}

TEST(ScriptAsm, TextForms) {
  struct Case {
    std::string script;
    std::string asm_text;
  };
  // A cut-off length field prints only the marker, joined to the previous text without a space: in
  // 764d01 the opcode 4d needs two length bytes and finds one. When the length is readable but the
  // data is short, as in 4c05ab, the opcode name comes first. An empty push leaves no trailing
  // space.
  const Case cases[] = {
      {"", ""},
      {"76a914" + h20 + "88ac", "OP_DUP OP_HASH160 OP_PUSHBYTES_20 " + h20 + " OP_EQUALVERIFY OP_CHECKSIG"},
      {"0014" + h20, "OP_0 OP_PUSHBYTES_20 " + h20},
      {"6a", "OP_RETURN"},
      {"4c00", "OP_PUSHDATA1"},
      {"4c02abcd", "OP_PUSHDATA1 abcd"},
      {"4d0100ab", "OP_PUSHDATA2 ab"},
      {"4e01000000ab", "OP_PUSHDATA4 ab"},
      {"02ab", "OP_PUSHBYTES_2 <push past end>"},
      {"764d01", "OP_DUP<unexpected end>"},
      {"4e010000", "<unexpected end>"},
      {"4c", "<unexpected end>"},
      {"4c05ab", "OP_PUSHDATA1 <push past end>"},
      {"babbfeff4f50", "OP_CHECKSIGADD OP_RETURN_187 OP_RETURN_254 OP_INVALIDOPCODE OP_PUSHNUM_NEG1 OP_RESERVED"},
      {"b1b2b0b3b9", "OP_CLTV OP_CSV OP_NOP1 OP_NOP4 OP_NOP10"},
      {"5160610063", "OP_PUSHNUM_1 OP_PUSHNUM_16 OP_NOP OP_0 OP_IF"},
      {"4b" + std::string(150, 'e'), "OP_PUSHBYTES_75 " + std::string(150, 'e')},
  };
  for (const Case& c : cases) EXPECT_EQ(to_asm(hex(c.script)), c.asm_text) << c.script;
  // The bare name of byte 00 differs from the OP_0 that to_asm prints for it.
  EXPECT_EQ(opcode_name(0x00), "OP_PUSHBYTES_0");
  EXPECT_EQ(opcode_name(0x87), "OP_EQUAL");
  EXPECT_EQ(opcode_name(0xa9), "OP_HASH160");
}

TEST(ScriptInstructions, LastPushIsTheRedeemScript) {
  struct Case {
    std::string script;
    std::optional<std::string> pushed;
  };
  // An empty push is a value and differs from no push at all, hence the optional around the
  // string.
  const Case cases[] = {
      {"", std::nullopt},
      {"00", ""},
      {"0102", "02"},
      {"47" + std::string(142, '3') + "220020" + h32, "0020" + h32},
      {"0102ac", std::nullopt},        // ends with an operation
      {"0102" "05aabb", std::nullopt},  // last push past the end
      {"4c0201", std::nullopt},
      {"4d0200abcd", "abcd"},
  };
  for (const Case& c : cases) {
    Bytes script = hex(c.script);
    auto got = last_push(script);
    if (c.pushed) {
      ASSERT_TRUE(got) << c.script;
      EXPECT_EQ(hex_encode(*got), *c.pushed) << c.script;
    } else {
      EXPECT_FALSE(got) << c.script;
    }
  }
  Bytes script = hex("00" "51" "03aabbcc");
  InstructionReader r(script);
  auto a = r.next();
  auto b = r.next();
  auto c = r.next();
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->push && a->push->empty());
  EXPECT_FALSE(b->push);
  EXPECT_EQ(hex_encode(*c->push), "aabbcc");
  // The reader also returns nothing at a regular end, so failed() is what tells that end from a
  // broken script.
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.failed());
}

TEST(WitnessProgram, VersionsAndLengths) {
  // Byte 60 is version 16, counted from 51 as version 1, and two bytes is the shortest program
  // accepted.
  Bytes v16 = hex("6002751e");
  auto wp = witness_program(v16);
  ASSERT_TRUE(wp);
  EXPECT_EQ(wp->version, 16);
  EXPECT_EQ(hex_encode(wp->program), "751e");
  EXPECT_EQ(witness_script_pubkey(wp->version, wp->program), hex("6002751e"));
  EXPECT_EQ(witness_program(hex("0020" + h32))->version, 0);
  // Hex 19 is 25 bytes, within the general range but not one of the lengths 20 and 32 that version
  // 0 allows.
  EXPECT_FALSE(witness_program(hex("0019" + h20 + "0102030405")));
  EXPECT_FALSE(witness_program(hex("4f02751e")));  // OP_1NEGATE is no version
  EXPECT_FALSE(witness_program(hex("5101aa")));
  // Hex 28 is 40 bytes, the longest program; 29 is one too many.
  EXPECT_TRUE(witness_program(hex("5128" + std::string(80, '1'))));
  EXPECT_FALSE(witness_program(hex("5129" + std::string(82, '1'))));
}

TEST(ScriptHash, IsSingleSha256InDigestOrder) {
  // This is SHA-256 of no input in digest order, so a second hashing round or the reversed display
  // order would both fail here.
  EXPECT_EQ(compute_script_hash({}).to_hex_internal(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quarvex::bitcoin
