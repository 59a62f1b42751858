// The routes answered from the confirmed chain, over an index of the
// captured regtest chain: blocks, block pages, transaction status, raw
// transactions, merkle proofs and the address search, with their cache
// lifetimes and failures.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "../index/chain_query_testlib.h"
#include "bitcoin/merkle.h"
#include "util/electrum_merkle.h"
#include "new_index/query.h"
#include "rest/routes.h"

namespace quarvex::rest {
namespace {

namespace json = boost::json;
using testlib::Fixture;
using testlib::str;

// Runs REST requests through handle_request directly, with no socket or server thread, and
// compares the answers with the manifest of the captured chain. served() builds one index, query
// and config on first use, and all the tests share them; ok() and failure() send a GET there and
// unwrap the expected outcome. A block's place in the manifest array is its height, so expected
// values are read by index. Tests must leave the shared config unchanged, as later ones would see
// the difference.
struct Served {
  // Declared first and so destroyed last, after the query built over it.
  std::unique_ptr<testlib::TestIndex> index;
  std::shared_ptr<const new_index::Query> query;
  std::shared_ptr<Config> config;

  HttpResult<Response> get(const std::string& target) const {
    return handle_request(Request{"GET", target, ""}, *query, *config);
  }
};

const Served& served() {
  static const Served s = [] {
    const Fixture& f = Fixture::get();
    std::vector<const testlib::FixtureBlock*> blocks;
    // Taken by reference because the addresses are kept: a copy would be gone after its turn of
    // the loop and leave a dangling pointer.
    for (const auto& b : f.best) blocks.push_back(&b);
    Served s;
    s.index = testlib::build_index({}, blocks, f.best_entries());
    s.config = std::make_shared<Config>(s.index->config);
    s.query = new_index::Query::create(s.index->query, nullptr, nullptr, s.config);
    return s;
  }();
  return s;
}

const json::array& manifest_blocks() { return Fixture::get().manifest.at("blocks").as_array(); }

std::string tip_hash() { return str(manifest_blocks().back().at("hash")); }

// A failure is recorded without stopping the test, since ASSERT_TRUE cannot be used in a function
// that returns a value. The caller then goes on with an empty Response, so its own expectations
// may fail as well.
Response ok(const std::string& target) {
  auto r = served().get(target);
  EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().message);
  return r ? std::move(r).value() : Response{};
}

HttpError failure(const std::string& target) {
  auto r = served().get(target);
  EXPECT_FALSE(r) << target;
  return r ? HttpError{} : r.take_error();
}

TEST(RestChainRoutes, TipAndHeights) {
  const uint64_t tip = manifest_blocks().size() - 1;
  Response r = ok("/blocks/tip/hash");
  EXPECT_EQ(r.body, tip_hash());
  EXPECT_EQ(r.content_type, kTextPlain);
  EXPECT_EQ(r.ttl, kTtlVolatile);
  EXPECT_EQ(ok("/blocks/tip/height").body, std::to_string(tip));
  // Ten below the tip is final, nine is not.
  Response deep = ok("/block-height/" + std::to_string(tip - 10));
  EXPECT_EQ(deep.body, str(manifest_blocks()[tip - 10].at("hash")));
  EXPECT_EQ(deep.ttl, kTtlImmutable);
  // A leading plus is accepted as part of the number, while -1 is refused as malformed rather than
  // looked up.
  EXPECT_EQ(ok("/block-height/+" + std::to_string(tip - 9)).ttl, kTtlVolatile);
  EXPECT_EQ(failure("/block-height/" + std::to_string(tip + 1)).message, "Block not found");
  EXPECT_EQ(failure("/block-height/-1").message, "Invalid number");
}

TEST(RestChainRoutes, BlockListsPageDownToGenesis) {
  const size_t tip = manifest_blocks().size() - 1;
  auto heights = [](const Response& r) {
    std::vector<uint64_t> out;
    // Held in a named value because as_array() refers into it; looping over the parse result
    // directly could leave the loop reading a destroyed temporary.
    const json::value list = json::parse(r.body);
    for (const auto& b : list.as_array()) out.push_back(b.at("height").to_number<uint64_t>());
    return out;
  };
  std::vector<uint64_t> newest;
  // Runs down from the tip until ten heights are held; the chain must have at least ten blocks, or
  // h would wrap below 0.
  for (size_t h = tip; newest.size() < 10; --h) newest.push_back(h);
  // Text that is no number, such as abc, falls back to the newest page, unlike a number past the
  // tip, which is a 404.
  for (const char* target : {"/blocks", "/blocks/", "/blocks/tip", "/blocks/abc"}) {
    EXPECT_EQ(heights(ok(target)), newest) << target;
  }
  EXPECT_EQ(heights(ok("/blocks/0")), std::vector<uint64_t>{0});
  EXPECT_EQ(heights(ok("/blocks/5")), (std::vector<uint64_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(failure("/blocks/" + std::to_string(tip + 1)).status, 404);
}

TEST(RestChainRoutes, OneBlockByHash) {
  const json::object& b = manifest_blocks()[105].as_object();
  const std::string hash = str(b.at("hash"));
  Response value = ok("/block/" + hash);
  EXPECT_EQ(value.ttl, kTtlImmutable);
  json::object v = json::parse(value.body).as_object();
  EXPECT_EQ(v.at("id"), b.at("hash"));
  EXPECT_EQ(v.at("tx_count"), b.at("nTx"));
  EXPECT_EQ(v.at("size"), b.at("size"));
  EXPECT_EQ(v.at("weight"), b.at("weight"));
  EXPECT_EQ(v.at("mediantime"), b.at("mediantime"));
  // Upper case is the same hash.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ok("/block/" + upper).body, value.body);

  EXPECT_EQ(ok("/block/" + hash + "/header").body, str(b.at("header")));
  json::array txids = json::parse(ok("/block/" + hash + "/txids").body).as_array();
  EXPECT_EQ(txids, b.at("txids").as_array());
  EXPECT_EQ(ok("/block/" + hash + "/txid/1").body, str(txids.at(1)));
  EXPECT_EQ(failure("/block/" + hash + "/txid/" + std::to_string(txids.size())).message,
            "tx index out of range");
  const auto& raw = Fixture::get().best[105].raw;
  Response bin = ok("/block/" + hash + "/raw");
  EXPECT_EQ(bin.content_type, kOctetStream);
  EXPECT_EQ(bin.body, std::string(raw.begin(), raw.end()));

  // Well formed but not in the chain, so it passes hex parsing and fails in the lookup, unlike the
  // 63-digit hash and the one ending in g below.
  const std::string unknown(64, 'e');
  for (const char* suffix : {"", "/txids", "/header", "/raw", "/txid/0"}) {
    HttpError e = failure("/block/" + unknown + suffix);
    EXPECT_EQ(e.status, 404) << suffix;
    EXPECT_EQ(e.message, "Block not found") << suffix;
  }
  EXPECT_EQ(failure("/block/" + hash.substr(1)).message, "Invalid hex string");
  EXPECT_EQ(failure("/block/" + hash.substr(1) + "g/raw").message, "Invalid hex string");
}

TEST(RestChainRoutes, BlockStatusInAndOutOfTheBestChain) {
  const json::array& blocks = manifest_blocks();
  Response mid = ok("/block/" + str(blocks[100].at("hash")) + "/status");
  // The whole body is compared, which also fixes key order and spacing that a parsed object would
  // hide.
  EXPECT_EQ(mid.body, "{\"in_best_chain\":true,\"height\":100,\"next_best\":\"" +
                          str(blocks[101].at("hash")) + "\"}");
  EXPECT_EQ(mid.ttl, kTtlImmutable);
  Response tip = ok("/block/" + tip_hash() + "/status");
  EXPECT_EQ(tip.body, "{\"in_best_chain\":true,\"height\":" + std::to_string(blocks.size() - 1) +
                          ",\"next_best\":null}");
  // The next block would fill in next_best, so the tip's answer must not be cached as final.
  EXPECT_EQ(tip.ttl, kTtlVolatile);
  const std::string stale = str(Fixture::get().manifest.at("stale_blocks").at(0).at("hash"));
  // A stale block and a hash that exists nowhere get the same answer, not the 404 that the other
  // block routes give for an unknown hash.
  for (const std::string& h : {stale, std::string(64, 'e')}) {
    Response r = ok("/block/" + h + "/status");
    EXPECT_EQ(r.body, "{\"in_best_chain\":false,\"height\":null,\"next_best\":null}");
    EXPECT_EQ(r.ttl, kTtlVolatile);
  }
}

TEST(RestChainRoutes, TransactionStatusRawAndMerkleProofs) {
  const json::object& b = manifest_blocks()[105].as_object();
  const std::string txid = str(b.at("txids").at(2));
  Response status = ok("/tx/" + txid + "/status");
  json::object s = json::parse(status.body).as_object();
  EXPECT_EQ(s.at("block_height").to_number<uint64_t>(), 105u);
  EXPECT_EQ(s.at("block_hash"), b.at("hash"));
  EXPECT_EQ(status.ttl, kTtlImmutable);
  // No existence check: an unknown txid is unconfirmed.
  Response unknown = ok("/tx/" + std::string(64, 'e') + "/status");
  EXPECT_EQ(unknown.body, "{\"confirmed\":false}");
  EXPECT_EQ(unknown.ttl, kTtlVolatile);

  Response proof = ok("/tx/" + txid + "/merkle-proof");
  json::object p = json::parse(proof.body).as_object();
  EXPECT_EQ(p.at("block_height").to_number<uint64_t>(), 105u);
  EXPECT_EQ(p.at("pos").to_number<uint64_t>(), 2u);
  // The branch leads from the txid to the header's merkle root.
  auto node = *bitcoin::Hash256::from_hex(txid);
  uint64_t pos = 2;
  for (const auto& h : p.at("merkle").as_array()) {
    auto sibling = *bitcoin::Hash256::from_hex(str(h));
    // An odd position is a right child, so its sibling is hashed first. From 2 the txid goes on
    // the left, then 2 / 2 = 1 puts the node on the right, and 1 / 2 = 0 keeps it on the left for
    // any further levels.
    node = pos % 2 ? util::electrum_merkle::merkle_parent(sibling, node)
                   : util::electrum_merkle::merkle_parent(node, sibling);
    pos /= 2;
  }
  auto header = bitcoin::BlockHeader::decode(*bitcoin::hex_decode(str(b.at("header"))));
  EXPECT_EQ(node, header->merkle_root);
  // Checks the order of the keys in the text, which the lookups above do not.
  EXPECT_NE(proof.body.find("{\"block_height\":105,\"merkle\":["), std::string::npos);

  Response mb = ok("/tx/" + txid + "/merkleblock-proof");
  auto decoded = bitcoin::MerkleBlock::decode(*bitcoin::hex_decode(mb.body));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->header, *header);
  for (const char* route : {"/merkle-proof", "/merkleblock-proof"}) {
    HttpError e = failure("/tx/" + std::string(64, 'e') + route);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.message, "Transaction not found or is unconfirmed");
  }
}

TEST(RestChainRoutes, AddressSearchAndUnknownRoutes) {
  Response found = ok("/address-prefix/bcrt1q");
  json::array list = json::parse(found.body).as_array();
  EXPECT_FALSE(list.empty());
  EXPECT_LE(list.size(), 10u);
  // rfind with start 0 can match only at the very beginning, which makes it a prefix test.
  for (const auto& a : list) EXPECT_EQ(str(a).rfind("bcrt1q", 0), 0u);

  // A copy, so that switching the search off does not reach the config the other tests share.
  Config off = *served().config;
  off.address_search = false;
  auto r = handle_request(Request{"GET", "/address-prefix/zz", ""}, *served().query, off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "address search disabled");

  const std::string txid(64, 'a');
  struct Case {
    std::string method;
    std::string target;
  };
  // Case, piece count and method must all fit, and a wrong method gets the same 404. In
  // /block/zz/unknown the last piece decides: zz is no valid hash, yet the answer is the missing
  // endpoint and not the hex error. The last row is a target of 32 << 20 = 33554432 slashes.
  const Case no_routes[] = {
      {"GET", "/tx/" + txid + "/"},     {"GET", "/TX/" + txid},
      {"PUT", "/tx/" + txid},           {"HEAD", "/blocks/tip/hash"},
      {"GET", "/block/zz/unknown"},     {"GET", "/blocks/tip/hash/x"},
      {"POST", "/blocks/tip/hash"},     {"GET", "/"},
      // No "/": no piece at all.
      {"GET", "x"},                     {"GET", "*"},
      {"GET", "mempool"},               {"POST", "tx"},
      {"GET", "?tx=aa"},                {"GET", ""},
      // More pieces than any route but the chain pages names.
      {"GET", "/tx/" + txid + "/outspend/0/x"},
      {"GET", std::string(32 << 20, '/')},
  };
  for (const Case& c : no_routes) {
    auto nr = handle_request(Request{c.method, c.target, ""}, *served().query, *served().config);
    ASSERT_FALSE(nr) << c.target.substr(0, 100);
    EXPECT_EQ(nr.error().status, 404) << c.method << " " << c.target.substr(0, 100);
    EXPECT_EQ(nr.error().message,
              "endpoint does not exist " + debug_quote(split_target(c.target).path))
        << c.target.substr(0, 100);
  }
}

}  // namespace
}  // namespace quarvex::rest
