// The system the Electrum tests query.
#pragma once

#include <memory>
#include <optional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../mempool/mempool_testlib.h"
#include "bitcoin/sha256.h"
#include "new_index/mempool.h"
#include "new_index/query.h"

namespace quarvex::electrum {

// The fixture's chain, its whole mempool and a node that takes broadcasts
// and answers the fee calls.
struct FixtureSystem {
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<new_index::mempool::MempoolLock> mirror;
  mempool_test::TestNode node;
  std::shared_ptr<const new_index::Query> query;

  // The settings are filled in before the mempool mirror and the query receive the shared config.
  // The mirror is loaded before the query is created, so a test starts with the mempool in place.
  FixtureSystem() {
    config->network_type = Network::Regtest;
    config->index_unspendables = true;  // as the fixture's index was built
    config->utxos_limit = UINT64_MAX;
    mirror = std::make_shared<new_index::mempool::MempoolLock>(std::in_place, mempool_test::fixture_chain(), metrics,
                                                               config);
    mempool_test::TxMap batch;
    for (const auto& e : mempool_test::manifest_mempool()) {
      batch.emplace(e.txid, daemon::tx_from_value(boost::json::string(e.hex)).value());
    }
    // The batch is moved out, so this callback can run only once. The backlog statistics are
    // refreshed after the add, within the same write, while the status returned is that of the
    // add.
    EXPECT_TRUE(mirror->write([&](mempool_test::Mempool& m) {
                        Status st = m.add(std::move(batch));
                        m.update_backlog_stats();
                        return st;
                      }).ok());
    // Answers two methods itself; for any other it returns nullopt, giving no reply of its own.
    node.state->fault = [](const quarvex::testing::FakeRequest& r) -> std::optional<quarvex::testing::FakeReply> {
      if (r.method == "getnetworkinfo") {
        return quarvex::testing::ok_reply(
            r.id, boost::json::object{{"version", 300000}, {"subversion", "/Satoshi:30.0.0/"}, {"relayfee", 0.00001}});
      }
      // Text that is not hex and hex that is not a transaction get the same error, code -22. A
      // valid transaction is answered with its computed txid but is not put into the mirror.
      if (r.method == "sendrawtransaction") {
        auto raw = bitcoin::hex_decode(std::string_view(r.params.at(0).as_string()));
        if (!raw) return quarvex::testing::error_reply(r.id, -22, "TX decode failed");
        auto tx = daemon::tx_from_value(r.params.at(0));
        if (!tx) return quarvex::testing::error_reply(r.id, -22, "TX decode failed");
        return quarvex::testing::ok_reply(r.id, boost::json::string(tx->txid().to_hex()));
      }
      return std::nullopt;
    };
    // The query shares the mirror pointer, so it works on the same mempool that later writes
    // change.
    query = new_index::Query::create(mempool_test::fixture_chain(), mirror, node.daemon, config);
  }
};

// A FixtureSystem whose mempool the test changes.
struct ChangingSystem : FixtureSystem {
  // A transaction paying `value` to `script` from a confirmed coin nobody
  // spends yet.
  bitcoin::Transaction pay(const bitcoin::Bytes& script, size_t coin) {
    const auto& c = mempool_test::spare_coins().at(coin);
    // The 1000 held back from the output is the fee: a coin of 50000 pays 49000. The coin must
    // therefore be worth more than 1000.
    return mempool_test::make_tx({c.outpoint}, {{c.value - 1000, script}}, static_cast<uint32_t>(coin));
  }
  void add(const bitcoin::Transaction& tx) {
    // A failed ASSERT returns from this helper only, and the calling test carries on. The backlog
    // statistics are not refreshed here, unlike in the constructor.
    ASSERT_TRUE(mirror->write([&](mempool_test::Mempool& m) { return m.add(mempool_test::batch_of({tx})); }).ok());
  }
};

// Hashes the script once with SHA-256 and prints the bytes last first, the form in which Electrum
// clients name a script.
inline boost::json::value scripthash_param_of(const bitcoin::Bytes& script) {
  return boost::json::string(bitcoin::sha256(script).to_hex());
}

}  // namespace quarvex::electrum
