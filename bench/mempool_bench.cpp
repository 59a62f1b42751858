// The mempool mirror at mainnet sizes, against an in-process node whose
// replies are prepared beforehand (so its own cost is not measured):
//   - the first synchronisation of a mempool of N transactions (chains of
//     unconfirmed parents, a few hundred scripts with many entries);
//   - deltas of 1,000 new and 1,000 vanished transactions: the whole pass
//     (its listing of N ids included) and its removal and add, the time
//     the mirror is locked for writing;
//   - the backlog statistics and fee histogram;
//   - the mirror's heap per transaction beyond the transactions' raw bytes.
// Run for N = 100,000 and 300,000; each figure is a median of the
// repetitions. Pin it: taskset -c 0-7 build/mempool_bench.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "bitcoin/script.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/schema.h"
#include "new_index/schema_query.h"
#include "signal.h"

namespace {

using namespace quarvex;
namespace schema = new_index::schema;
using bitcoin::Bytes;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::Txid;
using new_index::mempool::Mempool;
using new_index::mempool::TxidSet;
using new_index::mempool::TxMap;
using Clock = std::chrono::steady_clock;

constexpr size_t kPopularScripts = 300;
constexpr size_t kDelta = 1000;
constexpr int kDeltaRuns = 5;
constexpr int kBacklogRuns = 10;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The node: answers getrawmempool, getrawtransaction and getbestblockhash
// from prepared texts, one thread per connection.
class BenchNode {
 public:
  BenchNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fatal("bind");
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  const util::SocketAddr& addr() const { return addr_; }

  // REQUIRES: no pass running.
  void set_tip(const bitcoin::BlockHash& tip) { tip_ = "\"" + tip.to_hex() + "\""; }
  void put(const Txid& id, const Transaction& tx) {
    txs_[id.to_hex()] = "\"" + bitcoin::hex_encode(tx.serialize()) + "\"";
    listed_[id] = true;
  }
  void vanish(const Txid& id) { listed_.erase(id); }
  // Prepares the listing of what put() added and vanish() left.
  void publish() {
    std::string out = "[";
    for (const auto& [id, _] : listed_) {
      if (out.size() > 1) out += ',';
      out += "\"" + id.to_hex() + "\"";
    }
    listing_ = out + "]";
  }

 private:
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\n\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
        if (n <= 0) return ::close(c), void();
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t p = buf.find("Content-Length: ");
      size_t cl = std::stoul(buf.substr(p + 16, 12));
      while (buf.size() < head_end + 2 + cl) {
        ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
        if (n <= 0) return ::close(c), void();
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string_view body(buf.data() + head_end + 2, cl);
      size_t idp = body.find("\"id\":") + 5;
      std::string id(body.substr(idp, body.find_first_of(",}", idp) - idp));
      const std::string* result = &null_;
      if (body.find("getrawtransaction") != std::string_view::npos) {
        size_t hp = body.find("[\"") + 2;
        auto it = txs_.find(std::string(body.substr(hp, 64)));
        if (it != txs_.end()) result = &it->second;
      } else if (body.find("getrawmempool") != std::string_view::npos) {
        result = &listing_;
      } else {
        result = &tip_;
      }
      std::string reply_body = "{\"result\":" + *result + ",\"error\":null,\"id\":" + id + "}";
      std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}\n",
                                      reply_body.size() + 1, reply_body);
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return ::close(c), void();
        off += static_cast<size_t>(n);
      }
      buf.erase(0, head_end + 2 + cl);
    }
  }

  int fd_ = -1;
  util::SocketAddr addr_;
  std::string tip_, listing_ = "[]", null_ = "null";
  std::unordered_map<std::string, std::string> txs_;
  std::map<Txid, bool> listed_;
};

// Transactions of a realistic shape over confirmed coins written as 'O'
// rows: most spend one or two confirmed outputs, a third spend the newest
// unconfirmed output of a chain; every output pays a fresh script, and
// about a third of the transactions also pay one of kPopularScripts.
struct Generator {
  std::mt19937_64 rng{42};
  const schema::Store& store;
  uint64_t next_coin = 0;
  std::vector<OutPoint> chain_tips;  // unconfirmed outputs left to spend

  explicit Generator(const schema::Store& s) : store(s) {}

  Bytes script(uint64_t n) {
    Bytes s{0x00, 0x14};
    for (int i = 0; i < 20; ++i) s.push_back(static_cast<uint8_t>(n >> (8 * (i % 8))) ^ i);
    return s;
  }
  // A confirmed output, its 'O' row written now.
  OutPoint coin(std::vector<schema::DBRow>& rows) {
    uint64_t n = next_coin++;
    OutPoint p{Txid{}, static_cast<uint32_t>(n % 3)};
    for (int i = 0; i < 8; ++i) p.txid.data[i] = static_cast<uint8_t>(n >> (8 * i));
    p.txid.data[31] = 0xc0;
    auto key = schema::txo_key(p);
    bitcoin::TxOut out{100000, script(1'000'000'000 + n)};
    rows.push_back({Bytes(key.begin(), key.end()), out.serialize()});
    return p;
  }
  Transaction make(std::vector<schema::DBRow>& rows) {
    Transaction tx;
    tx.version = 2;
    uint64_t in_value = 0;
    const bool chained = !chain_tips.empty() && rng() % 3 == 0;
    if (chained) {
      size_t k = rng() % chain_tips.size();
      tx.input.push_back({chain_tips[k], {}, 0xfffffffd, {Bytes(71, 0x30), Bytes(33, 0x02)}});
      chain_tips[k] = chain_tips.back();
      chain_tips.pop_back();
      in_value = 20000;
    } else {
      const size_t n = 1 + rng() % 2;
      for (size_t i = 0; i < n; ++i) {
        tx.input.push_back({coin(rows), {}, 0xfffffffd, {Bytes(71, 0x30), Bytes(33, 0x02)}});
      }
      in_value = 100000 * n;
    }
    const uint64_t fee = 200 + rng() % 5000;
    tx.output.push_back({20000, script(rng())});
    if (rng() % 3 == 0) tx.output.push_back({1000, script(rng() % kPopularScripts)});
    uint64_t out_sum = 0;
    for (const auto& o : tx.output) out_sum += o.value;
    tx.output.push_back({in_value - out_sum - fee, script(rng())});
    chain_tips.push_back({tx.txid(), 0});
    return tx;
  }
};

size_t heap_in_use() { return mallinfo2().uordblks; }

struct Figures {
  double first_sync_ms = 0;
  double delta_pass_ms = 0;
  double delta_remove_ms = 0;
  double delta_add_ms = 0;
  double backlog_ms = 0;
  double add_all_ms = 0;
  double heap_per_tx = 0;
  double raw_per_tx = 0;
};

Figures run(size_t n, const std::filesystem::path& dir) {
  Figures f;
  Config config;
  config.network_type = Network::Regtest;
  config.db_path = dir;
  config.db_write_buffer_size_mb = 64;
  auto store = schema::Store::open_unmonitored(dir / "newindex", config);
  Metrics metrics{util::SocketAddr()};
  auto chain = std::make_shared<schema::ChainQuery>(store, nullptr, config, metrics);
  auto cfg = std::make_shared<const Config>(config);

  Generator gen(*store);
  BenchNode node;
  bitcoin::BlockHash tip{};
  tip.data[0] = 1;
  node.set_tip(tip);
  std::vector<Txid> order;
  TxMap all;
  // `count` new transactions in the node's mempool, their confirmed coins
  // written; returns them.
  auto offer = [&](size_t count) {
    TxMap made;
    std::vector<schema::DBRow> rows;
    for (size_t i = 0; i < count; ++i) {
      Transaction tx = gen.make(rows);
      Txid id = tx.txid();
      node.put(id, tx);
      order.push_back(id);
      all.emplace(id, tx);
      made.emplace(id, std::move(tx));
    }
    store->txstore_db().write(std::move(rows), schema::DBFlush::Disable);
    node.publish();
    return made;
  };
  offer(n);

  auto waiter = signal::Waiter::manual();
  daemon::Daemon::Options o;
  o.daemon_rpc_addr = node.addr();
  o.daemon_parallelism = 8;
  o.cookie_getter = std::make_shared<config::StaticCookie>("bench:bench");
  o.network = config::Network::Regtest;
  auto daemon = *daemon::Daemon::create_unchecked(std::move(o), waiter.waiter, metrics);

  // Memory: the same transactions added straight to a second mirror.
  {
    Metrics m2{util::SocketAddr()};
    size_t raw = 0;
    for (const auto& [id, tx] : all) raw += tx.serialize().size();
    // Counted from before the copy: the copy allocates the transactions'
    // own vectors, as decoding the node's replies would.
    size_t before = heap_in_use();
    TxMap batch = all;
    auto lock = std::make_unique<new_index::mempool::MempoolLock>(std::in_place, chain, m2, cfg);
    auto t = Clock::now();
    if (!lock->write([&](Mempool& m) { return m.add(std::move(batch)); }).ok()) fatal("add");
    f.add_all_ms = ms_since(t);
    size_t after = heap_in_use();
    f.raw_per_tx = static_cast<double>(raw) / static_cast<double>(n);
    f.heap_per_tx = static_cast<double>(after - before) / static_cast<double>(n) - f.raw_per_tx;
  }

  new_index::mempool::MempoolLock mirror(std::in_place, chain, metrics, cfg);
  auto t0 = Clock::now();
  auto r = Mempool::update(mirror, *daemon, tip);
  f.first_sync_ms = ms_since(t0);
  if (!r.ok() || !*r) fatal("first sync failed");

  // Deltas: 1,000 transactions that nothing spends leave, 1,000 come.
  std::vector<double> pass, rem, add;
  for (int run = 0; run < kDeltaRuns; ++run) {
    std::unordered_map<Txid, bool, bitcoin::Hash256Hasher> spent;
    for (const auto& [id, tx] : all) {
      for (const auto& in : tx.input) spent[in.previous_output.txid] = true;
    }
    TxidSet gone;
    for (auto it = order.rbegin(); it != order.rend() && gone.size() < kDelta; ++it) {
      if (!spent.contains(*it) && all.contains(*it)) gone.insert(*it);
    }
    for (const auto& id : gone) {
      node.vanish(id);
      all.erase(id);
    }
    gen.chain_tips.clear();
    for (const auto& id : order) {
      if (all.contains(id) && !spent.contains(id) && gen.chain_tips.size() < 300) {
        gen.chain_tips.push_back({id, 0});
      }
    }
    offer(kDelta);
    // The pass's own write sections, as its "remove" and "add" timers
    // record them (the spent outputs are looked up before the lock).
    auto seconds = [&](std::string_view part) {
      return mirror.read([&](const Mempool& m) {
        return m.latency->with_label_values({part}).snapshot().sum;
      });
    };
    const double rem0 = seconds("remove"), add0 = seconds("add");
    auto t = Clock::now();
    auto ok = Mempool::update(mirror, *daemon, tip);
    pass.push_back(ms_since(t));
    if (!ok.ok() || !*ok) fatal("delta sync failed");
    rem.push_back((seconds("remove") - rem0) * 1000);
    add.push_back((seconds("add") - add0) * 1000);
  }
  f.delta_pass_ms = median(pass);
  f.delta_remove_ms = median(rem);
  f.delta_add_ms = median(add);

  std::vector<double> backlog;
  for (int i = 0; i < kBacklogRuns; ++i) {
    auto t = Clock::now();
    mirror.write([](Mempool& m) { m.update_backlog_stats(); });
    backlog.push_back(ms_since(t));
  }
  f.backlog_ms = median(backlog);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes{100'000, 300'000};
  if (argc > 1) sizes = {static_cast<size_t>(std::stoul(argv[1]))};
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-mempool-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp failed");
  std::vector<std::pair<size_t, Figures>> out;
  for (size_t n : sizes) {
    std::filesystem::path dir = std::filesystem::path(tmpl) / std::to_string(n);
    out.emplace_back(n, run(n, dir));
  }
  std::filesystem::remove_all(tmpl);
  fmt::print("{:<48}", "mempool transactions");
  for (auto& [n, f] : out) fmt::print("{:>12}", n);
  fmt::print("\n");
  auto row = [&](const char* name, auto get) {
    fmt::print("{:<48}", name);
    for (auto& [n, f] : out) fmt::print("{:>12.1f}", get(f));
    fmt::print("\n");
  };
  row("first synchronisation, ms", [](const Figures& f) { return f.first_sync_ms; });
  row("the same add without a node (another mirror), ms", [](const Figures& f) { return f.add_all_ms; });
  row("delta +1000/-1000, whole pass, ms", [](const Figures& f) { return f.delta_pass_ms; });
  row("  of which the removal (write lock), ms", [](const Figures& f) { return f.delta_remove_ms; });
  row("  of which the add (write lock), ms", [](const Figures& f) { return f.delta_add_ms; });
  row("backlog statistics and histogram, ms", [](const Figures& f) { return f.backlog_ms; });
  row("raw transaction bytes per tx", [](const Figures& f) { return f.raw_per_tx; });
  row("mirror heap per tx beyond raw bytes, bytes", [](const Figures& f) { return f.heap_per_tx; });
  return 0;
}
