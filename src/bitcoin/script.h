// Output-script classification, instruction reading and the script's text
// form (asm). Nothing here fails: a malformed script is still classified
// ("unknown" or a matching form) and shown up to where it breaks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitcoin/hash.h"

namespace quarvex::bitcoin {

// Opcodes the classifiers name.
enum Opcode : uint8_t {
  OP_0 = 0x00,
  OP_PUSHDATA1 = 0x4c,
  OP_PUSHDATA2 = 0x4d,
  OP_PUSHDATA4 = 0x4e,
  OP_1 = 0x51,
  OP_16 = 0x60,
  OP_RETURN = 0x6a,
  OP_DUP = 0x76,
  OP_EQUAL = 0x87,
  OP_EQUALVERIFY = 0x88,
  OP_HASH160 = 0xa9,
  OP_CHECKSIG = 0xac,
};

// The script forms, tested in this order; the first match wins.
enum class ScriptType {
  Empty,     // zero bytes
  OpReturn,  // first byte 6a, any length
  V0P2wpkh,  // 22 bytes: 00 14 <20>
  P2sh,      // 23 bytes: a9 14 <20> 87
  P2pkh,     // 25 bytes: 76 a9 14 <20> 88 ac
  V0P2wsh,   // 34 bytes: 00 20 <32>
  V1P2tr,    // 34 bytes: 51 20 <32>
  P2pk,      // 35 bytes: 21 <33> ac, or 67 bytes: 41 <65> ac
  Unknown,   // anything else
};

ScriptType classify_script(ByteView script);
// "empty", "op_return", "v0_p2wpkh", "p2sh", "p2pkh", "v0_p2wsh", "v1_p2tr",
// "p2pk", "unknown".
std::string_view script_type_word(ScriptType type);

bool is_p2pkh(ByteView script);
bool is_p2sh(ByteView script);
bool is_v0_p2wpkh(ByteView script);
bool is_v0_p2wsh(ByteView script);
bool is_v1_p2tr(ByteView script);
bool is_p2pk(ByteView script);
// At least one byte, the first 6a (OP_RETURN): provably unspendable. The
// empty script is not.
bool is_op_return(ByteView script);

// A witness program: a version opcode (OP_0, OP_1..OP_16) followed by one
// direct push (opcode 02..28) of 2 to 40 bytes that ends the script.
// Version 0 additionally needs a 20- or 32-byte program. `program` borrows
// from the script.
struct WitnessProgram {
  uint8_t version = 0;  // 0..16
  ByteView program;
};
std::optional<WitnessProgram> witness_program(ByteView script);

// The output script paying to a witness program: version opcode, push.
// REQUIRES: version <= 16 and 2 <= program.size() <= 40.
Bytes witness_script_pubkey(uint8_t version, ByteView program);

// One instruction read from a script: the opcode byte and, for a push
// (00..4e), the pushed bytes (borrowed from the script).
struct Instruction {
  uint8_t opcode = 0;
  std::optional<ByteView> push;  // present for pushes, empty for OP_0
};

// Reads a script as instructions, from the front. A push whose length or
// data run past the end is an error that ends the reading.
class InstructionReader {
 public:
  explicit InstructionReader(ByteView script) : script_(script) {}
  // The next instruction, or nothing at the end or after an error.
  std::optional<Instruction> next();
  bool failed() const { return failed_; }

 private:
  ByteView script_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The bytes pushed by the script's last instruction, when the whole script
// reads without error and ends with a push (possibly of no bytes); nothing
// for an empty script, an error, or a last operation that pushes no data.
// This is how a P2SH spend's redeem script is found in its scriptSig.
std::optional<ByteView> last_push(ByteView script);

// The name of an opcode byte: "OP_PUSHBYTES_20", "OP_CHECKSIG",
// "OP_RETURN_187", ... (00 is "OP_PUSHBYTES_0" here; to_asm writes "OP_0").
std::string_view opcode_name(uint8_t opcode);

// The asm text: instructions separated by single blanks, each its opcode
// name followed, for a push of n > 0 bytes, by a blank and the bytes in
// lowercase hex. A length that runs past the end appends "<unexpected end>"
// (no blank before it); data that runs past the end append
// "<push past end>". The empty script gives "".
std::string to_asm(ByteView script);

// The single SHA-256 of an output script, in digest order: the key of a
// script's history.
using ScriptHash = Hash256;
ScriptHash compute_script_hash(ByteView script);

}  // namespace quarvex::bitcoin
