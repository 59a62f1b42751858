#include "new_index/db.h"

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/options_util.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/write_batch.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "util/mod.h"
#include "util/parallel.h"

namespace quarvex::new_index::db {

namespace {

rocksdb::Slice slice(ByteView b) {
  return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes to_bytes(const rocksdb::Slice& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return Bytes(p, p + s.size());
}

[[noreturn]] void storage_fault(std::string_view what, const rocksdb::Status& s) {
  fatal(fmt::format("{}: {}", what, s.ToString()));
}

void check(const rocksdb::Status& s, std::string_view what) {
  if (!s.ok()) storage_fault(what, s);
}

bool snappy_supported() {
  for (auto c : rocksdb::GetSupportedCompressions()) {
    if (c == rocksdb::kSnappyCompression) return true;
  }
  return false;
}

rocksdb::Options make_options(const Config& config) {
  if (config.db_parallelism > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fatal("db_parallelism value too large for i32");
  }
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.max_open_files = kMaxOpenFiles;
  opts.compaction_style = rocksdb::kCompactionStyleLevel;
  opts.compression = rocksdb::kSnappyCompression;
  opts.target_file_size_base = 1073741824ULL;
  opts.disable_auto_compactions = !config.initial_sync_compaction;
  // RocksDB takes a parallelism of 0 or 1 as "leave the defaults", which
  // still runs a background thread: 0 never hangs.
  opts.IncreaseParallelism(static_cast<int>(std::max<uint64_t>(config.db_parallelism, 1)));
  opts.write_buffer_size = static_cast<size_t>(config.db_write_buffer_size_mb) << 20;
  opts.compaction_readahead_size = 1048576;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(config.db_block_cache_mb) << 20);
  // An open table file's index takes memory in proportion to the file's
  // data (about 8 MiB per GiB of rows, at 4 KiB blocks), and every table
  // file stays open: held outside the cache, the indexes of a database
  // would grow with the chain without bound. They are split into
  // partitions kept in the block cache, so that the cache's size bounds
  // them; only each file's small top level stays pinned there, about a
  // hundredth of the index.
  table.cache_index_and_filter_blocks = true;
  table.index_type = rocksdb::BlockBasedTableOptions::kTwoLevelIndexSearch;
  table.metadata_block_size = 4096;
  table.pin_top_level_index_and_filter = true;
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return opts;
}

// RocksDB keeps every table file open (up to 100000 per database), and a
// first import leaves thousands of them before its full compaction: a
// common soft limit of 1024 or 4096 descriptors would make a file open
// fail in the middle of the import. The soft limit is raised to the hard
// one, once per process. Returns the soft limit in force afterwards
// (RLIM_INFINITY when there is none, or when it cannot be read).
rlim_t raise_open_file_limit() {
  static std::once_flag once;
  static rlim_t limit = RLIM_INFINITY;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    limit = lim.rlim_cur;
    if (lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      spdlog::warn("cannot raise the open file limit from {}: {}", before,
                   std::system_category().message(errno));
      return;
    }
    limit = lim.rlim_cur;
    spdlog::info("raised the open file limit from {} to {}", before, lim.rlim_cur);
  });
  return limit;
}

// The table files each database may keep open under the process's limit,
// told once: below the limit RocksDB closes the files it has not used
// lately instead of failing to open one more.
int open_files_for(rlim_t limit) {
  const int per_db = open_files_per_database(limit);
  if (per_db < kMaxOpenFiles) {
    static std::once_flag once;
    std::call_once(once, [&] {
      spdlog::info(
          "open file limit {}: each of the {} databases keeps at most {} table files open, "
          "the rest of the limit is left for sockets and block files",
          limit, kDatabases, per_db);
    });
  }
  return per_db;
}

}  // namespace

int open_files_per_database(uint64_t fd_limit) {
  if (fd_limit == RLIM_INFINITY) return kMaxOpenFiles;
  const uint64_t reserve = std::max<uint64_t>(fd_limit / 4, kMinFdReserve);
  const uint64_t share = fd_limit > reserve ? (fd_limit - reserve) / kDatabases : 0;
  // RocksDB's table cache rounds its capacity up to a whole number per
  // shard, so a database may hold up to this many files more than it is told.
  const uint64_t cap = share > kTableCacheSlack ? share - kTableCacheSlack : 0;
  return static_cast<int>(
      std::clamp<uint64_t>(cap, kMinOpenFiles, static_cast<uint64_t>(kMaxOpenFiles)));
}

std::string_view to_string(DBFlush flush) {
  return flush == DBFlush::Enable ? "Enable" : "Disable";
}

Bytes version_value(bool light_mode) {
  Bytes v{0x01, 0x00, 0x00, 0x00};
  if (light_mode) v.push_back(0x01);
  return v;
}

const std::vector<DbStatProperty>& db_stat_properties() {
  static const std::vector<DbStatProperty> props = {
      {"rocksdb_num_immutable_mem_table",
       "Number of immutable memtables that have not yet been flushed.",
       "rocksdb.num-immutable-mem-table"},
      {"rocksdb_mem_table_flush_pending", "1 if a memtable flush is pending and 0 otherwise.",
       "rocksdb.mem-table-flush-pending"},
      {"rocksdb_cur_size_active_mem_table_bytes", "Approximate size of active memtable in bytes.",
       "rocksdb.cur-size-active-mem-table"},
      {"rocksdb_cur_size_all_mem_tables_bytes",
       "Approximate size of active and unflushed immutable memtables in bytes.",
       "rocksdb.cur-size-all-mem-tables"},
      {"rocksdb_size_all_mem_tables_bytes",
       "Approximate size of active, unflushed immutable, and pinned immutable memtables in bytes.",
       "rocksdb.size-all-mem-tables"},
      {"rocksdb_num_entries_active_mem_table", "Total number of entries in the active memtable.",
       "rocksdb.num-entries-active-mem-table"},
      {"rocksdb_num_entries_imm_mem_tables",
       "Total number of entries in the unflushed immutable memtables.",
       "rocksdb.num-entries-imm-mem-tables"},
      {"rocksdb_num_deletes_active_mem_table",
       "Total number of delete entries in the active memtable.",
       "rocksdb.num-deletes-active-mem-table"},
      {"rocksdb_num_deletes_imm_mem_tables",
       "Total number of delete entries in the unflushed immutable memtables.",
       "rocksdb.num-deletes-imm-mem-tables"},
      {"rocksdb_compaction_pending", "1 if at least one compaction is pending; otherwise, 0.",
       "rocksdb.compaction-pending"},
      {"rocksdb_estimate_pending_compaction_bytes",
       "Estimated total number of bytes compaction needs to rewrite.",
       "rocksdb.estimate-pending-compaction-bytes"},
      {"rocksdb_num_running_compactions", "Number of currently running compactions.",
       "rocksdb.num-running-compactions"},
      {"rocksdb_num_running_flushes", "Number of currently running flushes.",
       "rocksdb.num-running-flushes"},
      {"rocksdb_background_errors_total", "Accumulated number of background errors.",
       "rocksdb.background-errors"},
      {"rocksdb_estimate_num_keys",
       "Estimated number of total keys in the active and unflushed immutable memtables and "
       "storage.",
       "rocksdb.estimate-num-keys"},
      {"rocksdb_estimate_live_data_size_bytes", "Estimated live data size in bytes.",
       "rocksdb.estimate-live-data-size"},
      {"rocksdb_estimate_oldest_key_time_seconds", "Estimated oldest key timestamp.",
       "rocksdb.estimate-oldest-key-time"},
      {"rocksdb_estimate_table_readers_mem_bytes",
       "Estimated memory used for reading SST tables, excluding memory used in block cache.",
       "rocksdb.estimate-table-readers-mem"},
      {"rocksdb_is_file_deletions_enabled",
       "0 if deletion of obsolete files is enabled; otherwise, non-zero.",
       "rocksdb.is-file-deletions-enabled"},
      {"rocksdb_total_sst_files_size_bytes", "Total size of all SST files in bytes.",
       "rocksdb.total-sst-files-size"},
      {"rocksdb_live_sst_files_size_bytes",
       "Total size (bytes) of all SST files belonging to any of the CF's versions.",
       "rocksdb.live-sst-files-size"},
      {"rocksdb_min_obsolete_sst_number_to_keep",
       "Minimum file number for an obsolete SST to be kept, or maximum uint64_t value if "
       "obsolete files can be deleted.",
       "rocksdb.min-obsolete-sst-number-to-keep"},
      {"rocksdb_num_snapshots", "Number of unreleased snapshots of the database.",
       "rocksdb.num-snapshots"},
      {"rocksdb_oldest_snapshot_time_seconds", "Unix timestamp of oldest unreleased snapshot.",
       "rocksdb.oldest-snapshot-time"},
      {"rocksdb_num_live_versions", "Number of live versions.", "rocksdb.num-live-versions"},
      {"rocksdb_current_super_version_number",
       "Number of current LSM version. Incremented after any change to LSM tree.",
       "rocksdb.current-super-version-number"},
      {"rocksdb_min_log_number_to_keep", "Minimum log number to keep.",
       "rocksdb.min-log-number-to-keep"},
      {"rocksdb_base_level", "Base level for compaction.", "rocksdb.base-level"},
      {"rocksdb_actual_delayed_write_rate",
       "The current actual delayed write rate. 0 means no delay.",
       "rocksdb.actual-delayed-write-rate"},
      {"rocksdb_is_write_stopped", "1 if write has been stopped.", "rocksdb.is-write-stopped"},
      {"rocksdb_block_cache_capacity_bytes", "The block cache capacity in bytes.",
       "rocksdb.block-cache-capacity"},
      {"rocksdb_block_cache_usage_bytes",
       "The memory size for the entries residing in block cache.", "rocksdb.block-cache-usage"},
      {"rocksdb_block_cache_pinned_usage_bytes", "The memory size for the entries being pinned.",
       "rocksdb.block-cache-pinned-usage"},
  };
  return props;
}

DbStatsGauges::DbStatsGauges(const Metrics& metrics) {
  for (const auto& p : db_stat_properties()) {
    families_.push_back(
        metrics.gauge_vec(metrics::MetricOpts{std::string(p.gauge), std::string(p.help)}, "db"));
  }
}

// ---------------------------------------------------------------------------
// Scans

ScanIterator::ScanIterator(std::shared_ptr<rocksdb::DB> db, std::unique_ptr<rocksdb::Iterator> it,
                           Bytes prefix, bool backward)
    : db_(std::move(db)), it_(std::move(it)), prefix_(std::move(prefix)), backward_(backward) {}
ScanIterator::ScanIterator(ScanIterator&&) noexcept = default;
ScanIterator& ScanIterator::operator=(ScanIterator&&) noexcept = default;
ScanIterator::~ScanIterator() = default;

std::optional<DBRow> ScanIterator::next() {
  if (done_) return std::nullopt;
  if (!it_->Valid()) {
    check(it_->status(), "valid iterator");
    done_ = true;
    return std::nullopt;
  }
  auto k = it_->key();
  ByteView key(reinterpret_cast<const uint8_t*>(k.data()), k.size());
  if (!starts_with(key, prefix_)) {
    done_ = true;
    return std::nullopt;
  }
  DBRow row{to_bytes(k), to_bytes(it_->value())};
  if (backward_) {
    it_->Prev();
  } else {
    it_->Next();
  }
  return row;
}

// ---------------------------------------------------------------------------
// DB

DB DB::open(const std::filesystem::path& path, const Config& config) {
  spdlog::debug("opening DB at {}", debug_quote(path.string()));
  rocksdb::Options opts = make_options(config);
  opts.max_open_files = open_files_for(raise_open_file_limit());
  if (!snappy_supported()) {
    fatal("failed to open RocksDB: this RocksDB build has no Snappy compression");
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) util::die(fmt::format("failed to open RocksDB: {}: {}", path.string(), ec.message()));
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(opts, path.string(), &raw);
  if (!s.ok()) util::die(fmt::format("failed to open RocksDB: {}", s.ToString()));
  // Table files of write_bulk left behind by a stop before their ingestion.
  // Only the process holding the database's lock may remove them: until
  // the open above succeeded, they may be the files another process is
  // about to ingest.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("bulk-", 0) == 0 && e.path().extension() == ".sst") {
      std::filesystem::remove(e.path(), ec);
    }
  }
  if (ec) util::die(fmt::format("failed to open RocksDB: {}: {}", path.string(), ec.message()));
  DB db(std::shared_ptr<rocksdb::DB>(raw), std::make_shared<const std::filesystem::path>(path),
        std::make_shared<const rocksdb::Options>(opts));

  const Bytes expected = version_value(config.light_mode);
  const uint8_t vkey[1] = {'V'};
  auto found = db.get(vkey);
  if (!found) {
    db.put(vkey, expected);
  } else if (*found != expected) {
    util::die("Incompatible database found. Please reindex.");
  }
  return db;
}

std::optional<Bytes> DB::get(ByteView key) const {
  rocksdb::PinnableSlice value;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), slice(key), &value);
  if (s.IsNotFound()) return std::nullopt;
  check(s, "RocksDB get failed");
  return to_bytes(value);
}

std::vector<Result<std::optional<Bytes>>> DB::multi_get(const std::vector<Bytes>& keys,
                                                         bool fill_cache) const {
  const size_t n = keys.size();
  std::vector<rocksdb::Slice> slices;
  slices.reserve(n);
  for (const auto& k : keys) slices.push_back(slice(k));
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  if (n > 0) {
    rocksdb::ReadOptions ro;
    ro.fill_cache = fill_cache;
    db_->MultiGet(ro, db_->DefaultColumnFamily(), n, slices.data(),
                  values.data(), statuses.data());
  }
  std::vector<Result<std::optional<Bytes>>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].ok()) {
      out.emplace_back(std::optional<Bytes>(to_bytes(values[i])));
    } else if (statuses[i].IsNotFound()) {
      out.emplace_back(std::optional<Bytes>());
    } else {
      out.emplace_back(Error::foreign(statuses[i].ToString()));
    }
  }
  return out;
}

void DB::multi_get_each(std::span<const ByteView> keys, bool fill_cache,
                        const std::function<void(size_t, const ByteView*)>& each,
                        const std::function<void(size_t, const Error&)>& failed) const {
  const size_t n = keys.size();
  if (n == 0) return;
  std::vector<rocksdb::Slice> slices;
  slices.reserve(n);
  for (const auto& k : keys) slices.push_back(slice(k));
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  rocksdb::ReadOptions ro;
  ro.fill_cache = fill_cache;
  db_->MultiGet(ro, db_->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data());
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].ok()) {
      const ByteView v(reinterpret_cast<const uint8_t*>(values[i].data()), values[i].size());
      each(i, &v);
    } else if (statuses[i].IsNotFound()) {
      each(i, nullptr);
    } else {
      failed(i, Error::foreign(statuses[i].ToString()));
    }
  }
}

ScanIterator DB::iter_scan(ByteView prefix) const {
  rocksdb::ReadOptions ro;
  ro.prefix_same_as_start = true;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  it->Seek(slice(prefix));
  return ScanIterator(db_, std::move(it), Bytes(prefix.begin(), prefix.end()));
}

ScanIterator DB::iter_scan_from(ByteView prefix, ByteView start_at) const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->Seek(slice(start_at));
  return ScanIterator(db_, std::move(it), Bytes(prefix.begin(), prefix.end()));
}

ScanIterator DB::iter_scan_reverse(ByteView prefix, ByteView last_key) const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->SeekForPrev(slice(last_key));
  return ScanIterator(db_, std::move(it), Bytes(prefix.begin(), prefix.end()), true);
}

std::string DB::debug_name() const {
  return fmt::format("RocksDB {{ path: {} }}", debug_quote(path_->string()));
}

namespace {

void write_sorted(rocksdb::DB& db, std::vector<DBRow>& rows, const rocksdb::WriteOptions& wo) {
  std::sort(rows.begin(), rows.end(),
            [](const DBRow& a, const DBRow& b) { return a.key < b.key; });
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.key.size() + r.value.size() + 8;
  rocksdb::WriteBatch batch(bytes + 64);
  for (const auto& r : rows) check(batch.Put(slice(r.key), slice(r.value)), "RocksDB batch put failed");
  check(db.Write(wo, &batch), "RocksDB write failed");
}

}  // namespace

void DB::write(std::vector<DBRow> rows, DBFlush flush) const {
  spdlog::trace("writing {} rows to {}, flush={}", rows.size(), debug_name(), to_string(flush));
  rocksdb::WriteOptions wo;
  wo.sync = flush == DBFlush::Enable;
  wo.disableWAL = flush == DBFlush::Disable;
  write_sorted(*db_, rows, wo);
}

void DB::write_logged(std::vector<DBRow> rows) const {
  spdlog::trace("writing {} rows to {}, logged", rows.size(), debug_name());
  write_sorted(*db_, rows, rocksdb::WriteOptions());
}

namespace {

// The first 8 key bytes as a big-endian number (zero-padded): comparing it
// orders keys as bytewise comparison does, up to ties.
uint64_t key_prefix(const Bytes& key) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(8, key.size());
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? key[i] : 0);
  return v;
}

}  // namespace

void DB::write_bulk(const std::vector<DBRow>& rows) const { ingest_bulk(build_bulk(rows)); }

DB::BulkFiles DB::build_bulk(const std::vector<DBRow>& rows) const {
  if (rows.empty()) return {};
  const auto t0 = std::chrono::steady_clock::now();
  // Sorted through (prefix, position) pairs: integer compares settle almost
  // every pair, and the position breaks ties, so of equal keys the one
  // later in the list wins, as the last put of a batch would.
  struct Item {
    uint64_t prefix;
    uint32_t pos;
    uint32_t bytes;  // of key and value, to balance the table files
  };
  std::vector<Item> order(rows.size());
  util::parallel::for_each_index(rows.size(), [&](size_t i) {
    const size_t bytes = rows[i].key.size() + rows[i].value.size();
    order[i] = Item{key_prefix(rows[i].key), static_cast<uint32_t>(i),
                    static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX))};
  });
  util::parallel::sort(order.begin(), order.end(), [&rows](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const Bytes& ka = rows[a.pos].key;
    const Bytes& kb = rows[b.pos].key;
    if (ka != kb) return ka < kb;
    return a.pos < b.pos;
  });
  const auto t1 = std::chrono::steady_clock::now();

  // Contiguous key ranges written as separate table files in parallel and
  // ingested together, which RocksDB does atomically. The ranges hold about
  // the same number of bytes (the rows of one kind differ in size by far,
  // and each kind is one stretch of the key order), and a range never
  // splits a run of equal keys.
  const size_t width = static_cast<size_t>(util::parallel::width());
  const size_t parts = std::clamp<size_t>(rows.size() / 65536, 1, 2 * width);
  std::vector<uint64_t> ends(rows.size());  // bytes up to and including each sorted row
  uint64_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) ends[i] = total += order[i].bytes;
  std::vector<size_t> bounds{0};
  for (size_t k = 1; k < parts; ++k) {
    const uint64_t goal = total / parts * k;
    size_t b = static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), goal) - ends.begin());
    b = std::max(bounds.back(), b);
    while (b > 0 && b < rows.size() && rows[order[b].pos].key == rows[order[b - 1].pos].key) ++b;
    if (b > bounds.back() && b < rows.size()) bounds.push_back(b);
  }
  bounds.push_back(rows.size());
  static std::atomic<uint64_t> file_counter{0};
  std::vector<std::string> files(bounds.size() - 1);
  for (auto& f : files) {
    f = (*path_ / fmt::format("bulk-{}-{}.sst", ::getpid(), file_counter++)).string();
  }
  // Written uncompressed: a bulk write comes before a full compaction (or,
  // later, the automatic ones), whose output is compressed, and compressing
  // here would only cost the time twice.
  rocksdb::Options table_options = *options_;
  table_options.compression = rocksdb::kNoCompression;
  util::parallel::for_each_index(files.size(), [&](size_t part) {
    // The file's pages stay cached: the full compaction after a first
    // import reads every table file again.
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), table_options, nullptr,
                                  /*invalidate_page_cache=*/false);
    check(writer.Open(files[part]), "RocksDB table file open failed");
    const size_t end = bounds[part + 1];
    for (size_t i = bounds[part]; i < end; ++i) {
      // Sorted order visits the rows at random places in memory: fetch a
      // row some steps ahead, and its bytes a few steps ahead, so that the
      // loads overlap the table building instead of stalling it.
      if (i + 16 < end) __builtin_prefetch(&rows[order[i + 16].pos]);
      if (i + 8 < end) {
        const DBRow& ahead = rows[order[i + 8].pos];
        __builtin_prefetch(ahead.key.data());
        __builtin_prefetch(ahead.value.data());
      }
      const DBRow& r = rows[order[i].pos];
      // A table file takes each key once.
      if (i + 1 < rows.size() && rows[order[i + 1].pos].key == r.key) continue;
      check(writer.Put(slice(r.key), slice(r.value)), "RocksDB table file write failed");
    }
    check(writer.Finish(), "RocksDB table file finish failed");
  });
  const auto t2 = std::chrono::steady_clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  return BulkFiles{std::move(files), rows.size(), ms(t0, t1), ms(t1, t2)};
}

void DB::ingest_bulk(const BulkFiles& files) const {
  if (files.paths.empty()) return;
  const auto t0 = std::chrono::steady_clock::now();
  rocksdb::IngestExternalFileOptions io;
  io.move_files = true;
  check(db_->IngestExternalFile(files.paths, io), "RocksDB table file ingestion failed");
  const double ingest_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  spdlog::trace("ingested {} rows into {} as {} files: sort {:.1f} ms, tables {:.1f} ms, "
                "ingestion {:.1f} ms",
                files.rows, debug_name(), files.paths.size(), files.sort_ms, files.tables_ms,
                ingest_ms);
}

void DB::put(ByteView key, ByteView value) const {
  check(db_->Put(rocksdb::WriteOptions(), slice(key), slice(value)), "RocksDB put failed");
}

void DB::put_sync(ByteView key, ByteView value) const {
  rocksdb::WriteOptions wo;
  wo.sync = true;
  check(db_->Put(wo, slice(key), slice(value)), "RocksDB put failed");
}

void DB::flush() const {
  check(db_->Flush(rocksdb::FlushOptions()), "RocksDB flush failed");
}

void DB::full_compaction() const {
  spdlog::info("starting full compaction on {}", debug_name());
  // A range compaction goes down the levels one at a time, rewriting the
  // data once per occupied level, and a first import leaves data on most
  // of them: ingested table files land on the lowest level they do not
  // overlap, so the first batches fill the bottom levels and the rest
  // land on level 0. Compacting every table file at once straight into the
  // last level writes the data once, split into key ranges that are
  // compacted in parallel.
  flush();
  // With automatic compactions on (an import that compacts as it goes),
  // some of the files named below may be in a compaction of RocksDB's own,
  // and RocksDB refuses to compact a file twice at once. Pausing waits for
  // the running ones and keeps new ones from starting until the files are
  // listed and compacted; the flush above comes first, as a paused
  // database flushes nothing.
  check(db_->PauseBackgroundWork(), "RocksDB pausing background work failed");
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(&meta);
  std::vector<std::string> files;
  for (const auto& level : meta.levels) {
    for (const auto& f : level.files) files.push_back(f.name);
  }
  // Even files that are all on the last level already are compacted once:
  // bulk-written table files are uncompressed.
  if (!files.empty()) {
    // Twice as many key ranges as threads: ranges of equal size take
    // unequal time, and smaller ones even the threads out. RocksDB plans
    // no more ranges than output files of the target size, so the target
    // is lowered for this compaction alone and then set back: the output
    // files are smaller than the 1 GiB ones later compactions write, the
    // rows the same.
    const uint32_t ranges =
        static_cast<uint32_t>(2 * util::parallel::width());
    const uint64_t target = options_->target_file_size_base;
    const uint64_t reduced =
        std::clamp<uint64_t>(meta.size / ranges, uint64_t{64} << 20, target);
    auto set_target = [&](uint64_t v) {
      check(db_->SetOptions({{"target_file_size_base", std::to_string(v)}}),
            "RocksDB setting the table file size failed");
    };
    if (reduced != target) set_target(reduced);
    // Every compaction range reads every sorted run (each bulk write made
    // one) that overlaps it, each through a read-ahead buffer of its own:
    // over a first import's many runs those buffers add up to gigabytes,
    // and grow with the chain. The runs were just written and their pages
    // are still cached, so the one full compaction reads them block by
    // block instead.
    auto set_readahead = [&](size_t v) {
      check(db_->SetDBOptions({{"compaction_readahead_size", std::to_string(v)}}),
            "RocksDB setting the compaction read-ahead failed");
    };
    set_readahead(0);
    rocksdb::CompactionOptions co;
    co.compression = options_->compression;
    co.output_file_size_limit = reduced;
    co.max_subcompactions = ranges;
    rocksdb::Status s = db_->CompactFiles(co, files, static_cast<int>(meta.levels.size()) - 1);
    if (reduced != target) set_target(target);
    set_readahead(options_->compaction_readahead_size);
    check(s, "RocksDB compaction failed");
  }
  check(db_->ContinueBackgroundWork(), "RocksDB resuming background work failed");
  spdlog::info("finished full compaction on {}", debug_name());
}

void DB::enable_auto_compaction() const {
  // Every update of the index calls this; once the option is on, setting
  // it again would only rewrite (and sync) the options file, a good part
  // of a new block's time.
  if (!db_->GetOptions().disable_auto_compactions) return;
  // EnableAutoCompaction sets the same option as SetOptions and also
  // schedules the compactions the open database already owes.
  check(db_->EnableAutoCompaction({db_->DefaultColumnFamily()}),
        "RocksDB enabling auto compaction failed");
}

void DB::start_stats_exporter(std::shared_ptr<const DbStatsGauges> gauges,
                              std::string label) const {
  std::shared_ptr<rocksdb::DB> db = db_;
  auto t = util::spawn_named_thread("db_stats_exporter", [db, gauges, label]() {
    const auto& props = db_stat_properties();
    for (;;) {
      for (size_t i = 0; i < props.size(); ++i) {
        std::string text;
        if (!db->GetProperty(std::string(props[i].property), &text)) continue;
        double v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) continue;
        gauges->family(i).with_label_values({label}).set(v);
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
  t.detach();  // runs for the life of the process
}

}  // namespace quarvex::new_index::db
