// Test support for the mempool mirror: the captured regtest chain indexed
// once per test binary, unconfirmed transactions made up over its unspent
// outputs, and an in-process node that serves a mempool the test steers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../daemon/fake_node.h"
#include "../index/chain_query_testlib.h"
#include "bitcoin/script.h"
#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "signal.h"

namespace quarvex::new_index {
// Readable test failures: "txid:vout@height value".
inline void PrintTo(const Utxo& u, std::ostream* os) {
  *os << u.txid.to_hex() << ':' << u.vout << '@'
      << (u.confirmed ? std::to_string(u.confirmed->height) : "mempool") << ' ' << u.value;
}
}  // namespace quarvex::new_index

namespace quarvex::mempool_test {

namespace json = boost::json;
using bitcoin::Bytes;
using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::Txid;
using bitcoin::TxIn;
using bitcoin::TxOut;
using new_index::mempool::Mempool;
using new_index::mempool::MempoolLock;
using new_index::mempool::TxMap;
using new_index::schema::ChainQuery;
using util::RwLocked;
using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

// The fixture's whole chain (stale blocks included), indexed once.
inline const testlib::TestIndex& fixture_index() {
  static const std::unique_ptr<testlib::TestIndex> idx = testlib::build_index(
      testlib::IndexSettings{}, testlib::all_blocks(), testlib::Fixture::get().best_entries());
  return *idx;
}

inline std::shared_ptr<const ChainQuery> fixture_chain() { return fixture_index().query; }

inline bitcoin::BlockHash fixture_tip() {
  return testlib::display_hash(testlib::Fixture::get().manifest.at("tip").at("hash"));
}

// A confirmed output of the fixture that its mempool does not spend.
struct Coin {
  OutPoint outpoint;
  uint64_t value = 0;
  Bytes script;
};

inline const std::vector<Coin>& spare_coins() {
  static const std::vector<Coin> coins = [] {
    std::vector<Coin> out;
    for (const auto& [script_hex, s] : testlib::Fixture::get().scripts()) {
      if (s.at("unspendable").as_bool()) continue;
      for (const auto& u : s.at("utxos_with_mempool").as_array()) {
        if (u.at("height").as_int64() <= 0) continue;
        Coin c;
        c.outpoint = {testlib::display_hash(u.at("txid")),
                      static_cast<uint32_t>(u.at("vout").as_int64())};
        c.value = static_cast<uint64_t>(u.at("value").as_int64());
        c.script = *bitcoin::hex_decode(std::string_view(script_hex));
        out.push_back(std::move(c));
      }
    }
    std::sort(out.begin(), out.end(),
              [](const Coin& a, const Coin& b) { return a.outpoint < b.outpoint; });
    return out;
  }();
  return coins;
}

// A P2WPKH-shaped script numbered n, distinct per n.
inline Bytes test_script(uint8_t n) {
  Bytes s{0x00, 0x14};
  for (int i = 0; i < 20; ++i) s.push_back(static_cast<uint8_t>(n + i));
  return s;
}

// A transaction spending `inputs` and paying `outputs` (value, script).
// The signatures are not real: the mirror never checks them.
inline Transaction make_tx(const std::vector<OutPoint>& inputs,
                           const std::vector<std::pair<uint64_t, Bytes>>& outputs,
                           uint32_t tag = 0) {
  Transaction tx;
  tx.version = 2;
  tx.lock_time = tag;  // keeps otherwise equal transactions apart
  for (const auto& p : inputs) {
    TxIn in;
    in.previous_output = p;
    in.witness = {Bytes(71, 0x30), Bytes(33, 0x02)};
    in.sequence = 0xfffffffd;
    tx.input.push_back(std::move(in));
  }
  for (const auto& [v, s] : outputs) tx.output.push_back(TxOut{v, s});
  return tx;
}

inline TxMap batch_of(const std::vector<Transaction>& txs) {
  TxMap m;
  for (const auto& t : txs) m.emplace(t.txid(), t);
  return m;
}

// A mirror over the fixture's index, with its own metrics registry.
struct TestMirror {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
  std::unique_ptr<MempoolLock> lock;

  explicit TestMirror(bool index_unspendables = false) {
    config->network_type = Network::Regtest;
    config->index_unspendables = index_unspendables;
    lock = std::make_unique<MempoolLock>(std::in_place, fixture_chain(), metrics, config,
                                               [this] { return clock_now; });
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    return lock->read(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    return lock->write(std::forward<F>(f));
  }
  // The exposition line of one sample, e.g. `mempool_count{type="txs"}`,
  // or "" when absent.
  std::string sample(std::string_view name) const {
    std::string text = metrics.gather();
    size_t p = text.find(std::string(name) + " ");
    if (p == std::string::npos) return "";
    size_t end = text.find('\n', p);
    return text.substr(p + name.size() + 1, end - p - name.size() - 1);
  }
};

// The node's side: a mempool listing, the transactions it can serve, its
// tip, and hooks for faults. Thread-safe: the pool threads call it.
struct NodeState {
  std::mutex mu;
  std::vector<Txid> listed;           // getrawmempool, in this order
  std::map<Txid, std::string> txs;    // getrawtransaction; absent: -5
  bitcoin::BlockHash tip = fixture_tip();
  // Called first for each request; a reply returned is sent instead.
  std::function<std::optional<FakeReply>(const FakeRequest&)> fault;

  void put(const Transaction& tx, bool list = true) {
    std::lock_guard<std::mutex> lock(mu);
    txs[tx.txid()] = bitcoin::hex_encode(tx.serialize());
    if (list) listed.push_back(tx.txid());
  }
  void put_hex(const Txid& id, std::string hex) {
    std::lock_guard<std::mutex> lock(mu);
    txs[id] = std::move(hex);
    listed.push_back(id);
  }
  // The node forgets the transaction (mined, replaced or evicted).
  void drop(const Txid& id) {
    std::lock_guard<std::mutex> lock(mu);
    txs.erase(id);
    std::erase(listed, id);
  }

  FakeReply handle(const FakeRequest& r) {
    if (fault) {
      if (auto reply = fault(r)) return *reply;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (r.method == "getrawmempool") {
      json::array ids;
      for (const auto& id : listed) ids.emplace_back(id.to_hex());
      return testing::ok_reply(r.id, ids);
    }
    if (r.method == "getrawtransaction") {
      auto id = Txid::from_hex(std::string_view(r.params.at(0).as_string()));
      auto it = id ? txs.find(*id) : txs.end();
      if (it == txs.end()) {
        return testing::error_reply(
            r.id, -5,
            "No such mempool or blockchain transaction. Use gettransaction for wallet "
            "transactions.");
      }
      return testing::ok_reply(r.id, json::string(it->second));
    }
    if (r.method == "getbestblockhash") return testing::ok_reply(r.id, json::string(tip.to_hex()));
    return testing::error_reply(r.id, -32601, "Method not found");
  }
};

// A node client connected to an in-process node over `state`.
struct TestNode {
  std::shared_ptr<NodeState> state = std::make_shared<NodeState>();
  FakeNode node{[s = state](const FakeRequest& r) { return s->handle(r); }};
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<daemon::Daemon> daemon;

  TestNode() {
    daemon::Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 4;
    o.cookie_getter = std::make_shared<config::StaticCookie>("user:pass");
    o.network = config::Network::Regtest;
    daemon = *daemon::Daemon::create_unchecked(std::move(o), waiter.waiter, metrics);
  }
  size_t calls(std::string_view method) const {
    size_t n = 0;
    for (const auto& r : node.requests()) n += r.method == method;
    return n;
  }
};

// The fixture's mempool as the manifest lists it.
struct ManifestTx {
  Txid txid;
  std::string hex;
  uint64_t fee = 0;
  uint64_t vsize = 0;
  uint64_t weight = 0;
};

inline std::vector<ManifestTx> manifest_mempool() {
  std::vector<ManifestTx> out;
  for (const auto& e : testlib::Fixture::get().manifest.at("mempool").as_array()) {
    out.push_back({testlib::display_hash(e.at("txid")), testlib::str(e.at("hex")),
                   static_cast<uint64_t>(e.at("fee").as_int64()),
                   static_cast<uint64_t>(e.at("vsize").as_int64()),
                   static_cast<uint64_t>(e.at("weight").as_int64())});
  }
  return out;
}

// The fixture's mempool as one batch for Mempool::add.
inline TxMap manifest_batch() {
  TxMap txs;
  for (const auto& e : manifest_mempool()) {
    txs.emplace(e.txid, daemon::tx_from_value(json::string(e.hex)).value());
  }
  return txs;
}

}  // namespace quarvex::mempool_test
