// Merkle branches and roots against vectors from an independent hashlib
// implementation (tests/index/data/gen_merkle_vectors.py).
#include "bitcoin/merkle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "bitcoin/sha256.h"
#include "chain_query_testlib.h"
#include "util/electrum_merkle.h"

namespace quarvex::util::electrum_merkle {
namespace {

using bitcoin::Hash256;
using testlib::Fixture;

// Parses hex in stored byte order, not the reversed display form. A malformed string records a
// non-fatal failure and yields a default hash, so the calling test runs on and its comparisons
// fail as well.
Hash256 internal_hex(std::string_view s) {
  auto h = Hash256::from_hex_internal(s);
  EXPECT_TRUE(h.has_value()) << s;
  return h.value_or(Hash256{});
}

TEST(MerkleBranch, MatchesIndependentVectors) {
  auto doc = testlib::load_json(std::string(QV_SOURCE_DIR) + "/tests/index/data/merkle_vectors.json");
  const auto& trees = doc.at("trees").as_array();
  // The lower bound keeps a truncated vector file from passing by looping over next to nothing.
  ASSERT_GE(trees.size(), 20u);
  for (const auto& t : trees) {
    std::vector<Hash256> leaves;
    for (const auto& l : t.at("leaves").as_array()) leaves.push_back(internal_hex(l.as_string()));
    Hash256 root = internal_hex(t.at("root").as_string());
    for (const auto& [key, branch_json] : t.at("branches").as_object()) {
      // JSON object keys are strings, so the leaf index arrives as decimal text.
      size_t index = std::stoul(std::string(key));
      auto got = create_merkle_branch_and_root(leaves, index);
      EXPECT_EQ(got.root, root) << leaves.size() << " leaves, index " << index;
      const auto& want = branch_json.as_array();
      // Fatal on a length mismatch, because the loop below indexes got.branch by the expected
      // size.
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
  // Leaf 2 has no right neighbour, so it is paired with itself and the first sibling is c. One
  // level up its index is 2 >> 1 = 1, a right child, so the second sibling is the parent of a and
  // b.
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
  // One leaf needs no hashing: the branch is empty and the root is the leaf itself, not a hash of
  // the leaf with itself.
  EXPECT_TRUE(got.branch.empty());
  EXPECT_EQ(got.root, a);
}

TEST(MerkleBranchDeathTest, EmptyOrOutOfRangeIsFatal) {
  std::vector<Hash256> none;
  EXPECT_DEATH(create_merkle_branch_and_root(none, 0), "no leaves");
  // Valid indexes for two leaves are 0 and 1, so 2 is the first one that must abort.
  std::vector<Hash256> two(2);
  EXPECT_DEATH(create_merkle_branch_and_root(two, 2), "out of range");
}

// ---- Over the captured chain -------------------------------------------------

const testlib::TestIndex& fixture_index() {
  // Built on the first call and kept for the rest of the process, so the tests below share one
  // index and must only read from it.
  static const std::unique_ptr<testlib::TestIndex> idx = testlib::build_index(
      testlib::IndexSettings{}, testlib::all_blocks(), Fixture::get().best_entries());
  return *idx;
}

// Folds a branch from a leaf at an index up to the root it proves.
Hash256 fold(Hash256 h, size_t index, const std::vector<Hash256>& branch) {
  // Siblings run from leaf level upwards. The low bit of the index tells the side: odd means the
  // running hash is the right child and the sibling goes left. Index 2 with two siblings gives h =
  // H(h, s0), then H(s1, h). An empty branch returns the leaf unchanged.
  for (const Hash256& sib : branch) {
    uint8_t buf[64];
    const Hash256& l = (index & 1) ? sib : h;
    const Hash256& r = (index & 1) ? h : sib;
    // l and r refer to h or the sibling, so both halves are copied out before h is overwritten.
    std::memcpy(buf, l.data.data(), 32);
    std::memcpy(buf + 32, r.data.data(), 32);
    h = bitcoin::sha256d(bitcoin::ByteView(buf, 64));
    index >>= 1;
  }
  return h;
}

// Runs the hashlib verifier over the lines and returns its answers.
std::vector<std::string> python_verify(const std::vector<std::string>& lines) {
  testlib::TempDir dir;
  std::string input = (dir.path() / "in.txt").string();
  {
    // The inner scope closes the stream, which flushes the lines to disk before the command below
    // reads the file.
    std::ofstream out(input);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string cmd = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) +
                    "/tests/index/data/verify_merkleblock.py < " + input;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<std::string> answers;
  // ASSERT macros need a void function, so the failure is recorded above and an empty list is
  // returned; the callers' size check then stops them.
  if (p == nullptr) return answers;
  char buf[4096];
  // A line longer than 4095 characters would come back as several answers, which the callers' size
  // comparison would catch.
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string a(buf);
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    answers.push_back(a);
  }
  // pclose waits for the script and returns its status, so a crash or a nonzero exit fails the
  // test even if the answers look complete.
  EXPECT_EQ(pclose(p), 0);
  return answers;
}

std::string branch_line(const Hash256& leaf, size_t index, const Hash256& root,
                        const std::vector<Hash256>& branch) {
  // The verifier's input has space-separated fields: leaf, index, root, then the siblings from
  // leaf level up. Hashes use to_hex here, while the JSON vectors are read in internal order.
  std::string l = "branch " + leaf.to_hex() + " " + std::to_string(index) + " " + root.to_hex();
  for (const auto& b : branch) l += " " + b.to_hex();
  return l;
}

TEST(MerkleFixture, EveryTransactionProofVerifies) {
  const Fixture& f = Fixture::get();
  const auto& q = *fixture_index().query;
  std::vector<std::string> lines;
  size_t txs = 0;
  for (const auto& b : f.best) {
    const Hash256& root = b.entry.header().merkle_root;
    for (size_t pos = 0; pos < b.block.txdata.size(); ++pos) {
      // Each transaction is proved by txid and block hash, by height and position, and as a merkle
      // block. The results are compared with each other, and the branch and merkle block lines are
      // queued for one run of the script at the end.
      Txid txid = b.block.txdata[pos].txid();
      auto proof = get_tx_merkle_proof(q, txid, b.entry.hash());
      ASSERT_TRUE(proof.ok()) << proof.error().display();
      EXPECT_EQ(proof->pos, pos);
      EXPECT_EQ(fold(txid, pos, proof->branch), root) << txid.to_hex();
      lines.push_back(branch_line(txid, pos, root, proof->branch));

      auto by_pos = get_id_from_pos(q, b.entry.height(), pos, true);
      ASSERT_TRUE(by_pos.ok()) << by_pos.error().display();
      EXPECT_EQ(by_pos->txid, txid);
      EXPECT_EQ(by_pos->branch, proof->branch);
      // With the last argument false the lookup still succeeds but leaves the branch empty.
      auto no_branch = get_id_from_pos(q, b.entry.height(), pos, false);
      ASSERT_TRUE(no_branch.ok());
      EXPECT_TRUE(no_branch->branch.empty());

      // Only the txid is passed, so the query has to find the confirming block itself; the header
      // comparison checks that it found this one.
      auto mb = q.get_merkleblock_proof(txid);
      ASSERT_TRUE(mb.has_value()) << txid.to_hex();
      EXPECT_EQ(mb->header, b.entry.header());
      lines.push_back("mb " + bitcoin::hex_encode(mb->serialize()) + " " + txid.to_hex());
      ++txs;
    }
    // Positions count from 0, so the number of transactions is the first position past the end.
    auto past = get_id_from_pos(q, b.entry.height(), b.block.txdata.size(), false);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().display(), fmt::format("No tx in position #{} in block #{}",
                                                  b.block.txdata.size(), b.entry.height()));
  }
  // Pins the fixture's transaction count, so a shortened chain cannot pass with fewer proofs.
  EXPECT_EQ(txs, 846u);
  auto answers = python_verify(lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(answers[i], "ok") << lines[i];
}

TEST(MerkleFixture, HeaderProofsUpToACheckpoint) {
  const Fixture& f = Fixture::get();
  const auto& q = *fixture_index().query;
  // A checkpoint cp makes a tree of cp + 1 leaves. {0, 0} is a lone leaf, {64, 127} a full tree of
  // 128, and {128, 128} asks for the last of 129, which is paired with itself on the way up.
  struct Case {
    size_t height, cp;
  } cases[] = {{0, 0}, {0, 203}, {203, 203}, {100, 150}, {7, 8}, {64, 127}, {128, 128}};
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    auto proof = get_header_merkle_proof(q, c.height, c.cp);
    ASSERT_TRUE(proof.ok()) << proof.error().display();
    std::vector<Hash256> hashes;
    // The leaves are the block hashes from height 0 up to and including the checkpoint.
    for (size_t h = 0; h <= c.cp; ++h) hashes.push_back(f.best[h].entry.hash());
    EXPECT_EQ(proof->root, bitcoin::merkle_root(hashes)) << c.height << "/" << c.cp;
    EXPECT_EQ(fold(hashes[c.height], c.height, proof->branch), proof->root);
    lines.push_back(branch_line(hashes[c.height], c.height, proof->root, proof->branch));
  }
  auto genesis = get_header_merkle_proof(q, 0, 0);
  EXPECT_TRUE(genesis->branch.empty());
  EXPECT_EQ(genesis->root, f.best[0].entry.hash());
  auto answers = python_verify(lines);
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(answers[i], "ok") << lines[i];
}

TEST(MerkleFixture, Errors) {
  const Fixture& f = Fixture::get();
  const auto& q = *fixture_index().query;
  // The best height is 203, so 204 is the first checkpoint refused. In the last case both numbers
  // lie above the tip, which shows that the height is compared with the checkpoint before the
  // checkpoint is compared with the tip.
  struct Case {
    size_t height, cp;
    std::string text;
  } cases[] = {
      {5, 4, "cp_height #4 < height #5"},
      {5, 204, "cp_height #204 above best block height #203"},
      {300, 250, "cp_height #250 < height #300"},
  };
  for (const auto& c : cases) {
    auto got = get_header_merkle_proof(q, c.height, c.cp);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.text);
  }
  Hash256 unknown = Hash256::from_hex(std::string(64, '9')).value();
  // Both hashes are unknown here and the error names the block, so the block lookup comes first.
  // The next call passes a real block hash to reach the txid error.
  auto no_block = get_tx_merkle_proof(q, unknown, unknown);
  ASSERT_FALSE(no_block.ok());
  EXPECT_EQ(no_block.error().display(), "missing block txids for #" + unknown.to_hex());
  auto no_tx = get_tx_merkle_proof(q, unknown, f.best[5].entry.hash());
  ASSERT_FALSE(no_tx.ok());
  EXPECT_EQ(no_tx.error().display(), "missing txid " + unknown.to_hex());
  auto no_height = get_id_from_pos(q, 204, 0, true);
  ASSERT_FALSE(no_height.ok());
  EXPECT_EQ(no_height.error().display(), "missing block #204");
}

}  // namespace
}  // namespace quarvex::util::electrum_merkle
