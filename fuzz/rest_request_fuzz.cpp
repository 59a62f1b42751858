// libFuzzer target over what a REST request target carries from outside:
// the split into path pieces and query, the decoding of query parameters,
// and the readers of path parameters (hashes, numbers, script hashes and
// addresses of every network). Nothing may crash; pieces stay views of
// the path, at most five, decoded parameters are UTF-8, and a value taken
// reads back as what it spells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bitcoin/network.h"
#include "rest/package.h"
#include "rest/request.h"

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
  // Five pieces at most; more() says that the path goes on after the fifth.
  check(t.pieces.size() <= rest::kMaxPieces);
  if (t.pieces.size() == rest::kMaxPieces) {
    const std::string_view last = t.pieces[rest::kMaxPieces - 1];
    check(t.pieces.more() == (last.data() + last.size() < t.path.data() + t.path.size()));
  } else {
    check(!t.pieces.more());
  }
  // The names the routes ask for, and the first name of the query as it
  // stands.
  const rest::QueryParams params(t.query);
  const std::string_view first = t.query.substr(0, t.query.find_first_of("&="));
  for (std::string_view name : {std::string_view("tx"), std::string_view("maxfeerate"), first}) {
    auto value = params.get(name);
    if (!value) continue;
    check(!rest::check_utf8(*value));
    (void)rest::parse_float_option(*value);
  }
  for (size_t i = 0; i < t.pieces.size(); ++i) {
    const std::string_view piece = t.pieces[i];
    check(within(piece, t.path));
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
