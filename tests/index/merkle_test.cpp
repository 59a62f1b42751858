// Merkle branches and roots against vectors from an independent hashlib
// implementation (tests/index/data/gen_merkle_vectors.py).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "util/electrum_merkle.h"

namespace quarvex::util::electrum_merkle {
namespace {

using bitcoin::Hash256;

Hash256 internal_hex(std::string_view s) {
  auto h = Hash256::from_hex_internal(s);
  EXPECT_TRUE(h.has_value()) << s;
  return h.value_or(Hash256{});
}

boost::json::value load_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

TEST(MerkleBranch, MatchesIndependentVectors) {
  auto doc = load_json(std::string(QV_SOURCE_DIR) + "/tests/index/data/merkle_vectors.json");
  const auto& trees = doc.at("trees").as_array();
  ASSERT_GE(trees.size(), 20u);
  for (const auto& t : trees) {
    std::vector<Hash256> leaves;
    for (const auto& l : t.at("leaves").as_array()) leaves.push_back(internal_hex(l.as_string()));
    Hash256 root = internal_hex(t.at("root").as_string());
    for (const auto& [key, branch_json] : t.at("branches").as_object()) {
      size_t index = std::stoul(std::string(key));
      auto got = create_merkle_branch_and_root(leaves, index);
      EXPECT_EQ(got.root, root) << leaves.size() << " leaves, index " << index;
      const auto& want = branch_json.as_array();
      ASSERT_EQ(got.branch.size(), want.size()) << leaves.size() << " leaves, index " << index;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.branch[i], internal_hex(want[i].as_string()))
            << leaves.size() << " leaves, index " << index << ", level " << i;
      }
    }
  }
}

TEST(MerkleBranch, ThreeLeavesDuplicateTheLast) {
  Hash256 a = internal_hex(std::string(64, '1'));
  Hash256 b = internal_hex(std::string(64, '2'));
  Hash256 c = internal_hex(std::string(64, '3'));
  std::vector<Hash256> leaves{a, b, c};
  auto got = create_merkle_branch_and_root(leaves, 2);
  ASSERT_EQ(got.branch.size(), 2u);
  EXPECT_EQ(got.branch[0], c);
  EXPECT_EQ(got.branch[1], merkle_parent(a, b));
  EXPECT_EQ(got.root, merkle_parent(merkle_parent(a, b), merkle_parent(c, c)));
}

TEST(MerkleBranch, SingleLeafIsItsOwnRoot) {
  Hash256 a = internal_hex(std::string(64, 'a'));
  std::vector<Hash256> leaves{a};
  auto got = create_merkle_branch_and_root(leaves, 0);
  EXPECT_TRUE(got.branch.empty());
  EXPECT_EQ(got.root, a);
}

TEST(MerkleBranchDeathTest, EmptyOrOutOfRangeIsFatal) {
  std::vector<Hash256> none;
  EXPECT_DEATH(create_merkle_branch_and_root(none, 0), "no leaves");
  std::vector<Hash256> two(2);
  EXPECT_DEATH(create_merkle_branch_and_root(two, 2), "out of range");
}

}  // namespace
}  // namespace quarvex::util::electrum_merkle
