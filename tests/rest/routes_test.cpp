// What a request carries, taken apart: path pieces, query parameters,
// hashes, numbers, script references; cache lifetimes and the no-route
// answer.
#include <gtest/gtest.h>

#include "bitcoin/address.h"
#include "bitcoin/script.h"
#include "rest/request.h"
#include "rest/routes.h"

namespace quarvex::rest {
namespace {

using PieceList = std::vector<std::string_view>;

// The result holds views, not copies, so the string given to split_target has to outlive it.
PieceList list(const Pieces& p) {
  PieceList out;
  for (size_t i = 0; i < p.size(); ++i) out.push_back(p[i]);
  return out;
}

// The path ends at the first "?", so "/tx/ab/?x=1?y" leaves "x=1?y" as the query, and a "/" inside
// the query starts no piece. An absolute URL loses its scheme, in either case, and its host; when
// nothing is left, the path becomes "/". A trailing "/" yields a last piece that is empty, which
// keeps "/blocks/" distinct from "/blocks".
TEST(RestRoutesTest, TargetsSplitIntoUndecodedPieces) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
    PieceList pieces;
    bool more = false;  // the path goes on past the pieces split
  };
  const Case cases[] = {
      {"/tx/ab", "/tx/ab", "", {"tx", "ab"}},
      {"/blocks/", "/blocks/", "", {"blocks", ""}},
      {"/", "/", "", {""}},
      {"/tx/ab/?x=1?y", "/tx/ab/", "x=1?y", {"tx", "ab", ""}},
      {"/a%2Fb//c", "/a%2Fb//c", "", {"a%2Fb", "", "c"}},
      {"?tx=aa", "/", "tx=aa", {""}},
      {"http://example.com:80/blocks/tip?q", "/blocks/tip", "q", {"blocks", "tip"}},
      {"HTTP://example.com", "/", "", {""}},
      // Without a "/" there is no piece.
      {"*", "*", "", {}},
      {"x", "x", "", {}},
      {"mempool?a=/b", "mempool", "a=/b", {}},
      // Five pieces at most are split.
      {"/a/b/c/d/e", "/a/b/c/d/e", "", {"a", "b", "c", "d", "e"}},
      {"/a/b/c/d/e/", "/a/b/c/d/e/", "", {"a", "b", "c", "d", "e"}, true},
      {"/a/b/c/d/e/f/g/h", "/a/b/c/d/e/f/g/h", "", {"a", "b", "c", "d", "e"}, true},
  };
  for (const Case& c : cases) {
    Target t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(list(t.pieces), c.pieces) << c.target;
    EXPECT_EQ(t.pieces.more(), c.more) << c.target;
  }
  // 32 Mi slashes would make as many empty pieces if all were split. The split has to stop at five
  // while the path still spans the whole target.
  const std::string slashes(32 << 20, '/');
  const Target t = split_target(slashes);
  EXPECT_EQ(list(t.pieces), PieceList(5, ""));
  EXPECT_TRUE(t.pieces.more());
  EXPECT_EQ(t.path.size(), slashes.size());
}

TEST(RestRoutesTest, QueryParametersAreFormDecodedAndTheLastValueWins) {
  // One string carries all the cases: a repeated name, an empty part between two "&", "+" and
  // "%20" as spaces, a name without "=", broken escapes and bytes that are not UTF-8.
  const QueryParams p("tx=aa&&tx=bb&a+b=c%20d&flag&bad=%zz%4&e=%e2%82%ac&x=%ff%41&%74x2=z");
  EXPECT_EQ(p.get("tx"), "bb");
  EXPECT_EQ(p.get("a b"), "c d");
  // A name without "=" is present with an empty value, unlike an absent name, which gives nullopt.
  EXPECT_EQ(p.get("flag"), "");
  // Escapes with a wrong digit or cut short stay as written instead of failing the request.
  EXPECT_EQ(p.get("bad"), "%zz%4");
  EXPECT_EQ(p.get("e"), "\xe2\x82\xac");
  // A lone 0xff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literal is split
  // before "A" because A is a hex digit and would otherwise extend the \xbd escape.
  EXPECT_EQ(p.get("x"), "\xef\xbf\xbd" "A");
  EXPECT_EQ(p.get("tx2"), "z");  // names are compared decoded
  // The name asked for is not decoded itself: the parameter is stored as "a b", so "a+b" finds
  // nothing.
  EXPECT_EQ(p.get("a+b"), std::nullopt);
  EXPECT_EQ(QueryParams("").get("tx"), std::nullopt);
}

TEST(RestRoutesTest, HashesAreSixtyFourHexDigitsInDisplayOrder) {
  const std::string lower = "00000000000000000000000000000000000000000000000000000000000000ab";
  auto h = parse_hash(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->to_hex(), lower);
  EXPECT_EQ(h->data[0], 0xab);  // internal order: reversed
  std::string upper = lower;
  upper[63] = 'B';
  EXPECT_TRUE(parse_hash(upper));
  // In turn: 63 digits, 65 digits, 64 characters of which the last is no hex digit, and nothing at
  // all.
  for (std::string bad : {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string()}) {
    auto r = parse_hash(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Invalid hex string");
  }
}

TEST(RestRoutesTest, NumbersAreUnsignedDecimalWithAnOptionalPlus) {
  EXPECT_EQ(*parse_u64("007"), 7u);
  EXPECT_EQ(*parse_u64("+5"), 5u);
  EXPECT_EQ(*parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*parse_u32("4294967295"), UINT32_MAX);
  // The last entry is 2^64, one past the largest value accepted above; it must be refused, not
  // wrapped to 0.
  for (std::string_view bad : {"-1", "1.5", "", "+", " 1", "0x10", "18446744073709551616"}) {
    auto r = parse_u64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid number");
  }
  // 2^32 would fit parse_u64, so this refusal comes from the narrower range alone.
  EXPECT_FALSE(parse_u32("4294967296"));
}

TEST(RestRoutesTest, ScriptHashesOfAddressesAndHexChecked) {
  const bitcoin::Bytes script = bitcoin::witness_script_pubkey(0, bitcoin::Bytes(20, 0x11));
  const auto expected = bitcoin::compute_script_hash(script);
  const std::string bcrt = *bitcoin::script_to_address(script, bitcoin::Network::Regtest);
  const std::string tb = *bitcoin::script_to_address(script, bitcoin::Network::Testnet);
  // A pay-to-pubkey-hash script built by hand: three opening bytes, a 20-byte hash filling it up
  // to 23, then the two closing opcodes.
  bitcoin::Bytes p2pkh = {0x76, 0xa9, 0x14};
  p2pkh.resize(23, 0x22);
  p2pkh.push_back(0x88);
  p2pkh.push_back(0xac);
  const std::string base58_test = *bitcoin::script_to_address(p2pkh, bitcoin::Network::Testnet);

  auto r = to_scripthash("address", bcrt, bitcoin::Network::Regtest);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expected);
  // Regtest takes the test networks' base58 forms but not their hrp.
  EXPECT_TRUE(to_scripthash("address", base58_test, bitcoin::Network::Regtest));
  EXPECT_EQ(to_scripthash("address", tb, bitcoin::Network::Regtest).error().message,
            "Address on invalid network");
  EXPECT_EQ(to_scripthash("address", base58_test, bitcoin::Network::Bitcoin).error().message,
            "Address on invalid network");
  EXPECT_EQ(to_scripthash("address", "notanaddress", bitcoin::Network::Regtest).error().message,
            "base58 error");

  // The same 64 digits are taken in the order written, unlike a txid.
  const std::string hex = expected.to_hex_internal();
  EXPECT_EQ(*to_scripthash("scripthash", hex, bitcoin::Network::Regtest), expected);
  // Dropping two characters leaves 62 valid digits, so only the length is wrong.
  EXPECT_EQ(to_scripthash("scripthash", hex.substr(2), bitcoin::Network::Regtest).error().message,
            "Invalid scripthash");
  EXPECT_EQ(to_scripthash("other", hex, bitcoin::Network::Regtest).error().message,
            "Invalid script type");
}

// Depth is the tip's height less the block's: 100 - 90 = 10 is immutable, 100 - 91 = 9 is not.
// Without a height the answer stays volatile. A height above the tip, 101 against 100, must not
// turn into a huge unsigned depth and be cached as immutable.
TEST(RestRoutesTest, TtlByDepthTurnsImmutableTenBlocksDown) {
  EXPECT_EQ(ttl_by_depth(std::nullopt, 100), kTtlVolatile);
  EXPECT_EQ(ttl_by_depth(90, 100), kTtlImmutable);
  EXPECT_EQ(ttl_by_depth(91, 100), kTtlVolatile);
  EXPECT_EQ(ttl_by_depth(100, 100), kTtlVolatile);
  EXPECT_EQ(ttl_by_depth(101, 100), kTtlVolatile);
  EXPECT_EQ(ttl_by_depth(0, 0), kTtlVolatile);
}

// The query is cut off before the path is quoted, and within the quotes both the quote mark and
// the backslash gain a backslash.
TEST(RestRoutesTest, UnknownRoutesNameTheQuotedPath) {
  const HttpError e = no_route(split_target("/tx/\"a\\b?tx=1").path);
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.message, "endpoint does not exist \"/tx/\\\"a\\\\b\"");
}

}  // namespace
}  // namespace quarvex::rest
