// The thin layer between the index store and RocksDB.
//
// Each of the three databases of the index (txstore, history, cache) is one
// DB: the default column family, RocksDB's bytewise key order, no prefix
// extractor, no comparator, no filter policy, and the table files' indexes
// held in the database's block cache, which bounds them. The wrapper fixes
// the open options, guards every database with a version row, and offers
// point reads, a multi-key read, three key-ordered scans, sorted batch
// writes, synchronous single puts, flushes and compactions, and one
// statistics exporter thread per database.
//
// Version row, the same in all three databases: key "V", value the format
// version 1 as u32 little-endian (01 00 00 00), followed by the byte 01
// when the index was built in light mode.
//
// Every storage failure here is a fatal fault: nothing is returned to the
// caller as an error, except the per-key results of multi_get.
//
// Thread safety: a DB may be used from any number of threads at once; each
// operation is atomic as RocksDB makes it. Scans read the database as it
// was when they were created.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bitcoin/hash.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"

namespace rocksdb {
class DB;
class Iterator;
struct Options;
}  // namespace rocksdb

namespace quarvex::new_index::db {

using Bytes = bitcoin::Bytes;
using ByteView = bitcoin::ByteView;

// One row: key and value, both owned.
struct DBRow {
  Bytes key;
  Bytes value;

  friend bool operator==(const DBRow&, const DBRow&) = default;
};

// Durability of a batch write.
enum class DBFlush : uint8_t {
  // No write-ahead log, no sync: the first pass of an index update, whose
  // rows reach the disk through an explicit flush before 't' is written.
  Disable = 0,
  // Write-ahead log on and synced before the call returns.
  Enable = 1,
};
// "Disable" or "Enable".
std::string_view to_string(DBFlush flush);

// The expected value of the version row for the given mode.
Bytes version_value(bool light_mode);

// The 33 RocksDB properties exported per database, with their gauge names
// and help texts, in the order in which they are registered.
struct DbStatProperty {
  std::string_view gauge;
  std::string_view help;
  std::string_view property;
};
const std::vector<DbStatProperty>& db_stat_properties();

// The 33 float gauge families, label "db", shared by the three exporter
// threads. Created once per process (registering twice is fatal).
class DbStatsGauges {
 public:
  explicit DbStatsGauges(const Metrics& metrics);
  // REQUIRES: i < db_stat_properties().size()
  const metrics::GaugeVec& family(size_t i) const { return *families_[i]; }

 private:
  std::vector<std::shared_ptr<metrics::GaugeVec>> families_;
};

class DB;

// A scan over the rows whose keys start with a prefix, forward (ascending
// keys) or backward (descending). Refers to its database (it keeps it open).
// Used by one thread at a time.
class ScanIterator {
 public:
  ScanIterator(std::shared_ptr<rocksdb::DB> db, std::unique_ptr<rocksdb::Iterator> it,
               Bytes prefix, bool backward = false);
  ScanIterator(ScanIterator&&) noexcept;
  ScanIterator& operator=(ScanIterator&&) noexcept;
  ~ScanIterator();

  // The next row in the scan's key order, or nullopt once a key no longer
  // starts with the prefix or the rows ran out. A RocksDB iterator error
  // is fatal ("valid iterator"): a short page would pass a storage fault
  // off as the end of a history.
  std::optional<DBRow> next();

 private:
  std::shared_ptr<rocksdb::DB> db_;
  std::unique_ptr<rocksdb::Iterator> it_;
  Bytes prefix_;
  bool backward_ = false;
  bool done_ = false;
};

// RocksDB's limit on the table files one database keeps open, when the
// process may hold any number of descriptors.
inline constexpr int kMaxOpenFiles = 100000;
// The process holds three databases (txstore, history, cache).
inline constexpr uint64_t kDatabases = 3;
// Of the process's descriptor limit a quarter, and at least this many, is
// left for sockets, the node's block files and RocksDB's own logs.
inline constexpr uint64_t kMinFdReserve = 64;
// RocksDB's table cache has 64 shards, each holding at least its equal
// part of the cache rounded up, and RocksDB keeps 10 of a database's limit
// for its own logs: the table files a database holds open may exceed its
// limit by up to 63 - 10.
inline constexpr uint64_t kTableCacheSlack = 54;
// RocksDB raises any smaller limit to this.
inline constexpr int kMinOpenFiles = 20;

// The table files each database may keep open in a process that may hold
// `fd_limit` descriptors: kMaxOpenFiles where the limit leaves room for it,
// otherwise an equal share of the limit less the reserve, less the table
// cache's slack (at least kMinOpenFiles). RocksDB then closes the files it
// used least recently rather than failing an open with "Too many open files".
int open_files_per_database(uint64_t fd_limit);

// One open database. Copies refer to the same database; it is never closed
// while the process runs.
class DB {
 public:
  // Opens (creating it and its missing parent directories when absent) the
  // database at `path` with the options of `config`, and checks or writes
  // the version row. Fatal on any failure: "failed to open RocksDB: ...",
  // "Incompatible database found. Please reindex.", "db_parallelism value
  // too large for i32".
  static DB open(const std::filesystem::path& path, const Config& config);

  // The value of `key`, or nullopt when absent.
  std::optional<Bytes> get(ByteView key) const;
  // One result per key, in order: the value, nullopt, or RocksDB's error
  // (a foreign Error); the caller decides how fatal an error is.
  // `fill_cache` false leaves the block cache as it was: for bulk reads
  // that would only push out the blocks of other readers.
  std::vector<Result<std::optional<Bytes>>> multi_get(const std::vector<Bytes>& keys,
                                                      bool fill_cache = true) const;
  // multi_get without a copy of the values: calls `each(i, value)` for
  // every key in order, with the value while RocksDB holds it (nullptr
  // when the key is absent), or `failed(i, error)` for a read error.
  void multi_get_each(std::span<const ByteView> keys, bool fill_cache,
                      const std::function<void(size_t, const ByteView*)>& each,
                      const std::function<void(size_t, const Error&)>& failed) const;

  ScanIterator iter_scan(ByteView prefix) const;
  // REQUIRES: start_at begins with prefix.
  ScanIterator iter_scan_from(ByteView prefix, ByteView start_at) const;
  // REQUIRES: last_key begins with prefix.
  ScanIterator iter_scan_reverse(ByteView prefix, ByteView last_key) const;

  // Writes all rows in one atomic batch, sorted by key (of equal keys the
  // later in sorted order wins).
  void write(std::vector<DBRow> rows, DBFlush flush) const;
  // The same with the write-ahead log on but not synced: the rows survive
  // a stop of the process, and a machine crash only once a later synced
  // write to this database has returned (it syncs the log up to itself).
  void write_logged(std::vector<DBRow> rows) const;
  // The same rows made durable through a sorted table file that is
  // ingested whole: all rows or none become visible, and nothing passes
  // through the memtable or the write-ahead log. For the bulk writes of a
  // first import.
  void write_bulk(const std::vector<DBRow>& rows) const;
  // write_bulk in two steps, so that the table files of one write can be
  // built while those of another are ingested: the files of `rows`, built
  // but not yet in the database (the rows may be freed once it returns),
  // and their ingestion. Files never ingested are removed at the next open.
  struct BulkFiles {
    std::vector<std::string> paths;
    size_t rows = 0;
    double sort_ms = 0, tables_ms = 0;
  };
  [[nodiscard]] BulkFiles build_bulk(const std::vector<DBRow>& rows) const;
  void ingest_bulk(const BulkFiles& files) const;
  // One row with the default write options (write-ahead log, no sync).
  void put(ByteView key, ByteView value) const;
  // One row, write-ahead logged and synced.
  void put_sync(ByteView key, ByteView value) const;

  // Flushes the memtables to table files and waits for it.
  void flush() const;
  // Compacts the whole key range; returns when done.
  void full_compaction() const;
  // Switches automatic compactions on for this open database.
  void enable_auto_compaction() const;

  // Starts the detached thread "db_stats_exporter" that copies the 33
  // properties into `gauges` under the label value `label` every 5 seconds.
  void start_stats_exporter(std::shared_ptr<const DbStatsGauges> gauges, std::string label) const;

  const std::filesystem::path& path() const { return *path_; }
  // "RocksDB { path: \"...\" }", the database's name in log lines.
  std::string debug_name() const;

  // The underlying database, for the store's bulk loading paths.
  rocksdb::DB& raw() const { return *db_; }

 private:
  DB(std::shared_ptr<rocksdb::DB> db, std::shared_ptr<const std::filesystem::path> path,
     std::shared_ptr<const rocksdb::Options> options)
      : db_(std::move(db)), path_(std::move(path)), options_(std::move(options)) {}

  std::shared_ptr<rocksdb::DB> db_;
  std::shared_ptr<const std::filesystem::path> path_;
  std::shared_ptr<const rocksdb::Options> options_;  // as opened, for table files
};

// Whether `key` begins with `prefix`.
inline bool starts_with(ByteView key, ByteView prefix) {
  return key.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace quarvex::new_index::db
