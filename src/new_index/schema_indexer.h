// The indexer: the one writer of the index store, bringing it up to the
// node's best block.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "chain.h"
#include "config.h"
#include "errors.h"
#include "metrics.h"
#include "new_index/db.h"
#include "new_index/fetch.h"
#include "new_index/schema.h"

namespace quarvex::daemon {
class Daemon;
}

namespace quarvex::new_index::schema {

// Brings the index up to the node's best block. Created once at start-up;
// update() runs on the main thread, one at a time; it is the store's only
// writer (the 'A' and 'U' cache rows apart).
class WriteBehind;
struct PendingAdd;
struct LookedUp;
struct RunBlocks;

class Indexer {
 public:
  // Registers "index_duration" and "tip_height" (registering twice is fatal).
  static std::unique_ptr<Indexer> open(std::shared_ptr<Store> store, fetch::FetchFrom from,
                                       const Config& config, const Metrics& metrics);
  // Only open() makes an Indexer (the tag is private).
  struct OpenTag {
   private:
    friend class Indexer;
    OpenTag() = default;
  };
  Indexer(OpenTag, std::shared_ptr<Store> store, fetch::FetchFrom from, const Config& config,
          const Metrics& metrics);
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // The most threads one update starts at once, besides the caller's: a
  // fetcher and the lookups stage, and for each of the two passes' writes
  // two writers and a freer (the add pass's may still be writing while the
  // index pass runs). Reading the node's block files at the first import
  // starts more.
  static constexpr size_t kUpdateThreads = 8;

  // Adds and indexes the blocks new since the last update (the whole chain
  // on a new index), records the node's tip in 't' and moves the header
  // list to it; returns that tip. Node and fetcher failures are returned;
  // the rows written so far stay (their blocks are skipped next time). A
  // thread that cannot be started fails the update with a transient error
  // (Error::is_transient), or, for a write, has the write run in line.
  [[nodiscard]] Result<BlockHash> update(const daemon::Daemon& daemon);

  // Starts a fetcher run over the given headers.
  using StartFetcher =
      std::function<Result<fetch::BlockBatches>(std::vector<chain::HeaderEntry> headers)>;
  // The update after its node calls: both passes over `new_headers` (as
  // HeaderList::order gave them) with fetchers from `start`, the flush of
  // the first update, 't' = `tip` and the header list moved to it. Also the
  // entry point of benchmarks that feed the blocks without a node.
  [[nodiscard]] Result<BlockHash> sync(const BlockHash& tip,
                                       std::vector<chain::HeaderEntry> new_headers,
                                       const StartFetcher& start);

  // Compacts `db` in full the first time in its life (marked by its 'F'
  // row), then switches its automatic compactions on.
  static void start_auto_compactions(const DB& db);

  // Wall times of the last update's steps, for progress reports and
  // benchmarks.
  struct Timings {
    double add_pass = 0;   // fetching, producing and writing txstore rows
    double add_compaction = 0;
    double index_pass = 0;  // fetching, looking up, producing and writing history rows
    double index_compaction = 0;
    double flush = 0;
    // Processor seconds of the whole process (every thread, RocksDB's
    // included) in each of the first four steps.
    double add_pass_cpu = 0;
    double add_compaction_cpu = 0;
    double index_pass_cpu = 0;
    double index_compaction_cpu = 0;
    // Within each pass: the seconds its batches took to handle once
    // fetched (so the rest of the pass waited for the fetcher), the
    // seconds its writes took on their thread, and those the handling
    // waited for a write to end.
    double add_consumer = 0;
    double add_writer = 0;
    double add_writer_wait = 0;
    double index_consumer = 0;
    double index_writer = 0;
    double index_writer_wait = 0;
    size_t blocks_added = 0;
    size_t blocks_indexed = 0;
  };
  const Timings& last_timings() const { return timings_; }

  fetch::FetchFrom from() const { return from_; }

  // Speed-ups that change no stored byte, each with a switch for the
  // benchmarks that show its effect.
  struct Tuning {
    // Rows of the first update of a process go into the database as sorted,
    // ingested table files (one per batch, its 'D' rows included).
    bool bulk_ingest = true;
    // Outputs spent within the blocks of one lookup (a few runs of the
    // index pass) are taken from the blocks instead of read back from
    // txstore: most outputs are spent soon after they are made.
    bool batch_spends = true;
    // A batch's rows are written on a thread of their own while the next
    // batch is fetched and produced.
    bool write_behind = true;
    // The largest run of a batch's blocks written as one (see run_bytes_);
    // 0 takes it from the write buffer size.
    size_t run_bytes = 0;
    // The blocks of a running update (at most a run's bytes) are kept
    // from the add pass for the index pass instead of fetched again.
    bool keep_blocks = true;
    // A later update's batch of at least this many rows is written as an
    // ingested table file (with bulk_ingest) rather than through the
    // memtable; see write_rows.
    size_t ingest_min_rows = 2048;
  };
  void set_tuning(Tuning tuning) {
    tuning_ = tuning;
    if (tuning_.run_bytes == 0) tuning_.run_bytes = run_bytes_;
  }

 private:
  std::vector<chain::HeaderEntry> unadded_headers(
      const std::vector<chain::HeaderEntry>& headers) const;
  std::vector<chain::HeaderEntry> unindexed_headers(
      const std::vector<chain::HeaderEntry>& headers) const;
  // Prepares the write of a batch's rows with the current durability and
  // returns its commit, which writes them. `synced_later`: a synced write
  // to the same database follows before the update ends and makes these
  // rows durable with it, so a write that is logged is enough. Rows
  // written through the memtable are taken from `rows`; rows built into a
  // table file (ingested by the commit) are left in it.
  std::function<void()> prepare_rows(const DB& db, std::vector<DBRow>& rows,
                                     bool synced_later = false) const;
  // Returns the txids of the batch's blocks, in block order.
  std::vector<std::vector<Txid>> add_batch(const std::vector<fetch::BlockEntry>& batch,
                                           WriteBehind& writer);
  // The index pass of a run of blocks in two steps: the lookups of what
  // its rows need of txstore (any thread), then the rows, made and
  // submitted to `writer` (the update's thread). `pending`: the add write
  // of these blocks is still in flight (a running update's kept blocks);
  // null once the add pass has written its rows.
  // `blocks`' txids are hashed here unless given (the add pass's, for
  // the blocks it kept).
  LookedUp look_up(RunBlocks blocks, PendingAdd* pending) const;
  // The lookups of a group of blocks at once, the group then cut into runs
  // that share them.
  std::vector<LookedUp> look_up_runs(std::vector<fetch::BlockEntry> group) const;
  // The outputs the inputs of `blocks` spend.
  SpentMap spent_by(const RunBlocks& blocks, PendingAdd* pending) const;
  void index_looked_up(const LookedUp& run, WriteBehind& writer, PendingAdd* pending = nullptr);

  // Constant after construction.
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<metrics::HistogramVec> duration_;
  const std::shared_ptr<metrics::Gauge> tip_gauge_;
  const IndexOptions options_;
  // The blocks of a fetched batch are added and indexed in runs of at most
  // this many serialized bytes, each written as one batch with its blocks'
  // 'D' rows, so that the rows in memory stay bounded by the write buffer
  // size whatever the size of the fetcher's batches.
  const size_t run_bytes_;
  // Changed only by update(), on its thread.
  DBFlush flush_;
  fetch::FetchFrom from_;
  // The lowest height of the running update whose blocks' places are put
  // for the walks (none: UINT64_MAX).
  uint64_t places_from_ = UINT64_MAX;
  Timings timings_;
  Tuning tuning_;
};

}  // namespace quarvex::new_index::schema
