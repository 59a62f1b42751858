// libFuzzer target over what a REST request target carries from outside:
// the split into path pieces and query, the decoding of query parameters,
// and the readers of path parameters (hashes, numbers, script hashes and
// addresses of every network). Nothing may crash; pieces stay views of
// the path, decoded parameters are UTF-8, and a value taken reads back as
// what it spells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bitcoin/network.h"
#include "rest/package.h"
#include "rest/routes.h"

using namespace quarvex;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  rest::Target t = rest::split_target(input);
  check(t.query.empty() || within(t.query, input));
  rest::QueryParams params = rest::query_params(t.query);
  for (const auto& [name, value] : params) {
    check(!rest::check_utf8(name) && !rest::check_utf8(value));
    (void)rest::parse_float_option(value);
  }
  for (std::string_view piece : t.pieces) {
    check(piece.find('/') == std::string_view::npos);
    if (auto h = rest::parse_hash(piece)) {
      check(piece.size() == 64);
      check(bitcoin::Hash256::from_hex(piece) == *h);
    }
    if (auto n = rest::parse_u64(piece)) {
      std::string_view digits = piece;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      check(std::to_string(*n).size() <= digits.size());
    }
    (void)rest::parse_u32(piece);
    for (auto network : {bitcoin::Network::Bitcoin, bitcoin::Network::Testnet,
                         bitcoin::Network::Regtest, bitcoin::Network::Signet}) {
      (void)rest::to_scripthash("address", piece, network);
    }
    (void)rest::to_scripthash("scripthash", piece, bitcoin::Network::Regtest);
  }
  return 0;
}
