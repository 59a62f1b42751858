// The pre-cache file and the pre-cache run over the captured chain.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../daemon/fake_node.h"
#include "../index/chain_query_testlib.h"
#include "bitcoin/address.h"
#include "new_index/precache.h"
#include "new_index/schema_query.h"
#include "new_index/utxo_cache.h"

namespace quarvex::testlib {
namespace {

using new_index::precache::precache;
using new_index::precache::read_scripthash_file;
using quarvex::testing::LogCapture;

const std::string kP2wpkh = "00149698c371e06a73c4a8dc89fc0144f89caa493c98";
const std::string kP2wpkhAddress = "bcrt1qj6vvxu0qdfeuf2xu387qz38cnj4yj0ycc52ggp";
const std::string kDigits = "6da74f4cba617ded45c11037e8a7d7b569a262756ca01f6b84c979dfbb5d0fb8";

std::filesystem::path write_file(const TempDir& dir, const std::string& content) {
  auto path = dir.path() / "scripts.txt";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

Hash256 digest_order(const std::string& hex) {
  return Hash256::from_bytes(bitcoin::hex_decode(hex).value());
}

TEST(PrecacheFile, LinesOfTheThreeKinds) {
  TempDir dir;
  Hash256 p2wpkh = script_hash_of(kP2wpkh);
  ASSERT_EQ(p2wpkh, digest_order(kDigits));  // the oracle's scripthash, as written
  // The same P2PKH script on mainnet, testnet and regtest: the network of
  // an address is not compared with any other.
  Bytes p2pkh = bitcoin::hex_decode("76a914a5807481a8f1a34bff960123e41e1bb0a20a0ebc88ac").value();
  std::string mainnet = bitcoin::script_to_address(p2pkh, Network::Bitcoin).value();
  std::string testnet = bitcoin::script_to_address(p2pkh, Network::Testnet).value();
  std::string long_script(20000, 'a');  // a line longer than the read buffer
  struct Case {
    std::string content;
    std::vector<Hash256> want;
  } cases[] = {
      {"", {}},
      {"scriptpubkey," + kP2wpkh + "\n", {p2wpkh}},
      // CRLF endings, and a last line without its line feed.
      {"scriptpubkey," + kP2wpkh + "\r\nscripthash," + kDigits + "\r\naddress," + kP2wpkhAddress,
       {p2wpkh, p2wpkh, p2wpkh}},
      // Fields after the value are ignored; the digits are not reversed.
      {"scripthash," + kDigits + ",comment,more\n", {p2wpkh}},
      {"address," + mainnet + "\naddress," + testnet + "\n",
       {bitcoin::sha256(p2pkh), bitcoin::sha256(p2pkh)}},
      // Duplicates stay.
      {"scriptpubkey,51\nscriptpubkey,51\n", {script_hash_of("51"), script_hash_of("51")}},
      {"scriptpubkey,\n", {script_hash_of("")}},
      {"scriptpubkey," + long_script + "\n", {script_hash_of(long_script)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content.substr(0, 80));
    auto got = read_scripthash_file(write_file(dir, tc.content));
    ASSERT_TRUE(got.ok()) << got.error().display_chain();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(PrecacheFile, LoadErrorsWithTheirCauses) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;  // the chained display
  } cases[] = {
      {"ScriptHash," + kDigits + "\n", "Error: Invalid script type"},
      {"scripthash, " + kDigits + "\n", "Error: invalid hex\nCaused by: odd number of digits (65)"},
      {"scripthash," + kDigits.substr(2) + "\n",
       "Error: invalid hex\nCaused by: expected 32 bytes, got 31"},
      {"scriptpubkey,zz\n", "Error: invalid hex\nCaused by: invalid hex character"},
      {"address,bcrt1qnotanaddress\n", "Error: invalid address\nCaused by: "},
      // An empty line in the middle; a line without a comma.
      {"scriptpubkey,51\n\nscriptpubkey,52\n", "Error: missing script value"},
      {"scriptpubkey51\n", "Error: missing script value"},
      {"scriptpubkey,51\nscriptpubkey,5\xff\n",
       "Error: cannot read scripthash line\nCaused by: stream did not contain valid UTF-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    auto got = read_scripthash_file(write_file(dir, tc.content));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display_chain().rfind(tc.error, 0), 0u) << got.error().display_chain();
  }
  auto missing = read_scripthash_file(dir.path() / "absent.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display_chain(),
            "Error: cannot open precache scripthash file\nCaused by: No such file or directory\n");
}

// The query_duration count of one name in the exposition text.
uint64_t timed_calls(const Metrics& metrics, const std::string& name) {
  std::smatch m;
  std::string text = metrics.gather();
  std::regex re("query_duration_count\\{name=\"" + name + "\"\\} (\\d+)");
  return std::regex_search(text, m, re) ? std::stoull(m[1]) : 0;
}

TEST(Precache, EveryEntryOnceWithProgressAndCacheRows) {
  const Fixture& f = Fixture::get();
  auto idx = build_index(IndexSettings{}, all_blocks(), f.best_entries());
  std::string reused = str(f.manifest.at("reused_addresses").at("R").at("script"));
  Hash256 busy = script_hash_of(reused);
  std::vector<Hash256> list(12, script_hash_of(kP2wpkh));
  list[3] = busy;
  list[9] = busy;  // twice: computed twice
  uint64_t before = timed_calls(idx->metrics, "stats");
  {
    LogCapture logs;
    precache(*idx->query, list);
    std::string text = logs.text();
    EXPECT_NE(text.find("info Pre-caching stats and utxo set for 12 scripthashes"), std::string::npos);
    for (int pos : {1, 6, 11}) {
      EXPECT_EQ(logs.count(fmt::format("info running pre-cache for scripthash {}/12\n", pos)), 1u)
          << text;
    }
    EXPECT_EQ(logs.count("running pre-cache"), 3u);
  }
  EXPECT_EQ(timed_calls(idx->metrics, "stats") - before, 12u);
  // The busy script's statistics row is written; the small one's is not.
  EXPECT_TRUE(idx->store->cache_db().get(new_index::schema::StatsCacheRow::key(busy)).has_value());
  EXPECT_FALSE(idx->store->cache_db()
                   .get(new_index::schema::StatsCacheRow::key(script_hash_of(kP2wpkh)))
                   .has_value());
  // The unspent-output cache is not touched.
  EXPECT_FALSE(idx->store->cache_db().get(new_index::UtxoSetRow::key(busy)).has_value());

  LogCapture logs;
  precache(*idx->query, {});
  EXPECT_NE(logs.text().find("Pre-caching stats and utxo set for 0 scripthashes"), std::string::npos);
  EXPECT_EQ(logs.count("running pre-cache"), 0u);
}

}  // namespace
}  // namespace quarvex::testlib
