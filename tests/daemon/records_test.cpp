// Reading the node's reply records, the best block hash and the package
// submission parameters.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "fake_node.h"

namespace quarvex::daemon {
namespace {

// Dereferences the parse result without checking it, so every text given to it has to be valid
// JSON. The refusals tested below therefore come from the record readers, not from the JSON
// parser.
json::value parse(std::string_view s) { return *parse_json(s); }

TEST(Records, NetworkInfo) {
  struct Case {
    const char* json;
    bool ok;
    double relayfee = 0;
  };
  // Unknown members are ignored, and an integer 0 serves as a fee. The version has to be written
  // as a non-negative integer: 1e6 is a whole number, yet its exponent form is refused just like
  // 160000.5.
  std::vector<Case> cases = {
      {R"({"version":160000,"subversion":"/S/","relayfee":0.00001,"extra":[1]})", true, 0.00001},
      {R"({"version":160000,"subversion":"/S/","relayfee":0})", true, 0.0},
      {R"({"version":-1,"subversion":"/S/","relayfee":0})", false},
      {R"({"version":160000.5,"subversion":"/S/","relayfee":0})", false},
      {R"({"version":1e6,"subversion":"/S/","relayfee":0})", false},
      {R"({"version":160000,"subversion":"/S/"})", false},
      {R"({"version":160000,"subversion":5,"relayfee":0})", false},
      {R"([1])", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = read_network_info(parse(tc.json));
    EXPECT_EQ(r.ok(), tc.ok);
    if (r.ok()) {
      // Compared exactly, so the fee read from the text has to be the very double that the literal
      // gives.
      EXPECT_EQ(r->relayfee, tc.relayfee);
    }
  }
}

TEST(Records, BlockchainInfo) {
  // Has neither braces nor "blocks": each case adds its own, so that the block count can be varied
  // or left out.
  const std::string base = R"("chain":"main","headers":3,"bestblockhash":"00","pruned":false)";
  struct Case {
    std::string json;
    bool ok;
    std::optional<bool> ibd;
    float progress = 0;
  };
  // An "initialblockdownload" that is missing and one that is null both read as nullopt. The block
  // count has to fit 32 unsigned bits: 4294967295 passes and 4294967296 is refused.
  std::vector<Case> cases = {
      {"{" + base + R"(,"blocks":2,"verificationprogress":1})", true, std::nullopt, 1.0f},
      {"{" + base + R"(,"blocks":2,"verificationprogress":0.5,"initialblockdownload":null})", true,
       std::nullopt, 0.5f},
      {"{" + base + R"(,"blocks":2,"verificationprogress":0.5,"initialblockdownload":true})", true,
       true, 0.5f},
      {"{" + base + R"(,"blocks":4294967295,"verificationprogress":0})", true, std::nullopt, 0},
      {"{" + base + R"(,"blocks":4294967296,"verificationprogress":0})", false, std::nullopt},
      {"{" + base + R"(,"blocks":2,"verificationprogress":"1"})", false, std::nullopt},
      {"{" + base + R"(,"verificationprogress":1})", false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto r = read_blockchain_info(parse(tc.json));
    EXPECT_EQ(r.ok(), tc.ok);
    if (r.ok()) {
      EXPECT_EQ(r->initialblockdownload, tc.ibd);
      // 0, 0.5 and 1 are exact in a float, so plain equality needs no tolerance.
      EXPECT_EQ(r->verificationprogress, tc.progress);
    }
  }
}

TEST(Records, SubmitPackageResult) {
  // The captured reply of a real node.
  std::string captured = quarvex::testing::read_file(std::string(QV_FIXTURES_DIR) +
                                                    "/core-regtest-a/rpc/submitpackage-ok.response");
  // The fixture holds a whole HTTP response. The 4 skips the CRLF CRLF that ends the head, leaving
  // the JSON-RPC object whose "result" is read.
  auto body = parse(captured.substr(captured.find("\r\n\r\n") + 4));
  auto ok = read_submit_package_result(body.at("result"));
  ASSERT_TRUE(ok.ok()) << ok.error().display_chain();
  EXPECT_EQ(ok->package_msg, "success");
  EXPECT_EQ(ok->tx_results.size(), 2u);
  for (const auto& [wtxid, r] : ok->tx_results) {
    EXPECT_EQ(wtxid.size(), 64u);
    // Fees and vsize are optional to the reader, as the first case below shows, so their presence
    // is checked separately here.
    ASSERT_TRUE(r.fees.has_value());
    EXPECT_TRUE(r.vsize.has_value());
  }
  struct Case {
    const char* json;
    bool ok;
  };
  // A transaction needs only its "txid", but optional members are still checked when present: a
  // vsize of 2^32, fees without "base" or a non-string replaced transaction fails the whole
  // record.
  std::vector<Case> cases = {
      {R"({"package_msg":"x","tx-results":{"w":{"txid":"t"}}})", true},
      {R"({"package_msg":"x","tx-results":[]})", false},
      {R"({"tx-results":{}})", false},
      {R"({"package_msg":"x","tx-results":{"w":{"txid":"t","vsize":4294967296}}})", false},
      {R"({"package_msg":"x","tx-results":{"w":{"txid":"t","fees":{"base":1}}},"replaced-transactions":["a"]})",
       true},
      {R"({"package_msg":"x","tx-results":{"w":{"txid":"t","fees":{}}}})", false},
      {R"({"package_msg":"x","tx-results":{},"replaced-transactions":[1]})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(read_submit_package_result(parse(tc.json)).ok(), tc.ok);
  }
}

TEST(Records, SubmitPackageParameters) {
  struct Case {
    std::optional<double> maxfeerate, maxburnamount;
    const char* params;
  };
  // The parameters are positional. A trailing absent limit is dropped, while an absent fee rate
  // before a burn amount becomes null to hold its place. Amounts are sent as strings with eight
  // decimals, so 25 gives "25.00000000".
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, R"([["aa","bb"]])"},
      {0.1, std::nullopt, R"([["aa","bb"],"0.10000000"])"},
      {0.1, 25, R"([["aa","bb"],"0.10000000","25.00000000"])"},
      {std::nullopt, 25, R"([["aa","bb"],null,"25.00000000"])"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(to_compact_json(submit_package_params({"aa", "bb"}, tc.maxfeerate, tc.maxburnamount)),
              tc.params);
  }
}

TEST(Records, BestBlockHash) {
  struct Case {
    std::string result;  // JSON text of the reply's result
    std::string error;   // empty: success
  };
  const std::string ff = std::string(62, '0') + "ff";
  // A good hash is 64 hex digits. The bad strings have 63 digits, 65 digits, and 64 characters
  // ending in "g", so both length and alphabet are tested.
  std::vector<Case> cases = {
      {"\"" + ff + "\"", ""},
      {"null", "non-string value: null"},
      {"\"" + ff.substr(1) + "\"", "non-hex value: \"" + ff.substr(1) + "\""},
      {"\"" + ff + "0\"", "non-hex value: \"" + ff + "0\""},
      {"\"" + std::string(63, '0') + "g\"", "non-hex value: \"" + std::string(63, '0') + "g\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result);
    // Gives the same result to every request, whatever its method. The handler runs on the node's
    // threads and refers to `tc`, which outlives them because the node's destructor joins them at
    // the end of each round.
    quarvex::testing::FakeNode node([&](const quarvex::testing::FakeRequest& r) {
      return quarvex::testing::ok_reply(r.id, parse(tc.result));
    });
    auto w = signal::Waiter::manual();
    Metrics metrics{util::SocketAddr()};
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 1;
    o.cookie_getter = std::make_shared<config::StaticCookie>("u:p");
    auto d = Daemon::create_unchecked(o, w.waiter, metrics);
    // Creation has to succeed in the bad-hash cases too, so that the error checked below comes
    // from getbestblockhash.
    ASSERT_TRUE(d.ok());
    auto h = (*d)->getbestblockhash();
    if (tc.error.empty()) {
      ASSERT_TRUE(h.ok());
      // The bytes are stored in reverse of the text: the final "ff" of the 64 digits lands in
      // data[0].
      EXPECT_EQ(h->data[0], 0xff);
      for (size_t i = 1; i < 32; ++i) EXPECT_EQ(h->data[i], 0);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().display(), tc.error);
    }
  }
}

}  // namespace
}  // namespace quarvex::daemon
