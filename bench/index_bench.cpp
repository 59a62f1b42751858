// First-import speed of the indexer from node block files.
//
// Generates (once, with gen_chain next to this binary) synthetic chains of
// the sizes in QV_BENCH_TXS (default "1000000,8000000") under QV_BENCH_DIR
// (default /tmp/qv-bench), then imports each into a fresh index through the
// block-file fetcher and the indexer's two passes, each run in a child
// process so that its peak RSS is its own. Prints per run: wall time per
// pass and in all, transactions, inputs and outputs per second, peak RSS,
// the size of each database, the peaks of open descriptors and of table
// files (sampled every 50 ms), the soft descriptor limit the import ran
// under, and the number of processors; and per phase (add pass, its
// compaction, index pass, its compaction) wall and processor seconds and
// the peak of the resident set.
//
// Variants (QV_BENCH_VARIANTS, default all but fetch-only):
//   default          the indexer's default tuning
//   batch-spends     outputs spent within the same batch are resolved from
//                    the batch in memory instead of looked up in txstore
//   no-bulk-ingest   rows go through write batches and the memtable instead
//                    of sorted, ingested table files
//   no-write-behind  each batch's rows are written before the next batch
//                    is produced, instead of on a thread of their own
//   fetch-only       the block-file fetcher alone, twice, for comparison
// The over-RPC import and the latency of a new block are measured by
// bench/rpc_import.py, which drives the binary. Each run's databases are
// removed after it (QV_BENCH_KEEP_DB keeps them).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bitcoin/header.h"
#include "chain.h"
#include "config.h"
#include "metrics.h"
#include "new_index/fetch.h"
#include "new_index/schema_indexer.h"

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

// The processors this process may run on (as nproc counts them, so that
// a run under taskset reports its own width).
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int>(std::thread::hardware_concurrency());
  }
  return CPU_COUNT(&set);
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
// be told apart, and the open descriptors and the table files of the
// databases under `db`, whose peaks the soft descriptor limit must allow.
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
  std::thread thread_;
};

struct RunResult {
  double steps[4];  // index_duration sums: add_process, add_write, index_lookup, index_process
  double add_pass, add_compaction, index_pass, index_compaction, flush, total;
  double cpu[4];  // processor seconds of the same four phases
  long peak_rss_kb;
  long peak_rss_phase_kb[4];  // add pass, add compaction, index pass, index compaction
  uint64_t txstore_bytes, history_bytes, cache_bytes;
  long peak_fds, peak_table_files, fd_limit;
  int ok;
};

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
    Indexer::Tuning tuning;
    tuning.batch_spends = variant == "batch-spends";
    tuning.bulk_ingest = variant != "no-bulk-ingest";
    tuning.write_behind = variant != "no-write-behind";
    indexer->set_tuning(tuning);
    auto done = indexer->sync(tip, headers, [&](std::vector<chain::HeaderEntry> h) {
      return new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, std::move(h));
    });
    r.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ok = done.ok();
    if (!done.ok()) std::fprintf(stderr, "import failed: %s\n", done.error().display_chain().c_str());
    const std::string text = metrics.gather();
    const char* steps[4] = {"add_process", "add_write", "index_lookup", "index_process"};
    for (int i = 0; i < 4; ++i) {
      const std::string key = std::string("index_duration_sum{step=\"") + steps[i] + "\"} ";
      auto p = text.find(key);
      r.steps[i] = p == std::string::npos ? 0 : std::strtod(text.c_str() + p + key.size(), nullptr);
    }
    const auto& t = indexer->last_timings();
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
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    r.peak_rss_kb = ru.ru_maxrss;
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
    state.counters["peak_table_files"] = r.peak_table_files;
    state.counters["fd_limit"] = r.fd_limit;  // the soft limit after the store's open
    state.counters["nproc"] = usable_cpus();
    state.counters["txs"] = chain.txs;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = env_or("QV_BENCH_DIR", "/tmp/qv-bench");
  if (std::getenv("QV_BENCH_TRACE")) spdlog::set_level(spdlog::level::trace);
  for (const auto& size : split(env_or("QV_BENCH_TXS", "1000000,8000000"))) {
    const uint64_t txs = std::strtoull(size.c_str(), nullptr, 10);
    const std::string variants = env_or(
        "QV_BENCH_VARIANTS", "default,batch-spends,no-bulk-ingest,no-write-behind");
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
