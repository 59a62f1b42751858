// A new block from the node, through the server's own node client, to the
// Electrum clients subscribed to the scripts it pays; and the way back.
//
// The index is imported from a generated chain's block files (QV_BENCH_CHAIN,
// read only, default $QV_BENCH_DIR/chain-1000000 with QV_BENCH_DIR defaulting
// to /tmp/qv-bench: the chain index_bench generates; bench/tools/gen_chain.cpp
// makes one of any size) into a fresh directory under /tmp, removed at the
// end. Then a node in this process serves the chain, the block after its tip
// and its mempool over JSON-RPC, and closes every connection that sits idle
// for QV_BENCH_NODE_IDLE_MS (default 2000) as Bitcoin Core does after its
// -rpcservertimeout (30 s by default: the same closes, sooner). The server is
// the process's own objects: the node client with its request pool, the
// indexer, the mempool mirror, the query layer and the Electrum server,
// driven as the main loop drives them when a block notification wakes it
// (tip check, index update, mempool update, notifications).
//   1. The node's mempool holds the next block's transactions
//      (QV_BENCH_BLOCK_TXS, default 3,000), each spending an output of the
//      chain and paying some of the QV_BENCH_CLIENTS (default 1,000) x 20
//      scripts, each paid once in the chain (the spent outputs are some of
//      theirs); the mirror takes them in.
//   2. Each client subscribes to headers and to its 20 scripts.
//   3. After an idle spell past the node's time-out the block is mined (the
//      node's mempool empties). From its notification: the index update,
//      the mempool update, the first and last header notification and the
//      first and last script-hash notification; and the processor time the
//      connection threads took meanwhile (steadier than the wall times on
//      a busy machine).
//   4. After another idle spell the node's tip returns to the parent and
//      the first half of the block's transactions go back to its mempool.
//      A node announces no block then; from the main-loop iteration that
//      finds it: the same figures, the header notifications naming the old
//      tip.
// Targets on 8 cores: the first header notification within 60 ms and the
// last script-hash notification within 250 ms of the block's notification;
// the old tip announced within 1 s. Pin it: taskset -c 0-7
// build/block_notify_bench; with QV_BENCH_CLIENT_CPUS (a list such as
// "8-11") the clients' and the node's threads run on those cores and the
// server keeps the rest; QV_BENCH_BLOCK_CACHE_MB sets the server's
// --db-block-cache-mb. Prints one figure per line.
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/merkle.h"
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
// The tests' loopback helpers and in-process node.
#include "../tests/daemon/fake_node.h"
#include "../tests/electrum/client.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quarvex;
using Clock = std::chrono::steady_clock;
using bitcoin::BlockHash;
using bitcoin::Bytes;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::Txid;

constexpr size_t kScriptsPerClient = 20;

// A setting from the environment, or its default.
std::string setting(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}
size_t number_setting(const char* name, size_t fallback) {
  return std::strtoull(setting(name, std::to_string(fallback)).c_str(), nullptr, 10);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The cores of a list such as "8-11,14".
std::optional<cpu_set_t> cpu_list(const std::string& text) {
  if (text.empty()) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = std::min(text.find(',', pos), text.size());
    const std::string part = text.substr(pos, end - pos);
    const size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pos = end + 1;
  }
  return set;
}

// ---- The node -------------------------------------------------------------

// What the node serves: the chain's headers, the block after its tip, its
// tip and its mempool. Read by the node's connection threads, changed by
// the benchmark between the steps.
class Node {
 public:
  Node(const std::vector<chain::HeaderEntry>& headers, bitcoin::Block block,
       std::chrono::milliseconds idle)
      : block_(std::move(block)),
        block_hash_(block_.block_hash()),
        block_hex_(bitcoin::hex_encode(block_.serialize())),
        fake_([this](const testing::FakeRequest& r) { return answer(r); }) {
    for (const auto& e : headers) heights_.emplace(e.hash(), std::make_pair(e.height(), e.header()));
    heights_.emplace(block_hash_, std::make_pair(headers.size(), block_.header));
    parent_ = headers.back().hash();
    tip_ = parent_;
    for (size_t i = 0; i < block_.txdata.size(); ++i) {
      txids_.push_back(block_.txdata[i].txid().to_hex());
      tx_hex_.push_back(bitcoin::hex_encode(block_.txdata[i].serialize()));
      by_txid_.emplace(txids_.back(), i);
      if (i > 0) mempool_.push_back(i);
    }
    fake_.close_idle_after(idle);
  }

  const util::SocketAddr& addr() const { return fake_.addr(); }
  int idle_closes() const { return fake_.idle_closes(); }
  const BlockHash& block_hash() const { return block_hash_; }
  const BlockHash& parent() const { return parent_; }

  // The block is mined: the tip moves to it and its transactions leave
  // the mempool.
  void mine() {
    std::lock_guard<std::mutex> lock(mu_);
    tip_ = block_hash_;
    mempool_.clear();
  }
  // The tip returns to the parent; the first `back` of the block's
  // transactions return to the mempool.
  void undo(size_t back) {
    std::lock_guard<std::mutex> lock(mu_);
    tip_ = parent_;
    mempool_.clear();
    for (size_t i = 1; i <= back; ++i) mempool_.push_back(i);
  }

 private:
  testing::FakeReply answer(const testing::FakeRequest& r) {
    using testing::error_reply;
    using testing::ok_reply;
    const json::array& p = r.params.as_array();
    std::lock_guard<std::mutex> lock(mu_);
    if (r.method == "getbestblockhash") return ok_reply(r.id, json::string(tip_.to_hex()));
    if (r.method == "getblockheader") {
      const auto hash = BlockHash::from_hex(std::string_view(p.at(0).as_string()));
      auto it = hash ? heights_.find(*hash) : heights_.end();
      if (it == heights_.end()) return error_reply(r.id, -5, "Block not found");
      if (p.size() > 1 && p[1].is_bool() && !p[1].get_bool()) {
        const auto bytes = it->second.second.encode();
        return ok_reply(r.id, json::string(bitcoin::hex_encode(bytes)));
      }
      return ok_reply(r.id, json::object{{"hash", it->first.to_hex()}, {"height", it->second.first}});
    }
    if (r.method == "getblock" && p.at(0).as_string() == block_hash_.to_hex()) {
      return ok_reply(r.id, json::string(block_hex_));
    }
    if (r.method == "getrawmempool") {
      json::array ids;
      for (size_t i : mempool_) ids.emplace_back(json::string(txids_[i]));
      return ok_reply(r.id, ids);
    }
    if (r.method == "getrawtransaction") {
      auto it = by_txid_.find(std::string(p.at(0).as_string()));
      if (it == by_txid_.end() || std::find(mempool_.begin(), mempool_.end(), it->second) == mempool_.end()) {
        return error_reply(r.id, -5, "No such mempool or blockchain transaction");
      }
      return ok_reply(r.id, json::string(tx_hex_[it->second]));
    }
    std::fprintf(stderr, "the node was asked %s, which it does not serve\n", r.method.c_str());
    return error_reply(r.id, -32601, "Method not found");
  }

  const bitcoin::Block block_;
  const BlockHash block_hash_;
  const std::string block_hex_;
  // Of the block's transactions, by index.
  std::vector<std::string> txids_;
  std::vector<std::string> tx_hex_;
  std::unordered_map<std::string, size_t> by_txid_;
  std::unordered_map<BlockHash, std::pair<uint64_t, bitcoin::BlockHeader>, bitcoin::Hash256Hasher> heights_;
  BlockHash parent_;
  std::mutex mu_;
  BlockHash tip_;               // protected by mu_
  std::vector<size_t> mempool_;  // the block's transactions by index; protected by mu_
  testing::FakeNode fake_;       // last: its threads call answer()
};

// ---- The chain and the block ------------------------------------------------

std::vector<chain::HeaderEntry> load_headers(const fs::path& dir) {
  std::ifstream in(dir / "headers.dat", std::ios::binary);
  std::vector<bitcoin::BlockHeader> headers;
  uint8_t buf[bitcoin::kHeaderSize];
  while (in.read(reinterpret_cast<char*>(buf), sizeof buf)) {
    headers.push_back(bitcoin::BlockHeader::decode_unchecked(buf));
  }
  return chain::HeaderList::empty().order(std::move(headers));
}

// Scripts the chain pays once, with the output that pays them, still
// unspent: the wallets' addresses. Taken from the tip down.
std::vector<std::pair<Bytes, OutPoint>> unspent_singles(const new_index::Query& q, size_t wanted) {
  std::map<Bytes, std::pair<size_t, OutPoint>> seen;
  for (uint64_t h = q.best_height(); h > 100 && seen.size() < 4 * wanted; --h) {
    const auto txids = q.get_block_txids(*q.hash_by_height(h));
    for (const Txid& txid : *txids) {
      const auto tx = q.lookup_txn(txid);
      for (uint32_t vout = 0; vout < tx->output.size(); ++vout) {
        const Bytes& s = tx->output[vout].script_pubkey;
        if (s.empty() || s[0] == 0x6a) continue;
        ++seen.try_emplace(s, 0, OutPoint{txid, vout}).first->second.first;
      }
    }
  }
  std::vector<std::pair<Bytes, OutPoint>> out;
  for (const auto& [script, use] : seen) {
    if (out.size() == wanted) break;
    if (use.first == 1 && !q.lookup_spend(use.second)) out.emplace_back(script, use.second);
  }
  if (out.size() < wanted) die(fmt::format("the chain has only {} unspent scripts paid once", out.size()));
  return out;
}

// The block after `parent`: a coinbase, then `txs` transactions. Script k
// is paid by transaction k modulo `txs`; the first `txs` scripts are also
// spent from, script k by the transaction before its payer, so that their
// histories gain two transactions of the block.
bitcoin::Block next_block(const chain::HeaderEntry& parent, const std::vector<std::pair<Bytes, OutPoint>>& scripts,
                          size_t txs) {
  bitcoin::Block b;
  Transaction coinbase;
  bitcoin::TxIn cb_in;
  cb_in.previous_output = OutPoint::null();
  cb_in.script_sig = {0x03, static_cast<uint8_t>(parent.height() + 1), static_cast<uint8_t>((parent.height() + 1) >> 8),
                      static_cast<uint8_t>((parent.height() + 1) >> 16)};
  coinbase.input.push_back(cb_in);
  coinbase.output.push_back(bitcoin::TxOut{5000000000, Bytes{0x51}});
  b.txdata.push_back(coinbase);
  for (size_t i = 0; i < txs; ++i) {
    Transaction tx;
    tx.version = 2;
    bitcoin::TxIn in;
    in.previous_output = scripts[(i + 1) % txs].second;
    in.witness = {Bytes(71, 0x30), Bytes(33, 0x02)};
    tx.input.push_back(in);
    for (size_t k = i; k < scripts.size(); k += txs) tx.output.push_back(bitcoin::TxOut{1000, scripts[k].first});
    b.txdata.push_back(std::move(tx));
  }
  std::vector<bitcoin::Hash256> txids;
  for (const Transaction& tx : b.txdata) txids.push_back(tx.txid());
  b.header.version = 0x20000000;
  b.header.prev_blockhash = parent.hash();
  b.header.merkle_root = bitcoin::merkle_root(txids);
  b.header.time = parent.header().time + 600;
  b.header.bits = parent.header().bits;
  return b;
}

// ---- The clients --------------------------------------------------------------

int connect_to(uint16_t port) {
  int fd = electrum::testing::connect_loopback(port);
  if (fd < 0) die("cannot connect to the server");
  return fd;
}

void send_all(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    off += static_cast<size_t>(n);
  }
}

// When the notifications of one step arrived, from the moment it began.
struct Arrivals {
  double first_header = -1, last_header = -1;
  double first_status = -1, last_status = -1;
  size_t headers = 0, statuses = 0;
  std::string first_header_line;
};

class Clients {
 public:
  Clients(uint16_t port, const std::vector<std::pair<Bytes, OutPoint>>& scripts, size_t clients) {
    for (size_t c = 0; c < clients; ++c) {
      fds_.push_back(connect_to(port));
      std::string batch;
      for (size_t k = 0; k < kScriptsPerClient; ++k) {
        const std::string hash = bitcoin::sha256(scripts[c * kScriptsPerClient + k].first).to_hex();
        batch += fmt::format(R"({}{{"id":{},"method":"blockchain.scripthash.subscribe","params":["{}"]}})",
                             k == 0 ? "[" : ",", k + 1, hash);
      }
      send_all(fds_.back(), R"({"id":0,"method":"blockchain.headers.subscribe","params":[]})"
                            "\n" + batch + "]\n");
    }
    bufs_.resize(clients);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    // The replies: the header, then the batch.
    size_t lines = 0;
    read_until([&](size_t, const std::string&) { return ++lines == 2 * fds_.size(); });
  }
  ~Clients() {
    ::close(ep_);
    for (int fd : fds_) ::close(fd);
  }

  // Collects the notifications of a step on a thread of its own until
  // every client has its header notification and `statuses` script-hash
  // notifications have come, or 30 s without any.
  void expect(size_t statuses, Clock::time_point start) {
    arrivals_ = Arrivals{};
    collector_ = std::thread([this, statuses, start] {
      if (auto cpus = cpu_list(setting("QV_BENCH_CLIENT_CPUS", ""))) {
        ::pthread_setaffinity_np(::pthread_self(), sizeof *cpus, &*cpus);
      }
      Arrivals& a = arrivals_;
      read_until([&](size_t, const std::string& line) {
        const double at = ms_between(start, Clock::now());
        if (line.find("\"blockchain.headers.subscribe\"") != std::string::npos) {
          if (a.headers++ == 0) {
            a.first_header = at;
            a.first_header_line = line;
          }
          a.last_header = at;
        } else if (line.find("\"blockchain.scripthash.subscribe\"") != std::string::npos) {
          if (a.statuses++ == 0) a.first_status = at;
          a.last_status = at;
        }
        return a.headers == fds_.size() && a.statuses == statuses;
      });
    });
  }
  Arrivals wait() {
    collector_.join();
    return arrivals_;
  }

 private:
  // Hands every line read to `line` until it returns true (or nothing has
  // come for 30 s).
  template <class F>
  void read_until(F&& line) {
    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 30000);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const size_t c = events[i].data.u64;
        ssize_t got = ::recv(fds_[c], buf, sizeof buf, 0);
        if (got <= 0) die("the server closed a client's connection");
        std::string& pending = bufs_[c];
        pending.append(buf, static_cast<size_t>(got));
        bool done = false;
        for (size_t end; !done && (end = pending.find('\n')) != std::string::npos;) {
          done = line(c, pending.substr(0, end));
          pending.erase(0, end + 1);
        }
        if (done) return;
      }
    }
  }

  std::vector<int> fds_;
  std::vector<std::string> bufs_;
  int ep_ = -1;
  std::thread collector_;
  Arrivals arrivals_;
};

// ---- The server -------------------------------------------------------------

struct Server {
  std::shared_ptr<Daemon> daemon;
  std::unique_ptr<new_index::schema::Indexer> indexer;
  std::shared_ptr<new_index::mempool::MempoolLock> mempool;
  std::unique_ptr<electrum::RPC> rpc;
  BlockHash tip;

  // When each part of a main-loop iteration ended.
  struct Iteration {
    Clock::time_point index_done, mempool_done;
  };
  // One main-loop iteration after its wait: the tip check, the index
  // update when the node's tip moved, the mempool update, the
  // notifications.
  Iteration iterate() {
    Iteration it;
    auto best = daemon->getbestblockhash();
    if (!best) die("tip check failed: " + best.error().display_chain());
    if (*best != tip) {
      auto updated = indexer->update(*daemon);
      if (!updated) die("index update failed: " + updated.error().display_chain());
      tip = *updated;
    }
    it.index_done = Clock::now();
    auto synced = new_index::mempool::Mempool::update(*mempool, *daemon, tip);
    if (!synced || !*synced) die("mempool update failed");
    it.mempool_done = Clock::now();
    if (rpc) rpc->send_periodic();
    return it;
  }
};

void print_step(const char* what, Clock::time_point start, const Server::Iteration& it, const Arrivals& a,
                size_t clients, size_t statuses, const new_index::schema::Indexer::Timings& t) {
  std::printf("%s: index update %.1f ms (add pass %.1f ms, index pass %.1f ms), mempool update %.1f ms\n", what,
              ms_between(start, it.index_done), t.add_pass * 1e3, t.index_pass * 1e3,
              ms_between(start, it.mempool_done));
  std::printf("%s: header notifications (%zu of %zu clients) first %.1f ms, last %.1f ms\n", what, a.headers,
              clients, a.first_header, a.last_header);
  std::printf("%s: script-hash notifications (%zu of %zu) first %.1f ms, last %.1f ms\n", what, a.statuses,
              statuses, a.first_status, a.last_status);
}

// The processor time the connection threads ("peer") of this process have
// had so far, in milliseconds: what a fan-out costs, less noisy than its
// wall time on a busy machine.
double peer_cpu_ms() {
  double ns = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "peer") continue;
    std::ifstream stat(task.path() / "schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

// Sleeps past the node's idle time-out and says how many connections the
// node closed meanwhile.
void idle_spell(const Node& node, std::chrono::milliseconds idle) {
  const int before = node.idle_closes();
  const auto spell = idle + idle / 2 + std::chrono::milliseconds(500);
  std::this_thread::sleep_for(spell);
  std::printf("idle spell of %.1f s: the node closed %d idle connections\n",
              std::chrono::duration<double>(spell).count(), node.idle_closes() - before);
}

}  // namespace

int main() {
  util::limit_malloc_arenas();  // as the server's main does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  spdlog::set_level(spdlog::level::warn);
  const fs::path chain_dir =
      setting("QV_BENCH_CHAIN", (fs::path(setting("QV_BENCH_DIR", "/tmp/qv-bench")) / "chain-1000000").string());
  const fs::path db_dir = fs::temp_directory_path() / fmt::format("qv-block-notify-bench-{}", ::getpid());
  const size_t clients = number_setting("QV_BENCH_CLIENTS", 1000);
  const size_t block_txs = number_setting("QV_BENCH_BLOCK_TXS", 3000);
  const std::chrono::milliseconds idle(number_setting("QV_BENCH_NODE_IDLE_MS", 2000));
  const size_t subscriptions = clients * kScriptsPerClient;
  if (block_txs == 0 || block_txs > subscriptions) die("QV_BENCH_BLOCK_TXS must be 1 to clients x 20");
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
  config->db_block_cache_mb = number_setting("QV_BENCH_BLOCK_CACHE_MB", config->db_block_cache_mb);
  Metrics metrics(util::SocketAddr{});

  const auto headers = load_headers(chain_dir);
  if (headers.empty()) {
    die("no headers.dat in " + chain_dir.string() +
        ": set QV_BENCH_CHAIN, or make the chain with index_bench or gen_chain --out DIR --txs 1000000");
  }
  Server server;
  auto store = new_index::schema::Store::open_unmonitored(db_dir / "newindex", *config);
  {
    // The first import reads the block files; every later update asks the node.
    const auto t0 = Clock::now();
    server.indexer = new_index::schema::Indexer::open(store, new_index::fetch::FetchFrom::BlkFiles, *config, metrics);
    auto done = server.indexer->sync(headers.back().hash(), headers, [&](std::vector<chain::HeaderEntry> h) {
      return new_index::fetch::blkfiles_fetcher_at(chain_dir, Network::Regtest, std::move(h));
    });
    if (!done) die("import failed: " + done.error().display_chain());
    server.tip = *done;
    std::printf("index of %s: %zu blocks, ready in %.1f s\n", chain_dir.c_str(), headers.size(),
                std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // The scripts and the block are chosen over the index, before the node
  // and the node client exist.
  std::vector<std::pair<Bytes, OutPoint>> scripts;
  {
    Metrics scratch(util::SocketAddr{});  // the real ones are registered below
    auto chain = std::make_shared<new_index::schema::ChainQuery>(store, nullptr, *config, scratch);
    auto mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain, scratch, config);
    scripts = unspent_singles(*new_index::Query::create(chain, mirror, nullptr, config), subscriptions);
  }
  // The node's threads run where the clients run: they inherit this
  // thread's cores while it starts them.
  cpu_set_t server_cpus;
  ::pthread_getaffinity_np(::pthread_self(), sizeof server_cpus, &server_cpus);
  if (auto cpus = cpu_list(setting("QV_BENCH_CLIENT_CPUS", ""))) ::pthread_setaffinity_np(::pthread_self(), sizeof *cpus, &*cpus);
  Node node(headers, next_block(headers.back(), scripts, block_txs), idle);
  ::pthread_setaffinity_np(::pthread_self(), sizeof server_cpus, &server_cpus);

  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Daemon::Options opts;
  opts.daemon_rpc_addr = node.addr();
  opts.daemon_parallelism = config->daemon_parallelism;
  opts.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
  opts.network = Network::Regtest;
  auto daemon = Daemon::create_unchecked(opts, waiter.waiter, metrics);
  if (!daemon) die("cannot reach the node: " + daemon.error().display_chain());
  server.daemon = std::move(*daemon);
  auto chain = std::make_shared<new_index::schema::ChainQuery>(store, server.daemon, *config, metrics);
  server.mempool = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, chain, metrics, config);
  auto query = new_index::Query::create(chain, server.mempool, server.daemon, config);

  // Step 1: the mirror takes in the node's mempool, the next block's
  // transactions, over the request pool.
  {
    const auto t0 = Clock::now();
    server.iterate();
    std::printf("mempool of %zu transactions paying %zu scripts taken in: %.1f ms\n", block_txs, subscriptions,
                ms_between(t0, Clock::now()));
  }
  // Step 2.
  const uint16_t port = electrum::testing::free_port();
  config->electrum_rpc_addr = electrum::testing::loopback(port);
  server.rpc = electrum::RPC::start(config, query, metrics, std::make_shared<util::Salt>());
  ::close(connect_to(port));
  Clients wallets(port, scripts, clients);
  std::printf("%zu clients subscribed to headers and %zu scripts each\n", clients, kScriptsPerClient);

  // Step 3: the block.
  idle_spell(node, idle);
  node.mine();
  double cpu0 = peer_cpu_ms();
  auto start = Clock::now();
  wallets.expect(subscriptions, start);
  auto it = server.iterate();
  Arrivals a = wallets.wait();
  double cpu = peer_cpu_ms() - cpu0;
  if (a.first_header_line.find(fmt::format("\"height\":{}", headers.size())) == std::string::npos) {
    die("the first header notification does not name the new block: " + a.first_header_line);
  }
  std::printf("block of %zu transactions after the tip:\n", block_txs + 1);
  print_step("new block", start, it, a, clients, subscriptions, server.indexer->last_timings());
  std::printf("new block: connection threads' processor time %.1f ms\n", cpu);

  // Step 4: the way back.
  const size_t back = block_txs / 2;
  idle_spell(node, idle);
  node.undo(back);
  cpu0 = peer_cpu_ms();
  start = Clock::now();
  wallets.expect(subscriptions, start);
  it = server.iterate();
  a = wallets.wait();
  cpu = peer_cpu_ms() - cpu0;
  if (server.tip != node.parent()) die("the index did not follow the node back to the parent");
  if (a.first_header_line.find(fmt::format("\"height\":{}", headers.size() - 1)) == std::string::npos) {
    die("the first header notification does not name the old tip: " + a.first_header_line);
  }
  std::printf("tip back to the parent, %zu transactions back in the node's mempool:\n", back);
  print_step("way back", start, it, a, clients, subscriptions, server.indexer->last_timings());
  std::printf("way back: connection threads' processor time %.1f ms\n", cpu);
  std::printf("processors online: %ld\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  fs::remove_all(db_dir);
  util::exit_process(0);
}
