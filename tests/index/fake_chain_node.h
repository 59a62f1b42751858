// An in-process node serving the captured chain for light-mode indexes:
// "getblock" (raw, and verbosity 1 in several reply shapes) and
// "getrawtransaction" with a block hash, with switches for failures.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>

#include "../daemon/fake_node.h"
#include "chain_query_testlib.h"
#include "daemon/daemon.h"
#include "signal.h"

namespace quarvex::testlib {

using quarvex::testing::error_reply;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;
using quarvex::testing::ok_reply;

// How the fake answers "getblock" verbosity 1 (a table of reply shapes).
enum class MetaShape { kNTx, kTxCount, kBoth, kNoWeight, kWeightTooBig, kNegativeSize, kError };

// Serves the fixture blocks from memory and owns a daemon already pointed at them. The handler
// captures `this`, so the object must keep its address for as long as the node runs.
struct FakeChainNode {
  std::unordered_map<BlockHash, const FixtureBlock*, bitcoin::Hash256Hasher> blocks;
  // Atomic, as is the switch below, so a test may change them while requests are answered on
  // another thread.
  std::atomic<MetaShape> shape{MetaShape::kNTx};
  std::atomic<bool> fail_transactions{false};
  // Declared after the map and the switches that its handler reads: they are built before it and
  // destroyed after it.
  FakeNode node;
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;

  FakeChainNode() : node([this](const FakeRequest& r) { return answer(r); }) {
    // Filled before the daemon is created, so the daemon's first request already finds every
    // block. The stale blocks are included and can be asked for by hash too.
    for (const FixtureBlock* b : all_blocks()) blocks[b->entry.hash()] = b;
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 2;
    o.cookie_getter = std::make_shared<config::StaticCookie>("fixture:fixturepass");
    o.network = Network::Regtest;
    auto d = Daemon::create_unchecked(o, waiter.waiter, metrics);
    if (!d) throw std::runtime_error(d.error().display_chain());
    daemon = std::move(*d);
  }

  // Gives null both for a hash that does not parse and for one that is not in the map, so callers
  // answer the two alike.
  const FixtureBlock* find(const json::value& hash_param) const {
    auto h = Hash256::from_hex(std::string_view(hash_param.as_string()));
    if (!h) return nullptr;
    auto it = blocks.find(*h);
    return it == blocks.end() ? nullptr : it->second;
  }

  FakeReply answer(const FakeRequest& r) {
    const auto& p = r.params.as_array();
    if (r.method == "getblock") {
      const FixtureBlock* b = find(p[0]);
      if (b == nullptr) return error_reply(r.id, -5, "Block not found");
      // Raw replies leave here, so `shape` alters the verbosity 1 object and nothing else.
      if (p[1].to_number<int>() == 0)
        return ok_reply(r.id, json::value(bitcoin::hex_encode(b->raw)));
      json::object o;
      o["hash"] = b->entry.hash().to_hex();
      json::array tx;
      for (const auto& t : b->block.txdata) tx.push_back(json::value(t.txid().to_hex()));
      o["tx"] = tx;
      uint64_t n = b->block.txdata.size();
      switch (shape.load()) {
        case MetaShape::kError:
          return error_reply(r.id, -1, "boom");
        case MetaShape::kNTx:
          o["nTx"] = n;
          break;
        case MetaShape::kTxCount:
          o["tx_count"] = n;
          break;
        case MetaShape::kBoth:
          o["nTx"] = n;
          o["tx_count"] = n;
          break;
        // The shapes that spoil the size or weight still carry a good count, which leaves a single
        // odd field in the reply.
        default:
          o["nTx"] = n;
      }
      o["size"] = shape == MetaShape::kNegativeSize ? json::value(-1) : json::value(b->raw.size());
      if (shape == MetaShape::kWeightTooBig) {
        // 4294967296, the first value that no longer fits in 32 bits.
        o["weight"] = uint64_t{1} << 32;
      } else if (shape != MetaShape::kNoWeight) {
        o["weight"] = b->block.weight();
      }
      return ok_reply(r.id, o);
    }
    if (r.method == "getrawtransaction") {
      if (fail_transactions) return error_reply(r.id, -1, "boom");
      // Without the third parameter, the block hash, even a known txid ends in the "No such
      // transaction" error below.
      const FixtureBlock* b = p.size() == 3 ? find(p[2]) : nullptr;
      auto txid = Hash256::from_hex(std::string_view(p[0].as_string()));
      if (b != nullptr && txid) {
        for (const auto& t : b->block.txdata) {
          if (t.txid() == *txid)
            return ok_reply(r.id, json::value(bitcoin::hex_encode(t.serialize())));
        }
      }
      return error_reply(r.id, -5, "No such transaction found in the provided block.");
    }
    return error_reply(r.id, -32601, "Method not found");
  }

  // Matches on the method name alone: "getblock" calls of both verbosities are counted together.
  size_t count(std::string_view method) const {
    size_t n = 0;
    for (const auto& r : node.requests()) n += r.method == method;
    return n;
  }
};

// `idx` is declared last and so destroyed first, while the node its daemon talks to still exists.
struct LightIndex {
  std::unique_ptr<FakeChainNode> node = std::make_unique<FakeChainNode>();
  std::unique_ptr<TestIndex> idx;
};

// Built on the first call and then shared by every caller in the process: a switch that a test
// sets on the node stays set for later tests until it is put back.
inline LightIndex& light_index() {
  static const std::unique_ptr<LightIndex> li = [] {
    auto l = std::make_unique<LightIndex>();
    IndexSettings s;
    s.light_mode = true;
    l->idx = build_index(s, all_blocks(), Fixture::get().best_entries(), l->node->daemon);
    return l;
  }();
  return *li;
}

}  // namespace quarvex::testlib
