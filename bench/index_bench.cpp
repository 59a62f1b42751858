// First-import speed of the indexer from node block files.
//
// Generates (once, with gen_chain next to this binary) synthetic chains of
// the sizes in QV_BENCH_TXS (default "1000000,8000000") under QV_BENCH_DIR
// (default /tmp/qv-bench), then imports each into a fresh index through the
// block-file fetcher and the indexer's two passes, each run in a child
// process so that its peak RSS is its own. Prints per run: wall time per
// pass and in all, transactions, inputs and outputs per second, peak RSS,
// the size of each database, the peaks of open descriptors and of table
// files (sampled every 50 ms), the peaks of the memory RocksDB's table
// readers hold outside the block caches and of the caches' use (summed
// over the three databases, sampled likewise), the soft descriptor limit
// the import ran under, and the number of processors; and per phase (add
// pass, its compaction, index pass, its compaction) wall and processor
// seconds and the peak of the resident set; and per pass the seconds its
// batches took to handle once fetched (*_consumer_s: the rest of the pass
// waited for the fetcher; the index pass looks up spent outputs ahead, on
// a stage of its own, outside this figure), the seconds its writes took on
// the writers' threads (*_writer_s: two writes may run at once, so it can
// exceed the pass) and those the handling waited for a write to end
// (*_writer_wait_s).
//
// Variants (QV_BENCH_VARIANTS, default all but fetch-only):
//   default          the indexer's default tuning
//   no-batch-spends  outputs spent within the blocks of one lookup are read
//                    back from txstore instead of taken from the blocks
//   no-bulk-ingest   rows go through write batches and the memtable instead
//                    of sorted, ingested table files
//   no-write-behind  each batch's rows are written before the next batch
//                    is produced, instead of on a thread of their own
//   fetch-only       the block-file fetcher alone, twice, for comparison
// After the import of the default variant, the same process indexes
// QV_BENCH_NEW_BLOCKS (default 7) new blocks of 3,000 transactions one
// update at a time, as a running server does after each notification
// (synced writes, the blocks handed over from memory, so no node or file
// time is in the figure), and prints the median, lowest and highest time
// of an update and the median of each pass. Their inputs spend outputs
// sampled uniformly over the whole chain (read from the block files after
// the import's figures are taken), so most of their lookups miss the
// caches: the figure is the update's cost with an index of that size.
// The over-RPC import and the latency of a new block through the node's
// notification are measured by bench/rpc_import.py, which drives the
// binary. Each run's databases are
// removed after it (QV_BENCH_KEEP_DB keeps them).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <spdlog/spdlog.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/header.h"
#include "bitcoin/sha256.h"
#include "chain.h"
#include "config.h"
#include "metrics.h"
#include "new_index/db.h"
#include "new_index/fetch.h"
#include "new_index/schema_indexer.h"
#include "tools/synth_script.h"
#include "util/mod.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvex;
using new_index::schema::Indexer;
using new_index::schema::Store;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

struct ChainInfo {
  uint64_t blocks = 0, txs = 0, inputs = 0, outputs = 0;
};

uint64_t json_field(const std::string& text, const std::string& key) {
  auto p = text.find("\"" + key + "\":");
  return p == std::string::npos ? 0 : std::strtoull(text.c_str() + p + key.size() + 3, nullptr, 10);
}

// The chain of `txs` transactions, generated on first use.
ChainInfo ensure_chain(const fs::path& dir, uint64_t txs) {
  const fs::path info = dir / "info.json";
  if (!fs::exists(info)) {
    fs::create_directories(dir);
    const fs::path gen = fs::read_symlink("/proc/self/exe").parent_path() / "gen_chain";
    std::string cmd = gen.string() + " --out " + dir.string() + " --txs " + std::to_string(txs) +
                      " > " + info.string() + ".tmp && mv " + info.string() + ".tmp " + info.string();
    std::fprintf(stderr, "generating %s\n", dir.c_str());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "gen_chain failed\n");
      std::exit(1);
    }
  }
  std::ifstream in(info);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  return ChainInfo{json_field(t, "blocks"), json_field(t, "txs"), json_field(t, "inputs"),
                   json_field(t, "outputs")};
}

std::vector<chain::HeaderEntry> load_headers(const fs::path& dir) {
  std::ifstream in(dir / "headers.dat", std::ios::binary);
  std::vector<bitcoin::BlockHeader> headers;
  uint8_t buf[80];
  while (in.read(reinterpret_cast<char*>(buf), 80)) {
    headers.push_back(bitcoin::BlockHeader::decode_unchecked(buf));
  }
  return chain::HeaderList::empty().order(std::move(headers));
}

uint64_t dir_size(const fs::path& p) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Resident set size of this process now, in KiB.
long rss_now_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Open descriptors of this process now.
long open_fds_now() {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Table files in the databases under `db` now.
long table_files_now(const fs::path& db) {
  long n = 0;
  for (const char* name : {"txstore", "history", "cache"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(db / name, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == ".sst";
    }
  }
  return n;
}

// Samples the resident set every 50 ms, so that the peak of each pass can
// be told apart, the open descriptors and the table files of the
// databases under `db`, whose peaks the soft descriptor limit must allow,
// and, of the databases being watched, the memory of the table readers
// and the use of the block caches.
class RssSampler {
 public:
  explicit RssSampler(fs::path db)
      : t0_(std::chrono::steady_clock::now()), db_(std::move(db)), thread_([this] { run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_fds() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_fds_;
  }
  long peak_tables() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_tables_;
  }
  // The databases whose properties are sampled from now on; empty before
  // they are closed.
  void watch(std::vector<const new_index::db::DB*> dbs) {
    std::lock_guard<std::mutex> lock(mu_);
    dbs_ = std::move(dbs);
  }
  uint64_t peak_readers_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_readers_;
  }
  uint64_t peak_block_cache_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_block_cache_;
  }
  // The largest sample taken between `from` and `to` seconds after start.
  long peak_kb(double from, double to) {
    std::lock_guard<std::mutex> lock(mu_);
    long peak = 0;
    for (const auto& [t, kb] : samples_) {
      if (t >= from && t <= to) peak = std::max(peak, kb);
    }
    return peak;
  }

 private:
  void run() {
    while (!stop_) {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
      const long kb = rss_now_kb();
      if (std::getenv("QV_BENCH_HEAP")) {
        struct mallinfo2 mi = mallinfo2();
        const long heap_kb = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
        std::lock_guard<std::mutex> lock(mu_);
        if (kb > max_rss_seen_) {
          max_rss_seen_ = kb;
          std::fprintf(stderr, "t=%.1f rss=%ld MiB heap=%ld MiB\n", t, kb / 1024, heap_kb / 1024);
        }
      }
      const long fds = open_fds_now();
      const long tables = table_files_now(db_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        samples_.emplace_back(t, kb);
        peak_fds_ = std::max(peak_fds_, fds);
        peak_tables_ = std::max(peak_tables_, tables);
        uint64_t readers = 0, cache = 0;
        for (const auto* d : dbs_) {
          uint64_t v = 0;
          if (d->raw().GetIntProperty("rocksdb.estimate-table-readers-mem", &v)) readers += v;
          if (d->raw().GetIntProperty("rocksdb.block-cache-usage", &v)) cache += v;
        }
        peak_readers_ = std::max(peak_readers_, readers);
        peak_block_cache_ = std::max(peak_block_cache_, cache);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::chrono::steady_clock::time_point t0_;
  const fs::path db_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<double, long>> samples_;  // protected by mu_
  long max_rss_seen_ = 0;                          // protected by mu_
  long peak_fds_ = 0;                              // protected by mu_
  long peak_tables_ = 0;                           // protected by mu_
  std::vector<const new_index::db::DB*> dbs_;      // protected by mu_
  uint64_t peak_readers_ = 0;                      // protected by mu_
  uint64_t peak_block_cache_ = 0;                  // protected by mu_
  std::thread thread_;
};

struct RunResult {
  double steps[4];  // index_duration sums: add_process, add_write, index_lookup, index_process
  double add_pass, add_compaction, index_pass, index_compaction, flush, total;
  double cpu[4];  // processor seconds of the same four phases
  // Per pass (add, index): batch handling, writer busy, handling waiting
  // for the writer.
  double consumer[2], writer[2], writer_wait[2];
  long peak_rss_kb;
  long peak_rss_phase_kb[4];  // add pass, add compaction, index pass, index compaction
  uint64_t txstore_bytes, history_bytes, cache_bytes;
  long peak_fds, peak_table_files, fd_limit;
  uint64_t peak_readers_bytes, peak_block_cache_bytes;  // of the import
  // Updates of one new block each after the import: wall milliseconds
  // (median, lowest, highest) and the medians of the add and index passes.
  double new_block_ms[3], new_block_add_ms, new_block_index_ms, new_block_compaction_ms;
  int new_blocks;
  int ok;
};

// A uniform sample of the outputs a fetcher delivers (those with an 'O'
// row), taken as the batches pass through.
class OutputSample {
 public:
  explicit OutputSample(size_t size) : size_(size) {}
  void see(const std::vector<new_index::fetch::BlockEntry>& batch) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& b : batch) {
      for (const auto& tx : b.block.txs()) {
        const auto txid = tx.txid();
        uint32_t v = 0;
        for (const bitcoin::TxOutView& o : tx.outputs()) {
          const uint32_t index = v++;
          const auto& script = o.script_pubkey;
          if (!script.empty() && script[0] == 0x6a) continue;
          ++seen_;
          bitcoin::OutPoint p{txid, index};
          if (points_.size() < size_) {
            points_.push_back(p);
          } else if (const uint64_t j = rng_() % seen_; j < size_) {
            points_[j] = p;
          }
        }
      }
    }
  }
  std::vector<bitcoin::OutPoint> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(points_);
  }

 private:
  const size_t size_;
  std::mutex mu_;
  std::vector<bitcoin::OutPoint> points_;  // protected by mu_
  uint64_t seen_ = 0;                      // protected by mu_
  std::mt19937_64 rng_{7};                 // protected by mu_
};

// A block of `txs` transactions after `prev` (at `height`): a coinbase,
// then transactions of one input (from `spend`, taken from its back) and
// two P2WPKH outputs, with a P2WPKH-sized witness.
bitcoin::Block new_block(const bitcoin::BlockHash& prev, uint64_t height, size_t txs,
                         std::vector<bitcoin::OutPoint>& spend) {
  using namespace bitcoin;
  auto script = [](uint64_t n) { return bench::synth_p2wpkh(n); };
  Block b;
  b.header.version = 0x20000000;
  b.header.prev_blockhash = prev;
  b.header.time = static_cast<uint32_t>(1900000000 + height * 600);
  b.header.bits = 0x207fffff;
  Transaction cb;
  TxIn cin;
  cin.previous_output = OutPoint::null();
  cin.script_sig = Bytes{0x04, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                         static_cast<uint8_t>(height >> 16), 0x51};
  cb.input.push_back(cin);
  cb.output.push_back(TxOut{50000, script(height << 32)});
  b.txdata.push_back(cb);
  for (size_t t = 1; t < txs && !spend.empty(); ++t) {
    Transaction tx;
    tx.version = 2;
    TxIn in;
    in.previous_output = spend.back();
    spend.pop_back();
    in.sequence = 0xfffffffd;
    in.witness = {Bytes(72, 0x30), Bytes(33, 0x02)};
    tx.input.push_back(std::move(in));
    for (uint64_t o = 0; o < 2; ++o) {
      tx.output.push_back(TxOut{1000 + t, script((height << 32) | (t << 1) | o)});
    }
    b.txdata.push_back(std::move(tx));
  }
  return b;
}

// The sums of the indexer's four timed steps in a metrics text.
std::array<double, 4> step_sums(const std::string& text) {
  const char* steps[4] = {"add_process", "add_write", "index_lookup", "index_process"};
  std::array<double, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const std::string key = std::string("index_duration_sum{step=\"") + steps[i] + "\"} ";
    auto p = text.find(key);
    out[i] = p == std::string::npos ? 0 : std::strtod(text.c_str() + p + key.size(), nullptr);
  }
  return out;
}

// The import, in a child process.
RunResult run_import(const fs::path& chain_dir, const std::string& variant) {
  // QV_BENCH_IN_PROCESS runs the import in this process (for heap
  // profilers, which do not follow a fork); its peak RSS is then the
  // process's so far.
  const bool in_process = std::getenv("QV_BENCH_IN_PROCESS") != nullptr;
  RunResult result{};
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto finish = [&](const RunResult& r) {
    if (in_process) {
      result = r;
      return;
    }
    if (write(fds[1], &r, sizeof r) != sizeof r) std::abort();
    _exit(0);
  };
  pid_t pid = in_process ? 0 : fork();
  if (pid == 0) [&] {
    close(fds[0]);
    RunResult r{};
    const fs::path db = chain_dir / ("db-" + variant);
    fs::remove_all(db);
    Config config;
    config.network_type = Network::Regtest;
    config.blocks_dir = chain_dir;
    Metrics metrics(util::SocketAddr{});
    auto headers = load_headers(chain_dir);
    const auto tip = headers.back().hash();
    const auto t0 = std::chrono::steady_clock::now();
    if (variant == "fetch-only") {
      // The block-file fetcher alone, both passes' worth: the floor under
      // the import.
      for (int pass = 0; pass < 2; ++pass) {
        auto handle = new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, headers);
        if (!handle.ok()) std::abort();
        const auto p0 = std::chrono::steady_clock::now();
        Status st = handle->map([](std::vector<new_index::fetch::BlockEntry>) {});
        (pass == 0 ? r.add_pass : r.index_pass) =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
        r.ok = st.ok();
      }
      r.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      finish(r);
      return;
    }
    RssSampler sampler(db);
    auto store = Store::open_unmonitored(db, config);
    auto indexer = Indexer::open(store, new_index::fetch::FetchFrom::BlkFiles, config, metrics);
    sampler.watch({&store->txstore_db(), &store->history_db(), &store->cache_db()});
    Indexer::Tuning tuning;
    tuning.batch_spends = variant != "no-batch-spends";
    tuning.bulk_ingest = variant != "no-bulk-ingest";
    tuning.write_behind = variant != "no-write-behind";
    indexer->set_tuning(tuning);
    const int new_blocks =
        variant == "default" ? std::atoi(env_or("QV_BENCH_NEW_BLOCKS", "7").c_str()) : 0;
    constexpr size_t kNewBlockTxs = 3000;
    auto done = indexer->sync(tip, headers, [&](std::vector<chain::HeaderEntry> h) {
      return new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, std::move(h));
    });
    r.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Indexer::Timings import_timings = indexer->last_timings();
    r.peak_readers_bytes = sampler.peak_readers_bytes();
    r.peak_block_cache_bytes = sampler.peak_block_cache_bytes();
    const std::string import_metrics = metrics.gather();
    rusage import_usage{};
    getrusage(RUSAGE_SELF, &import_usage);
    if (done.ok() && new_blocks > 0) {
      // The new blocks' inputs: outputs sampled from every 16th block of
      // the chain, read again from the block files once the import is
      // timed and its peak taken.
      OutputSample sample(new_blocks * kNewBlockTxs);
      std::vector<chain::HeaderEntry> some;
      for (size_t i = 0; i < headers.size(); i += 16) some.push_back(headers[i]);
      auto fetched = new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, some);
      if (!fetched.ok()) std::abort();
      if (!fetched->map([&](std::vector<new_index::fetch::BlockEntry> batch) { sample.see(batch); })) {
        std::abort();
      }
      std::vector<bitcoin::OutPoint> spend = sample.take();
      std::shuffle(spend.begin(), spend.end(), std::mt19937_64(11));
      std::vector<double> ms, add_ms, index_ms, compaction_ms;
      bitcoin::BlockHash prev = tip;
      uint64_t height = headers.back().height();
      for (int i = 0; i < new_blocks; ++i) {
        ++height;
        bitcoin::Block block = new_block(prev, height, kNewBlockTxs, spend);
        const auto hash = block.block_hash();
        chain::HeaderEntry entry(height, hash, block.header);
        const auto size = static_cast<uint32_t>(block.size());
        auto blocks = std::make_shared<std::vector<new_index::fetch::BlockEntry>>();
        blocks->push_back(new_index::fetch::BlockEntry{bitcoin::SharedBlock::of(block), entry, size});
        const auto before = step_sums(metrics.gather());
        const auto u0 = std::chrono::steady_clock::now();
        auto up = indexer->sync(hash, {entry}, [&](std::vector<chain::HeaderEntry> h)
                                    -> Result<new_index::fetch::BlockBatches> {
          std::vector<new_index::fetch::BlockEntry> batch;
          if (!h.empty()) batch = *blocks;  // a copy: each pass fetches anew
          return new_index::fetch::spawn_stage<std::vector<new_index::fetch::BlockEntry>>(
              "bench_block", [batch = std::move(batch)](const auto& tx) mutable -> Status {
                if (!batch.empty() && !tx.send(std::move(batch))) return Error("consumer is gone");
                return ok_status();
              });
        });
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count());
        if (!up.ok()) {
          std::fprintf(stderr, "new block failed: %s\n", up.error().display_chain().c_str());
          done = up.take_error();
          break;
        }
        {
          const auto after = step_sums(metrics.gather());
          std::fprintf(stderr,
                       "new block %d: %.1f ms: add_process %.1f, add_write %.1f, index_lookup "
                       "%.1f, index_process %.1f ms\n",
                       i, ms.back(), (after[0] - before[0]) * 1e3, (after[1] - before[1]) * 1e3,
                       (after[2] - before[2]) * 1e3, (after[3] - before[3]) * 1e3);
        }
        add_ms.push_back(indexer->last_timings().add_pass * 1e3);
        index_ms.push_back(indexer->last_timings().index_pass * 1e3);
        compaction_ms.push_back(
            (indexer->last_timings().add_compaction + indexer->last_timings().index_compaction) * 1e3);
        prev = hash;
      }
      auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      r.new_blocks = static_cast<int>(ms.size());
      if (!ms.empty()) {
        r.new_block_ms[0] = median(ms);
        r.new_block_ms[1] = *std::min_element(ms.begin(), ms.end());
        r.new_block_ms[2] = *std::max_element(ms.begin(), ms.end());
        r.new_block_add_ms = median(add_ms);
        r.new_block_index_ms = median(index_ms);
        r.new_block_compaction_ms = median(compaction_ms);
      }
    }
    r.ok = done.ok();
    if (!done.ok()) std::fprintf(stderr, "import failed: %s\n", done.error().display_chain().c_str());
    const auto sums = step_sums(import_metrics);
    std::copy(sums.begin(), sums.end(), r.steps);
    const auto& t = import_timings;
    r.consumer[0] = t.add_consumer;
    r.writer[0] = t.add_writer;
    r.writer_wait[0] = t.add_writer_wait;
    r.consumer[1] = t.index_consumer;
    r.writer[1] = t.index_writer;
    r.writer_wait[1] = t.index_writer_wait;
    r.add_pass = t.add_pass;
    r.add_compaction = t.add_compaction;
    r.index_pass = t.index_pass;
    r.index_compaction = t.index_compaction;
    r.flush = t.flush;
    r.cpu[0] = t.add_pass_cpu;
    r.cpu[1] = t.add_compaction_cpu;
    r.cpu[2] = t.index_pass_cpu;
    r.cpu[3] = t.index_compaction_cpu;
    {
      // Phase boundaries, in seconds from the sampler's start.
      const double setup = r.total - (t.add_pass + t.add_compaction + t.index_pass +
                                      t.index_compaction + t.flush);
      double edge = std::max(0.0, setup);
      const double lengths[4] = {t.add_pass, t.add_compaction, t.index_pass, t.index_compaction};
      for (int i = 0; i < 4; ++i) {
        r.peak_rss_phase_kb[i] = sampler.peak_kb(i == 0 ? 0 : edge, edge + lengths[i]);
        edge += lengths[i];
      }
    }
    r.peak_rss_kb = import_usage.ru_maxrss;
    r.peak_fds = sampler.peak_fds();
    r.peak_table_files = sampler.peak_tables();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    r.fd_limit = static_cast<long>(lim.rlim_cur);
    r.txstore_bytes = dir_size(db / "txstore");
    r.history_bytes = dir_size(db / "history");
    r.cache_bytes = dir_size(db / "cache");
    // An 8M-transaction index takes gigabytes; QV_BENCH_KEEP_DB keeps it
    // for a look at its files.
    sampler.watch({});
    indexer.reset();
    store.reset();
    if (!std::getenv("QV_BENCH_KEEP_DB")) fs::remove_all(db);
    finish(r);
  }();
  if (in_process) {
    close(fds[1]);
    return result;
  }
  close(fds[1]);
  RunResult r{};
  if (read(fds[0], &r, sizeof r) != sizeof r) r.ok = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

void BM_FirstImportFromBlkFiles(benchmark::State& state, fs::path dir, uint64_t txs,
                                std::string variant) {
  const ChainInfo chain = ensure_chain(dir, txs);
  for (auto _ : state) {
    RunResult r = run_import(dir, variant);
    if (!r.ok) {
      state.SkipWithError("import failed");
      return;
    }
    state.SetIterationTime(r.total);
    state.counters["add_pass_s"] = r.add_pass;
    state.counters["add_compact_s"] = r.add_compaction;
    state.counters["index_pass_s"] = r.index_pass;
    state.counters["index_compact_s"] = r.index_compaction;
    state.counters["flush_s"] = r.flush;
    state.counters["add_cpu_s"] = r.cpu[0];
    state.counters["add_compact_cpu_s"] = r.cpu[1];
    state.counters["index_cpu_s"] = r.cpu[2];
    state.counters["index_compact_cpu_s"] = r.cpu[3];
    state.counters["add_consumer_s"] = r.consumer[0];
    state.counters["add_writer_s"] = r.writer[0];
    state.counters["add_writer_wait_s"] = r.writer_wait[0];
    state.counters["index_consumer_s"] = r.consumer[1];
    state.counters["index_writer_s"] = r.writer[1];
    state.counters["index_writer_wait_s"] = r.writer_wait[1];
    state.counters["add_process_s"] = r.steps[0];
    state.counters["add_write_s"] = r.steps[1];
    state.counters["index_lookup_s"] = r.steps[2];
    state.counters["index_process_s"] = r.steps[3];
    state.counters["total_s"] = r.total;
    state.counters["tx_per_s"] = chain.txs / r.total;
    state.counters["inputs_per_s"] = chain.inputs / r.total;
    state.counters["outputs_per_s"] = chain.outputs / r.total;
    state.counters["us_per_tx"] = r.total * 1e6 / chain.txs;
    state.counters["peak_rss_MiB"] = r.peak_rss_kb / 1024.0;
    state.counters["rss_add_MiB"] = r.peak_rss_phase_kb[0] / 1024.0;
    state.counters["rss_add_compact_MiB"] = r.peak_rss_phase_kb[1] / 1024.0;
    state.counters["rss_index_MiB"] = r.peak_rss_phase_kb[2] / 1024.0;
    state.counters["rss_index_compact_MiB"] = r.peak_rss_phase_kb[3] / 1024.0;
    state.counters["txstore_MiB"] = r.txstore_bytes / 1048576.0;
    state.counters["history_MiB"] = r.history_bytes / 1048576.0;
    state.counters["cache_MiB"] = r.cache_bytes / 1048576.0;
    state.counters["peak_fds"] = r.peak_fds;
    state.counters["peak_table_readers_MiB"] = r.peak_readers_bytes / 1048576.0;
    state.counters["peak_block_cache_MiB"] = r.peak_block_cache_bytes / 1048576.0;
    if (r.new_blocks > 0) {
      state.counters["new_block_ms"] = r.new_block_ms[0];
      state.counters["new_block_min_ms"] = r.new_block_ms[1];
      state.counters["new_block_max_ms"] = r.new_block_ms[2];
      state.counters["new_block_add_ms"] = r.new_block_add_ms;
      state.counters["new_block_index_ms"] = r.new_block_index_ms;
      state.counters["new_block_compaction_ms"] = r.new_block_compaction_ms;
    }
    state.counters["peak_table_files"] = r.peak_table_files;
    state.counters["fd_limit"] = r.fd_limit;  // the soft limit after the store's open
    state.counters["nproc"] = util::processors();
    state.counters["txs"] = chain.txs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the server's main does: the import runs in a child of this process.
  util::limit_malloc_arenas();
  const fs::path base = env_or("QV_BENCH_DIR", "/tmp/qv-bench");
  if (std::getenv("QV_BENCH_TRACE")) spdlog::set_level(spdlog::level::trace);
  for (const auto& size : split(env_or("QV_BENCH_TXS", "1000000,8000000"))) {
    const uint64_t txs = std::strtoull(size.c_str(), nullptr, 10);
    const std::string variants = env_or(
        "QV_BENCH_VARIANTS", "default,no-batch-spends,no-bulk-ingest,no-write-behind");
    for (const auto& variant : split(variants)) {
      benchmark::RegisterBenchmark(("FirstImportFromBlkFiles/" + size + "/" + variant).c_str(),
                                   BM_FirstImportFromBlkFiles, base / ("chain-" + size), txs,
                                   variant)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
