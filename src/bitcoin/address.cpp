/*
 * Turns address texts into output scripts and output scripts back into address texts, using
 * Base58Check for P2PKH and P2SH and Bech32 or Bech32m for witness programs. A text enters through
 * parse_address, which picks one of two parsers; the Address it returns carries the script
 * together with the prefix or hrp that was read. Parsing does not tie the address to one network,
 * so a caller that cares must also ask is_valid_for_network. The other way, script_to_address
 * recognises the script's form and takes the prefix from the network's parameters. The functions
 * share constants but no mutable state.
 */
#include "bitcoin/address.h"

#include <algorithm>
#include <cstring>

#include "bitcoin/script.h"
#include "bitcoin/sha256.h"

namespace quarvex::bitcoin {

namespace {

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// What the checksum remainder must equal for each variant: the encoder XORs it in, the decoder
// compares against it.
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;
constexpr size_t kMaxBech32Len = 90;
// A base58 address of 21 bytes and a 4-byte checksum is at most 34
// characters; anything past 50 is refused before decoding.
constexpr size_t kMaxBase58AddressLen = 50;

// strchr also matches the terminating NUL, which would give 58, so '\0' is ruled out separately.
int base58_value(char c) {
  const char* p = std::strchr(kBase58, c);
  return (c != '\0' && p != nullptr) ? static_cast<int>(p - kBase58) : -1;
}

// Accepts either case. Mixed case within one text is caught by bech32_decode, not here.
int bech32_value(char c) {
  char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const char* p = std::strchr(kBech32, l);
  return (l != '\0' && p != nullptr) ? static_cast<int>(p - kBech32) : -1;
}

// One step of the BCH checksum over a 5-bit value, without branches: every
// address written into a REST or Electrum answer goes through it.
inline uint32_t polymod_step(uint32_t chk, uint8_t v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  // chk holds 30 bits. The five about to be shifted out each select one generator: negating a bit
  // gives a mask of all ones or zero.
  const uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ v;
  for (int i = 0; i < 5; ++i) chk ^= -((top >> i) & 1) & kGen[i];
  return chk;
}

uint32_t polymod(const std::vector<uint8_t>& values) {
  uint32_t chk = 1;
  for (uint8_t v : values) chk = polymod_step(chk, v);
  return chk;
}

// Puts the high three bits of every character first, then a zero, then the low five bits, so that
// each value fits the 5-bit checksum: "bc" becomes 3, 3, 0, 2, 3.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

std::array<uint8_t, 4> checksum4(ByteView payload) {
  Hash256 h = sha256d(payload);
  return {h.data[0], h.data[1], h.data[2], h.data[3]};
}

bool known_segwit_hrp(std::string_view hrp) { return hrp == "bc" || hrp == "tb" || hrp == "bcrt"; }

bool starts_with_segwit_hrp(std::string_view text) {
  // Five characters are enough for the longest prefix tested, "bcrt1".
  std::string lower(text.substr(0, 5));
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view l = lower;
  return l.starts_with("bc1") || l.starts_with("tb1") || l.starts_with("bcrt1");
}

// The first 5-bit value is the witness version and the rest is the program. bech32_decode accepts
// both checksum variants, so matching the variant to the version is left to this function.
Result<Address> parse_segwit(std::string_view text) {
  auto d = bech32_decode(text);
  if (!d || !known_segwit_hrp(d->hrp) || d->data.empty()) {
    return Error("bech32 segwit decoding error");
  }
  uint8_t version = d->data[0];
  if (version > 16) return Error("witness version conversion/parsing error");
  // Without padding, spare bits must be fewer than five and zero. A 32-byte program arrives as 52
  // groups, 260 bits, leaving four zero bits.
  auto program = convert_bits(ByteView(d->data).subspan(1), 5, 8, false);
  if (!program) return Error("bech32 segwit decoding error");
  if (program->size() < 2 || program->size() > 40 ||
      (version == 0 && program->size() != 20 && program->size() != 32)) {
    return Error("witness program error");
  }
  // BIP 350: version 0 keeps Bech32, every later version uses Bech32m.
  Bech32Variant want = version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m;
  if (d->variant != want) return Error("bech32 segwit decoding error");
  Address a;
  a.kind = Address::Kind::Segwit;
  a.hrp = d->hrp;
  a.script_pubkey = witness_script_pubkey(version, *program);
  return a;
}

Result<Address> parse_base58(std::string_view text) {
  // Decoding time grows with the square of the length, so the limit has to come before it.
  if (text.size() > kMaxBase58AddressLen) return Error("legacy address base58 string");
  auto payload = base58check_decode(text);
  if (!payload) return Error("base58 error");
  // One prefix byte and a 20-byte hash.
  if (payload->size() != 21) return Error("legacy address base58 data");
  uint8_t prefix = (*payload)[0];
  ByteView hash = ByteView(*payload).subspan(1);
  Address a;
  // Prefixes of several networks are accepted below; the byte is kept so that is_valid_for_network
  // can tell them apart.
  a.base58_prefix = prefix;
  if (prefix == 0x00 || prefix == 0x6f) {
    a.kind = Address::Kind::P2pkh;
    a.script_pubkey = {OP_DUP, OP_HASH160, 0x14};
    a.script_pubkey.insert(a.script_pubkey.end(), hash.begin(), hash.end());
    a.script_pubkey.push_back(OP_EQUALVERIFY);
    a.script_pubkey.push_back(OP_CHECKSIG);
  } else if (prefix == 0x05 || prefix == 0xc4) {
    a.kind = Address::Kind::P2sh;
    a.script_pubkey = {OP_HASH160, 0x14};
    a.script_pubkey.insert(a.script_pubkey.end(), hash.begin(), hash.end());
    a.script_pubkey.push_back(OP_EQUAL);
  } else {
    return Error("legacy address base58 prefix");
  }
  return a;
}

}  // namespace

// Each leading zero byte becomes one '1', because zeros in front would vanish from the number
// itself.
std::string base58_encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, little-endian; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits((data.size() - zeros) * 137 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the next byte, going past the used digits while
    // a carry remains. Bytes 01 00 make 256 = 4 * 58 + 24, written "5R".
    for (; j < used || carry != 0; ++j) {
      carry += 256u * digits[j];
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (size_t j = used; j > 0; --j) out += kBase58[digits[j - 1]];
  return out;
}

// Mirror of base58_encode: multiplies by 58 per character and restores one zero byte per leading
// '1'. An empty text gives empty bytes, not a failure.
std::optional<Bytes> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, little-endian; log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes((text.size() - ones) * 74 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    int v = base58_value(text[i]);
    if (v < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(v);
    size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += 58u * bytes[j];
      bytes[j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(ones, 0);
  for (size_t j = used; j > 0; --j) out.push_back(bytes[j - 1]);
  return out;
}

std::string base58check_encode(ByteView payload) {
  Bytes data(payload.begin(), payload.end());
  auto c = checksum4(payload);
  data.insert(data.end(), c.begin(), c.end());
  return base58_encode(data);
}

std::optional<Bytes> base58check_decode(std::string_view text) {
  auto data = base58_decode(text);
  if (!data || data->size() < 4) return std::nullopt;
  ByteView payload = ByteView(*data).first(data->size() - 4);
  auto c = checksum4(payload);
  if (!std::equal(c.begin(), c.end(), data->end() - 4)) return std::nullopt;
  return Bytes(payload.begin(), payload.end());
}

// Regroups a bit stream, most significant bit first. Old bits overflowing the top of acc do no
// harm, since they have already been written out and only the low `bits` bits still count.
std::optional<std::vector<uint8_t>> convert_bits(ByteView in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  std::vector<uint8_t> out;
  out.reserve(in.size() * from / to + 1);
  for (uint8_t v : in) {
    if ((v >> from) != 0) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // Fills the last group with zeros on the right: 0xff from 8 to 5 bits gives 31, then the
    // remaining 111 becomes 11100, 28.
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> bech32_encode(std::string_view hrp, const std::vector<uint8_t>& data,
                                         Bech32Variant variant) {
  // Counts the separator and the six checksum characters as well as hrp and data.
  if (hrp.empty() || hrp.size() + 1 + data.size() + 6 > kMaxBech32Len) return std::nullopt;
  std::string lower_hrp;
  for (char c : hrp) {
    if (c < 33 || c > 126) return std::nullopt;
    lower_hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The checksum runs over the expanded hrp, the data and six zeros.
  uint32_t chk = 1;
  for (char c : lower_hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : lower_hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  for (uint8_t v : data) {
    if (v > 31) return std::nullopt;
    chk = polymod_step(chk, v);
  }
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  // After this XOR, running the checksum over the finished text leaves exactly the variant's
  // constant.
  const uint32_t mod = chk ^ (variant == Bech32Variant::Bech32 ? kBech32Const : kBech32mConst);
  std::string out(lower_hrp.size() + 1 + data.size() + 6, '\0');
  char* p = std::copy(lower_hrp.begin(), lower_hrp.end(), out.data());
  *p++ = '1';
  for (uint8_t v : data) *p++ = kBech32[v];
  // Most significant group first, with shifts of 25 down to 0.
  for (int i = 0; i < 6; ++i) *p++ = kBech32[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<Bech32Data> bech32_decode(std::string_view text) {
  if (text.size() > kMaxBech32Len) return std::nullopt;
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return std::nullopt;
  // The last '1' is the separator: an hrp may contain '1', but the data alphabet does not. At
  // least six characters must follow for the checksum, so the data part may still be empty.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return std::nullopt;
  Bech32Data d;
  for (char c : text.substr(0, sep)) {
    d.hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::vector<uint8_t> values = hrp_expand(d.hrp);
  for (char c : text.substr(sep + 1)) {
    int v = bech32_value(c);
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  uint32_t mod = polymod(values);
  if (mod == kBech32Const) {
    d.variant = Bech32Variant::Bech32;
  } else if (mod == kBech32mConst) {
    d.variant = Bech32Variant::Bech32m;
  } else {
    return std::nullopt;
  }
  size_t data_len = text.size() - sep - 1 - 6;
  // values starts with the expanded hrp and ends with the checksum, so the data is located from
  // the end.
  d.data.assign(values.end() - 6 - data_len, values.end() - 6);
  return d;
}

std::optional<std::string> encode_segwit_address(std::string_view hrp, uint8_t version,
                                                 ByteView program) {
  if (version > 16 || program.size() < 2 || program.size() > 40) return std::nullopt;
  if (version == 0 && program.size() != 20 && program.size() != 32) return std::nullopt;
  auto five = convert_bits(program, 8, 5, true);
  if (!five) return std::nullopt;
  // The version is a 5-bit group of its own and must not pass through convert_bits. A 20-byte
  // program gives 32 groups, 33 with the version, and 42 characters under "bc".
  five->insert(five->begin(), version);
  return bech32_encode(hrp, *five,
                       version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m);
}

std::optional<std::string> script_to_address(ByteView script, Network network) {
  const ChainParams& p = chain_params(network);
  if (is_p2pkh(script) || is_p2sh(script)) {
    uint8_t payload[21];
    // The two forms differ in length, 25 bytes against 23. The hash starts after three bytes in
    // P2PKH and after two in P2SH.
    bool pkh = script.size() == 25;
    payload[0] = pkh ? p.p2pkh_prefix : p.p2sh_prefix;
    std::memcpy(payload + 1, script.data() + (pkh ? 3 : 2), 20);
    return base58check_encode(ByteView(payload, 21));
  }
  if (auto wp = witness_program(script)) {
    return encode_segwit_address(p.bech32_hrp, wp->version, wp->program);
  }
  return std::nullopt;
}

// Compares only the field its kind fills in. Networks with equal prefixes cannot be told apart
// here.
bool Address::is_valid_for_network(Network network) const {
  const ChainParams& p = chain_params(network);
  switch (kind) {
    case Kind::P2pkh: return base58_prefix == p.p2pkh_prefix;
    case Kind::P2sh: return base58_prefix == p.p2sh_prefix;
    case Kind::Segwit: return hrp == p.bech32_hrp;
  }
  return false;
}

Result<Address> parse_address(std::string_view text) {
  // Decided on the prefix alone, so a mistyped segwit address reports a Bech32 error instead of a
  // base58 one.
  if (starts_with_segwit_hrp(text)) return parse_segwit(text);
  // A well-formed Bech32 text with another prefix cannot be base58 by
  // accident: its checksum holds.
  if (auto d = bech32_decode(text); d && !known_segwit_hrp(d->hrp)) {
    return Error("tried to parse an unknown hrp");
  }
  return parse_base58(text);
}

}  // namespace quarvex::bitcoin
