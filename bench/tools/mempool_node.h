// A node in the benchmark's own process that holds a large mempool and
// serves it over JSON-RPC as Bitcoin Core does ("getrawmempool",
// "getrawtransaction", "getbestblockhash"), closing connections that sit
// idle, and the synthetic transactions it holds.
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bitcoin/encode.h"
#include "bitcoin/hash.h"
#include "bitcoin/sha256.h"
#include "bitcoin/transaction.h"
#include "../../tests/daemon/fake_node.h"

namespace quarvex::bench {

// A confirmed output the synthetic transactions may spend, with its value.
struct Funding {
  bitcoin::OutPoint outpoint;
  uint64_t value = 0;
};

// `n` transactions of one input and two outputs, as most of a busy
// mempool is: three in four spend an output of `funding` (one each), the
// fourth spends the change of the transaction three before it, so that
// a quarter have a parent in the mempool. Each pays a fresh script and its
// change to another; every `popular_every`-th (0: none) pays one of
// `popular` instead, in turn. Fees of 200 to 3,199 satoshis. Needs about
// 3n/4 funding outputs worth more than 3,200 satoshis.
inline std::vector<bitcoin::Transaction> synthetic_mempool(const std::vector<Funding>& funding,
                                                           const std::vector<bitcoin::Bytes>& popular, size_t n,
                                                           size_t popular_every) {
  auto fresh_script = [](char tag, size_t i) {
    const std::string seed = tag + std::to_string(i);
    const auto h = bitcoin::sha256(bitcoin::Bytes(seed.begin(), seed.end()));
    bitcoin::Bytes s(22, 0x00);
    s[1] = 0x14;
    std::copy(h.begin(), h.begin() + 20, s.begin() + 2);
    return s;
  };
  std::vector<bitcoin::Transaction> out;
  out.reserve(n);
  size_t next_funding = 0, next_popular = 0;
  for (size_t i = 0; i < n; ++i) {
    bitcoin::Transaction tx;
    tx.version = 2;
    bitcoin::TxIn in;
    uint64_t value = 0;
    if (i % 4 == 3) {
      const bitcoin::Transaction& parent = out[i - 3];
      in.previous_output = bitcoin::OutPoint{parent.txid(), 1};
      value = parent.output[1].value;
    } else {
      if (next_funding == funding.size()) throw std::runtime_error("too few funding outputs");
      in.previous_output = funding[next_funding].outpoint;
      value = funding[next_funding++].value;
    }
    in.witness = {bitcoin::Bytes(71, 0x30), bitcoin::Bytes(33, 0x02)};
    in.sequence = 0xfffffffd;
    tx.input.push_back(std::move(in));
    const uint64_t fee = 200 + (i * 37) % 3000;
    const uint64_t rest = value > fee ? value - fee : 0;
    const bool pays_popular = popular_every != 0 && !popular.empty() && i % popular_every == popular_every - 1;
    tx.output.push_back(
        bitcoin::TxOut{rest / 2, pays_popular ? popular[next_popular++ % popular.size()] : fresh_script('a', i)});
    tx.output.push_back(bitcoin::TxOut{rest - rest / 2, fresh_script('b', i)});
    out.push_back(std::move(tx));
  }
  return out;
}

// The node. Its mempool is either empty or holds every transaction it was
// given; its tip does not move.
class MempoolNode {
 public:
  MempoolNode(const bitcoin::BlockHash& tip, const std::vector<bitcoin::Transaction>& txs,
              std::chrono::milliseconds idle)
      : tip_hex_(tip.to_hex()), fake_([this](const testing::FakeRequest& r) { return answer(r); }) {
    std::string ids;
    size_t bytes = 0;
    for (const bitcoin::Transaction& tx : txs) {
      std::string id = tx.txid().to_hex();
      ids += ids.empty() ? "\"" : ",\"";
      ids += id;
      ids += '"';
      std::string hex = bitcoin::hex_encode(tx.serialize());
      bytes += hex.size() / 2;
      raw_.emplace(std::move(id), std::move(hex));
    }
    full_ids_ = "[" + ids + "]";
    bytes_ = bytes;
    fake_.close_idle_after(idle);
  }

  const util::SocketAddr& addr() const { return fake_.addr(); }
  int idle_closes() const { return fake_.idle_closes(); }
  size_t serialized_bytes() const { return bytes_; }

  // Fills or empties the node's mempool.
  void set_full(bool full) {
    std::lock_guard<std::mutex> lock(mu_);
    full_ = full;
  }

 private:
  // The replies are written straight to text: a listing of 100,000 ids is
  // the node's work, which must not make the server's figures.
  static testing::FakeReply result_reply(uint64_t id, const std::string& result_json) {
    return {testing::http_reply("200 OK", R"({"result":)" + result_json + R"(,"error":null,"id":)" +
                                              std::to_string(id) + "}")};
  }

  testing::FakeReply answer(const testing::FakeRequest& r) {
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      full = full_;
    }
    if (r.method == "getbestblockhash") return result_reply(r.id, "\"" + tip_hex_ + "\"");
    if (r.method == "getrawmempool") return result_reply(r.id, full ? full_ids_ : "[]");
    if (r.method == "getrawtransaction") {
      const boost::json::array& p = r.params.as_array();
      auto it = full && !p.empty() && p[0].is_string() ? raw_.find(std::string(p[0].get_string())) : raw_.end();
      if (it == raw_.end()) return testing::error_reply(r.id, -5, "No such mempool or blockchain transaction");
      return result_reply(r.id, "\"" + it->second + "\"");
    }
    return testing::error_reply(r.id, -32601, "Method not found");
  }

  const std::string tip_hex_;
  std::unordered_map<std::string, std::string> raw_;  // display id -> hex; constant once built
  std::string full_ids_;
  size_t bytes_ = 0;
  std::mutex mu_;
  bool full_ = false;        // protected by mu_
  testing::FakeNode fake_;  // last: its threads call answer()
};

}  // namespace quarvex::bench
