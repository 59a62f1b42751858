// The Electrum methods and notifications over a real index, in one process
// over loopback, with an empty mempool and with a mainnet-sized one. The
// index is imported from a generated chain's block files (QV_BENCH_CHAIN,
// read only, default $QV_BENCH_DIR/chain-1000000 with QV_BENCH_DIR
// defaulting to /tmp/qv-bench: the chain index_bench generates;
// bench/tools/gen_chain.cpp makes one of any size) into QV_BENCH_DB (default
// a fresh directory under /tmp, removed at the end unless QV_BENCH_KEEP_DB
// is set; an index already there is reused). A node in this process serves
// the chain's tip and its mempool over JSON-RPC to the server's own node
// client, closing every connection that sits idle for QV_BENCH_NODE_IDLE_MS
// (default 2000) as Bitcoin Core does after its -rpcservertimeout; the
// mirror follows it through its real synchronisation pass. The node's
// mempool is empty at first; later it holds QV_BENCH_MEMPOOL_TXS (default
// 100,000) transactions of one input and two outputs (about 22 MB; a
// quarter spend the change of another mempool transaction), of which every
// QV_BENCH_MEMPOOL_POPULAR_EVERY-th (default 500) pays one of the popular
// scripts measured below. With each mempool, against the shared Query:
//   - "blockchain.scripthash.get_history" of a reused script whose history
//     is nearest QV_BENCH_HISTORY_TXS transactions (default 500; its length
//     and the time of its first, uncached read are printed; the 40 most
//     used scripts near the tip are the candidates), from one client and then from 100
//     clients at once, each sending its next request when the last is
//     answered (QV_BENCH_HISTORY_REQUESTS each, default 100): p50 and p99
//     of those, after QV_BENCH_HISTORY_WARMUP requests (default 20) per
//     client that are not counted: the clients start all at once, and
//     their first round waits on each other's start rather than on the
//     server; then the same 100 clients asking for that script in 4
//     requests of 5 and for a script paid once (1-2 entries) in the fifth;
//     QV_BENCH_HISTORY_SCRIPT (hex) names the script instead;
//   - pipelined "blockchain.scripthash.get_balance" over 100 clients, each
//     writing QV_BENCH_PIPE_REQUESTS requests (default 2000) at once:
//     requests per second.
// With the large mempool, a thread runs a synchronisation pass every
// QV_BENCH_SYNC_MS (default 5000, as the main loop does; the first as the
// figures start) while the clients ask; a shorter period makes every
// figure meet several. Between the two: the pass that
// takes in the large mempool, and passes that find nothing new (back to
// back, then one after an idle spell in which the node closed the
// connections). Before the large mempool, the notification fan-out:
// QV_BENCH_FANOUT_CLIENTS clients (default 1000) each subscribed to 20
// script hashes of one-off payments; one mempool transaction per client
// then pays one of its scripts, and the time from the periodic-update
// notification to the last client's notification is reported (as in the
// main loop, one update after the change).
// Resident memory per idle client is bench/electrum_bench's. Pin it to 8
// cores: taskset -c 0-7 build/electrum_index_bench; with
// QV_BENCH_CLIENT_CPUS (a list such as "8-11") the clients' and the node's
// threads run on those cores and the server keeps the rest. Prints one
// figure per line.
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "bitcoin/sha256.h"
#include "config.h"
#include "daemon/daemon.h"
#include "electrum/server.h"
#include "metrics.h"
#include "new_index/fetch.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema_indexer.h"
#include "new_index/schema_query.h"
#include "signal.h"
#include "util/mod.h"
#include "util/rwlocked.h"
// The tests' loopback helpers.
#include "../tests/electrum/client.h"
#include "tools/mempool_node.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvex;
using Clock = std::chrono::steady_clock;
using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::Hash256;

constexpr size_t kScriptsPerClient = 20;
constexpr size_t kLoadClients = 100;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<chain::HeaderEntry> load_headers(const fs::path& dir) {
  std::ifstream in(dir / "headers.dat", std::ios::binary);
  std::vector<bitcoin::BlockHeader> headers;
  uint8_t buf[80];
  while (in.read(reinterpret_cast<char*>(buf), 80)) headers.push_back(bitcoin::BlockHeader::decode_unchecked(buf));
  return chain::HeaderList::empty().order(std::move(headers));
}

// ---- Loopback clients --------------------------------------------------

// The cores of a list such as "8-11,14".
cpu_set_t cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    const size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pos = end + 1;
  }
  return set;
}

// Puts the calling client thread on QV_BENCH_CLIENT_CPUS, when set.
void pin_client_thread() {
  const std::string cpus = env_or("QV_BENCH_CLIENT_CPUS", "");
  if (cpus.empty()) return;
  const cpu_set_t set = cpu_list(cpus);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) die("cannot pin a client thread");
}

int connect_to(uint16_t port) {
  int fd = electrum::testing::connect_loopback(port);
  if (fd < 0) die("cannot connect to the server");
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    off += static_cast<size_t>(n);
  }
}

// Reads until `lines` newlines have arrived.
void read_lines(int fd, size_t lines) {
  char buf[65536];
  while (lines > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("the server closed a connection");
    for (ssize_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
  }
}

std::string request(std::string_view method, const std::string& scripthash, size_t id = 1) {
  return fmt::format(R"({{"id":{},"method":"{}","params":["{}"]}})", id, method, scripthash);
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- The index and what the benchmark picks from it ---------------------

struct Picked {
  // One-off payments: a script paid once, and the output that paid it.
  std::vector<std::pair<Bytes, bitcoin::OutPoint>> singles;
  Bytes reused;  // a script the chain pays again and again
  size_t reused_history = 0;
  double first_read_ms = 0;  // the first read of its whole history
  std::vector<Bytes> popular;  // the candidates for `reused`
  // Outputs of the chain for the synthetic mempool to spend.
  std::vector<quarvex::bench::Funding> funding;
};

// Walks the chain's blocks from the tip down until enough one-off scripts
// are found; reused scripts show up many times within a few blocks.
Picked pick_scripts(const new_index::Query& q, size_t singles_wanted, size_t history_wanted,
                    size_t funding_wanted) {
  std::map<Bytes, std::pair<size_t, bitcoin::OutPoint>> seen;
  Picked out;
  for (uint64_t h = q.best_height(); h > 100 && (seen.size() < 4 * singles_wanted || out.funding.size() < funding_wanted);
       --h) {
    auto txids = q.get_block_txids(*q.hash_by_height(h));
    for (const auto& txid : *txids) {
      auto tx = q.lookup_txn(txid);
      for (uint32_t vout = 0; vout < tx->output.size(); ++vout) {
        const Bytes& s = tx->output[vout].script_pubkey;
        if (s.empty() || s[0] == 0x6a) continue;
        auto [it, added] = seen.try_emplace(s, 0, bitcoin::OutPoint{txid, vout});
        ++it->second.first;
        if (tx->output[vout].value > 3200 && out.funding.size() < funding_wanted) {
          out.funding.push_back({bitcoin::OutPoint{txid, vout}, tx->output[vout].value});
        }
      }
    }
  }
  std::vector<std::pair<size_t, const Bytes*>> reused;
  for (const auto& [script, info] : seen) {
    if (info.first == 1) {
      if (out.singles.size() < singles_wanted) out.singles.emplace_back(script, info.second);
    } else {
      reused.emplace_back(info.first, &script);
    }
  }
  if (out.singles.size() < singles_wanted || reused.empty()) die("the chain has too few scripts");
  // The 40 most used scripts near the tip, each read once: the one whose
  // history is nearest the wanted length is kept. (In the generated chains
  // every reused script has about the same share of the payments.)
  std::sort(reused.begin(), reused.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  reused.resize(std::min<size_t>(reused.size(), 40));
  for (const auto& r : reused) out.popular.push_back(*r.second);
  Bytes named;
  if (const std::string hex = env_or("QV_BENCH_HISTORY_SCRIPT", ""); !hex.empty()) {
    auto script = bitcoin::hex_decode(hex);
    if (!script) die("QV_BENCH_HISTORY_SCRIPT is not hex");
    named = std::move(*script);
    reused.assign(1, {0, &named});
  }
  size_t best_gap = SIZE_MAX;
  for (const auto& [uses, script] : reused) {
    const auto t0 = Clock::now();
    const size_t len = q.history_txids(bitcoin::sha256(*script), UINT64_MAX).size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const size_t gap = len > history_wanted ? len - history_wanted : history_wanted - len;
    if (gap < best_gap) {
      best_gap = gap;
      out.reused = *script;
      out.reused_history = len;
      out.first_read_ms = ms;
    }
  }
  return out;
}

// ---- Figures ------------------------------------------------------------

double fanout_seconds(const electrum::RPC& rpc, uint16_t port, const Picked& picked, size_t clients,
                      new_index::mempool::MempoolLock& mirror) {
  std::vector<int> fds;
  for (size_t c = 0; c < clients; ++c) {
    fds.push_back(connect_to(port));
    std::string batch = "[";
    for (size_t k = 0; k < kScriptsPerClient; ++k) {
      if (k > 0) batch += ",";
      batch += request("blockchain.scripthash.subscribe",
                       bitcoin::sha256(picked.singles[c * kScriptsPerClient + k].first).to_hex(), k);
    }
    send_all(fds.back(), batch + "]\n");
  }
  for (int fd : fds) read_lines(fd, 1);

  // One new mempool transaction per client, paying its first script.
  new_index::mempool::TxMap batch;
  for (size_t c = 0; c < clients; ++c) {
    const auto& [script, outpoint] = picked.singles[c * kScriptsPerClient];
    bitcoin::Transaction tx;
    tx.version = 2;
    bitcoin::TxIn in;
    in.previous_output = outpoint;
    in.witness = {Bytes(71, 0x30), Bytes(33, 0x02)};
    tx.input.push_back(in);
    tx.output.push_back(bitcoin::TxOut{1000, script});
    batch.emplace(tx.txid(), tx);
  }
  Status added = mirror.write([&](new_index::mempool::Mempool& m) { return m.add(std::move(batch)); });
  if (!added) die("mempool add failed: " + added.error().display_chain());

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<bool> notified(fds.size(), false);
  size_t left = fds.size();
  const auto t0 = Clock::now();
  rpc.send_periodic();
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (left > 0) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 30000);
    if (n <= 0) die("notifications did not arrive");
    for (int i = 0; i < n; ++i) {
      const size_t c = events[i].data.u64;
      ssize_t got = ::recv(fds[c], buf, sizeof buf, 0);
      if (got <= 0) die("a subscribed client was closed");
      if (!notified[c] && std::find(buf, buf + got, '\n') != buf + got) {
        notified[c] = true;
        --left;
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(ep);
  for (int fd : fds) ::close(fd);
  return secs;
}

// Latencies of `clients` clients each sending `requests` requests, one at
// a time; with `mixed`, every fifth request of a client asks for a script
// paid once instead.
void history_latency(uint16_t port, const Picked& picked, size_t clients, size_t warmup, size_t requests,
                     bool mixed = false) {
  const std::string line = request("blockchain.scripthash.get_history", bitcoin::sha256(picked.reused).to_hex()) + "\n";
  auto small_line = [&](size_t c, size_t i) {
    const Bytes& script = picked.singles[(c * 131 + i) % picked.singles.size()].first;
    return request("blockchain.scripthash.get_history", bitcoin::sha256(script).to_hex()) + "\n";
  };
  std::vector<std::vector<double>> per_client(clients);
  std::vector<std::vector<double>> per_client_large(clients);
  std::vector<std::thread> workers;
  std::vector<int> fds;
  for (size_t c = 0; c < clients; ++c) fds.push_back(connect_to(port));
  const auto start = Clock::now();
  for (size_t c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      pin_client_thread();
      std::vector<std::string> small;
      if (mixed) {
        for (size_t i = 0; i < warmup + requests; ++i) small.push_back(i % 5 == 4 ? small_line(c, i) : std::string());
      }
      for (size_t i = 0; i < warmup + requests; ++i) {
        const bool large = !mixed || i % 5 != 4;
        const auto t0 = Clock::now();
        send_all(fds[c], large ? line : small[i]);
        read_lines(fds[c], 1);
        if (i < warmup) continue;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        per_client[c].push_back(ms);
        if (large) per_client_large[c].push_back(ms);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Over every request sent, the uncounted ones too.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all, large;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  for (auto& v : per_client_large) large.insert(large.end(), v.begin(), v.end());
  const double p50 = percentile(all, 0.50);
  const double p99 = percentile(all, 0.99);
  std::printf(
      "get_history of a script with %zu transactions%s, %zu clients x %zu requests (after %zu uncounted each): "
      "p50 %.3f ms, p99 %.3f ms, %.0f requests/s",
      picked.reused_history, mixed ? " (4 in 5; the rest 1-2)" : "", clients, requests, warmup, p50, p99,
      static_cast<double>(clients * (warmup + requests)) / secs);
  if (mixed) std::printf("; p99 of the large ones %.3f ms", percentile(large, 0.99));
  std::printf("\n");
  for (int fd : fds) ::close(fd);
}

void balance_throughput(uint16_t port, const Picked& picked, size_t requests) {
  std::vector<std::string> batches(kLoadClients);
  for (size_t c = 0; c < kLoadClients; ++c) {
    const std::string line =
        request("blockchain.scripthash.get_balance", bitcoin::sha256(picked.singles[c].first).to_hex()) + "\n";
    batches[c].reserve(line.size() * requests);
    for (size_t i = 0; i < requests; ++i) batches[c] += line;
  }
  std::vector<int> fds;
  for (size_t c = 0; c < kLoadClients; ++c) fds.push_back(connect_to(port));
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (size_t c = 0; c < kLoadClients; ++c) {
    workers.emplace_back([&, c] {
      std::thread writer([&] { send_all(fds[c], batches[c]); });
      read_lines(fds[c], requests);
      writer.join();
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("pipelined get_balance: %zu clients x %zu requests in %.3f s: %.0f requests/s\n", kLoadClients, requests,
              secs, static_cast<double>(kLoadClients * requests) / secs);
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main() {
  util::limit_malloc_arenas();  // as the server's main does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  spdlog::set_level(spdlog::level::err);
  const fs::path chain_dir =
      env_or("QV_BENCH_CHAIN", (fs::path(env_or("QV_BENCH_DIR", "/tmp/qv-bench")) / "chain-1000000").string());
  const bool own_db = std::getenv("QV_BENCH_DB") == nullptr;
  const fs::path db_dir =
      own_db ? fs::temp_directory_path() / fmt::format("qv-electrum-index-bench-{}", ::getpid()) : fs::path(std::getenv("QV_BENCH_DB"));
  const size_t fanout_clients = env_size("QV_BENCH_FANOUT_CLIENTS", 1000);
  const size_t pipe_requests = env_size("QV_BENCH_PIPE_REQUESTS", 2000);
  // Each client costs three descriptors here (ours, the server's and its
  // reader's duplicate).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  auto config = std::make_shared<Config>();
  config->network_type = Network::Regtest;
  config->blocks_dir = chain_dir;
  config->db_path = db_dir;
  // The reused script's whole history is answered.
  config->electrum_txs_limit = 100000;
  Metrics metrics(util::SocketAddr{});

  auto headers = load_headers(chain_dir);
  if (headers.empty()) {
    die("no headers.dat in " + chain_dir.string() +
        ": set QV_BENCH_CHAIN, or make the chain with index_bench or gen_chain --out DIR --txs 1000000");
  }
  auto store = new_index::schema::Store::open_unmonitored(db_dir / "newindex", *config);
  {
    const auto t0 = Clock::now();
    auto indexer = new_index::schema::Indexer::open(store, new_index::fetch::FetchFrom::BlkFiles, *config, metrics);
    const auto tip = headers.back().hash();
    auto done = indexer->sync(tip, headers, [&](std::vector<chain::HeaderEntry> h) {
      return new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, std::move(h));
    });
    if (!done) die("import failed: " + done.error().display_chain());
    std::printf("index of %s: %zu blocks, ready in %.1f s\n", chain_dir.c_str(), headers.size(),
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const size_t mempool_txs = env_size("QV_BENCH_MEMPOOL_TXS", 100000);
  auto chain = std::make_shared<new_index::schema::ChainQuery>(store, nullptr, *config, metrics);
  auto mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain, metrics, config);
  Picked picked;
  {
    auto scan = new_index::Query::create(chain, mirror, nullptr, config);
    picked = pick_scripts(*scan, std::max(fanout_clients * kScriptsPerClient, kLoadClients),
                          env_size("QV_BENCH_HISTORY_TXS", 500), mempool_txs * 3 / 4 + 1);
  }
  std::printf("get_history script: %zu transactions, first read of its history %.3f ms\n", picked.reused_history,
              picked.first_read_ms);

  // The node runs where the clients run: its threads inherit this thread's
  // cores while it starts them.
  const auto txs = quarvex::bench::synthetic_mempool(picked.funding, picked.popular, mempool_txs,
                                                     env_size("QV_BENCH_MEMPOOL_POPULAR_EVERY", 500));
  const BlockHash tip = headers.back().hash();
  const std::chrono::milliseconds idle(env_size("QV_BENCH_NODE_IDLE_MS", 2000));
  cpu_set_t server_cpus;
  ::pthread_getaffinity_np(::pthread_self(), sizeof server_cpus, &server_cpus);
  pin_client_thread();
  quarvex::bench::MempoolNode node(tip, txs, idle);
  ::pthread_setaffinity_np(::pthread_self(), sizeof server_cpus, &server_cpus);
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  daemon::Daemon::Options opts;
  opts.daemon_rpc_addr = node.addr();
  opts.daemon_parallelism = config->daemon_parallelism;
  opts.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
  opts.network = Network::Regtest;
  auto made = daemon::Daemon::create_unchecked(opts, waiter.waiter, metrics);
  if (!made) die("cannot reach the node: " + made.error().display_chain());
  const std::shared_ptr<daemon::Daemon> node_client = *made;
  auto query = new_index::Query::create(chain, mirror, node_client, config);
  // One synchronisation pass as the main loop runs it; its milliseconds.
  auto sync_pass = [&] {
    const auto t0 = Clock::now();
    auto synced = new_index::mempool::Mempool::update(*mirror, *node_client, tip);
    if (!synced || !*synced) die("mempool synchronisation failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  sync_pass();

  const uint16_t port = electrum::testing::free_port();
  config->electrum_rpc_addr = electrum::testing::loopback(port);
  auto rpc = electrum::RPC::start(config, query, metrics, std::make_shared<util::Salt>());
  ::close(connect_to(port));

  const size_t warmup = env_size("QV_BENCH_HISTORY_WARMUP", 20);
  const size_t history_requests = env_size("QV_BENCH_HISTORY_REQUESTS", 100);
  auto figures = [&](const char* what) {
    std::printf("-- %s\n", what);
    history_latency(port, picked, 1, warmup, history_requests * 5);
    history_latency(port, picked, kLoadClients, warmup, history_requests);
    history_latency(port, picked, kLoadClients, warmup, history_requests, true);
    balance_throughput(port, picked, pipe_requests);
  };
  figures("empty mempool");
  const double fanout = fanout_seconds(*rpc, port, picked, fanout_clients, *mirror);
  std::printf("notification fan-out: %zu clients x %zu subscriptions, one change each: last notification after %.3f s\n",
              fanout_clients, kScriptsPerClient, fanout);

  // The large mempool arrives; the fan-out's transactions, which the node
  // never had, leave.
  node.set_full(true);
  const double fill_ms = sync_pass();
  const size_t held = mirror->read([](const new_index::mempool::Mempool& m) { return m.txs().size(); });
  std::printf("synchronisation taking in %zu transactions (%.1f MB): %.1f ms; the mirror holds %zu\n", txs.size(),
              static_cast<double>(node.serialized_bytes()) / 1e6, fill_ms, held);
  if (held != txs.size()) die("the mirror did not take in the node's mempool");
  std::vector<double> quiet;
  for (int k = 0; k < 5; ++k) quiet.push_back(sync_pass());
  std::printf("synchronisation passes that find nothing new: %s ms\n",
              fmt::format("{:.1f}", fmt::join(quiet, ", ")).c_str());
  {
    const int closes = node.idle_closes();
    std::this_thread::sleep_for(idle + idle / 2 + std::chrono::milliseconds(500));
    const double after_idle = sync_pass();
    std::printf("the same after an idle spell (the node closed %d connections): %.1f ms\n", node.idle_closes() - closes,
                after_idle);
  }

  std::atomic<bool> stop_syncing{false};
  std::vector<double> during;
  std::thread syncer([&] {
    const std::chrono::milliseconds every(env_size("QV_BENCH_SYNC_MS", 5000));
    while (!stop_syncing.load()) {
      during.push_back(sync_pass());
      const auto next = Clock::now() + every;
      while (!stop_syncing.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  figures(fmt::format("mempool of {} transactions", txs.size()).c_str());
  stop_syncing = true;
  syncer.join();
  std::sort(during.begin(), during.end());
  std::printf("synchronisation passes during the figures: %zu, median %.1f ms, longest %.1f ms\n", during.size(),
              during[during.size() / 2], during.back());
  std::printf("processors online: %ld\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  if (own_db && std::getenv("QV_BENCH_KEEP_DB") == nullptr) fs::remove_all(db_dir);
  util::exit_process(0);
}
