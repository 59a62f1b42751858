// The block-file fetcher over the captured files of a real node, and over
// small hand-made files for the record scan's tails and the error cases.
#include <gtest/gtest.h>

#include "../no_threads.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <thread>

#include "bitcoin/network.h"
#include "fake_node.h"
#include "new_index/fetch.h"

namespace quarvex::new_index::fetch {
namespace {

namespace fs = std::filesystem;
using bitcoin::Bytes;

const fs::path kFixture = fs::path(QV_FIXTURES_DIR) / "core-regtest-a";
const std::array<uint8_t, 4> kRegtestMagic{0xfa, 0xbf, 0xb5, 0xda};

boost::json::value manifest() {
  return boost::json::parse(quarvex::testing::read_file((kFixture / "manifest.json").string()));
}

chain::HeaderEntry entry_of(uint64_t height, const std::string& header_hex) {
  auto header = bitcoin::BlockHeader::decode(*bitcoin::hex_decode(header_hex));
  return chain::HeaderEntry(height, header->block_hash(), *header);
}

struct Delivered {
  std::vector<std::vector<BlockEntry>> batches;
  Status end;
};

Delivered run(const fs::path& dir, std::vector<chain::HeaderEntry> wanted,
              config::Network net = config::Network::Regtest) {
  Delivered d;
  auto h = blkfiles_fetcher_at(dir, net, std::move(wanted));
  if (!h) {
    d.end = h.take_error();
    return d;
  }
  d.end = h->map([&](std::vector<BlockEntry> b) { d.batches.push_back(std::move(b)); });
  return d;
}

TEST(BlkFiles, CapturedNodeFilesGiveTheBestChainInFileOrder) {
  auto m = manifest();
  std::vector<chain::HeaderEntry> wanted;
  for (const auto& b : m.at("blocks").as_array()) {
    wanted.push_back(entry_of(b.at("height").to_number<uint64_t>(),
                              std::string(b.at("header").as_string())));
  }
  const size_t n_wanted = wanted.size();
  quarvex::testing::LogCapture logs;
  auto d = run(kFixture / "blocks", wanted);
  ASSERT_TRUE(d.end.ok()) << d.end.error().display_chain();

  // What the manifest says each file holds: best-chain records, first copy only.
  const auto& files = m.at("blk_files").as_array();
  ASSERT_EQ(d.batches.size(), files.size());
  std::set<std::string> seen;
  size_t total = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const auto& r : files[f].at("records").as_array()) {
      std::string hash(r.at("hash").as_string());
      if (!r.at("best_chain").as_bool() || !seen.insert(hash).second) continue;
      expected.emplace_back(hash, r.at("size").to_number<uint32_t>());
    }
    ASSERT_EQ(d.batches[f].size(), expected.size()) << "file " << f;
    for (size_t i = 0; i < expected.size(); ++i) {
      const BlockEntry& e = d.batches[f][i];
      EXPECT_EQ(e.entry.hash().to_hex(), expected[i].first);
      EXPECT_EQ(e.block.block_hash(), e.entry.hash());
      EXPECT_EQ(e.size, expected[i].second);
      EXPECT_EQ(e.block.size(), e.size);
    }
    total += expected.size();
  }
  EXPECT_EQ(total, n_wanted);
  EXPECT_EQ(logs.count("info block file reading 0/5 0.00%"), 1u);
  EXPECT_EQ(logs.count("info block file reading 4/5 80.00%"), 1u);

  // Nothing wanted: every file is still read, one empty batch each.
  auto none = run(kFixture / "blocks", {});
  ASSERT_TRUE(none.end.ok());
  ASSERT_EQ(none.batches.size(), files.size());
  for (const auto& b : none.batches) EXPECT_TRUE(b.empty());

  // Another network's magic never matches: all wanted blocks are missing.
  auto foreign = run(kFixture / "blocks", wanted, config::Network::Bitcoin);
  ASSERT_FALSE(foreign.end.ok());
  EXPECT_EQ(foreign.end.error().display(),
            fmt::format("failed to index {} blocks from blk*.dat files", n_wanted));
  EXPECT_EQ(foreign.batches.size(), files.size());
}

// Two distinct decodable blocks: the regtest genesis and a copy with
// another nonce.
struct TestBlocks {
  Bytes a, b;
  chain::HeaderEntry ea, eb;
};
TestBlocks test_blocks() {
  const auto& p = bitcoin::chain_params(bitcoin::Network::Regtest);
  Bytes a = *bitcoin::hex_decode(p.genesis_block_hex);
  Bytes b = a;
  b[76] ^= 1;  // nonce
  auto ha = *bitcoin::BlockHeader::decode(bitcoin::ByteView(a).first(80));
  auto hb = *bitcoin::BlockHeader::decode(bitcoin::ByteView(b).first(80));
  return {a, b, chain::HeaderEntry(0, ha.block_hash(), ha), chain::HeaderEntry(1, hb.block_hash(), hb)};
}

Bytes record(const Bytes& block) {
  Bytes r(kRegtestMagic.begin(), kRegtestMagic.end());
  bitcoin::put_u32(r, static_cast<uint32_t>(block.size()));
  r.insert(r.end(), block.begin(), block.end());
  return r;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            fmt::format("qv-blk-{}-{}", ::getpid(), counter++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const Bytes& content) const {
    std::ofstream f(path_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

 private:
  fs::path path_;
};

TEST(BlkFiles, RecordScanTails) {
  auto t = test_blocks();
  // A third block, alone in the first file.
  Bytes c = t.a;
  c[76] ^= 2;
  auto hc = *bitcoin::BlockHeader::decode(bitcoin::ByteView(c).first(80));
  chain::HeaderEntry ec(2, hc.block_hash(), hc);
  Bytes magic(kRegtestMagic.begin(), kRegtestMagic.end());
  Bytes zeros(16, 0);
  const std::string missing2 = "failed to index 2 blocks from blk*.dat files";
  const std::string missing1 = "failed to index 1 blocks from blk*.dat files";
  struct Case {
    const char* name;
    Bytes content;
    size_t second;      // blocks in the second file's batch
    std::string error;  // "": success; else the run's error or its cause
  };
  std::vector<Case> cases = {
      {"empty file", {}, 0, missing2},
      {"zeros only", zeros, 0, missing2},
      {"records around zero padding", cat({zeros, record(t.a), zeros, record(t.b), zeros}), 2, ""},
      {"ends with a magic", cat({record(t.a), magic}), 0, "no block size"},
      {"ends three bytes after a magic", cat({record(t.a), magic, Bytes{1, 2, 3}}), 0,
       "no block size"},
      {"fewer than four bytes after the size", cat({record(t.a), magic, Bytes{9, 0, 0, 0, 1, 2}}),
       1, missing1},
      {"empty record: size then a magic", cat({magic, Bytes{5, 0, 0, 0}, record(t.a)}), 1, missing1},
      {"size past the end of the file", cat({record(t.a), magic, Bytes{0xff, 0xff, 0, 0}, t.b}), 1,
       missing1},
      {"record with a byte left over",
       cat({magic,
            Bytes{static_cast<uint8_t>(t.a.size() + 1), static_cast<uint8_t>((t.a.size() + 1) >> 8),
                  0, 0},
            t.a, Bytes{0}}),
       0, "failed to parse Block"},
      {"truncated block in its record",
       cat({magic, Bytes{100, 0, 0, 0}, Bytes(t.a.begin(), t.a.begin() + 100)}), 0,
       "failed to parse Block"},
      {"a block stored twice comes once", cat({record(t.b), record(t.a), record(t.b)}), 2, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    // An earlier, good file: its batch arrives before any failure.
    dir.write("blk00000.dat", record(c));
    dir.write("blk00001.dat", tc.content);
    auto d = run(dir.path(), {ec, t.ea, t.eb});
    const bool parse_failure = !tc.error.empty() && tc.error.rfind("failed to index", 0) != 0;
    if (!parse_failure) {
      ASSERT_EQ(d.batches.size(), 2u) << (d.end.ok() ? "" : d.end.error().display_chain());
      EXPECT_EQ(d.batches[1].size(), tc.second);
      if (tc.error.empty()) {
        EXPECT_TRUE(d.end.ok()) << d.end.error().display_chain();
      } else {
        ASSERT_FALSE(d.end.ok());
        EXPECT_EQ(d.end.error().display(), tc.error);
      }
    } else {
      ASSERT_FALSE(d.end.ok());
      EXPECT_EQ(d.end.error().display(), "failed to parse blk*.dat file")
          << d.batches.size() << " batches";
      ASSERT_NE(d.end.error().cause(), nullptr);
      EXPECT_EQ(d.end.error().cause()->display(), tc.error);
      ASSERT_EQ(d.batches.size(), 1u) << "the earlier file's batch is delivered first";
      EXPECT_EQ(d.batches[0].size(), 1u);
    }
  }
}

// A stage that sends at once, before its starter has returned, still finds
// its consumer: every item arrives, in order, then the stage's error. Run
// many times, as the start-up order of the two threads varies.
TEST(BlkFiles, StageDeliversEveryItemThenItsError) {
  struct Case {
    const char* name;
    int items;
    bool fails;
  };
  const Case cases[] = {{"no item, normal end", 0, false},
                        {"one item then an error", 1, true},
                        {"three items, normal end", 3, false},
                        {"error with no item", 0, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int round = 0; round < 300; ++round) {
      auto h = spawn_stage<int>("test_stage", [tc](const util::Sender<int>& tx) -> Status {
        for (int i = 0; i < tc.items; ++i) {
          if (Status st = tx.send(i); !st) return st;
        }
        if (tc.fails) return Error("stage failed");
        return ok_status();
      });
      std::vector<int> got;
      Status end = h.map([&](int v) { got.push_back(v); });
      std::vector<int> want;
      for (int i = 0; i < tc.items; ++i) want.push_back(i);
      ASSERT_EQ(got, want) << "round " << round;
      if (tc.fails) {
        ASSERT_FALSE(end.ok()) << "round " << round;
        ASSERT_EQ(end.error().display(), "stage failed");
      } else {
        ASSERT_TRUE(end.ok()) << "round " << round << ": " << end.error().display_chain();
      }
    }
  }
}

// A stage whose thread cannot be started delivers nothing and ends with
// the transient error of the start, which fails the update that needed
// it; a file's blocks are still decoded, by the thread that asks.
TEST(BlkFiles, WithoutThreadsAStageFailsTransientlyAndBlocksAreStillDecoded) {
  if (!quarvex::testing::can_take_threads_away()) GTEST_SKIP() << "needs root to run a child as another user";
  auto t = test_blocks();
  const Bytes data = cat({record(t.a), record(t.b)});
  const int result = quarvex::testing::run_without_threads([&] {
    auto h = spawn_stage<int>("test_stage", [](const util::Sender<int>& tx) -> Status { return tx.send(1); });
    int items = 0;
    Status end = h.map([&](int) { ++items; });
    if (items != 0 || end.ok()) return 1;
    if (!end.error().is_transient()) return 2;
    if (end.error().display().find("cannot start thread \"test_stage\"") != 0) return 3;
    auto blocks = parse_blocks(data, kRegtestMagic, 4);
    if (!blocks || blocks->size() != 2) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// A consumer that stops on its own error drops the channel: the stage's
// next send fails and the consumer's error is the one returned.
TEST(BlkFiles, ConsumerErrorStopsTheStage) {
  auto h = spawn_stage<int>("test_stage", [](const util::Sender<int>& tx) -> Status {
    for (int i = 0;; ++i) {
      if (!tx.send(i)) return ok_status();
    }
  });
  int seen = 0;
  Status end = h.map([&](int) -> Status {
    ++seen;
    return Error("consumer failed");
  });
  EXPECT_EQ(seen, 1);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().display(), "consumer failed");
}

// The whole fetcher over many files, consumed slowly, then given up: every
// stage holds its next item only once the next stage can take it, so the
// batches come in file order without a stage running ahead, and a
// consumer that stops early ends every stage instead of leaving one
// waiting for room.
TEST(BlkFiles, PacedStagesDeliverInOrderAndStopWithTheirConsumer) {
  auto t = test_blocks();
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    dir.write(fmt::format("blk{:05d}.dat", i), record(i % 2 == 0 ? t.a : t.b));
  }
  for (size_t stop_after : {size_t{1}, size_t{5}, size_t{100}}) {
    SCOPED_TRACE(stop_after);
    auto h = blkfiles_fetcher_at(dir.path(), config::Network::Regtest, {t.ea, t.eb});
    ASSERT_TRUE(h.ok());
    std::vector<size_t> sizes;
    Status end = h->map([&](std::vector<BlockEntry> b) -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sizes.push_back(b.size());
      if (sizes.size() == stop_after) return Error("consumer stopped");
      return ok_status();
    });
    // Each block comes once, at its first file; every later file gives an
    // empty batch.
    std::vector<size_t> want(std::min<size_t>(stop_after, 12), 0);
    want[0] = 1;
    if (want.size() > 1) want[1] = 1;
    EXPECT_EQ(sizes, want);
    if (stop_after <= 12) {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().display(), "consumer stopped");
    } else {
      EXPECT_TRUE(end.ok()) << end.error().display_chain();
    }
  }
}

TEST(BlkFiles, ScanFindsExactlyTheRecords) {
  auto t = test_blocks();
  Bytes magic(kRegtestMagic.begin(), kRegtestMagic.end());
  Bytes file = cat({Bytes(3, 0), record(t.a), magic, Bytes{4, 0, 0, 0}, record(t.b), Bytes(7, 0)});
  auto r = scan_records(file, kRegtestMagic);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].offset, 11u);
  EXPECT_EQ((*r)[0].size, t.a.size());
  EXPECT_EQ((*r)[1].offset, 11 + t.a.size() + 8 + 8);
}

TEST(BlkFiles, ObfuscationKeyAndListing) {
  auto t = test_blocks();
  const std::array<uint8_t, 8> key{1, 2, 3, 4, 5, 6, 7, 0x80};
  auto obfuscate = [&](Bytes b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] ^= key[i % 8];
    return b;
  };
  {
    // Every file starts again at K[0]; names come in byte order.
    TempDir dir;
    dir.write("xor.dat", Bytes(key.begin(), key.end()));
    dir.write("blk00001.dat", obfuscate(cat({Bytes(3, 0), record(t.b)})));
    dir.write("blk00000.dat", obfuscate(record(t.a)));
    dir.write("rev00000.dat", obfuscate(record(t.b)));
    auto d = run(dir.path(), {t.ea, t.eb});
    ASSERT_TRUE(d.end.ok()) << d.end.error().display_chain();
    ASSERT_EQ(d.batches.size(), 2u);
    ASSERT_EQ(d.batches[0].size(), 1u);
    EXPECT_EQ(d.batches[0][0].entry.hash(), t.ea.hash());
    ASSERT_EQ(d.batches[1].size(), 1u);
    EXPECT_EQ(d.batches[1][0].entry.hash(), t.eb.hash());
  }
  {
    // A file read in several pieces: the key keeps its place across them,
    // whatever the piece boundaries fall on (a record that straddles one,
    // an odd offset).
    TempDir dir;
    dir.write("xor.dat", Bytes(key.begin(), key.end()));
    dir.write("blk00000.dat",
              obfuscate(cat({Bytes((1 << 20) - 5, 0), record(t.a), Bytes((1 << 20) + 3, 0),
                             record(t.b), Bytes(11, 0)})));
    auto d = run(dir.path(), {t.ea, t.eb});
    ASSERT_TRUE(d.end.ok()) << d.end.error().display_chain();
    ASSERT_EQ(d.batches.size(), 1u);
    ASSERT_EQ(d.batches[0].size(), 2u);
    EXPECT_EQ(d.batches[0][0].entry.hash(), t.ea.hash());
    EXPECT_EQ(d.batches[0][1].entry.hash(), t.eb.hash());
  }
  struct KeyCase {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string error;
  };
  std::vector<KeyCase> cases = {
      {"empty key", [](const TempDir& d) { d.write("xor.dat", {}); },
       "xor.dat unexpected length: actual: 0, expected: 8"},
      {"nine bytes", [](const TempDir& d) { d.write("xor.dat", Bytes(9, 1)); },
       "xor.dat unexpected length: actual: 9, expected: 8"},
      {"unreadable", [](const TempDir& d) { fs::create_directory(d.path() / "xor.dat"); },
       "failed to read daemon xor.dat file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    dir.write("blk00000.dat", record(t.a));
    tc.setup(dir);
    auto h = blkfiles_fetcher_at(dir.path(), config::Network::Regtest, {t.ea});
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().display(), tc.error);
  }
  {
    TempDir dir;
    fs::create_directory(dir.path() / "a[b");
    auto h = blkfiles_fetcher_at(dir.path() / "a[b", config::Network::Regtest, {});
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().display(), "failed to list blk*.dat files");
  }
  {
    // No files at all: the wanted blocks are reported missing.
    TempDir dir;
    auto d = run(dir.path(), {t.ea, t.eb});
    EXPECT_TRUE(d.batches.empty());
    ASSERT_FALSE(d.end.ok());
    EXPECT_EQ(d.end.error().display(), "failed to index 2 blocks from blk*.dat files");
  }
}

}  // namespace
}  // namespace quarvex::new_index::fetch
