/*
 * Recognizes output scripts by their bytes, splits scripts into instructions and prints them,
 * without executing anything. The is_ tests compare length and fixed bytes, and classify_script
 * runs them in turn. InstructionReader and to_asm each decode push lengths by the same rules, so a
 * change to one belongs in the other too. Pushes and witness programs are returned as views, so
 * the script's bytes must outlive them.
 */
#include "bitcoin/script.h"

#include <array>

#include "bitcoin/sha256.h"
#include "errors.h"

namespace quarvex::bitcoin {

namespace {

// Names of 61..ba, in byte order.
constexpr std::array<std::string_view, 0xba - 0x61 + 1> kNamedOps = {
    "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF",
    "OP_VERIFY", "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP",
    "OP_3DUP", "OP_2OVER", "OP_2ROT", "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP",
    "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT", "OP_SWAP", "OP_TUCK", "OP_CAT",
    "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR", "OP_XOR",
    "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB",
    "OP_2MUL", "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB",
    "OP_MUL", "OP_DIV", "OP_MOD", "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR",
    "OP_NUMEQUAL", "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL", "OP_LESSTHAN", "OP_GREATERTHAN",
    "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN",
    "OP_RIPEMD160", "OP_SHA1", "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR",
    "OP_CHECKSIG", "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1",
    "OP_CLTV", "OP_CSV", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8", "OP_NOP9",
    "OP_NOP10", "OP_CHECKSIGADD"};

// All 256 names, built once.
const std::array<std::string, 256>& opcode_names() {
  // Static storage is required here, since opcode_name returns views into these strings.
  static const std::array<std::string, 256> names = [] {
    std::array<std::string, 256> n;
    for (int b = 0; b <= 0x4b; ++b) n[b] = "OP_PUSHBYTES_" + std::to_string(b);
    n[0x4c] = "OP_PUSHDATA1";
    n[0x4d] = "OP_PUSHDATA2";
    n[0x4e] = "OP_PUSHDATA4";
    n[0x4f] = "OP_PUSHNUM_NEG1";
    n[0x50] = "OP_RESERVED";
    for (int b = 0x51; b <= 0x60; ++b) n[b] = "OP_PUSHNUM_" + std::to_string(b - 0x50);
    // kNamedOps has 90 slots. Leaving out a name would still compile, but would shift the later
    // names and leave the last one empty.
    for (int b = 0x61; b <= 0xba; ++b) n[b] = std::string(kNamedOps[b - 0x61]);
    for (int b = 0xbb; b <= 0xfe; ++b) n[b] = "OP_RETURN_" + std::to_string(b);
    n[0xff] = "OP_INVALIDOPCODE";
    return n;
  }();
  return names;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// The size is tested first in each of these functions, so the indexes after it are within the
// script.
bool is_p2pkh(ByteView s) {
  return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 0x14 &&
         s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG;
}
bool is_p2sh(ByteView s) {
  return s.size() == 23 && s[0] == OP_HASH160 && s[1] == 0x14 && s[22] == OP_EQUAL;
}
bool is_v0_p2wpkh(ByteView s) { return s.size() == 22 && s[0] == OP_0 && s[1] == 0x14; }
bool is_v0_p2wsh(ByteView s) { return s.size() == 34 && s[0] == OP_0 && s[1] == 0x20; }
bool is_v1_p2tr(ByteView s) { return s.size() == 34 && s[0] == OP_1 && s[1] == 0x20; }
bool is_p2pk(ByteView s) {
  // Only the push length and the final opcode count; the key bytes are not examined.
  return (s.size() == 35 && s[0] == 0x21 && s[34] == OP_CHECKSIG) ||
         (s.size() == 67 && s[0] == 0x41 && s[66] == OP_CHECKSIG);
}
bool is_op_return(ByteView s) { return !s.empty() && s[0] == OP_RETURN; }

// Past the empty check, the forms differ in length or first byte, so no script fits two of them
// and the order does not change the result.
ScriptType classify_script(ByteView s) {
  if (s.empty()) return ScriptType::Empty;
  if (is_op_return(s)) return ScriptType::OpReturn;
  if (is_v0_p2wpkh(s)) return ScriptType::V0P2wpkh;
  if (is_p2sh(s)) return ScriptType::P2sh;
  if (is_p2pkh(s)) return ScriptType::P2pkh;
  if (is_v0_p2wsh(s)) return ScriptType::V0P2wsh;
  if (is_v1_p2tr(s)) return ScriptType::V1P2tr;
  if (is_p2pk(s)) return ScriptType::P2pk;
  return ScriptType::Unknown;
}

std::string_view script_type_word(ScriptType type) {
  switch (type) {
    case ScriptType::Empty: return "empty";
    case ScriptType::OpReturn: return "op_return";
    case ScriptType::V0P2wpkh: return "v0_p2wpkh";
    case ScriptType::P2sh: return "p2sh";
    case ScriptType::P2pkh: return "p2pkh";
    case ScriptType::V0P2wsh: return "v0_p2wsh";
    case ScriptType::V1P2tr: return "v1_p2tr";
    case ScriptType::P2pk: return "p2pk";
    case ScriptType::Unknown: break;
  }
  return "unknown";
}

std::optional<WitnessProgram> witness_program(ByteView s) {
  // The shortest form is version, length and 2 bytes, the longest version, length and 40. The
  // check also makes s[0] and s[1] readable.
  if (s.size() < 4 || s.size() > 42) return std::nullopt;
  uint8_t v = s[0];
  uint8_t version;
  if (v == OP_0) {
    version = 0;
  } else if (v >= OP_1 && v <= OP_16) {
    // 0x51 gives version 1 and 0x60 gives 16.
    version = static_cast<uint8_t>(v - OP_1 + 1);
  } else {
    return std::nullopt;
  }
  // Only a direct push counts: its opcode is the program length.
  if (s[1] < 2 || s[1] > 40 || static_cast<size_t>(s[1]) + 2 != s.size()) return std::nullopt;
  if (version == 0 && s[1] != 20 && s[1] != 32) return std::nullopt;
  return WitnessProgram{version, s.subspan(2)};
}

Bytes witness_script_pubkey(uint8_t version, ByteView program) {
  if (version > 16 || program.size() < 2 || program.size() > 40) {
    fatal("witness_script_pubkey: invalid version or program length");
  }
  Bytes out;
  out.reserve(2 + program.size());
  // OP_0 is 0x00 and not the byte before OP_1, so version 0 needs its own case.
  out.push_back(version == 0 ? static_cast<uint8_t>(OP_0) : static_cast<uint8_t>(OP_1 + version - 1));
  out.push_back(static_cast<uint8_t>(program.size()));
  out.insert(out.end(), program.begin(), program.end());
  return out;
}

// Between calls pos_ stands on the next opcode byte. Both the end and an error return nothing, so
// a caller that must tell them apart asks failed() afterwards.
std::optional<Instruction> InstructionReader::next() {
  if (failed_ || pos_ >= script_.size()) return std::nullopt;
  uint8_t b = script_[pos_++];
  size_t left = script_.size() - pos_;
  uint64_t n = 0;
  if (b <= 0x4b) {
    n = b;
  } else if (b <= OP_PUSHDATA4) {
    size_t width = b == OP_PUSHDATA1 ? 1 : b == OP_PUSHDATA2 ? 2 : 4;
    if (left < width) {
      failed_ = true;
      return std::nullopt;
    }
    // The length is little-endian: 4d 00 01 announces 256 bytes.
    for (size_t i = 0; i < width; ++i) n |= static_cast<uint64_t>(script_[pos_ + i]) << (8 * i);
    pos_ += width;
    left -= width;
  } else {
    return Instruction{b, std::nullopt};
  }
  // Comparing with the bytes left avoids adding an unchecked length to pos_.
  if (left < n) {
    failed_ = true;
    return std::nullopt;
  }
  // For OP_0 this holds an empty view rather than no value, which is how last_push tells a push of
  // nothing from an operation that pushes no data.
  Instruction ins{b, script_.subspan(pos_, n)};
  pos_ += n;
  return ins;
}

std::optional<ByteView> last_push(ByteView script) {
  InstructionReader r(script);
  // Instruction boundaries can only be found from the front, so the whole script is read to learn
  // which instruction is last.
  std::optional<Instruction> last;
  while (auto ins = r.next()) last = ins;
  if (r.failed() || !last) return std::nullopt;
  return last->push;
}

// A uint8_t cannot exceed the last index, 255, so no range check is needed.
std::string_view opcode_name(uint8_t opcode) { return opcode_names()[opcode]; }

// Unlike InstructionReader, this names an opcode even when its data are cut short: 05 aa bb gives
// "OP_PUSHBYTES_5 <push past end>". When the length field itself is cut short the opcode is not
// named: 51 4c gives "OP_PUSHNUM_1<unexpected end>".
std::string to_asm(ByteView s) {
  std::string out;
  out.reserve(s.size() * 3);
  size_t pos = 0;
  bool first = true;
  while (pos < s.size()) {
    uint8_t b = s[pos++];
    uint64_t n = 0;
    if (b <= 0x4b) {
      n = b;
    } else if (b <= OP_PUSHDATA4) {
      size_t width = b == OP_PUSHDATA1 ? 1 : b == OP_PUSHDATA2 ? 2 : 4;
      if (s.size() - pos < width) {
        out += "<unexpected end>";
        return out;
      }
      for (size_t i = 0; i < width; ++i) n |= static_cast<uint64_t>(s[pos + i]) << (8 * i);
      pos += width;
    }
    if (!first) out += ' ';
    first = false;
    out += b == OP_0 ? std::string_view("OP_0") : opcode_name(b);
    // A push of no bytes prints its name alone, so 4c 00 gives just "OP_PUSHDATA1".
    if (n > 0) {
      out += ' ';
      // Must precede the hex loop, which reads n bytes without further checks.
      if (s.size() - pos < n) {
        out += "<push past end>";
        return out;
      }
      for (size_t i = 0; i < n; ++i) {
        out += kHex[s[pos + i] >> 4];
        out += kHex[s[pos + i] & 0x0f];
      }
      pos += n;
    }
  }
  return out;
}

ScriptHash compute_script_hash(ByteView script) { return sha256(script); }

}  // namespace quarvex::bitcoin
