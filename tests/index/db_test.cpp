// The RocksDB wrapper and the store's open path over real databases in
// temporary directories.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table_properties.h>

#include "../scratch_dirs.h"
#include "new_index/db.h"
#include "new_index/schema.h"
#include "util/parallel.h"

namespace quarvex::new_index {
namespace {

using db::DB;
using db::DBFlush;
using db::DBRow;
using schema::Bytes;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qv-index-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::filesystem::remove_all(path_);
    quarvex::testing::remove_dirs_of_ended_processes("qv-index-test-");
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<DBRow> collect(db::ScanIterator it) {
  std::vector<DBRow> out;
  while (auto r = it.next()) out.push_back(std::move(*r));
  return out;
}

std::vector<Bytes> keys_of(const std::vector<DBRow>& rows) {
  std::vector<Bytes> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

TEST(DB, NewDatabaseGetsVersionRowOfItsMode) {
  for (bool light : {false, true}) {
    TempDir dir;
    Config cfg;
    cfg.light_mode = light;
    DB db = DB::open(dir.path() / "a" / "b", cfg);
    const uint8_t v[1] = {'V'};
    auto value = db.get(v);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, light ? (Bytes{1, 0, 0, 0, 1}) : (Bytes{1, 0, 0, 0}));
  }
}

TEST(DB, OtherModeIsRefused) {
  for (bool light : {false, true}) {
    TempDir dir;
    Config cfg;
    cfg.light_mode = light;
    { DB::open(dir.path(), cfg); }
    Config other = cfg;
    other.light_mode = !light;
    EXPECT_EXIT(DB::open(dir.path(), other), ::testing::ExitedWithCode(1),
                "Incompatible database found. Please reindex.");
  }
}

TEST(DB, ScansStopAtThePrefix) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  // Written in descending order: write sorts them.
  std::vector<DBRow> rows = {
      {b("Hc"), b("")}, {b("Hb2"), b("2")}, {b("Hb1"), b("1")}, {b("Hb"), b("0")},
      {b("Ha"), b("a")}, {b("H"), b("h")},  {b("G"), b("g")},
  };
  db.write(rows, DBFlush::Disable);
  db.write({}, DBFlush::Enable);

  EXPECT_EQ(keys_of(collect(db.iter_scan(b("Hb")))), (std::vector<Bytes>{b("Hb"), b("Hb1"), b("Hb2")}));
  EXPECT_EQ(keys_of(collect(db.iter_scan(b("Hb1x")))), std::vector<Bytes>{});
  EXPECT_EQ(keys_of(collect(db.iter_scan(b("Z")))), std::vector<Bytes>{});
  EXPECT_EQ(keys_of(collect(db.iter_scan_from(b("Hb"), b("Hb1")))),
            (std::vector<Bytes>{b("Hb1"), b("Hb2")}));
  // "H" itself is shorter than the prefix "Hb" and ends the backward scan.
  auto rev = db.iter_scan_reverse(b("Hb"), b("Hb\xff"));
  std::vector<Bytes> back;
  while (auto r = rev.next()) back.push_back(r->key);
  EXPECT_EQ(back, (std::vector<Bytes>{b("Hb2"), b("Hb1"), b("Hb")}));

  auto all = collect(db.iter_scan(b("H")));
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all[1].value, b("a"));
}

TEST(DB, BulkWriteStoresSortedRowsAndLeavesNoFileBehind) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  db.write({{b("k2"), b("old")}}, DBFlush::Enable);
  // Unsorted, with a repeated key whose later copy wins, over a key that
  // is already stored.
  db.write_bulk({{b("k3"), b("c")}, {b("k1"), b("a")}, {b("k2"), b("b1")}, {b("k2"), b("b2")}});
  db.write_bulk({});
  auto rows = collect(db.iter_scan(b("k")));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(keys_of(rows), (std::vector<Bytes>{b("k1"), b("k2"), b("k3")}));
  EXPECT_EQ(rows[1].value, b("b2"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("bulk-", 0), std::string::npos) << e.path();
  }
}

TEST(DB, BulkWriteOrdersKeysBytewiseWhateverTheirLengthsAndTies) {
  // Keys whose first eight bytes tie: shorter than eight (the zero-padded
  // prefix ties with real zero bytes), prefixes of each other, and keys
  // that differ only past a word, in a word or in the tail, with high bits.
  std::vector<Bytes> keys;
  const Bytes base = {'H', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  for (size_t len = 0; len <= base.size(); ++len) keys.emplace_back(base.begin(), base.begin() + len);
  for (size_t pos : {0, 7, 8, 9, 15, 16, 18}) {
    for (uint8_t v : {0x00, 0x7f, 0x80, 0xff}) {
      Bytes k = base;
      k[pos] = v;
      keys.push_back(k);
    }
  }
  keys.push_back({'H', 0});
  keys.push_back({'H', 0, 0});
  keys.push_back({'H', 0, 0, 0, 0, 0, 0, 0});
  keys.push_back({'H', 0, 0, 0, 0, 0, 0, 0, 0});
  keys.push_back({0});
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.erase(keys.begin());  // the empty key
  std::vector<DBRow> rows;
  for (size_t i = 0; i < keys.size(); ++i) rows.push_back({keys[(i * 7919) % keys.size()], b("v")});
  std::set<size_t> seen;
  for (size_t i = 0; i < keys.size(); ++i) seen.insert((i * 7919) % keys.size());
  ASSERT_EQ(seen.size(), keys.size());
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  db.write_bulk(std::move(rows));
  std::vector<Bytes> stored;
  std::unique_ptr<rocksdb::Iterator> it(db.raw().NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const auto k = it->key();
    const Bytes key(k.data(), k.data() + k.size());
    if (std::binary_search(keys.begin(), keys.end(), key)) stored.push_back(key);
  }
  EXPECT_EQ(stored, keys);
}

TEST(DB, BulkWriteOfManyRowsKeepsTheLaterOfEqualKeysAcrossItsFiles) {
  // Enough rows for several table files, of two sizes so that the files
  // are cut by bytes, and every key twice so that cuts meet runs of equal
  // keys.
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  std::vector<DBRow> rows;
  const std::string big(300, 'x');
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < 150000; ++i) {
      const std::string v = std::to_string(copy);
      rows.push_back({b(fmt::format("a{:06}", i)), b(v)});
      if (i % 10 == 0) rows.push_back({b(fmt::format("z{:06}", i)), b(v + big)});
    }
  }
  db.write_bulk(std::move(rows));
  rocksdb::ColumnFamilyMetaData meta;
  db.raw().GetColumnFamilyMetaData(&meta);
  size_t files = 0;
  for (const auto& level : meta.levels) files += level.files.size();
  EXPECT_GT(files, 1u);
  auto small = collect(db.iter_scan(b("a")));
  ASSERT_EQ(small.size(), 150000u);
  for (const auto& r : small) ASSERT_EQ(r.value, b("1"));
  auto large = collect(db.iter_scan(b("z")));
  ASSERT_EQ(large.size(), 15000u);
  for (const auto& r : large) ASSERT_EQ(r.value, b("1" + big));
}

TEST(DB, FullCompactionLeavesOneSortedLevelAndTheFileTarget) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  // Overlapping ingested batches land on several levels; the last batch
  // holds the newest values of its keys.
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<DBRow> rows;
    for (int i = batch; i < 2000; i += 3) {
      rows.push_back({b(fmt::format("k{:05}", i)), b(std::to_string(batch))});
    }
    db.write_bulk(std::move(rows));
  }
  db.put(b("m-unflushed"), b("v"));
  auto levels_with_files = [&] {
    rocksdb::ColumnFamilyMetaData meta;
    db.raw().GetColumnFamilyMetaData(&meta);
    std::vector<int> out;
    for (const auto& level : meta.levels) {
      if (!level.files.empty()) out.push_back(level.level);
    }
    return std::make_pair(out, static_cast<int>(meta.levels.size()));
  };
  // Bulk table files are written uncompressed; the compaction's output is
  // Snappy, the database's compression.
  auto compressions = [&] {
    rocksdb::TablePropertiesCollection props;
    EXPECT_TRUE(db.raw().GetPropertiesOfAllTables(&props).ok());
    std::set<std::string> out;
    for (const auto& [name, p] : props) out.insert(p->compression_name);
    return out;
  };
  const auto before = collect(db.iter_scan(b("")));
  ASSERT_GT(levels_with_files().first.size(), 1u);
  EXPECT_EQ(compressions().count("NoCompression"), 1u);

  db.full_compaction();
  auto [levels, count] = levels_with_files();
  EXPECT_EQ(levels, std::vector<int>{count - 1});
  EXPECT_EQ(collect(db.iter_scan(b(""))), before);
  EXPECT_EQ(db.get(b("m-unflushed")), b("v"));
  EXPECT_EQ(*db.get(b("k00007")), b("7"));
  EXPECT_EQ(db.raw().GetOptions().target_file_size_base, 1073741824u);
  EXPECT_EQ(compressions(), std::set<std::string>{"Snappy"});

  // A second one leaves the rows as they are.
  db.full_compaction();
  EXPECT_EQ(collect(db.iter_scan(b(""))), before);
  EXPECT_EQ(levels_with_files().first, std::vector<int>{count - 1});
}

uint64_t property(const DB& db, const char* name) {
  uint64_t v = 0;
  EXPECT_TRUE(db.raw().GetIntProperty(name, &v)) << name;
  return v;
}

// The bytes of the indexes of all table files of `db`.
uint64_t index_bytes(const DB& db) {
  rocksdb::TablePropertiesCollection props;
  EXPECT_TRUE(db.raw().GetPropertiesOfAllTables(&props).ok());
  uint64_t n = 0;
  for (const auto& [name, p] : props) n += p->index_size;
  return n;
}

TEST(DB, TableFileIndexesStayWithinTheBlockCache) {
  // Hash-like keys with short values, as the output rows are, in many
  // bulk-written table files. Outside the block cache, the open files
  // would hold all of their indexes, whatever the cache's size.
  TempDir dir;
  Config config;
  config.db_block_cache_mb = 1;
  DB db = DB::open(dir.path(), config);
  std::mt19937_64 rng(5);
  std::vector<Bytes> keys;
  for (int batch = 0; batch < 12; ++batch) {
    std::vector<DBRow> rows;
    for (int i = 0; i < 100000; ++i) {
      Bytes key(35);
      key[0] = 'O';
      for (size_t j = 1; j < key.size(); j += 8) {
        const uint64_t r = rng();
        std::memcpy(key.data() + j, &r, std::min<size_t>(8, key.size() - j));
      }
      if (i % 97 == 0) keys.push_back(key);
      rows.push_back({key, Bytes(12, static_cast<uint8_t>(batch))});
    }
    db.write_bulk(std::move(rows));
  }
  const uint64_t capacity = property(db, "rocksdb.block-cache-capacity");
  ASSERT_EQ(capacity, 1u << 20);
  auto check_bounded = [&](const char* when) {
    SCOPED_TRACE(when);
    // Random reads over every file, through the cache and past it.
    for (bool fill : {true, false}) {
      auto got = db.multi_get(keys, fill);
      for (const auto& r : got) ASSERT_TRUE(r.ok() && r.value().has_value());
    }
    const uint64_t indexes = index_bytes(db);
    ASSERT_GT(indexes, 128u << 10);
    // A reader keeps about 2 KiB of its own besides any index.
    EXPECT_LT(property(db, "rocksdb.estimate-table-readers-mem"), indexes / 4);
    // Only the top levels stay in the cache whatever its use.
    EXPECT_LT(property(db, "rocksdb.block-cache-pinned-usage"), indexes / 20);
    EXPECT_LE(property(db, "rocksdb.block-cache-usage"),
              capacity + property(db, "rocksdb.block-cache-pinned-usage"));
  };
  check_bounded("bulk-written files");
  db.full_compaction();
  check_bounded("after the full compaction");
}

TEST(DB, OpensTablesWrittenWithIndexesOutsideTheCache) {
  // An index built before the indexes moved into the block cache: one
  // whole index per table file, kept by the file's reader.
  TempDir dir;
  {
    rocksdb::Options opts;
    opts.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(opts, dir.path().string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> old(raw);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(old->Put(rocksdb::WriteOptions(), fmt::format("k{:05}", i), std::to_string(i)).ok());
    }
    ASSERT_TRUE(old->Flush(rocksdb::FlushOptions()).ok());
  }
  DB db = DB::open(dir.path(), Config{});
  EXPECT_EQ(db.get(b("k04321")), b("4321"));
  EXPECT_EQ(collect(db.iter_scan(b("k"))).size(), 5000u);
  db.write_bulk({{b("k00001"), b("new")}});
  db.full_compaction();
  EXPECT_EQ(db.get(b("k00001")), b("new"));
  EXPECT_EQ(collect(db.iter_scan(b("k"))).size(), 5000u);
}

TEST(DB, OpenFilesPerDatabaseLeavesAReserveAndSplitsTheRestInThree) {
  struct Case {
    uint64_t fd_limit;
    int per_db;
  };
  const Case cases[] = {
      {RLIM_INFINITY, 100000},  // no limit
      {1048576, 100000},        // room for three times 100000 and the reserve
      {400215, 100000},         // the smallest limit that keeps 100000
      {400214, 99999},
      {65536, 16330},           // a quarter reserved, a quarter each less the slack
      {20000, 4946},
      {1024, 202},
      {512, 74},
      {256, 20},                // the reserve's floor of 64; RocksDB's own floor
      {64, 20},
      {0, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::open_files_per_database(c.fd_limit), c.per_db) << c.fd_limit;
  }
}

// More table files than the process may hold descriptors: every row is
// still read, and the raw database, opened as if the limit were not
// there, fails instead.
constexpr rlim_t kLowFdLimit = 128;
constexpr int kTableFiles = 160;

void lower_fd_limit() {
  rlimit lim{kLowFdLimit, kLowFdLimit};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
}

std::string table_key(int i) { return fmt::format("k{:05}", i); }

TEST(DBDeathTest, MoreTableFilesThanTheDescriptorLimitAreAllRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        lower_fd_limit();
        DB db = DB::open(dir.path(), Config{});
        for (int i = 0; i < kTableFiles; ++i) db.write_bulk({{b(table_key(i)), b("v")}});
        int tables = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          tables += e.path().extension() == ".sst";
        }
        if (tables <= static_cast<int>(kLowFdLimit)) ::_exit(4);
        for (int i = 0; i < kTableFiles; ++i) {
          if (db.get(b(table_key(i))) != b("v")) ::_exit(5);
        }
        if (collect(db.iter_scan(b("k"))).size() != kTableFiles) ::_exit(6);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DBDeathTest, WithoutTheCapTheTableFilesExhaustTheDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        lower_fd_limit();
        rocksdb::Options opts;
        opts.create_if_missing = true;
        opts.max_open_files = -1;  // every table file kept open, as 100000 does here
        opts.disable_auto_compactions = true;  // as during a first import
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(opts, (dir.path() / "db").string(), &raw).ok()) ::_exit(3);
        for (int i = 0; i < kTableFiles; ++i) {
          const std::string file = (dir.path() / fmt::format("t{}.sst", i)).string();
          rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), opts);
          rocksdb::Status s = writer.Open(file);
          if (s.ok()) s = writer.Put(table_key(i), "v");
          if (s.ok()) s = writer.Finish();
          if (s.ok()) s = raw->IngestExternalFile({file}, rocksdb::IngestExternalFileOptions());
          if (!s.ok()) {
            std::fprintf(stderr, "%s\n", s.ToString().c_str());
            ::_exit(2);
          }
        }
        // Opened on first read, and none of them closed again.
        for (int i = 0; i < kTableFiles; ++i) {
          std::string value;
          rocksdb::Status s = raw->Get(rocksdb::ReadOptions(), table_key(i), &value);
          if (!s.ok()) {
            std::fprintf(stderr, "%s\n", s.ToString().c_str());
            ::_exit(2);
          }
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(2), "Too many open files");
}

TEST(DB, MultiGetKeepsOrderAndAbsence) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  db.write({{b("k1"), b("v1")}, {b("k3"), b("")}}, DBFlush::Enable);
  auto r = db.multi_get({b("k3"), b("k2"), b("k1")});
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[0].ok() && r[1].ok() && r[2].ok());
  EXPECT_EQ(*r[0].value(), b(""));
  EXPECT_FALSE(r[1].value().has_value());
  EXPECT_EQ(*r[2].value(), b("v1"));
  EXPECT_TRUE(db.multi_get({}).empty());
}

TEST(DB, SecondOpenOfALockedDatabaseFails) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  EXPECT_EXIT(DB::open(dir.path(), Config{}), ::testing::ExitedWithCode(1), "failed to open RocksDB");
}

Bytes txo(const bitcoin::OutPoint& p) {
  auto k = schema::txo_key(p);
  return Bytes(k.begin(), k.end());
}

TEST(LookupTxos, NamesTheFirstMissingOutput) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  bitcoin::Hash256 t1, t2;
  t1.data.fill(1);
  t2.data.fill(2);
  bitcoin::TxOut o{1234, Bytes{0x51}};
  db.write({{txo({t1, 0}), o.serialize()}},
           DBFlush::Enable);

  auto empty = schema::lookup_txos(db, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // vout 65536 reads the row of its low 16 bits.
  auto wide = schema::lookup_txos(db, {{t1, 65536}});
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->at(bitcoin::OutPoint{t1, 65536}), o);

  auto missing = schema::lookup_txos(db, {{t1, 0}, {t1, 1}, {t2, 0}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "missing txo " + t1.to_hex() + ":1");

  db.write({{txo({t2, 0}), Bytes{1, 2}}},
           DBFlush::Enable);
  EXPECT_DEATH((void)schema::lookup_txos(db, {{t2, 0}}), "failed to parse TxOut");
}

// A thread waiting in a parallel loop runs other queued tasks of the pool
// meanwhile. Were the caller of lookup_txos holding a lock (the mempool's
// write lock) and one of those tasks wanted it, the caller's thread would
// wait on its own lock forever. Here the callers are themselves tasks of
// the pool, each "holding a lock" across its lookup; a task that starts on
// a thread whose lookup is still running is the one that would deadlock.
thread_local bool holds_lock = false;

TEST(LookupTxos, RunsNoOtherTaskOfThePoolOnTheCallersThread) {
  TempDir dir;
  DB db = DB::open(dir.path(), Config{});
  std::vector<bitcoin::OutPoint> points;
  std::vector<DBRow> rows;
  bitcoin::TxOut o{1, Bytes{0x51}};
  for (uint32_t i = 0; i < 16 * 1024; ++i) {  // four chunks of the lookup
    bitcoin::Hash256 txid{};
    std::memcpy(txid.data.data(), &i, sizeof i);
    points.push_back({txid, 0});
    rows.push_back({txo(points.back()), o.serialize()});
  }
  db.write(std::move(rows), DBFlush::Disable);

  std::atomic<int> started_under_a_lock{0}, failed{0};
  util::parallel::for_each_index(64, [&](size_t) {
    if (holds_lock) ++started_under_a_lock;
    holds_lock = true;
    auto found = schema::lookup_txos(db, points);
    holds_lock = false;
    if (!found.ok() || found->size() != points.size()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(started_under_a_lock.load(), 0);
}

TEST(Store, EmptyDirectoryOpensEmpty) {
  TempDir dir;
  auto store = schema::Store::open_unmonitored(dir.path(), Config{});
  for (const char* sub : {"txstore", "history", "cache"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / sub / "CURRENT")) << sub;
  }
  EXPECT_EQ(store->header_list().read([](const chain::HeaderList& l) { return l.len(); }), 0u);
  EXPECT_EQ(store->header_list().read([](const chain::HeaderList& l) { return l.tip(); }),
            chain::DEFAULT_BLOCKHASH);
  EXPECT_TRUE(store->added_blocks().read([](const auto& s) { return s.empty(); }));
  EXPECT_FALSE(store->stored_tip().has_value());
}

// Rows of the index's own that the open reads back: a bad one is a fault of
// the index, never taken for an empty or shorter chain.
TEST(Store, BadTipOrHeaderRowIsFatal) {
  bitcoin::BlockHeader g;
  g.time = 1;
  const auto enc = g.encode();
  const Bytes header(enc.begin(), enc.end());
  const bitcoin::BlockHash hash = g.block_hash();
  const Bytes tip(hash.bytes().begin(), hash.bytes().end());
  struct Case {
    const char* name;
    Bytes tip;
    Bytes header_value;
    const char* message;
  };
  const Case cases[] = {
      {"tip of 33 bytes", Bytes(33, 7), header, "invalid chain tip in `t`"},
      {"header cut short", tip, Bytes(header.begin(), header.end() - 1),
       "failed to parse BlockHeader"},
      {"header with a byte too many", tip,
       [&] {
         Bytes v = header;
         v.push_back(0);
         return v;
       }(),
       "failed to parse BlockHeader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = schema::Store::open_unmonitored(dir.path(), Config{});
      store->txstore_db().write({schema::BlockRow{'B', g.block_hash(), c.header_value}.into_row()},
                                DBFlush::Enable);
      store->txstore_db().put_sync(schema::single_key('t'), c.tip);
    }
    EXPECT_DEATH(schema::Store::open_unmonitored(dir.path(), Config{}), c.message);
  }
}

// Three stored headers: genesis, a (replaced) and its replacement b, both at
// height 1, with the tip on b.
TEST(Store, RebuildsTheChainOfTheTipAndKeepsDoneMarkers) {
  TempDir dir;
  bitcoin::BlockHeader g;
  g.time = 1;
  bitcoin::BlockHeader a;
  a.prev_blockhash = g.block_hash();
  a.time = 2;
  bitcoin::BlockHeader bb = a;
  bb.time = 3;
  {
    auto store = schema::Store::open_unmonitored(dir.path(), Config{});
    std::vector<DBRow> rows;
    for (const auto& h : {g, a, bb}) {
      auto enc = h.encode();
      rows.push_back(schema::BlockRow{'B', h.block_hash(), Bytes(enc.begin(), enc.end())}.into_row());
      rows.push_back(schema::BlockRow{'D', h.block_hash(), {}}.into_row());
    }
    store->txstore_db().write(rows, DBFlush::Enable);
    store->history_db().write({schema::BlockRow{'D', g.block_hash(), {}}.into_row()}, DBFlush::Enable);
    store->txstore_db().put_sync(schema::single_key('t'), bb.block_hash().bytes());
  }
  auto store = schema::Store::open_unmonitored(dir.path(), Config{});
  store->header_list().read([&](const chain::HeaderList& l) {
    ASSERT_EQ(l.len(), 2u);
    EXPECT_EQ(l.tip(), bb.block_hash());
    EXPECT_FALSE(l.header_by_blockhash(a.block_hash()).has_value());
  });
  EXPECT_EQ(store->added_blocks().read([](const auto& s) { return s.size(); }), 3u);
  EXPECT_EQ(store->indexed_blocks().read([](const auto& s) { return s.size(); }), 1u);
}

}  // namespace
}  // namespace quarvex::new_index
