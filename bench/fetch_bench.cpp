// Throughput of the two block fetchers.
//
// BlkFiles: a generated chain of synthetic blocks (about 1 GiB in blk*.dat
// files of 128 MiB, xor-obfuscated like a recent node's) is written once
// to $QV_BENCH_DIR (default /tmp/qv-fetch-bench) and read back through the
// page cache; the figure is block bytes delivered per second.
//
// Rpc: the regtest node simulator (tools/regtest-sim) serves a smaller
// generated chain; the RPC fetcher fetches all of it with 1 to 16 request
// threads; the figures are blocks/s and MB/s per parallelism.
//
// Chain size and simulator can be tuned with QV_BENCH_BLK_MB (default
// 1100) and QV_BENCH_RPC_MB (default 16).
//
// RpcFakeNode: the same fetch against an in-process node that answers
// from memory after a fixed 2 ms per request (standing in for the node's
// own work), which shows the client's side and its scaling with the
// number of request threads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/network.h"
#include "bitcoin/sha256.h"
#include "chain.h"
#include "daemon/daemon.h"
#include "new_index/fetch.h"
#include "../tests/daemon/fake_node.h"

namespace quarvex {
namespace {

namespace fs = std::filesystem;
using bitcoin::Bytes;

size_t env_mb(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

fs::path bench_dir() {
  const char* v = std::getenv("QV_BENCH_DIR");
  return v ? fs::path(v) : fs::path("/tmp/qv-fetch-bench");
}

// A synthetic transaction of about 220 bytes (one input, two outputs),
// segwit for every third one; `n` makes it unique.
void put_tx(Bytes& out, uint64_t n) {
  const bool segwit = n % 3 == 0;
  bitcoin::put_u32(out, 2);
  if (segwit) {
    out.push_back(0);
    out.push_back(1);
  }
  bitcoin::put_compact_size(out, 1);
  for (int i = 0; i < 4; ++i) bitcoin::put_u64(out, n * 0x9e3779b97f4a7c15ULL + i);
  bitcoin::put_u32(out, static_cast<uint32_t>(n % 7));
  if (segwit) {
    bitcoin::put_compact_size(out, 0);
  } else {
    bitcoin::put_compact_size(out, 107);
    out.insert(out.end(), 107, static_cast<uint8_t>(n));
  }
  bitcoin::put_u32(out, 0xfffffffd);
  bitcoin::put_compact_size(out, 2);
  bitcoin::put_u64(out, 50000 + n);
  bitcoin::put_compact_size(out, 25);
  out.insert(out.end(), {0x76, 0xa9, 0x14});
  out.insert(out.end(), 20, static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), {0x88, 0xac});
  bitcoin::put_u64(out, 1000 + n);
  bitcoin::put_compact_size(out, 22);
  out.insert(out.end(), {0x00, 0x14});
  out.insert(out.end(), 20, static_cast<uint8_t>(n >> 16));
  if (segwit) {
    bitcoin::put_compact_size(out, 2);
    bitcoin::put_compact_size(out, 71);
    out.insert(out.end(), 71, 0x30);
    bitcoin::put_compact_size(out, 33);
    out.insert(out.end(), 33, 0x02);
  }
  bitcoin::put_u32(out, 0);
}

struct GeneratedChain {
  fs::path dir;
  std::vector<chain::HeaderEntry> entries;
  uint64_t block_bytes = 0;
};

// Writes (once) a chain from the regtest genesis: blocks of `txs_per_block`
// transactions, records in 128 MiB files, obfuscated with a fixed key.
// The headers link and carry the regtest target; the merkle roots are not
// those of the transactions (no fetcher checks them).
GeneratedChain generate(const fs::path& dir, size_t total_mb, size_t txs_per_block) {
  GeneratedChain g;
  g.dir = dir;
  const auto& params = bitcoin::chain_params(bitcoin::Network::Regtest);
  const std::array<uint8_t, 8> key{0x01, 0xfc, 0x36, 0x78, 0xb9, 0xae, 0xd2, 0x62};
  const bool exists = fs::exists(dir / "done");
  if (!exists) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "xor.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), 8);
  }
  constexpr size_t kFileMax = size_t{128} << 20;
  Bytes file;
  int file_no = 0;
  auto flush = [&] {
    if (!exists) {
      for (size_t i = 0; i < file.size(); ++i) file[i] ^= key[i % 8];
      std::ofstream(dir / fmt::format("blk{:05}.dat", file_no), std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    ++file_no;
    file.clear();
  };
  auto add_record = [&](const Bytes& block) {
    if (file.size() + block.size() + 8 > kFileMax) flush();
    file.insert(file.end(), params.magic.begin(), params.magic.end());
    bitcoin::put_u32(file, static_cast<uint32_t>(block.size()));
    file.insert(file.end(), block.begin(), block.end());
  };
  Bytes genesis = *bitcoin::hex_decode(params.genesis_block_hex);
  auto gh = *bitcoin::BlockHeader::decode(bitcoin::ByteView(genesis).first(80));
  g.entries.emplace_back(0, gh.block_hash(), gh);
  add_record(genesis);
  g.block_bytes += genesis.size();
  uint64_t tx_no = 0;
  bitcoin::BlockHeader prev = gh;
  Bytes block;
  for (uint64_t height = 1; g.block_bytes < (total_mb << 20); ++height) {
    bitcoin::BlockHeader h;
    h.version = 0x20000000;
    h.prev_blockhash = prev.block_hash();
    h.merkle_root = bitcoin::sha256d(bitcoin::ByteView(reinterpret_cast<const uint8_t*>(&height), 8));
    h.time = static_cast<uint32_t>(1735689600 + height * 600);
    h.bits = 0x207fffff;
    h.nonce = static_cast<uint32_t>(height);
    block.clear();
    auto enc = h.encode();
    block.insert(block.end(), enc.begin(), enc.end());
    bitcoin::put_compact_size(block, txs_per_block);
    for (size_t t = 0; t < txs_per_block; ++t) put_tx(block, tx_no++);
    add_record(block);
    g.block_bytes += block.size();
    g.entries.emplace_back(height, h.block_hash(), h);
    prev = h;
  }
  // The pre-allocated tail of the last file: zeros on disk.
  file.insert(file.end(), 1 << 20, 0);
  flush();
  if (!exists) std::ofstream(dir / "done") << "ok";
  return g;
}

const GeneratedChain& blk_chain() {
  static const GeneratedChain g =
      generate(bench_dir() / "blk", env_mb("QV_BENCH_BLK_MB", 1100), 4000);
  return g;
}

void BM_BlkFilesFetcher(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto& g = blk_chain();
  const bool free_aside = state.range(0) != 0;
  uint64_t bytes = 0, blocks = 0;
  for (auto _ : state) {
    auto h = new_index::fetch::blkfiles_fetcher_at(g.dir, config::Network::Regtest, g.entries);
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      return;
    }
    // Freeing a file's worth of decoded blocks (hundreds of thousands of
    // small vectors) costs the consumer more than the fetcher's own work;
    // with free_aside the batches are dropped on other threads, which
    // shows what the fetcher itself delivers.
    std::vector<std::thread> freers;
    Status st = h->map([&](std::vector<new_index::fetch::BlockEntry> batch) {
      for (const auto& e : batch) bytes += e.size;
      blocks += batch.size();
      if (free_aside) {
        freers.emplace_back([b = std::move(batch)]() mutable { b.clear(); });
      }
    });
    for (auto& t : freers) t.join();
    if (!st) {
      state.SkipWithError(st.error().display_chain().c_str());
      return;
    }
  }
  state.counters["block_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["chain_MiB"] = static_cast<double>(g.block_bytes) / (1 << 20);
}
BENCHMARK(BM_BlkFilesFetcher)->ArgName("free_aside")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reader stage alone: every file read whole and de-obfuscated.
void BM_ReadFiles(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto& g = blk_chain();
  auto files = *new_index::fetch::list_blk_files(g.dir);
  auto key = *new_index::fetch::read_xor_key(g.dir);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto h = new_index::fetch::blkfiles_reader(files, key);
    Status st = h.map([&](Bytes b) { bytes += b.size(); });
    benchmark::DoNotOptimize(st);
  }
  state.counters["bytes_per_s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The stages alone, on the first generated file: parsing (record scan and
// parallel decoding) and decoding on one thread.
void BM_ParseOneFile(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto& g = blk_chain();
  std::ifstream f(g.dir / "blk00000.dat", std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto key = *new_index::fetch::read_xor_key(g.dir);
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= (*key)[i % 8];
  const auto magic = bitcoin::chain_params(bitcoin::Network::Regtest).magic;
  const auto shared = std::make_shared<const Bytes>(std::move(data));
  for (auto _ : state) {
    auto blocks = new_index::fetch::parse_blocks(shared, magic, static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["bytes_per_s"] = benchmark::Counter(
      static_cast<double>(shared->size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOneFile)->ArgName("threads")->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- RPC fetcher against the simulator --------------------------------------

struct Simulator {
  pid_t pid = -1;
  util::SocketAddr addr;
  fs::path datadir;
  ~Simulator() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts "regtest-sim serve" over the generated blocks and reads its one
// JSON line of connection details.
std::unique_ptr<Simulator> start_simulator(const fs::path& blocks) {
  auto sim = std::make_unique<Simulator>();
  sim->datadir = bench_dir() / "sim";
  fs::create_directories(sim->datadir);
  int out[2];
  if (::pipe(out) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::string script = std::string(QV_SOURCE_DIR) + "/tools/regtest-sim";
    const char* env_script = std::getenv("QV_SIM");
    if (env_script) script = env_script;
    ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", "--datadir",
            sim->datadir.c_str(), "--port", "0", "--blocks-dir", blocks.c_str(), "--user", "bench",
            "--password", "bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  sim->pid = pid;
  FILE* f = ::fdopen(out[0], "r");
  char line[4096];
  if (std::fgets(line, sizeof(line), f) == nullptr) return nullptr;
  auto v = daemon::parse_json(line);
  if (!v || !v->is_object()) return nullptr;
  auto addr = util::SocketAddr::parse_literal(std::string(v->at("rpc_addr").as_string()));
  if (!addr) return nullptr;
  sim->addr = *addr;
  return sim;
}

const GeneratedChain& rpc_chain() {
  static const GeneratedChain g =
      generate(bench_dir() / "rpc", env_mb("QV_BENCH_RPC_MB", 16), 400);
  return g;
}

void BM_RpcFetcher(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  static std::unique_ptr<Simulator> sim = start_simulator(rpc_chain().dir);
  if (!sim) {
    state.SkipWithError("regtest simulator did not start");
    return;
  }
  const auto& g = rpc_chain();
  auto waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  daemon::Daemon::Options o;
  o.daemon_rpc_addr = sim->addr;
  o.daemon_parallelism = static_cast<uint64_t>(state.range(0));
  o.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
  o.network = config::Network::Regtest;
  auto d = daemon::Daemon::create_unchecked(o, waiter.waiter, metrics);
  if (!d) {
    state.SkipWithError(d.error().display().c_str());
    return;
  }
  uint64_t bytes = 0, blocks = 0;
  for (auto _ : state) {
    auto h = new_index::fetch::bitcoind_fetcher(**d, g.entries);
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      return;
    }
    Status st = h->map([&](std::vector<new_index::fetch::BlockEntry> batch) {
      for (const auto& e : batch) bytes += e.size;
      blocks += batch.size();
    });
    if (!st) {
      state.SkipWithError(st.error().display_chain().c_str());
      return;
    }
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RpcFetcher)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_RpcFetcherFakeNode(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto& g = rpc_chain();
  // Every block of the chain as the reply text the node would send.
  static const std::map<std::string, std::string> replies = [&] {
    std::map<std::string, std::string> m;
    auto h = new_index::fetch::blkfiles_fetcher_at(g.dir, config::Network::Regtest, g.entries);
    if (!h) return m;
    (void)h->map([&](std::vector<new_index::fetch::BlockEntry> batch) {
      for (auto& e : batch) m[e.entry.hash().to_hex()] = bitcoin::hex_encode(e.block.raw());
    });
    return m;
  }();
  quarvex::testing::FakeNode node([&](const quarvex::testing::FakeRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto it = replies.find(std::string(r.params.as_array()[0].as_string()));
    std::string body = "{\"result\":\"" + it->second + "\",\"error\":null,\"id\":" +
                       std::to_string(r.id) + "}";
    return quarvex::testing::FakeReply{quarvex::testing::http_reply("200 OK", body)};
  });
  auto waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  daemon::Daemon::Options o;
  o.daemon_rpc_addr = node.addr();
  o.daemon_parallelism = static_cast<uint64_t>(state.range(0));
  o.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
  o.network = config::Network::Regtest;
  auto d = daemon::Daemon::create_unchecked(o, waiter.waiter, metrics);
  if (!d) {
    state.SkipWithError(d.error().display().c_str());
    return;
  }
  uint64_t bytes = 0, blocks = 0;
  for (auto _ : state) {
    auto h = new_index::fetch::bitcoind_fetcher(**d, g.entries);
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      return;
    }
    Status st = h->map([&](std::vector<new_index::fetch::BlockEntry> batch) {
      for (const auto& e : batch) bytes += e.size;
      blocks += batch.size();
    });
    if (!st) {
      state.SkipWithError(st.error().display_chain().c_str());
      return;
    }
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RpcFetcherFakeNode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace quarvex

BENCHMARK_MAIN();
