// Header download, the RPC block fetcher and the reply decoders, against
// a fake node that serves the captured regtest chain (best chain and the
// stale blocks of its reorganisations).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>

#include "bitcoin/network.h"
#include "chain.h"
#include "daemon/daemon.h"
#include "fake_node.h"
#include "new_index/fetch.h"

namespace quarvex::daemon {
namespace {

namespace fs = std::filesystem;
using bitcoin::Bytes;
using quarvex::testing::error_reply;
using quarvex::testing::FakeNode;
using quarvex::testing::FakeReply;
using quarvex::testing::FakeRequest;
using quarvex::testing::LogCapture;
using quarvex::testing::ok_reply;

// Serves a captured regtest chain through a fake node and checks how the daemon downloads headers,
// fetches blocks and decodes replies. The block files are decoded once into a shared fixture,
// which serve reads to answer by height or by hash. Each Node owns its own fault switches, its
// fake node and a daemon connected to it, so a test sets the faults before its first call and a
// fault does not leak into another Node. Expected hashes, sizes and heights come from the same
// fixture that the replies are built from.
const fs::path kFixture = fs::path(QV_FIXTURES_DIR) / "core-regtest-a";

// Every block of the captured files, by hash, and the best chain by height.
struct FixtureChain {
  // This map and the next are keyed by hash and hold stale blocks as well, so the fake node can
  // answer for both branches of a reorganisation.
  std::map<bitcoin::BlockHash, Bytes> raw;
  std::map<bitcoin::BlockHash, bitcoin::BlockHeader> headers;
  std::vector<bitcoin::BlockHash> best;  // by height
  std::vector<bitcoin::BlockHash> stale;
};

const FixtureChain& fixture_chain() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe, so
  // the fake node's handler and the tests can share it.
  static const FixtureChain c = [] {
    FixtureChain c;
    auto key = *new_index::fetch::read_xor_key(kFixture / "blocks");
    auto files = new_index::fetch::list_blk_files(kFixture / "blocks");
    if (!files) return c;
    const std::vector<fs::path> paths = std::move(*files);
    for (const auto& f : paths) {
      Bytes data;
      std::string s = quarvex::testing::read_file(f.string());
      data.assign(s.begin(), s.end());
      // The eight key bytes repeat from the start of each file, so byte 9 uses key byte 1. XOR
      // undoes itself, and the whole file must be unmasked before it is parsed.
      for (size_t i = 0; i < data.size(); ++i) data[i] ^= (*key)[i % 8];
      auto blocks = *new_index::fetch::parse_blocks(data, {0xfa, 0xbf, 0xb5, 0xda}, 2);
      for (auto& [b, size] : blocks) {
        // Copies the bytes, because the parsed blocks are dropped at the end of each pass while
        // the map stays.
        c.raw[b.block_hash()] = Bytes(b.raw().begin(), b.raw().end());
        c.headers[b.block_hash()] = b.header();
      }
    }
    auto m = boost::json::parse(quarvex::testing::read_file((kFixture / "manifest.json").string()));
    // The files mix best-chain and stale blocks, so the manifest decides which is which. Its order
    // makes the index in best the block's height.
    for (const auto& b : m.at("blocks").as_array()) {
      c.best.push_back(*bitcoin::Hash256::from_hex(b.at("hash").as_string()));
    }
    for (const auto& b : m.at("stale_blocks").as_array()) {
      c.stale.push_back(*bitcoin::Hash256::from_hex(b.at("hash").as_string()));
    }
    return c;
  }();
  return c;
}

// Misbehaviours of the fake node, switched by the test.
struct Faults {
  int not_found_on_disk = 0;  // next getblock requests of the genesis answered so
  bool wrong_block = false;
  bool wrong_header = false;
  std::string height_json;  // replaces the verbose header's "height" when set
};

// Answers one request from the fixture, bent by the faults. The lock is held throughout, since a
// getblock can also count down not_found_on_disk.
FakeReply serve(const FakeRequest& r, Faults& faults, std::mutex& mu) {
  const auto& c = fixture_chain();
  const auto& p = r.params.as_array();
  std::lock_guard<std::mutex> lock(mu);
  auto hash_of = [&](const boost::json::value& v) {
    return bitcoin::Hash256::from_hex(v.is_string() ? std::string(v.as_string()) : "");
  };
  if (r.method == "getblockhash") {
    // A negative height turns into a huge unsigned value and so fails the range check below: -1
    // becomes the largest size_t and is answered with -8.
    auto h = static_cast<size_t>(p[0].as_int64());
    if (h >= c.best.size()) return error_reply(r.id, -8, "Block height out of range");
    return ok_reply(r.id, boost::json::string(c.best[h].to_hex()));
  }
  if (r.method == "getblockheader") {
    auto h = hash_of(p[0]);
    if (!h || !c.headers.count(*h)) return error_reply(r.id, -5, "Block not found");
    // With the hash alone the reply is a JSON object; with a second parameter, whatever its value,
    // it is the header in hex.
    if (p.size() == 1) {
      auto it = std::find(c.best.begin(), c.best.end(), *h);
      boost::json::object o;
      o["hash"] = h->to_hex();
      // Three outcomes: an empty string gives the position in the best chain, "absent" omits the
      // field, and other text is parsed as JSON, so "\"12\"" yields a string and "-1" a number. A
      // stale block is not found in best and gets 204, the chain's length, unless a test overrides
      // it.
      if (faults.height_json.empty()) {
        o["height"] = it - c.best.begin();
      } else if (faults.height_json != "absent") {
        o["height"] = boost::json::parse(faults.height_json);
      }
      return ok_reply(r.id, o);
    }
    auto header = c.headers.at(*h);
    // Flips the lowest nonce bit in a copy. The header still decodes but hashes to something else,
    // and the shared fixture is untouched.
    if (faults.wrong_header) header.nonce ^= 1;
    auto enc = header.encode();
    return ok_reply(r.id, boost::json::string(bitcoin::hex_encode(enc)));
  }
  if (r.method == "getblock") {
    auto h = hash_of(p[0]);
    // Only the genesis block is "not on disk", once per attempt.
    if (faults.not_found_on_disk > 0 && h == c.best[0]) {
      --faults.not_found_on_disk;
      return error_reply(r.id, -1, "Block not found on disk");
    }
    if (!h || !c.raw.count(*h)) return error_reply(r.id, -5, "Block not found");
    // Swapped after the lookup, so an unknown hash still gets -5. For the genesis block itself the
    // swap changes nothing.
    if (faults.wrong_block) h = c.best[0];
    return ok_reply(r.id, boost::json::string(bitcoin::hex_encode(c.raw.at(*h))));
  }
  return error_reply(r.id, -32601, "Method not found");
}

// The handler holds this and uses faults and mu, so both are declared before node and outlive it.
// The daemon comes last and is released before the node it talks to.
struct Node {
  Faults faults;
  std::mutex mu;
  FakeNode node{[this](const FakeRequest& r) { return serve(r, faults, mu); }};
  signal::Waiter::Manual waiter = signal::Waiter::manual();
  Metrics metrics{util::SocketAddr()};
  std::shared_ptr<Daemon> daemon;

  Node() {
    Daemon::Options o;
    o.daemon_rpc_addr = node.addr();
    o.daemon_parallelism = 4;
    o.cookie_getter = std::make_shared<config::StaticCookie>("u:p");
    o.network = config::Network::Regtest;
    daemon = std::move(*Daemon::create_unchecked(o, waiter.waiter, metrics));
  }
  // Counts since this Node was built, not since the last call, so a later check in the same test
  // has to compare against an earlier count.
  size_t count(const std::string& method) {
    size_t n = 0;
    for (const auto& r : node.requests()) n += r.method == method;
    return n;
  }
};

// Builds a list from hashes in chain order; the callers all start at the genesis block. Stale
// hashes work too, and a hash outside the fixture makes at() throw.
chain::HeaderList list_of(const std::vector<bitcoin::BlockHash>& hashes) {
  std::vector<bitcoin::BlockHeader> hs;
  for (const auto& h : hashes) hs.push_back(fixture_chain().headers.at(h));
  chain::HeaderList list;
  list.apply(list.order(hs));
  return list;
}

TEST(HeaderDownload, FullDownloadOnAnEmptyList) {
  Node n;
  LogCapture logs;
  const auto& c = fixture_chain();
  auto r = n.daemon->download_new_headers(chain::HeaderList(), c.best.back());
  ASSERT_TRUE(r.ok()) << r.error().display_chain();
  ASSERT_EQ(r->size(), c.best.size());
  for (size_t i = 0; i < c.best.size(); ++i) EXPECT_EQ((*r)[i].block_hash(), c.best[i]);
  // Heights 0 to 203 make 204 headers, but the log divides by the tip height: 204/203 is 100.5%,
  // shown without decimals as 100%.
  EXPECT_EQ(logs.count("info downloaded 204/203 block headers (100%)"), 1u) << logs.text();
  // One getblockhash for each height, the genesis included.
  EXPECT_EQ(n.count("getblockhash"), 204u);

  // A tip at height 0: the percentage of 1/0 reads inf.
  LogCapture logs0;
  auto g = n.daemon->download_new_headers(chain::HeaderList(), c.best[0]);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->size(), 1u);
  EXPECT_EQ(logs0.count("info downloaded 1/0 block headers (inf%)"), 1u) << logs0.text();
}

// Each case starts from an empty list, where the download takes the tip's height from its verbose
// header, so a false height is enough to steer it.
TEST(HeaderDownload, FullDownloadFailures) {
  const auto& c = fixture_chain();
  struct Case {
    const char* name;
    std::function<void(Faults&)> fault;
    bitcoin::BlockHash tip;
    std::string error;
  };
  // A tip at height h means h + 1 headers, so 2^64-1 would wrap to a count of 0. The height of 250
  // passes the range check but runs past the chain's last block at 203.
  std::vector<Case> cases = {
      {"string height", [](Faults& f) { f.height_json = "\"12\""; }, c.best.back(),
       "Error: non-numeric height\n"},
      {"negative height", [](Faults& f) { f.height_json = "-1"; }, c.best.back(),
       "Error: non-numeric height\n"},
      {"missing height", [](Faults& f) { f.height_json = "absent"; }, c.best.back(),
       "Error: missing height\n"},
      // Heights no node can have: neither may allocate or wrap around.
      {"height of 10^15", [](Faults& f) { f.height_json = "1000000000000000"; }, c.best.back(),
       "Error: tip height 1000000000000000 out of range\n"},
      {"height of 2^64-1", [](Faults& f) { f.height_json = "18446744073709551615"; },
       c.best.back(), "Error: tip height 18446744073709551615 out of range\n"},
      {"height of 2^31", [](Faults& f) { f.height_json = "2147483648"; }, c.best.back(),
       "Error: tip height 2147483648 out of range\n"},
      // A height beyond the node's chain fails on the first missing hash.
      {"height past the chain", [](Faults& f) { f.height_json = "250"; }, c.best.back(),
       "Error: getblockhash RPC error -8: Block height out of range\n"},
      // The height of a stale tip is not in the best chain: the headers
      // gathered by height end elsewhere.
      {"headers that do not end at the tip", [](Faults& f) { f.height_json = "150"; }, c.stale[0],
       "Error: header chain ends at " + c.best[150].to_hex() + ", expected the tip " +
           c.stale[0].to_hex() + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node n;
    tc.fault(n.faults);
    auto r = n.daemon->download_new_headers(chain::HeaderList(), tc.tip);
    ASSERT_FALSE(r.ok());
    // Compares the entire chain of messages, so an added or a lost cause also fails the case.
    EXPECT_EQ(r.error().display_chain(), tc.error);
  }
}

TEST(HeaderDownload, WalkBack) {
  const auto& c = fixture_chain();
  // The end of the range is exclusive, hence the + 1: best_until(151) gives the 152 hashes of
  // heights 0 to 151.
  auto best_until = [&](size_t height) {
    return std::vector<bitcoin::BlockHash>(c.best.begin(), c.best.begin() + height + 1);
  };
  {
    // Same tip: nothing to ask.
    Node n;
    auto r = n.daemon->download_new_headers(list_of(c.best), c.best.back());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(n.count("getblockheader"), 0u);
  }
  {
    // One new block.
    Node n;
    auto r = n.daemon->download_new_headers(list_of(best_until(202)), c.best.back());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].block_hash(), c.best.back());
    // The new block's header names a parent that the list already holds, so one request ends the
    // walk.
    EXPECT_EQ(n.count("getblockheader"), 1u);
  }
  {
    // The list followed the stale branch of the reorganisation at 152: the
    // walk stops at the fork point, oldest first.
    Node n;
    auto hashes = best_until(151);
    // Three stale blocks put the list's tip at height 154 on the other branch, while 151 stays the
    // last block both branches share.
    hashes.insert(hashes.end(), c.stale.begin(), c.stale.begin() + 3);
    auto list = list_of(hashes);
    auto r = n.daemon->download_new_headers(list, c.best.back());
    ASSERT_TRUE(r.ok()) << r.error().display_chain();
    // Heights 152 to 203, 52 headers in all; the fork point itself is not returned.
    ASSERT_EQ(r->size(), 203u - 151u);
    EXPECT_EQ(r->front().prev_blockhash, c.best[151]);
    EXPECT_EQ(r->back().block_hash(), c.best.back());
    // The list that still follows the stale branch must be able to place the returned headers.
    auto entries = list.try_order(*r);
    EXPECT_TRUE(entries.ok());
  }
  {
    // A header for another block is an error of the download.
    Node n;
    n.faults.wrong_header = true;
    auto r = n.daemon->download_new_headers(list_of(best_until(200)), c.best.back());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "failed to get " + c.best.back().to_hex() + " header");
  }
  {
    // A hash the node does not know.
    Node n;
    // serve has no header under this hash, so the first step of the walk gets -5. The error names
    // the wanted hash and keeps the node's answer as its cause.
    bitcoin::BlockHash unknown{};
    unknown.data[0] = 0xff;
    auto r = n.daemon->download_new_headers(list_of(best_until(10)), unknown);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_chain(),
              "Error: failed to get " + unknown.to_hex() +
                  " header\nCaused by: getblockheader RPC error -5: Block not found\n");
  }
}

std::vector<chain::HeaderEntry> best_entries() {
  const auto& c = fixture_chain();
  // Covers heights 0 to 203; the end of the range is exclusive.
  return list_of(c.best).headers_range(0, c.best.size());
}

TEST(RpcFetcher, DeliversAllBlocksInBatchesOfAHundred) {
  Node n;
  LogCapture logs;
  auto entries = best_entries();
  auto h = new_index::fetch::bitcoind_fetcher(*n.daemon, entries);
  ASSERT_TRUE(h.ok());
  std::vector<size_t> sizes;
  std::vector<new_index::fetch::BlockEntry> all;
  // The blocks are handed over in batches through the callback, so sizes records how they were
  // grouped and all joins them again to check the order.
  auto st = h->map([&](std::vector<new_index::fetch::BlockEntry> b) {
    sizes.push_back(b.size());
    for (auto& e : b) all.push_back(std::move(e));
  });
  ASSERT_TRUE(st.ok());
  // 204 blocks split into two full batches and a remainder of 4.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 4}));
  ASSERT_EQ(all.size(), entries.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].entry, entries[i]);
    EXPECT_EQ(all[i].block.block_hash(), entries[i].hash());
    // The reported size is the length of the serialized block, the same bytes the fake node sent
    // as hex.
    EXPECT_EQ(all[i].size, fixture_chain().raw.at(entries[i].hash()).size());
  }
  // One progress line for all three batches, and its 0/204 shows it is written before any block is
  // counted.
  EXPECT_EQ(logs.count("fetching blocks"), 1u);
  EXPECT_EQ(logs.count("info fetching blocks 0/204 (0.0%)"), 1u) << logs.text();

  // An empty list: no request, no batch.
  size_t before = n.count("getblock");
  auto empty = new_index::fetch::bitcoind_fetcher(*n.daemon, {});
  ASSERT_TRUE(empty.ok());
  int calls = 0;
  EXPECT_TRUE(empty->map([&](auto) { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(n.count("getblock"), before);
}

TEST(RpcFetcher, BlockNotFoundOnDiskIsRetried) {
  auto entries = best_entries();
  // Keeps the first three blocks. The genesis block must stay among them, as it is the one that
  // serve reports as missing from disk.
  entries.erase(entries.begin() + 3, entries.end());
  {
    Node n;
    // Two failures are used up by two attempts and the third succeeds, so the log counts down to 3
    // and no further.
    n.faults.not_found_on_disk = 2;
    LogCapture logs;
    auto blocks = n.daemon->getblocks({entries[0].hash(), entries[1].hash()});
    ASSERT_TRUE(blocks.ok()) << blocks.error().display_chain();
    EXPECT_EQ(blocks->size(), 2u);
    EXPECT_EQ(logs.count("trying 4 more time"), 1u) << logs.text();
    EXPECT_EQ(logs.count("trying 3 more time"), 1u);
  }
  {
    Node n;
    // More failures than there are attempts, so the fetch gives up. The five warnings count down
    // from 4 to 0, and the node's last error becomes the cause.
    n.faults.not_found_on_disk = 1000;
    LogCapture logs;
    auto h = new_index::fetch::bitcoind_fetcher(*n.daemon, entries);
    ASSERT_TRUE(h.ok());
    auto st = h->map([](auto) {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display_chain(),
              "Error: failed to get blocks from bitcoind\nCaused by: getblock RPC error -1: Block "
              "not found on disk\n");
    EXPECT_EQ(logs.count("trying 0 more time"), 1u);
    EXPECT_EQ(logs.count("getblocks failing with: "), 5u);
  }
}

TEST(RpcFetcher, WrongBlockFailsTheRun) {
  Node n;
  n.faults.wrong_block = true;
  auto entries = best_entries();
  entries.erase(entries.begin());  // the fake node answers with the genesis block
  // Leaves heights 1 to 5. With the genesis block still in the list, its reply would have been the
  // right one.
  entries.erase(entries.begin() + 5, entries.end());
  auto h = new_index::fetch::bitcoind_fetcher(*n.daemon, entries);
  ASSERT_TRUE(h.ok());
  auto st = h->map([](auto) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "failed to get blocks from bitcoind");
  // rfind with position 0 tests for a prefix: it can match at the very start and nowhere else.
  EXPECT_EQ(st.error().cause()->display().rfind("getblock returned block ", 0), 0u);
}

// Runs the transaction, header and block decoders through the same kinds of bad input: a value
// that is not a string, text that is not hex, and valid hex with one byte too many.
TEST(Decoders, MalformedHexReplies) {
  const auto& c = fixture_chain();
  std::string block_hex = bitcoin::hex_encode(c.raw.at(c.best[1]));
  // A block starts with its 80-byte header, which is 160 hex digits.
  std::string header_hex = block_hex.substr(0, 160);
  auto genesis = *bitcoin::Block::decode(c.raw.at(c.best[0]));
  std::string tx_hex = bitcoin::hex_encode(genesis.txdata[0].serialize());
  auto s = [](const std::string& t) { return json::value(json::string(t)); };
  struct Case {
    const char* name;
    // The decoders return different result types; reducing each to a Status lets one table hold
    // them all.
    std::function<Status()> run;
    std::string error;  // display of the outer error
  };
  // The extra "00" byte shows that a decoder must use up its whole input. Parse errors repeat the
  // hex they were given, and the header decoder also prints a value that is not a string, such as
  // true.
  std::vector<Case> cases = {
      {"tx ok", [&] { return Status(tx_from_value(s(tx_hex)).ok() ? Status() : Error("x")); }, ""},
      {"tx trailing byte", [&] { auto r = tx_from_value(s(tx_hex + "00")); return r ? Status() : r.take_error(); },
       "failed to parse tx " + tx_hex + "00"},
      {"tx number", [&] { auto r = tx_from_value(json::value(5)); return r ? Status() : r.take_error(); },
       "non-string tx"},
      {"tx odd hex", [&] { auto r = tx_from_value(s("abc")); return r ? Status() : r.take_error(); },
       "non-hex tx"},
      {"header 81 bytes", [&] { auto r = header_from_value(s(header_hex + "00")); return r ? Status() : r.take_error(); },
       "failed to parse header " + header_hex + "00"},
      {"header true", [&] { auto r = header_from_value(json::value(true)); return r ? Status() : r.take_error(); },
       "non-string header: true"},
      {"header bad hex", [&] { auto r = header_from_value(s("zz")); return r ? Status() : r.take_error(); },
       "non-hex header"},
      {"block trailing byte", [&] { auto r = block_from_value(s(block_hex + "00")); return r ? Status() : r.take_error(); },
       "failed to parse block " + block_hex + "00"},
      {"block null", [&] { auto r = block_from_value(json::value(nullptr)); return r ? Status() : r.take_error(); },
       "non-string block"},
      {"block odd hex", [&] { auto r = block_from_value(s("0")); return r ? Status() : r.take_error(); },
       "non-hex block"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status st = tc.run();
    if (tc.error.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), tc.error);
    }
  }
}

}  // namespace
}  // namespace quarvex::daemon
